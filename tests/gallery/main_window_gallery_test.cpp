// The main window in the gallery: the whole window with the sidebar
// collapsed and expanded, the title bar, the sidebar, the update banner and
// the forced-update overlay, in both themes.
#include "manager/app/themes.h"
#include "manager/app/ui/bridge_manager.h"
#include "manager/app/ui/tray.h"
#include "manager/app/ui/window_chrome.h"
#include "manager/service/manager_api.h"
#include "tests/support/test_home.h"

#include <QApplication>
#include <QDir>
#include <QFrame>
#include <QSet>
#include <QMenu>

#include <gtest/gtest.h>

#include <functional>

namespace ostrevan {
namespace {

// Not blank: more than a handful of colours (the window is mostly one dark
// colour by design, so no share limit here).
bool has_drawing(const QImage& image) {
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) colours.insert(image.pixel(x, y));
    }
    return colours.size() > 8;
}

class MainWindowGallery : public test::HomeTest {
protected:
    void TearDown() override {
        stop_manager_api_server();
        qApp->setStyleSheet(QString());
    }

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
    void save(QWidget* widget, const QString& name, const QString& theme) {
        ASSERT_TRUE(widget) << name.toStdString();
        QApplication::processEvents();
        if (widget->size().isEmpty()) return;
        const QString dir = QStringLiteral(OSTREVAN_TEST_BINARY_DIR "/gallery");
        ASSERT_TRUE(QDir().mkpath(dir));
        const QImage image = widget->grab().toImage();
        const QString file = QStringLiteral("%1/%2_%3.png").arg(dir, name, theme.toLower());
        ASSERT_TRUE(image.save(file)) << file.toStdString();
        if (widget->findChildren<QWidget*>().isEmpty()) return;
        EXPECT_TRUE(has_drawing(image)) << file.toStdString() << " looks blank";
    }
};

TEST_F(MainWindowGallery, RendersTheWindowAndItsPartsInBothThemes) {
    for (const ThemeEntry& theme : THEMES) {
        const QString name = QString::fromLatin1(theme.name);
        qApp->setStyleSheet(get_theme(name));
        auto w = window();
        save(w.get(), QStringLiteral("main_window"), name);
        save(w->_titlebar, QStringLiteral("title_bar"), name);
        save(w->_sidebar, QStringLiteral("sidebar_collapsed"), name);
        w->_sidebar->expand();
        save(w->_sidebar, QStringLiteral("sidebar_expanded"), name);
        save(w.get(), QStringLiteral("main_window_sidebar_expanded"), name);
        w->_sidebar->collapse();
        if (w->_tray && w->_tray->menu()) {
            QMenu* menu = w->_tray->menu();
            menu->adjustSize();
            save(menu, QStringLiteral("tray_menu"), name);
        }

        w->_on_app_update_checked({true, QStringLiteral("9.1.0"), QStringLiteral("http://127.0.0.1:1/u"), false, {}});
        save(w->_update_banner, QStringLiteral("update_banner"), name);
        w->_on_app_update_checked({true, QStringLiteral("9.2.0"), QStringLiteral("http://127.0.0.1:1/u"), true,
                                   QStringLiteral("This version is no longer supported.")});
        save(w.get(), QStringLiteral("force_update_overlay"), name);
        w.reset();
        stop_manager_api_server();
    }
}

}  // namespace
}  // namespace ostrevan
