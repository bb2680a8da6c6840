// The gallery: renders each shared widget (and, as they come, each page and
// dialog) offscreen in both themes and writes PNG files into
// <build>/gallery, so the interface can be looked at without a desktop.
// Each picture is checked not to be blank.
#include "tests/gallery/gallery_entries.h"
#include "tests/gallery/gallery_shots.h"
#include "tests/support/test_home.h"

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

}  // namespace
}  // namespace ostrevan
