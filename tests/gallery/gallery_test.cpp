// The gallery: renders each shared widget (and, as they come, each page and
// dialog) offscreen in both themes and writes PNG files into
// <build>/gallery, so the interface can be looked at without a desktop.
// Each picture is checked not to be blank.
#include "tests/gallery/gallery_entries.h"
#include "tests/gallery/gallery_shots.h"
#include "tests/support/test_home.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QImage>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace ostrevan {
namespace {

class Gallery : public test::HomeTest {};

TEST_F(Gallery, RendersEveryEntryInBothThemes) {
    AppContext ctx = home.context();
    ctx.host_icons_dir = QStringLiteral(OSTREVAN_SOURCE_DIR "/manager/icons");
    AppContext::install(ctx);
    test::for_each_theme([&](const test::ThemeShots& t) {
        for (const test::GalleryEntry& entry : test::widget_entries()) {
            std::unique_ptr<QWidget> widget(entry.build());
            QSize size = entry.size.isValid() ? entry.size : widget->sizeHint();
            if (size.height() == 0) size.setHeight(widget->sizeHint().height());
            widget->resize(size);
            t.shot(widget.get(), QString::fromLatin1(entry.name), 0.98);
        }
    });
}

// An open combo list is the list's colour to its edges: no strip of the
// default (light) window colour above or below it, also where the page has
// a sheet of its own (most pages do). The theme's plain box and the Updates
// page's version box, each open over a window, to
// combo_list_open_<box>_<theme>.png.
TEST_F(Gallery, OpenComboListsHaveNoLightEdges) {
    struct Case {
        const char* name;
        const char* object_name;
        const char* page_sheet;
        bool saved;  // else only checked: it looks as the plain box does
    };
    const Case cases[] = {
        {"plain", "", "", true},
        {"update_version_box", "update_version_box", "", true},
        {"page_sheet", "", "QWidget#page { font-size: 12px; }", false},
    };
    test::for_each_theme([&](const test::ThemeShots& t) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            QWidget holder;
            holder.setObjectName(QStringLiteral("app_root"));
            auto* page = new QWidget(&holder);
            page->setObjectName(QStringLiteral("page"));
            page->setStyleSheet(QString::fromLatin1(c.page_sheet));
            page->setGeometry(0, 0, 220, 60);
            auto* combo = new QComboBox(page);
            combo->setObjectName(QString::fromLatin1(c.object_name));
            combo->addItems({QStringLiteral("English"), QStringLiteral("Deutsch"), QStringLiteral("日本語")});
            combo->setCurrentIndex(1);
            combo->setGeometry(10, 10, 200, 32);
            holder.resize(220, 60);
            holder.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&holder));
            combo->showPopup();
            QWidget* popup = combo->view()->window();
            ASSERT_TRUE(QTest::qWaitFor([&] { return popup->isVisible(); }));
            const QString shot = QStringLiteral("combo_list_open_") + QString::fromLatin1(c.name);
            const QImage picture = (c.saved ? t.grab(popup, shot) : popup->grab().toImage())
                                       .convertToFormat(QImage::Format_RGB32);
            ASSERT_GT(picture.height(), 6);
            for (int y : {0, 1, 2, picture.height() - 3, picture.height() - 2, picture.height() - 1}) {
                for (int x : {2, picture.width() / 2, picture.width() - 3}) {
                    const QColor colour = picture.pixelColor(x, y);
                    // Both themes are dark: their lists, borders and current
                    // entries lie far below the default window colour.
                    EXPECT_LT(colour.lightness(), 100)
                        << "at " << x << "," << y << " " << colour.name().toStdString();
                }
            }
            combo->hidePopup();
        }
    });
}

}  // namespace
}  // namespace ostrevan
