// Gallery pictures of the window chrome and the tray menu, in both themes:
// <build>/gallery/chrome_*.png.
#include "manager/app/themes.h"
#include "manager/app/ui/style_markers.h"
#include "manager/shell/ui/tray.h"
#include "manager/shell/ui/window_chrome.h"
#include "tests/gallery/gallery_shots.h"
#include "tests/support/test_home.h"

#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QSet>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace ostrevan {
namespace {

// The chrome as the main window shows it: the sidebar column at the left,
// the title bar above a page.
std::unique_ptr<QWidget> main_view(bool expanded) {
    // Only the root is held by a smart pointer. The other widgets and layouts end up as its
    // descendants, so deleting it frees the whole view.
    auto root = std::make_unique<QWidget>();
    root->setObjectName(QStringLiteral("app_root"));
    auto* root_layout = new QHBoxLayout(root.get());
    root_layout->setContentsMargins(0, 0, 0, 0);
    root_layout->setSpacing(0);
    // Made without a parent; adding it to the column's layout below gives it one.
    auto* sidebar = new detail::IconSidebar(nullptr, true);
    auto* column = new detail::HoverColumn(sidebar, root.get());
    column->setObjectName(QStringLiteral("sidebar_col"));
    auto* column_layout = new QVBoxLayout(column);
    column_layout->setContentsMargins(2, 10, 0, 10);
    column_layout->setSpacing(2);
    column_layout->addWidget(sidebar, 1);
    root_layout->addWidget(column);

    // This layout has no parent until addLayout() puts it into the root's.
    auto* right = new QVBoxLayout;
    right->setContentsMargins(0, 0, 0, 0);
    right->setSpacing(0);
    right->addWidget(new detail::TitleBar(root.get()));
    auto* page = new QLabel(QStringLiteral("Engine"));
    page->setAlignment(Qt::AlignCenter);
    // Stretch 1 gives the page the height that the title bar leaves over.
    right->addWidget(page, 1);
    root_layout->addLayout(right, 1);

    sidebar->set_current(1);
    sidebar->set_balance_label(QStringLiteral("$24.80"));
    // The width is set directly, so the picture does not depend on where the pointer is.
    if (expanded) sidebar->set_fixed_width(detail::IconSidebar::EXPANDED_WIDTH);
    return root;
}

class ChromeGallery : public test::HomeTest {};

TEST_F(ChromeGallery, TitleBarSidebarAndTrayMenu) {
    AppContext ctx = home.context();
    ctx.own_files_dir = QStringLiteral(OSTREVAN_SOURCE_DIR "/manager");
    // Installed before the tray and the widgets are made, so that they find the program's own
    // files in the source tree.
    AppContext::install(ctx);

    struct Shot {
        const char* name;
        QSize size;
        // A builder and not a finished widget, so that each theme gets a new one and nothing
        // styled for the previous theme is left in the picture.
        std::function<std::unique_ptr<QWidget>()> build;
    };
    // One tray serves both themes, unlike the widgets built per shot.
    OstrevanTray tray(nullptr);
    tray.update_comfy_status(true);
    const Shot shots[] = {
        {"chrome_sidebar_collapsed", QSize(720, 520), [] { return main_view(false); }},
        {"chrome_sidebar_expanded", QSize(720, 520), [] { return main_view(true); }},
        {"chrome_title_bar", QSize(600, 44),
         [] {
             auto host = std::make_unique<QWidget>();
             auto* layout = new QVBoxLayout(host.get());
             layout->setContentsMargins(0, 0, 0, 0);
             layout->addWidget(new detail::TitleBar(host.get()));
             return host;
         }},
    };
    test::for_each_theme([&](const test::ThemeShots& t) {
        for (const Shot& shot : shots) {
            std::unique_ptr<QWidget> widget = shot.build();
            widget->resize(shot.size);
            t.shot(widget.get(), QString::fromLatin1(shot.name));
        }
        // The menu belongs to the tray, so it is neither rebuilt nor deleted here.
        QMenu* menu = tray.menu();
        // The style has to be applied before the size is worked out, or adjustSize() could measure
        // the menu with outdated fonts and padding.
        menu->ensurePolished();
        menu->adjustSize();
        t.grab(menu, QStringLiteral("chrome_tray_menu"));
    });
}

}  // namespace
}  // namespace ostrevan
