// The card's picture widgets: the shared crossfade frames, the rounded
// cover picture, the click surface and the bottom shade.
#include "manager/spotlight/ui/spotlight_card.h"

#include "manager/app/background.h"
#include "manager/spotlight/spotlight_images.h"
#include "manager/spotlight/ui/spotlight_layers.h"
#include "manager/spotlight/ui/spotlight_pixmaps.h"

#include <QApplication>
#include <QImage>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <memory>

namespace ostrevan::detail {

// ---- crossfades running ----

SpotlightFades* SpotlightFades::instance() {
    static QPointer<SpotlightFades> fades;
    if (!fades) fades = new SpotlightFades(QCoreApplication::instance());
    return fades;
}

SpotlightFades::SpotlightFades(QObject* parent) : QObject(parent), _timer(new QTimer(this)) {
    _timer->setTimerType(Qt::PreciseTimer);
    _timer->setInterval(kFrameMs);
    connect(_timer, &QTimer::timeout, this, &SpotlightFades::tick);
}

void SpotlightFades::run(QAbstractAnimation* fade) {
    if (!fade) return;
    // Held, so that only this clock moves it; its time still makes it end,
    // with the animation's own finished signal.
    fade->start();
    fade->pause();
    Fade entry{fade, {}};
    entry.clock.start();
    _fades.append(entry);
    connect(fade, &QAbstractAnimation::stateChanged, this, [this, fade](QAbstractAnimation::State now) {
        if (now == QAbstractAnimation::Stopped) drop(fade);
    });
    connect(fade, &QObject::destroyed, this, [this, fade] { drop(fade); });
    if (!_timer->isActive()) _timer->start();
    emit running_changed();
}

void SpotlightFades::drop(QAbstractAnimation* fade) {
    const qsizetype before = _fades.size();
    _fades.removeIf([fade](const Fade& f) { return !f.animation || f.animation == fade; });
    if (_fades.size() == before) return;
    disconnect(fade, nullptr, this, nullptr);
    if (_fades.isEmpty()) _timer->stop();
    emit running_changed();
}

void SpotlightFades::tick() {
    // A fade that ends here finishes and may start another: the list is
    // read as it stood.
    const QList<Fade> now = _fades;
    for (const Fade& f : now) {
        if (!f.animation || f.animation->state() != QAbstractAnimation::Paused) continue;
        f.animation->setCurrentTime(int(std::min<qint64>(f.clock.elapsed(), f.animation->duration())));
    }
    emit frame();
}

// ---- rounded image ----

SpotlightRoundedImage::SpotlightRoundedImage(int radius, QWidget* parent)
    : QWidget(parent), _radius(std::max(2, radius)) {}

void SpotlightRoundedImage::set_blend_progress(float value) {
    _blend = std::isnan(value) ? 0.0 : std::clamp(double(value), 0.0, 1.0);
    // The painter blends in 256 steps of opacity: a frame that lands on the
    // step already on screen would paint the same pixels again. The ends of
    // the eased fade move that slowly for several frames.
    const int step = int(std::lround(_blend * 256.0));
    if (step == _blend_step_shown) return;
    _blend_step_shown = step;
    repaint_picture();
}

void SpotlightRoundedImage::repaint_picture() {
    if (updatesEnabled())
        update();
    else
        emit repaint_wanted();
}

QString SpotlightRoundedImage::shared_key(const QPixmap& source) const {
    // The copies of a card in its lane show the same pictures at the same
    // size, and a slideshow comes back to each of its pictures: they share
    // one scaling through the pixmap cache instead of each smoothing the
    // full picture down again at every turn.
    if (!_card_picture) return {};
    return QStringLiteral("rounded cover %1 %2x%3 @%4 r%5")
        .arg(source.cacheKey())
        .arg(width())
        .arg(height())
        .arg(devicePixelRatioF())
        .arg(_radius);
}

bool SpotlightRoundedImage::cover_fits(const QPixmap& cover) const {
    const QSize device = device_size();
    return !cover.isNull() && cover.devicePixelRatio() == devicePixelRatioF() &&
           spotlight_covers(cover.size(), device) &&
           (cover.width() == device.width() || cover.height() == device.height());
}

QSize SpotlightRoundedImage::device_size() const {
    return size() * devicePixelRatioF();
}

QRect SpotlightRoundedImage::shown_part(QSize cover, QSize device) {
    // Cut evenly on both sides, the offsets truncated toward zero.
    return QRect(
        QPoint(-int((device.width() - cover.width()) / 2.0), -int((device.height() - cover.height()) / 2.0)),
        device);
}

const SpotlightRoundedImage::Scaled& SpotlightRoundedImage::scaled(const QPixmap& source, Scaled& cache) {
    if (cache.key == source.cacheKey() && cover_fits(cache.pixmap)) return cache;
    const QString shared = shared_key(source);
    if (!shared.isEmpty()) {
        if (const QPixmap hit = SpotlightPixmapCache::instance().find(shared); cover_fits(hit)) {
            cache.pixmap = hit;
            cache.key = source.cacheKey();
            return cache;
        }
    }
    cache.pixmap =
        QPixmap::fromImage(rounded_cover(source.toImage(), device_size(), devicePixelRatioF(), _radius));
    cache.key = source.cacheKey();
    if (!shared.isEmpty()) SpotlightPixmapCache::instance().store(shared, cache.pixmap);
    return cache;
}

void SpotlightRoundedImage::prepare(const QPixmap& source) {
    if (source.isNull() || width() <= 1 || height() <= 1 || spotlight_flat_tile_colour(source).isValid())
        return;
    const QString shared = shared_key(source);
    if (shared.isEmpty() || cover_fits(SpotlightPixmapCache::instance().find(shared))) return;
    QSet<QString>& pending = preparing();
    if (pending.contains(shared)) return;
    pending.insert(shared);
    // On a thread of Qt's own pool the smoothing runs on that thread alone:
    // from the GUI thread, Qt splits it over the pool and waits, which costs
    // about twice the processor time in all.
    static QPointer<UICallbackBridge> bridge;
    if (!bridge) bridge = new UICallbackBridge(QCoreApplication::instance());
    const UICallbackBridge::Poster post = bridge->poster();
    QThreadPool::globalInstance()->start([post, shared, image = source.toImage(), size = device_size(),
                                          dpr = devicePixelRatioF(), radius = _radius] {
        QImage layer = rounded_cover(image, size, dpr, radius);
        post([shared, layer = std::move(layer)]() mutable {
            preparing().remove(shared);
            SpotlightPixmapCache::instance().store(shared, QPixmap::fromImage(std::move(layer)));
        });
    });
}

QSet<QString>& SpotlightRoundedImage::preparing() {
    static QSet<QString> keys;
    return keys;
}

namespace {

// The coverage of a rounded corner: the top-left corner square of the
// rounded shape, white where it covers, antialiased along the curve.
QImage corner_mask(int radius, qreal dpr) {
    const int side = int(std::ceil(radius * dpr)) + 1;
    QImage mask(side, side, QImage::Format_ARGB32_Premultiplied);
    mask.fill(Qt::transparent);
    QPainter painter(&mask);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.scale(dpr, dpr);
    painter.drawRoundedRect(QRectF(0, 0, 4.0 * radius, 4.0 * radius), radius, radius);
    return mask;
}

}  // namespace

QImage SpotlightRoundedImage::rounded_cover(const QImage& source, QSize device, qreal dpr, int radius) {
    // The picture is scaled once to cover the widget, and only the corners
    // of the part that shows are taken away, through the coverage of one
    // corner turned four ways; a frame then only blits that part. What is
    // cut off on the sides stays in the picture: cropping it would cost a
    // second card-size copy.
    QImage cover = source.scaled(device, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    cover.convertTo(QImage::Format_ARGB32_Premultiplied);
    const QRect shown = shown_part(cover.size(), device);
    const int r = std::min({radius, int(device.width() / dpr) / 2, int(device.height() / dpr) / 2});
    if (r > 0) {
        const QImage corner = corner_mask(r, dpr);
        const int side = corner.width();
        QPainter painter(&cover);
        painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        for (const bool right : {false, true})
            for (const bool bottom : {false, true})
                painter.drawImage(QPoint(right ? shown.right() + 1 - side : shown.left(),
                                         bottom ? shown.bottom() + 1 - side : shown.top()),
                                  corner.mirrored(right, bottom));
    }
    cover.setDevicePixelRatio(dpr);
    return cover;
}

void SpotlightRoundedImage::paintEvent(QPaintEvent*) {
    if (width() <= 1 || height() <= 1) return;
    QPainter painter(this);
    paint_picture(painter);
}

void SpotlightRoundedImage::paint_base(QPainter& painter) {
    if (width() <= 1 || height() <= 1) return;
    if (!_pixmap.isNull()) {
        paint_source(painter, _pixmap, _cache);
        return;
    }
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x8f, 0x8f, 0x8f));
    painter.drawRoundedRect(QRectF(rect()), _radius, _radius);
    painter.restore();
}

void SpotlightRoundedImage::paint_picture(QPainter& painter) {
    if (width() <= 1 || height() <= 1) return;
    paint_base(painter);
    if (_pixmap.isNull() || _next_pixmap.isNull()) return;
    painter.setOpacity(_blend);
    paint_source(painter, _next_pixmap, _next_cache);
    painter.setOpacity(1.0);
}

void SpotlightRoundedImage::paint_source(QPainter& painter, const QPixmap& source, Scaled& cache) {
    if (source.isNull() || width() <= 1 || height() <= 1) return;
    // A grey tile is painted as its tone: a rounded copy of it per card
    // would cost a card-size pixmap each.
    const QColor tone = spotlight_flat_tile_colour(source);
    if (!tone.isValid()) {
        const QPixmap& cover = scaled(source, cache).pixmap;
        painter.drawPixmap(QRectF(rect()), cover, QRectF(shown_part(cover.size(), device_size())));
        return;
    }
    cache = {};
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(tone);
    painter.drawRoundedRect(QRectF(rect()), _radius, _radius);
    painter.restore();
}

void SpotlightRoundedImage::collapse() {
    _blend_step_shown = -1;
    if (_blend_anim) {
        _blend_anim->stop();
        _blend_anim->deleteLater();
        _blend_anim = nullptr;
    }
    if (_next_pixmap.isNull()) {
        _blend = 0.0;
        return;
    }
    if (_blend >= 0.5) _pixmap = _next_pixmap;
    _next_pixmap = QPixmap();
    _cache = {};
    _next_cache = {};
    _blend = 0.0;
}

void SpotlightRoundedImage::finish_blend() {
    _blend_step_shown = -1;
    if (_next_pixmap.isNull()) {
        _blend = 0.0;
        return;
    }
    _pixmap = _next_pixmap;
    _next_pixmap = QPixmap();
    // The picture faded in is already scaled.
    _cache = std::move(_next_cache);
    _next_cache = {};
    _blend = 0.0;
    if (_blend_anim) _blend_anim->deleteLater();
    _blend_anim = nullptr;
    repaint_picture();
}

void SpotlightRoundedImage::set_source_pixmap(const QPixmap& pix) {
    collapse();
    _pixmap = pix;
    _next_pixmap = QPixmap();
    _blend = 0.0;
    _cache = {};
    _next_cache = {};
    repaint_picture();
}

void SpotlightRoundedImage::transition_to_pixmap(const QPixmap& pix, int duration_ms) {
    if (pix.isNull()) return;
    collapse();
    if (_pixmap.isNull()) {
        set_source_pixmap(pix);
        return;
    }
    if (pix.cacheKey() == _pixmap.cacheKey()) return;
    _next_pixmap = pix;
    _next_cache = {};
    _blend = 0.0;
    auto* anim = new QPropertyAnimation(this, "blendProgress", this);
    anim->setStartValue(0.0f);
    anim->setEndValue(1.0f);
    anim->setDuration(std::max(140, duration_ms));
    anim->setEasingCurve(QEasingCurve::InOutCubic);
    connect(anim, &QPropertyAnimation::finished, this, [this, anim] {
        if (_blend_anim == anim) finish_blend();
    });
    _blend_anim = anim;
    if (_card_picture)
        SpotlightFades::instance()->run(anim);
    else
        anim->start();
}

QPixmap SpotlightRoundedImage::current_pixmap() const {
    if (!_next_pixmap.isNull() && _blend >= 0.5) return _next_pixmap;
    return _pixmap;
}

// ---- overlay and gradient ----

void SpotlightCardOverlay::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        emit clicked();
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

SpotlightBottomGradient::SpotlightBottomGradient(int radius, QWidget* parent)
    : QWidget(parent), _radius(std::max(2, radius)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

namespace {

// The shades drawn lately, by size, corner and density: the cards of a lane
// share a few sizes, and a shade each held a card-wide layer per card.
QPixmap& shared_shade(QSize size, int radius, qreal dpr) {
    static QHash<QString, QPixmap> shades;
    // Pixmaps go before the application does.
    static const bool emptied_at_exit = [] {
        qAddPostRoutine([] { shades.clear(); });
        return true;
    }();
    Q_UNUSED(emptied_at_exit);
    const QString key =
        QStringLiteral("%1x%2:%3:%4").arg(size.width()).arg(size.height()).arg(radius).arg(dpr);
    // A few sizes are in use at a time; a resize makes new ones.
    if (!shades.contains(key) && shades.size() >= 64) shades.clear();
    return shades[key];
}

}  // namespace

void SpotlightBottomGradient::paintEvent(QPaintEvent*) {
    const int w = width();
    const int h = height();
    if (w <= 1 || h <= 1) return;
    // The shade only changes with the size; it is drawn once per size.
    if (!layer_fits(_shade, this)) {
        QPixmap& shared = shared_shade(size(), _radius, devicePixelRatioF());
        if (layer_fits(shared, this)) {
            _shade = shared;
            QPainter(this).drawPixmap(0, 0, _shade);
            return;
        }
        QPixmap layer = widget_layer(this);
        const double r = std::min(_radius, int(std::min(w, h) / 2));
        QPainterPath path;
        path.moveTo(0, 0);
        path.lineTo(w, 0);
        path.lineTo(w, h - r);
        path.quadTo(w, h, w - r, h);
        path.lineTo(r, h);
        path.quadTo(0, h, 0, h - r);
        path.closeSubpath();
        QLinearGradient gradient(0, 0, 0, h);
        gradient.setColorAt(0.0, QColor(0, 0, 0, 0));
        gradient.setColorAt(0.28, QColor(0, 0, 0, 36));
        gradient.setColorAt(0.62, QColor(0, 0, 0, 112));
        gradient.setColorAt(1.0, QColor(0, 0, 0, 214));
        {
            QPainter shade(&layer);
            shade.setRenderHint(QPainter::Antialiasing);
            shade.fillPath(path, gradient);
        }
        shared = layer;
        _shade = layer;
    }
    QPainter painter(this);
    painter.drawPixmap(0, 0, _shade);
}

}  // namespace ostrevan::detail
