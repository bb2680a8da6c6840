// The install log window beside the Applications page: the colours its
// status takes by tone, and its surfaces, as the theme draws them.

#include "manager/setup/ui/live_log_window.h"
#include "manager/app/themes.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

namespace ostrevan {
namespace {

// The application's sheet for the length of a test.
class AppSheet {
public:
    explicit AppSheet(const QString& theme) { qApp->setStyleSheet(get_theme(theme)); }
    // Clearing in the destructor also covers a failed ASSERT, which returns from the test early.
    ~AppSheet() { qApp->setStyleSheet(QString()); }
};

TEST(LiveLogWindowLook, StatusFollowsItsToneInEveryTheme) {
    for (const char* theme : {"Dark", "Mono"}) {
        SCOPED_TRACE(theme);
        // Declared ahead of the page and the window, so it is destroyed after them and they live
        // wholly under this theme's sheet.
        const AppSheet sheet{QString::fromLatin1(theme)};
        QWidget page;
        LiveLogWindow window(&page, QStringLiteral("Plugin Install Log"));
        window.ensure();
        ASSERT_TRUE(window.status());
        // Before any run: the window's plain label colour.
        window.status()->ensurePolished();
        // A style sheet's text colour reaches the palette when the widget is polished, which is
        // why polishing is forced before this read.
        EXPECT_EQ(window.status()->palette().color(QPalette::WindowText).name(), "#999999");

        window.show(QStringLiteral("Installing Maya"), true);
        EXPECT_EQ(window.dialog()->windowTitle(), QStringLiteral("Installing Maya"));
        EXPECT_EQ(window.status()->text(), QStringLiteral("Running..."));
        EXPECT_FALSE(window.close_button()->isEnabled());
        struct Step {
            std::function<void()> act;
            const char* colour;
        };
        // The steps run in order on one window, going from green to red and back to green, so each
        // tone has to replace the one before it. A failed finish must not leave its red behind.
        const Step steps[] = {
            {[&] { window.set_status(QStringLiteral("Step 2/5"), LiveLogWindow::Tone::Running); }, "#93c5fd"},
            {[&] { window.set_status(QStringLiteral("Restarting"), LiveLogWindow::Tone::Success); },
             "#22c55e"},
            {[&] { window.finish(false, QStringLiteral("denied")); }, "#ef4444"},
            {[&] { window.finish(true, QStringLiteral("installed")); }, "#22c55e"},
        };
        for (const Step& step : steps) {
            step.act();
            EXPECT_EQ(window.status()->palette().color(QPalette::WindowText).name(), step.colour);
        }
        // The button was disabled by show() above, so it is finish() that has to give it back.
        EXPECT_TRUE(window.close_button()->isEnabled());
        EXPECT_EQ(window.view()->palette().color(QPalette::Text).name(), "#bbbbbb");
        EXPECT_EQ(window.dialog()->palette().color(QPalette::Window).name(), "#111111");
    }
}

TEST(LiveLogWindowLook, LinesBeforeTheWindowIsMadeAreDropped) {
    QWidget page;
    LiveLogWindow window(&page, QStringLiteral("ComfyUI Install Log"));
    // With no dialog yet, append() must neither fail nor create one; the line is lost, and "early"
    // is missing from the final text.
    window.append(QStringLiteral("early"));
    EXPECT_FALSE(window.dialog());
    window.ensure();
    EXPECT_EQ(window.dialog()->windowTitle(), QStringLiteral("ComfyUI Install Log"));
    window.append(QStringLiteral("one"));
    // Log lines are plain text. Had this one been taken as rich text, toPlainText() would return
    // "two" without its tags.
    window.append(QStringLiteral("<b>two</b>"));
    EXPECT_EQ(window.view()->toPlainText(), QStringLiteral("one\n<b>two</b>"));
}

}  // namespace
}  // namespace ostrevan
