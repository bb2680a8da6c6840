// The ComfyUI row's install area as the theme draws it: the step line and
// the progress line, track and filled part, in both themes.

#include "manager/setup/ui/comfyui_row.h"
#include "manager/app/themes.h"
#include "manager/setup/ui/setup_tab.h"
#include "tests/support/test_home.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

namespace ostrevan::test {
namespace {

TEST(ComfyUIRowLook, StepAndProgressLineInEveryTheme) {
    TestHome home;
    SetupTabServices services;
    // A fixed "not installed" answer keeps the result independent of the machine the test runs on.
    services.comfyui_is_installed = [] { return false; };
    for (const char* theme : {"Dark", "Mono"}) {
        SCOPED_TRACE(theme);
        qApp->setStyleSheet(get_theme(QString::fromLatin1(theme)));
        QWidget page;
        auto* layout = new QVBoxLayout(&page);
        ComfyUIRow row(&page, &page, layout, services);
        row.install_area()->show();
        page.resize(600, 400);
        page.show();
        // Pending events run first so that layout and polishing are done; the bar's width and
        // height are read just below.
        QApplication::processEvents();

        EXPECT_EQ(row.stage_label()->palette().color(QPalette::WindowText).name(), "#666666");
        EXPECT_EQ(row.stage_label()->font().pixelSize(), 10);
        QProgressBar* bar = row.progress_bar();
        // One pixel serves both checks: at 0 the middle shows the bare track, at the maximum the
        // filled part has passed it.
        const QPoint middle(bar->width() / 2, bar->height() / 2);
        bar->setValue(0);
        EXPECT_EQ(bar->grab().toImage().pixelColor(middle).name(), "#1a1a1a");
        bar->setValue(bar->maximum());
        EXPECT_EQ(bar->grab().toImage().pixelColor(middle).name(), "#00aaff");
    }
    // The sheet belongs to the shared application, so it is cleared for later tests. Failed EXPECT
    // checks don't leave the loop, so this line is still reached after them.
    qApp->setStyleSheet(QString());
}

}  // namespace
}  // namespace ostrevan::test
