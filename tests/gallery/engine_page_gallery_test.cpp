// The Engine page in the gallery: built inside the main window, connected to
// the managed ComfyUI (the fake program started by the launcher), rendered in
// both themes to <build>/gallery/engine_page_<theme>.png.
#include "manager/app/config.h"
#include "manager/app/themes.h"
#include "manager/app/translations.h"
#include "manager/app/ui/status_label.h"
#include "manager/app/ui/style_markers.h"
#include "manager/engine/comfyui_folder.h"
#include "manager/engine/comfyui_launcher.h"
#include "manager/engine/ui/engine_tab.h"
#include "manager/service/manager_api.h"
#include "manager/setup/installer.h"
#include "manager/shell/ui/bridge_manager.h"
#include "tests/gallery/gallery_shots.h"
#include "tests/support/managed_fake_comfyui.h"
#include "tests/support/test_home.h"
#include "tests/window/engine_tab_test_face.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QPlainTextEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace ostrevan {
namespace {

using namespace std::chrono_literals;

class EnginePageGallery : public test::HomeTest {};

TEST_F(EnginePageGallery, ConnectedEnginePageInBothThemes) {
    detail::reset_comfyui_folder_state();
    const EngineTabTimings saved_timings = EngineTab::default_timings();
    EngineTab::default_timings().startup_delay = 10ms;
    const int port = test::free_tcp_port();
    ASSERT_TRUE(update_config([&](Json& settings) { settings["port"] = port; }));
    ASSERT_TRUE(test::install_managed_fake_comfyui(_get_configured_comfyui_dir()));

    BridgeManager::Options options;
    options.api.port = 0;
    options.services.force_cpu = [] { return false; };
    options.services.quit_application = [] {};
    auto main = std::make_unique<BridgeManager>(std::move(options));
    main->launcher->timings.spawn_settle = 200ms;
    main->launcher->timings.startup_line_wait = 20ms;
    EngineTab* page = main->page_area().engine_tab.data();
    ASSERT_TRUE(page);
    page->setParent(nullptr);  // rendered on its own
    std::unique_ptr<EngineTab> owned(page);

    QElapsedTimer clock;
    clock.start();
    while (face(page).conn_status()->text() != ostrevan::tr(QStringLiteral("engine.status.connected")) &&
           clock.elapsed() < 20000) {
        QTest::qWait(20);
    }
    ASSERT_EQ(face(page).conn_status()->text(), ostrevan::tr(QStringLiteral("engine.status.connected")));

    test::for_each_theme([&](const test::ThemeShots& t) {
        page->setObjectName(QStringLiteral("app_root"));
        page->resize(900, 560);
        t.shot(page, QStringLiteral("engine_page"));
        // The log reads as the themes' other text areas: the fixed-width
        // face at 11 px, so the columns of ComfyUI's output line up.
        const QPlainTextEdit* log = face(page).log_output();
        EXPECT_EQ(log->font().pixelSize(), 11) << t.suffix.toStdString();
        EXPECT_TRUE(QFontInfo(log->font()).fixedPitch()) << QFontInfo(log->font()).family().toStdString();
    });

    main->launcher->force_kill();
    owned.reset();
    main.reset();
    stop_manager_api_server();
    EngineTab::default_timings() = saved_timings;
    detail::reset_comfyui_folder_state();
}

}  // namespace
}  // namespace ostrevan
