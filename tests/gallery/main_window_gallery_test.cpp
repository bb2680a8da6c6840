// The main window in the gallery: the whole window with the sidebar
// collapsed and expanded, the title bar, the sidebar, the update banner and
// the forced-update overlay, in both themes.
#include "manager/app/themes.h"
#include "manager/service/manager_api.h"
#include "manager/shell/ui/bridge_manager.h"
#include "manager/shell/ui/tray.h"
#include "manager/shell/ui/window_chrome.h"
#include "tests/gallery/gallery_shots.h"
#include "tests/support/test_home.h"

#include <QApplication>
#include <QDir>
#include <QFrame>
#include <QMenu>
#include <QSet>
#include <QStackedWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

namespace ostrevan {
namespace {

class MainWindowGallery : public test::HomeTest {
protected:
    void SetUp() override {
        // The program's own files, as the real program finds them: the
        // sidebar's Account button draws the logo from there.
        AppContext ctx = home.context();
        ctx.own_files_dir = QStringLiteral(OSTREVAN_SOURCE_DIR "/manager");
        AppContext::install(ctx);
        // Short animations: the pictures show their end either way.
        saved_timings_ = chrome_timings();
        chrome_timings().width_animation_ms = 60;
        chrome_timings().collapse_delay_ms = 0;
    }

    void TearDown() override {
        chrome_timings() = saved_timings_;
        stop_manager_api_server();
        qApp->setStyleSheet(QString());
    }

    // Pictures show the end of an animation, never a step of it.
    static void settle(BridgeManager* w, int sidebar_width) {
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return !w->page_area()._sidebar->is_animating() &&
                       w->page_area()._sidebar->width() == sidebar_width;
            },
            5000))
            << "sidebar width " << w->page_area()._sidebar->width();
        QWidget* page = w->page_area()._pages ? w->page_area()._pages->currentWidget() : nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] { return !page || page->graphicsEffect() == nullptr; }, 5000));
    }

    ChromeTimings saved_timings_;

    std::unique_ptr<BridgeManager> window() {
        BridgeManager::Options o;
        o.api.port = 0;
        o.services.force_cpu = [] { return false; };
        o.services.check_server = [](const QString&) { return false; };
        o.services.quit_application = [] {};
        auto w = std::make_unique<BridgeManager>(o);
        w->setAttribute(Qt::WA_DontShowOnScreen);
        w->show();
        QApplication::processEvents();
        return w;
    }

    // Parts that are still empty shells are saved without the blank check.
    void save(QWidget* widget, const QString& name, const test::ThemeShots& t) {
        ASSERT_TRUE(widget) << name.toStdString();
        QApplication::processEvents();
        if (widget->size().isEmpty()) return;
        if (widget->findChildren<QWidget*>().isEmpty()) {
            test::save_image(widget->grab().toImage(), t.name(name));
            return;
        }
        // The window is mostly one dark colour by design: no share limit.
        t.grab(widget, name);
    }
};

TEST_F(MainWindowGallery, RendersTheWindowAndItsPartsInBothThemes) {
    test::for_each_theme([&](const test::ThemeShots& t) {
        auto w = window();
        ASSERT_NO_FATAL_FAILURE(settle(w.get(), detail::IconSidebar::COLLAPSED_WIDTH));
        save(w.get(), QStringLiteral("main_window"), t);
        save(w->page_area()._titlebar, QStringLiteral("title_bar"), t);
        save(w->page_area()._sidebar, QStringLiteral("sidebar_collapsed"), t);
        w->page_area()._sidebar->expand();
        ASSERT_NO_FATAL_FAILURE(settle(w.get(), detail::IconSidebar::EXPANDED_WIDTH));
        save(w->page_area()._sidebar, QStringLiteral("sidebar_expanded"), t);
        save(w.get(), QStringLiteral("main_window_sidebar_expanded"), t);
        w->page_area()._sidebar->collapse();
        ASSERT_NO_FATAL_FAILURE(settle(w.get(), detail::IconSidebar::COLLAPSED_WIDTH));
        if (w->_tray && w->_tray->menu()) {
            QMenu* menu = w->_tray->menu();
            menu->adjustSize();
            save(menu, QStringLiteral("tray_menu"), t);
        }

        w->update_banner()._on_app_update_checked(
            {true, QStringLiteral("9.1.0"), QStringLiteral("http://127.0.0.1:1/u"), false, {}});
        save(w->update_banner()._update_banner, QStringLiteral("update_banner"), t);
        w->update_banner()._on_app_update_checked(
            {true, QStringLiteral("9.2.0"), QStringLiteral("http://127.0.0.1:1/u"), true,
             QStringLiteral("This version is no longer supported: the update service it talks "
                            "to is being switched off, and the new version also fixes the "
                            "start-up crash on some systems.")});
        save(w.get(), QStringLiteral("force_update_overlay"), t);
        w.reset();
        stop_manager_api_server();
    });
}

}  // namespace
}  // namespace ostrevan
