// The live log window that the Applications page and the local workflow
// card share: each page's look and colours in every theme, where the window
// belongs and whether it may close during a run, and the lines on their
// way to the view (plain text, in batches, cut, bounded, in order with the
// run's end, and after the window's maker is gone).

#include "manager/app/ui/live_log_window.h"

#include "manager/app/rich_text.h"
#include "manager/app/themes.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace ostrevan {
namespace {

using namespace std::chrono_literals;

// The application's sheet for the length of a test.
class AppSheet {
public:
    explicit AppSheet(const QString& theme) { qApp->setStyleSheet(get_theme(theme)); }
    ~AppSheet() { qApp->setStyleSheet(QString()); }
};

struct PageLook {
    const char* page;
    const LiveLogLook& look;
};
const PageLook PAGE_LOOKS[] = {{"Applications page", INSTALL_LIVE_LOG},
                               {"local workflow card", WORKFLOW_SETUP_LOG}};

QString text_colour(QWidget* widget) {
    return widget->palette().color(QPalette::WindowText).name();
}

TEST(LiveLogWindowLook, StatusFollowsItsToneInEveryThemeOnEveryPage) {
    for (const ThemeEntry& theme : THEMES) {
        const AppSheet sheet{QString::fromLatin1(theme.name)};
        for (const PageLook& c : PAGE_LOOKS) {
            SCOPED_TRACE(testing::Message() << theme.name << ", " << c.page);
            QWidget page;
            LiveLogWindow window(&page, c.look, QStringLiteral("Plugin Install Log"));
            window.ensure();
            ASSERT_TRUE(window.status());
            EXPECT_EQ(window.dialog()->objectName(), QString::fromLatin1(c.look.window_name));
            // Before any run: the window's plain label colour.
            window.status()->ensurePolished();
            EXPECT_EQ(window.status()->text(), QStringLiteral("Idle"));
            EXPECT_EQ(text_colour(window.status()), "#999999");

            window.show(QStringLiteral("Installing Maya"), true);
            EXPECT_EQ(window.dialog()->windowTitle(), QStringLiteral("Installing Maya"));
            EXPECT_EQ(window.status()->text(), QStringLiteral("Running..."));
            EXPECT_EQ(text_colour(window.status()), "#93c5fd");
            EXPECT_FALSE(window.close_button()->isEnabled());
            using Tone = LiveLogWindow::Tone;
            struct Step {
                std::function<void()> act;
                const char* colour;
            };
            const Step steps[] = {
                {[&] { window.set_status(QStringLiteral("Step 2/5"), Tone::Running); }, "#93c5fd"},
                {[&] { window.set_status(QStringLiteral("Restarting"), Tone::Success); }, "#22c55e"},
                {[&] { window.set_status(QStringLiteral("Waiting"), Tone::Idle); }, "#999999"},
                {[&] { window.set_status(QStringLiteral("Stopped"), Tone::Failure); }, "#ef4444"},
                {[&] { window.finish(false, QStringLiteral("denied")); }, "#ef4444"},
                {[&] { window.finish(true, QStringLiteral("installed")); }, "#22c55e"},
            };
            for (const Step& step : steps) {
                step.act();
                EXPECT_EQ(text_colour(window.status()), step.colour);
            }
            EXPECT_EQ(window.status()->text(), QStringLiteral("installed"));
            EXPECT_TRUE(window.close_button()->isEnabled());
            EXPECT_EQ(window.view()->palette().color(QPalette::Text).name(), "#bbbbbb");
            EXPECT_EQ(window.dialog()->palette().color(QPalette::Window).name(), "#111111");
            window.dialog()->hide();
        }
    }
}

// The install logs belong to their page and may not be closed while an
// install runs; a workflow's setup log belongs to the top-level window,
// stays above it and closes through its frame at any time, since a run
// whose card is gone never enables Close again.
TEST(LiveLogWindowLook, EachPageKeepsItsOwnerAndItsWayOfClosing) {
    const struct {
        const LiveLogLook& look;
        bool on_top_of_the_window;
        bool closes_while_running;
    } cases[] = {{INSTALL_LIVE_LOG, false, false}, {WORKFLOW_SETUP_LOG, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.look.window_name);
        QWidget top;
        auto* card = new QWidget(&top);
        LiveLogWindow window(card, c.look);
        window.show(QStringLiteral("Run"), true);
        QDialog* dialog = window.dialog();
        EXPECT_EQ(dialog->parentWidget(), c.on_top_of_the_window ? &top : card);
        EXPECT_EQ(dialog->windowFlags().testFlag(Qt::WindowStaysOnTopHint), c.on_top_of_the_window);
        EXPECT_EQ(dialog->size(), QSize(860, 520));
        EXPECT_FALSE(dialog->isModal());

        QTest::keyClick(dialog, Qt::Key_Escape);
        EXPECT_EQ(dialog->isHidden(), c.closes_while_running) << "Escape";
        window.show(QStringLiteral("Run"), false);
        dialog->close();
        EXPECT_EQ(dialog->isHidden(), c.closes_while_running) << "close";

        // Once the run has ended every way closes it.
        for (const auto& close : std::initializer_list<std::function<void()>>{
                 [&] { QTest::keyClick(dialog, Qt::Key_Escape); }, [&] { dialog->close(); },
                 [&] { window.close_button()->click(); }}) {
            window.show(QStringLiteral("Run"), false);
            window.finish(true, QStringLiteral("done"));
            close();
            EXPECT_TRUE(dialog->isHidden());
        }
        delete dialog;
    }
}

class LiveLogLines : public testing::Test {
protected:
    LiveLogWindow& window(const LogViewLimits& limits = {}) {
        window_ = std::make_unique<LiveLogWindow>(&page_, INSTALL_LIVE_LOG, QStringLiteral("Log"), limits);
        window_->show(QStringLiteral("Run"), true);
        return *window_;
    }
    QString shown() const { return window_->view()->toPlainText(); }

    QWidget page_;
    std::unique_ptr<LiveLogWindow> window_;
};

TEST_F(LiveLogLines, LinesBeforeTheWindowIsMadeAreDropped) {
    LiveLogWindow early(&page_, INSTALL_LIVE_LOG, QStringLiteral("ComfyUI Install Log"));
    early.append(QStringLiteral("early"));
    early.flush();
    EXPECT_FALSE(early.dialog());
    early.ensure();
    EXPECT_EQ(early.dialog()->windowTitle(), QStringLiteral("ComfyUI Install Log"));
    early.append(QStringLiteral("one"));
    early.flush();
    EXPECT_EQ(early.view()->toPlainText(), QStringLiteral("one"));
}

// Lines that come one by one reach the view together, as they were sent.
TEST_F(LiveLogLines, ComeInBatchesAsPlainText) {
    LiveLogWindow& log = window({.batch_interval = 20ms});
    QSignalSpy changes(log.view(), &QPlainTextEdit::textChanged);
    for (const char* line : {"one", "<b>two</b>", "three &amp; four"}) log.append(QString::fromLatin1(line));
    EXPECT_EQ(shown(), QString());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shown().isEmpty(); }, 5000));
    EXPECT_EQ(shown(), QStringLiteral("one\n<b>two</b>\nthree &amp; four"));
    EXPECT_EQ(changes.count(), 1);
}

// The run's end, a kept log and Copy Log see every line sent before them;
// an emptied log drops the lines still waiting too.
TEST_F(LiveLogLines, WaitingLinesKeepTheirPlaceBeforeWhatFollows) {
    LiveLogWindow& log = window({.batch_interval = 1h});
    log.append(QStringLiteral("[OK] done"));
    log.finish(true, QStringLiteral("installed"));
    EXPECT_EQ(shown(), QStringLiteral("[OK] done"));

    log.append(QStringLiteral("[RUN] removing"));
    log.show(QStringLiteral("ComfyUI Install Log"), false);
    EXPECT_EQ(shown(), QStringLiteral("[OK] done\n[RUN] removing"));

    log.append(QStringLiteral("copied"));
    const auto copy = log.dialog()->findChildren<QPushButton*>();
    auto it = std::find_if(copy.begin(), copy.end(),
                           [](QPushButton* b) { return b->text() == QStringLiteral("Copy Log"); });
    ASSERT_NE(it, copy.end());
    (*it)->click();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("[OK] done\n[RUN] removing\ncopied"));

    log.append(QStringLiteral("from the run before"));
    log.show(QStringLiteral("Installing Maya"), true);
    log.append(QStringLiteral("[RUN] Installing Maya..."));
    log.flush();
    EXPECT_EQ(shown(), QStringLiteral("[RUN] Installing Maya..."));
}

// A run that prints without end keeps the newest lines, says how many it
// left out, and a line longer than the view can lay out is cut.
TEST_F(LiveLogLines, TheViewKeepsTheNewestLinesAndCutsLongOnes) {
    LiveLogWindow& log = window({.view_lines = 5, .line_chars = 10, .batch_interval = 1h});
    for (int i = 1; i <= 12; ++i) log.append(QString::number(i));
    log.flush();
    EXPECT_EQ(shown(), QStringLiteral("[\u2026 8 lines left out]\n9\n10\n11\n12"));
    for (int i = 13; i <= 15; ++i) log.append(QString::number(i));
    log.flush();
    EXPECT_EQ(shown(), QStringLiteral("[\u2026 11 lines left out]\n12\n13\n14\n15"));

    log.append(QStringLiteral("abcdefghijklmnopqrstuvwxyz"));
    log.flush();
    EXPECT_EQ(shown().section(QLatin1Char('\n'), -1), QStringLiteral("abcdefghi") + QChar(TEXT_CUT_MARKER));
}

// A workflow's log window outlives the card that made it: the lines it
// holds still arrive, and Copy Log still works.
TEST(LiveLogWindowOwner, LinesWaitingWhenTheMakerIsGoneStillArrive) {
    QWidget top;
    auto* card = new QWidget(&top);
    auto log = std::make_unique<LiveLogWindow>(card, WORKFLOW_SETUP_LOG, QString(),
                                               LogViewLimits{.batch_interval = 10ms});
    log->show(QStringLiteral("Model Download Log \u2014 Flux"), true);
    log->append(QStringLiteral("late line"));
    const QPointer<QDialog> dialog = log->dialog();
    QPlainTextEdit* view = log->view();
    log.reset();
    delete card;
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->toPlainText() == QStringLiteral("late line"); }, 5000));
    for (QPushButton* button : dialog->findChildren<QPushButton*>())
        if (button->text() == QStringLiteral("Copy Log")) button->click();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("late line"));
}

}  // namespace
}  // namespace ostrevan
