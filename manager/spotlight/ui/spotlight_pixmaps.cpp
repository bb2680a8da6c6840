/*
 * Keeps decoded pictures and plain colour tiles for the GUI thread, so that widgets share pixmaps
 * instead of each making its own. A load first asks the cache; on a miss the loader delivers an
 * image, which is turned into a pixmap, stored under the trimmed source and handed to the caller.
 * Tiles live in a separate table that is not bounded, with a second table to find a tile's colour
 * again. Both pixmap stores are emptied by routines that run as the application object goes.
 */
#include "manager/spotlight/ui/spotlight_pixmaps.h"

#include "manager/spotlight/spotlight_images.h"

#include <QCoreApplication>
#include <QHash>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace ostrevan {

SpotlightPixmapCache& SpotlightPixmapCache::instance() {
    static SpotlightPixmapCache cache;
    // Pixmaps go while the application object still stands.
    static const bool emptied_at_exit = [] {
        // Added once, on the first call; by the time it runs both statics are set up, so calling
        // instance() here is no recursion.
        qAddPostRoutine([] { instance().clear(); });
        return true;
    }();
    Q_UNUSED(emptied_at_exit);
    return cache;
}

// May give a reduced pixmap; callers that care about sharpness pass the size they need.
QPixmap SpotlightPixmapCache::find(const QString& source) {
    const std::optional<Entry> hit = lru_.find(source.trimmed());
    return hit ? hit->pixmap : QPixmap();
}

QPixmap SpotlightPixmapCache::find(const QString& source, QSize need) {
    const std::optional<Entry> hit = lru_.find(source.trimmed());
    // The whole picture serves any need. A reduced one too small for it counts as a miss, which
    // makes the loader read the source again.
    if (!hit || (hit->reduced && !spotlight_covers(hit->pixmap.size(), need))) return {};
    return hit->pixmap;
}

void SpotlightPixmapCache::store(const QString& source, const QPixmap& pixmap, bool reduced) {
    const QString key = source.trimmed();
    if (key.isEmpty() || pixmap.isNull()) return;
    if (reduced) {
        // The larger picture stays: it serves every card the smaller one would.
        const std::optional<Entry> old = lru_.find(key);
        // Only a reduced pixmap can be turned away here; a whole one replaces whatever is stored.
        if (old && (!old->reduced || spotlight_covers(old->pixmap.size(), pixmap.size()))) return;
    }
    lru_.store(key, Entry{pixmap, reduced}, cost(pixmap));
}

qint64 SpotlightPixmapCache::cost(const QPixmap& pixmap) {
    // Bytes: 800 x 600 at 32 bits gives 1,920,000. Widening the first factor keeps the product
    // from overflowing an int.
    return qint64(pixmap.width()) * pixmap.height() * std::max(1, pixmap.depth()) / 8;
}

QPixmap spotlight_load_pixmap(const QString& source, double timeout_seconds, QObject* receiver,
                              std::function<void(const QPixmap&)> done) {
    return spotlight_load_pixmap(source, timeout_seconds, QSize(), receiver, std::move(done));
}

QPixmap spotlight_load_pixmap(const QString& raw, double timeout_seconds, QSize need, QObject* receiver,
                              std::function<void(const QPixmap&)> done) {
    const QString source = raw.trimmed();
    if (QPixmap hit = SpotlightPixmapCache::instance().find(source, need); !hit.isNull()) return hit;
    SpotlightImageLoader::instance()->load(
        source, timeout_seconds, need, receiver,
        [source, need, done = std::move(done)](const QImage& image, bool reduced) {
            // Waiters of one read share one conversion.
            QPixmap pixmap = SpotlightPixmapCache::instance().find(source, need);
            if (pixmap.isNull() && !image.isNull()) {
                pixmap = QPixmap::fromImage(image);
                SpotlightPixmapCache::instance().store(source, pixmap, reduced);
            }
            // Passed on directly rather than looked up again, so the caller gets it whether or not
            // the cache kept it; null if the read failed and nothing suitable is cached.
            if (done) done(pixmap);
        });
    return {};
}

namespace {

QHash<QString, QPixmap>& flat_tiles() {
    static QHash<QString, QPixmap> tiles;
    static const bool emptied_at_exit = [] {
        qAddPostRoutine([] { tiles.clear(); });
        return true;
    }();
    Q_UNUSED(emptied_at_exit);
    return tiles;
}

// Keyed by cacheKey(), which copies of a tile share; a copy that is painted into gets a new key
// and is no longer recognised. Plain colours need no emptying at exit.
QHash<qint64, QColor>& flat_tile_colours() {
    static QHash<qint64, QColor> colours;
    return colours;
}

}  // namespace

QColor spotlight_flat_tile_colour(const QPixmap& pixmap) {
    return pixmap.isNull() ? QColor() : flat_tile_colours().value(pixmap.cacheKey());
}

QPixmap spotlight_flat_tile(QSize size, const QColor& colour) {
    QHash<QString, QPixmap>& tiles = flat_tiles();
    // A pixmap with a zero side is null and would be made anew at every call, so 0 x 40 becomes 1
    // x 40.
    const QSize s(std::max(1, size.width()), std::max(1, size.height()));
    // The alpha is part of the key: an opaque 0x9a9aa2 at 40 x 30 gives "40x30:ff9a9aa2".
    const QString key = QStringLiteral("%1x%2:%3").arg(s.width()).arg(s.height()).arg(colour.rgba(), 8, 16);
    QPixmap& tile = tiles[key];
    if (tile.isNull()) {
        tile = QPixmap(s);
        tile.fill(colour);
        // Read the key only after fill(), which changes it.
        flat_tile_colours().insert(tile.cacheKey(), colour);
    }
    return tile;
}

QIcon _spotlight_make_triangle_icon(int size, const QColor& color) {
    const int p = std::max(10, size);
    QPixmap pixmap(p, p);
    pixmap.fill(Qt::transparent);
    // For size 12 the margin is 2 and x is 12 - 2 - 2 = 8, so the tip is at (2, 6) and the right
    // edge runs from (8, 2) to (8, 10).
    const int m = std::max(2, int(p * 0.22));
    const double x = p - m - std::max(1, int(p * 0.22));
    QPainterPath path;
    path.moveTo(m, p * 0.5);
    path.lineTo(x, m);
    path.lineTo(x, p - m);
    path.closeSubpath();
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.fillPath(path, color);
    painter.end();
    return QIcon(pixmap);
}

}  // namespace ostrevan
