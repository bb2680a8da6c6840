// The Applications page in the gallery: built inside the main window with
// the built-in release states and a home that holds a Houdini preferences
// folder and CEP's extensions folder, so that both are detected; as built
// and after a validation, in both themes; and after an ordinary Houdini
// install, whose message is long, at the size the window gives the page, in
// English and German.
#include "manager/app/config.h"
#include "manager/app/json.h"
#include "manager/app/themes.h"
#include "manager/app/translations.h"
#include "manager/app/ui/path_picker.h"
#include "manager/app/ui/status_label.h"
#include "manager/app/ui/style_markers.h"
#include "manager/engine/comfyui_folder.h"
#include "manager/service/manager_api.h"
#include "manager/setup/ui/setup_tab.h"
#include "tests/gallery/fit_checks.h"
#include "tests/gallery/gallery_shots.h"
#include "tests/support/test_home.h"
#include "tests/window/quiet_main_window.h"
#include "tests/window/setup_tab_test_face.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace ostrevan {
namespace {

using namespace std::chrono_literals;

class SetupPageGallery : public test::HomeTest {};

TEST_F(SetupPageGallery, DetectedFoldersAndValidationInBothThemes) {
    detail::reset_comfyui_folder_state();
    // The program's own files, for the host icons.
    AppContext ctx = home.context();
    ctx.own_files_dir = QStringLiteral(OSTREVAN_SOURCE_DIR "/manager");
    ctx.host_icons_dir = QStringLiteral(OSTREVAN_SOURCE_DIR "/manager/icons");
    AppContext::install(ctx);
    ASSERT_TRUE(QDir().mkpath(home.file(QStringLiteral("houdini20.5/packages"))));
    ASSERT_TRUE(QDir().mkpath(home.file(QStringLiteral(".adobe/CEP/extensions"))));
    BridgeManager::Options options = test::quiet_window_options();
    options.timings.ffmpeg_check = 1h;
    auto main = std::make_unique<BridgeManager>(std::move(options));
    SetupTab* page = main->page_area().applications_page();
    ASSERT_TRUE(page);
    const SetupTabTestFace face(page);
    EXPECT_EQ(face.picker("houdini")->line->text(), home.file(QStringLiteral("houdini20.5")));
    EXPECT_EQ(face.picker("aftereffects")->line->text(), home.file(QStringLiteral(".adobe/CEP/extensions")));
    page->setParent(nullptr);  // rendered on its own
    std::unique_ptr<SetupTab> owned(page);

    auto shoot = [&](const QString& state) {
        test::for_each_theme([&](const test::ThemeShots& t) {
            page->setObjectName(QStringLiteral("app_root"));
            page->resize(900, 1000);
            t.shot(page, state);
        });
    };
    shoot(QStringLiteral("setup_page"));

    face.validate_paths();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return face.validate_btn()->isEnabled() && !face.validation_running(); }, 30000));
    EXPECT_TRUE(face.validation_summary()->text().startsWith(QStringLiteral("Validation complete")));
    shoot(QStringLiteral("setup_page_validated"));

    owned.reset();
    main.reset();
    stop_manager_api_server();
    detail::reset_comfyui_folder_state();
}

TEST_F(SetupPageGallery, ALongInstallMessageKeepsEveryButtonInView) {
    AppContext ctx = home.context();
    ctx.own_files_dir = QStringLiteral(OSTREVAN_SOURCE_DIR "/manager");
    ctx.host_icons_dir = QStringLiteral(OSTREVAN_SOURCE_DIR "/manager/icons");
    AppContext::install(ctx);
    ASSERT_TRUE(QDir().mkpath(home.file(QStringLiteral("houdini20.5/packages"))));
    const QString message =
        QStringLiteral("Written Houdini package | target=") +
        home.file(QStringLiteral("houdini20.5/packages/ostrevan_bridge.json")) +
        QStringLiteral(" | bridge=") +
        home.file(QStringLiteral(".ostrevan/plugins/houdini/ostrevan_houdini_bridge")) +
        QStringLiteral(" | verify=ok (package parsed, paths resolved) | ffmpeg ready at ") +
        home.file(QStringLiteral(".ostrevan/bin/ffmpeg-7.1-static-linux-x86_64/ffmpeg"));
    ASSERT_GT(message.size(), 250);
    for (const char* language : {"en", "de"}) {
        SCOPED_TRACE(language);
        detail::reset_comfyui_folder_state();
        // The window sets the stored language as it starts.
        ASSERT_TRUE(update_config([&](Json& settings) { settings["language"] = language; }));
        BridgeManager::Options options = test::quiet_window_options();
        options.timings.ffmpeg_check = 1h;
        auto main = std::make_unique<BridgeManager>(std::move(options));
        SetupTab* page = main->page_area().applications_page();
        ASSERT_TRUE(page);
        page->setParent(nullptr);  // rendered on its own
        std::unique_ptr<SetupTab> owned(page);
        StatusLabel* houdini = SetupTabTestFace(page).status("houdini");
        houdini->set_ok(message);
        houdini->show();
        // The page area of a 1100 x 720 window, and a lower one.
        for (const QSize size : {QSize(900, 640), QSize(900, 480)}) {
            test::for_each_theme([&](const test::ThemeShots& t) {
                page->setObjectName(QStringLiteral("app_root"));
                page->resize(size);
                page->setAttribute(Qt::WA_DontShowOnScreen);
                page->show();
                for (int i = 0; i < 8; ++i) QApplication::processEvents();
                t.shot(page, QStringLiteral("setup_page_long_message_%1_%2")
                                 .arg(QString::fromLatin1(language))
                                 .arg(size.height()));
                EXPECT_EQ(test::misfit_report(page), "");
                EXPECT_EQ(page->size(), size);
            });
        }
        owned.reset();
        main.reset();
        stop_manager_api_server();
    }
    init_language(QStringLiteral("en"));
    detail::reset_comfyui_folder_state();
}

}  // namespace
}  // namespace ostrevan
