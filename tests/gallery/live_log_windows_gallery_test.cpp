// The two live log windows in the gallery: the Applications page's install
// log and the local workflow card's setup log, each while a run writes to it
// and after the run failed, in both themes.

#include "manager/app/ui/live_log_window.h"

#include "tests/gallery/gallery_shots.h"
#include "tests/support/test_home.h"

#include <QDialog>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

namespace ostrevan {
namespace {

class LiveLogWindowsGallery : public test::HomeTest {};

// What an install writes: ordinary steps, a line that reads like markup, a
// path longer than the window is wide.
const char* const RUN_LINES[] = {
    "[RUN] Installing Blender...",
    "[OK] blender: using bundled plugin source",
    "Copying <b>ostrevan_addon</b> & friends",
    "/home/artist-with-a-long-name/.config/blender/4.2/scripts/addons/ostrevan_addon/nodes/"
    "very/deep/folder/that/goes/on/and/on/past/the/edge/of/the/window/file.py",
};

TEST_F(LiveLogWindowsGallery, InstallLogAndSetupLogWhileRunningAndAfterAFailure) {
    test::for_each_theme([&](const test::ThemeShots& t) {
        QWidget page;
        LiveLogWindow install(&page, INSTALL_LIVE_LOG, QStringLiteral("Plugin Install Log"));
        install.show(QStringLiteral("Installing Blender"), true);
        for (const char* line : RUN_LINES) install.append(QString::fromUtf8(line));
        install.flush();
        install.set_status(QStringLiteral("Installing Blender..."), LiveLogWindow::Tone::Running);
        t.shot(install.dialog(), QStringLiteral("install_live_log_running"));
        install.finish(false, QStringLiteral("No install path configured. Please set a path first."));
        t.shot(install.dialog(), QStringLiteral("install_live_log_failed"));
        install.dialog()->hide();

        LiveLogWindow setup(&page, WORKFLOW_SETUP_LOG);
        setup.show(QStringLiteral("Model Download Log \u2014 Flux Dev"), true);
        for (const char* line : RUN_LINES) setup.append(QString::fromUtf8(line));
        setup.flush();
        t.shot(setup.dialog(), QStringLiteral("workflow_setup_log_running"));
        setup.finish(false, QStringLiteral("Download failed"));
        t.shot(setup.dialog(), QStringLiteral("workflow_setup_log_failed"));
        setup.dialog()->hide();
        delete setup.dialog();
    });
}

}  // namespace
}  // namespace ostrevan
