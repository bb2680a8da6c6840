#pragma once

// The GUI thread's side of the feed's pictures: pixmaps decoded once per
// source and kept in a cache bounded by their size in memory (the least
// recently used go first), the hand-over to a picture widget, and the
// painted back arrow. Reading and decoding happen on the loader's workers
// (spotlight_images.h); only the QImage-to-QPixmap step runs here. Cards
// ask for pictures scaled down to what they need, so a cached pixmap may be
// smaller than its source: it serves whoever it covers.

#include "manager/spotlight/cost_lru.h"

#include <QColor>
#include <QIcon>
#include <QObject>
#include <QPixmap>
#include <QSize>
#include <QString>

#include <functional>

namespace ostrevan {

struct SpotlightPixmapLimits {
    qint64 cache_bytes = 256 * 1024 * 1024;
};

// GUI thread only.
class SpotlightPixmapCache {
public:
    static SpotlightPixmapCache& instance();

    // Null when the source has no decoded pixmap yet.
    QPixmap find(const QString& source);
    // Only a pixmap that covers `need`, or the whole picture; an invalid
    // need asks for the whole picture.
    QPixmap find(const QString& source, QSize need);
    // Null pixmaps are not kept. A `reduced` (scaled-down) pixmap does not
    // replace the whole picture or a reduced one that covers it.
    void store(const QString& source, const QPixmap& pixmap, bool reduced = false);

    void clear() { lru_.clear(); }
    void set_capacity(qint64 bytes) { lru_.set_capacity(bytes); }
    qint64 total_cost() const { return lru_.total_cost(); }
    qsizetype size() const { return lru_.size(); }
    // The memory a pixmap takes.
    static qint64 cost(const QPixmap& pixmap);

private:
    struct Entry {
        QPixmap pixmap;
        bool reduced = false;
    };
    CostLru<Entry> lru_{SpotlightPixmapLimits{}.cache_bytes};
};

// The pixmap of a source when it is cached (`done` is then not called);
// otherwise a null pixmap, and the source is read and decoded off the GUI
// thread: `done` then gets the pixmap (null when it cannot be read or
// decoded), on the GUI thread and only while `receiver` exists. With a
// valid `need`, a cached pixmap counts only when it covers it, and a larger
// picture is decoded scaled down to cover it.
QPixmap spotlight_load_pixmap(const QString& source, double timeout_seconds, QObject* receiver,
                              std::function<void(const QPixmap&)> done);
QPixmap spotlight_load_pixmap(const QString& source, double timeout_seconds, QSize need, QObject* receiver,
                              std::function<void(const QPixmap&)> done);

// Shows a pixmap at once on a picture widget (any widget with
// set_source_pixmap); a null pixmap is ignored.
template <class ImageWidget>
void _spotlight_apply_pixmap(ImageWidget* widget, const QPixmap& pixmap) {
    if (!widget || pixmap.isNull()) return;
    widget->set_source_pixmap(pixmap);
}

// A pixmap of one colour and size, shared by everyone who asks for the same
// pair: the grey tiles of a hundred cards cost one pixmap per tone and
// size, not one each. GUI thread only.
QPixmap spotlight_flat_tile(QSize size, const QColor& colour);
// The colour of a pixmap made by spotlight_flat_tile; invalid for others.
QColor spotlight_flat_tile_colour(const QPixmap& pixmap);

// A filled triangle pointing left on a transparent square of max(10, size) px.
QIcon _spotlight_make_triangle_icon(int size = 12, const QColor& color = QColor(0x9a, 0x9a, 0xa2));

}  // namespace ostrevan
