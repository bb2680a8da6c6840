#include "manager/spotlight/ui/spotlight_card.h"

#include "manager/spotlight/ui/spotlight_layers.h"
#include "manager/spotlight/ui/spotlight_pixmaps.h"

#include "manager/app/ui/style_markers.h"
#include "manager/spotlight/spotlight_images.h"
#include "manager/spotlight/spotlight_texts.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QRandomGenerator>
#include <QStyle>
#include <QStyleOption>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <memory>

namespace ostrevan {

SpotlightClock spotlight_steady_clock() {
    return [] {
        static QElapsedTimer timer = [] {
            QElapsedTimer t;
            t.start();
            return t;
        }();
        // Never 0, which the lanes read as "no step yet".
        return 1.0 + double(timer.nsecsElapsed()) / 1e9;
    };
}

namespace detail {

// ---- card ----

namespace {

// The part of a widget, in its own coordinates, that its ancestors leave
// inside their bounds up to its window. Unlike visibleRegion(), it does not
// leave out what opaque children cover.
QRect unclipped_part(const QWidget* widget) {
    QRect part = widget->rect();
    QPoint at;
    for (const QWidget* w = widget; w->parentWidget() && !w->isWindow(); w = w->parentWidget()) {
        at += w->pos();
        part &= w->parentWidget()->rect().translated(-at);
    }
    return part;
}

const QColor kGreys[] = {QColor(0x8f, 0x8f, 0x8f), QColor(0x96, 0x96, 0x96), QColor(0xa0, 0xa0, 0xa0),
                         QColor(0x88, 0x88, 0x88), QColor(0x9a, 0x9a, 0x9a)};

// Painted as its tone, never as pixels (`paint_source`): a card-size tile
// per card size and tone held megabytes that nothing showed.
QPixmap grey_tile(int index) {
    return spotlight_flat_tile(QSize(4, 4), kGreys[index % 5]);
}

QStringList clean_sources(const QStringList& raw) {
    QStringList out;
    for (const QString& s : raw) {
        const QString t = s.trimmed();
        if (!t.isEmpty()) out << t;
    }
    return out;
}

}  // namespace

SpotlightBentoCard::SpotlightBentoCard(const SpotlightCardSpec& o, SpotlightTimings timings, QWidget* parent)
    : QFrame(parent),
      card_id(o.card_id.trimmed()),
      payload(spotlight_json_to_variant(o.payload)),
      _timings(timings),
      _image_urls(clean_sources(o.image_urls)),
      _base_width(std::max(120, o.width)),
      _base_height(std::max(120, o.height)) {
    _auto_image_timer = new QTimer(this);
    _auto_image_timer->setSingleShot(true);
    connect(_auto_image_timer, &QTimer::timeout, this, &SpotlightBentoCard::advance);

    setObjectName(QStringLiteral("spotlight_bento_card"));
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(_base_height);
    setMinimumWidth(_base_width);
    setMaximumWidth(_base_width);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    resize(_base_width, _base_height);
    // The card and its texts, chips and dots are styled by the theme's
    // sheet through their object names: a sheet of each card's own cost
    // every card and child widget a style and a parse of its own.
    // paintEvent draws the styled background from a cache (see there).
    setAttribute(Qt::WA_NoSystemBackground);

    _hero = new SpotlightRoundedImage(22, this);
    _hero->set_card_picture();
    connect(_hero, &SpotlightRoundedImage::repaint_wanted, this, [this] { update(); });
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) {
        if ((old && isAncestorOf(old)) || (now && isAncestorOf(now))) refresh_still(true);
    });
    _overlay_back = new SpotlightBottomGradient(22, _hero);
    _overlay = new SpotlightCardOverlay(_hero);
    _overlay->setAttribute(Qt::WA_NoSystemBackground);
    connect(_overlay, &SpotlightCardOverlay::clicked, this, [this] { emit clicked(click_payload()); });

    auto* col = new QVBoxLayout(_overlay);
    col->setContentsMargins(14, 14, 14, 14);
    col->setSpacing(7);
    col->addStretch(1);
    // The texts come from the service's layout: never read as markup, which
    // could name local files or pictures the feed must not load, and cut to
    // the few lines the card shows.
    _title = new QLabel(spotlight_label_text(o.title, SPOTLIGHT_CARD_TITLE), _overlay);
    _title->setTextFormat(Qt::PlainText);
    _title->setWordWrap(true);
    _title->setObjectName(QStringLiteral("spotlight_card_title"));
    _title->setAttribute(Qt::WA_TransparentForMouseEvents);
    _subtitle = new QLabel(spotlight_label_text(o.subtitle, SPOTLIGHT_CARD_SUBTITLE), _overlay);
    _subtitle->setTextFormat(Qt::PlainText);
    _subtitle->setWordWrap(true);
    _subtitle->setMaximumHeight(42);
    _subtitle->setObjectName(QStringLiteral("spotlight_card_subtitle"));
    _subtitle->setAttribute(Qt::WA_TransparentForMouseEvents);
    col->addWidget(_title);
    col->addWidget(_subtitle);

    auto* footer = new QHBoxLayout;
    footer->setSpacing(8);
    _footer_left = new QToolButton(_overlay);
    _footer_left->setText(cut_line(o.footer_left, SPOTLIGHT_CHIP_CHARS));
    _footer_left->setCursor(Qt::PointingHandCursor);
    _footer_left->setMinimumHeight(22);
    _footer_left->setObjectName(QStringLiteral("spotlight_card_tag"));
    connect(_footer_left, &QToolButton::clicked, this, [this] {
        const QString tag = _footer_left->text().trimmed().toLower();
        if (!tag.isEmpty()) emit tag_clicked(tag);
    });
    _footer_right = new QLabel(cut_line(o.footer_right, SPOTLIGHT_CHIP_CHARS), _overlay);
    _footer_right->setTextFormat(Qt::PlainText);
    _footer_right->setAlignment(Qt::AlignCenter);
    _footer_right->setMinimumHeight(22);
    _footer_right->setObjectName(QStringLiteral("spotlight_card_topic"));
    _footer_right->setAttribute(Qt::WA_TransparentForMouseEvents);
    footer->addWidget(_footer_left, 0, Qt::AlignLeft);
    footer->addStretch(1);
    footer->addWidget(_footer_right, 0, Qt::AlignRight);
    col->addLayout(footer);

    _dots_wrap = new QWidget(_overlay);
    _dots_row = new QHBoxLayout(_dots_wrap);
    _dots_row->setSpacing(4);
    _dots_row->setContentsMargins(0, 0, 0, 0);
    col->addWidget(_dots_wrap, 0, Qt::AlignHCenter | Qt::AlignBottom);

    load_pictures();

    if (o.footer_left.trimmed().isEmpty()) _footer_left->hide();
    if (o.footer_right.trimmed().isEmpty()) _footer_right->hide();
}

void SpotlightBentoCard::grey_tiles(int count) {
    _pixmaps.clear();
    _pixmap_sources.clear();
    for (int i = 0; i < std::max(1, count); ++i) {
        _pixmaps << grey_tile(i);
        _pixmap_sources << _taken.value(i);
    }
}

void SpotlightBentoCard::load_pictures() {
    if (_image_urls.isEmpty()) {
        grey_tiles(1);
        _image_count_hint = 1;
        _current_image = 0;
        SpotlightRoundedImage* hero = _hero;
        _spotlight_apply_pixmap(hero, _pixmaps[0]);
        rebuild_dots();
        start_slideshow();
        return;
    }
    _taken = _image_urls.mid(0, 6);
    _image_count_hint = int(_taken.size());
    _loaded = QList<QPixmap>(_taken.size());
    // Cached pictures go in at once; every other source holds a grey tile
    // until its read ends, so building many cards never waits for the network.
    _pixmaps.clear();
    _pixmap_sources = _taken;
    QPointer<SpotlightBentoCard> self(this);
    for (int i = 0; i < _taken.size(); ++i) {
        _pixmaps << grey_tile(i);
        ++_pending;
    }
    // Pictures are decoded no larger than a screen of twice the density needs.
    const QSize need(2 * _base_width, 2 * _base_height);
    for (int i = 0; i < _taken.size(); ++i) {
        const QPixmap hit = spotlight_load_pixmap(_taken[i], _timings.read_timeout_s, need, this,
                                                  [self, i](const QPixmap& pixmap) {
                                                      if (self) self->picture_arrived(i, pixmap);
                                                  });
        if (!hit.isNull()) {
            _loaded[i] = hit;
            _pixmaps[i] = hit;
            --_pending;
        }
    }
    if (_pending == 0) {
        settle();
        return;
    }
    _current_image = 0;
    _hero->set_source_pixmap(_pixmaps[0]);
    rebuild_dots();
    start_slideshow();
}

void SpotlightBentoCard::picture_arrived(int slot, const QPixmap& pixmap) {
    if (slot < 0 || slot >= _loaded.size() || _pending <= 0) return;
    --_pending;
    if (!pixmap.isNull()) {
        _loaded[slot] = pixmap;
        // Until every read has ended the slots keep their order.
        if (_pixmap_sources.size() == _taken.size()) {
            _pixmaps[slot] = pixmap;
            if (slot == _current_image) _hero->set_source_pixmap(pixmap);
        }
    }
    if (_pending == 0) settle();
}

void SpotlightBentoCard::settle() {
    const QString shown = _pixmap_sources.value(_current_image);
    const bool first = _hero->current_pixmap().isNull();
    QList<QPixmap> pictures;
    QStringList sources;
    for (int i = 0; i < _taken.size(); ++i) {
        if (_loaded[i].isNull()) continue;
        pictures << _loaded[i];
        sources << _taken[i];
    }
    if (pictures.isEmpty()) {
        // Grey tiles stay, one per source taken, with their dots.
        grey_tiles(int(_taken.size()));
        _image_count_hint = std::max(1, int(_taken.size()));
    } else {
        _pixmaps = pictures;
        _pixmap_sources = sources;
        _image_count_hint = int(pictures.size());
    }
    const int keep = _pixmap_sources.indexOf(shown);
    if (!first && keep >= 0) {
        // The picture on screen stays; only the slideshow learns its new place.
        _current_image = keep;
        _hero->set_source_pixmap(_pixmaps[keep]);
        rebuild_dots();
        if (_pixmaps.size() <= 1)
            _auto_image_timer->stop();
        else if (!_auto_image_timer->isActive())
            schedule_hold(true);
    } else {
        _current_image = 0;
        _hero->set_source_pixmap(_pixmaps[0]);
        rebuild_dots();
        start_slideshow();
    }
    emit pictures_settled();
}

void SpotlightBentoCard::rebuild_dots() {
    for (QToolButton* dot : _dot_buttons) dot->deleteLater();
    _dot_buttons.clear();
    while (QLayoutItem* item = _dots_row->takeAt(0)) {
        if (QWidget* w = item->widget()) w->hide();
        delete item;
    }
    refresh_still(true);
    if (_image_count_hint <= 1) {
        _dots_wrap->hide();
        return;
    }
    _dots_wrap->show();
    _dots_row->addStretch(1);
    for (int i = 0; i < _pixmaps.size(); ++i) {
        auto* dot = new QToolButton(_dots_wrap);
        dot->setObjectName(QStringLiteral("spotlight_card_dot"));
        dot->setFixedSize(9, 9);
        dot->setCursor(Qt::PointingHandCursor);
        connect(dot, &QToolButton::clicked, this, [this, i] { show_image(i, _timings.dot_fade_ms, true); });
        _dots_row->addWidget(dot);
        _dot_buttons << dot;
    }
    _dots_row->addStretch(1);
    mark_dots();
}

bool SpotlightBentoCard::seen() const {
    return !_in_lane || (_near_view && !visibleRegion().isEmpty());
}

void SpotlightBentoCard::mark_dots() {
    // The dots' own styles show only while the card paints live in sight:
    // a still paints the dots itself, and setting a style sheet polishes the
    // button anew, so out of sight or still they wait until then.
    if (_still || (_in_lane && !_near_view)) {
        _dots_stale = true;
        if (_still) update();
        return;
    }
    _dots_stale = false;
    // Only the dots whose state changes are styled anew.
    for (int i = 0; i < _dot_buttons.size(); ++i) {
        QToolButton* dot = _dot_buttons[i];
        const bool active = i == _current_image;
        if (dot->property("spotlight_active_dot").isValid() &&
            dot->property("spotlight_active_dot").toBool() == active)
            continue;
        set_style_marker(dot, "spotlight_active_dot", active);
    }
}

int SpotlightBentoCard::dot_count() const {
    return int(_dot_buttons.size());
}
bool SpotlightBentoCard::dots_visible() const {
    return !_dots_wrap->isHidden();
}
bool SpotlightBentoCard::slideshow_armed() const {
    return _auto_image_timer->isActive();
}

QString SpotlightBentoCard::active_source() const {
    return _pixmap_sources.value(_current_image);
}

void SpotlightBentoCard::show_image(int index, int duration_ms, bool restart_hold) {
    if (_pixmaps.isEmpty()) return;
    const int n = int(_pixmaps.size());
    const int target = ((index % n) + n) % n;
    if (target == _current_image && !_hero->current_pixmap().isNull()) {
        if (restart_hold) schedule_hold(false);
        return;
    }
    _current_image = target;
    const int fade = duration_ms < 0 ? _timings.fade_ms : std::max(120, duration_ms);
    // Nobody sees a crossfade out of sight, and it would repaint the card
    // for its whole length.
    if (_hero->current_pixmap().isNull() || (_in_lane && (!_near_view || visibleRegion().isEmpty())))
        _hero->set_source_pixmap(_pixmaps[target]);
    else
        _hero->transition_to_pixmap(_pixmaps[target], fade);
    mark_dots();
    if (restart_hold)
        schedule_hold(false);
    else
        prepare_pictures();
}

void SpotlightBentoCard::start_slideshow() {
    if (_slideshow_paused || _pixmaps.size() <= 1) {
        _auto_image_timer->stop();
        return;
    }
    _current_image = int(QRandomGenerator::global()->bounded(qint64(_pixmaps.size())));
    _hero->set_source_pixmap(_pixmaps[_current_image]);
    mark_dots();
    schedule_hold(true);
}

void SpotlightBentoCard::schedule_hold(bool first) {
    if (_slideshow_paused || _pixmaps.size() <= 1) {
        _auto_image_timer->stop();
        return;
    }
    const int lo = std::min(_timings.hold_min_ms, _timings.hold_max_ms);
    const int hi = std::max(_timings.hold_min_ms, _timings.hold_max_ms);
    int hold = int(QRandomGenerator::global()->bounded(lo, hi + 1));
    if (first) hold = int(hold * (0.85 + 0.15 * QRandomGenerator::global()->generateDouble()));
    // A turn out of sight shows nobody anything: such turns wait for the
    // next whole second, so the cards out of sight wake the program once
    // between them instead of each at a moment of its own.
    _auto_image_timer->setTimerType(seen() ? Qt::CoarseTimer : Qt::VeryCoarseTimer);
    _auto_image_timer->start(std::max(_timings.hold_floor_ms, hold));
    prepare_pictures();
}

void SpotlightBentoCard::prepare_pictures() {
    // The picture shown is scaled for the card just before it comes into
    // sight, and the one the next turn brings in while it is in sight.
    // Earlier, a turn out of sight could make the work useless.
    if (!_in_lane || !_near_view || _pixmaps.isEmpty() || !parentWidget()) return;
    // The strip's part in sight; none for a lane the feed has scrolled away.
    const QRect strip_seen = unclipped_part(parentWidget());
    if (strip_seen.isEmpty()) return;
    const QRect here = geometry();
    if (!here.intersects(strip_seen.adjusted(-kPrepareAheadPx, 0, kPrepareAheadPx, 0))) return;
    _hero->prepare(_pixmaps.value(_current_image));
    if (_pixmaps.size() > 1 && !_slideshow_paused && here.intersects(strip_seen))
        _hero->prepare(_pixmaps.value((_current_image + 1) % int(_pixmaps.size())));
}

void SpotlightBentoCard::advance() {
    if (_slideshow_paused || _pixmaps.size() <= 1) return;
    show_image((_current_image + 1) % int(_pixmaps.size()), _timings.fade_ms);
    schedule_hold(false);
}

void SpotlightBentoCard::set_slideshow_paused(bool paused) {
    if (paused == _slideshow_paused) return;
    _slideshow_paused = paused;
    if (paused)
        _auto_image_timer->stop();
    else
        schedule_hold(true);
}

void SpotlightBentoCard::lock_width(int width) {
    const int w = std::max(120, width);
    setMinimumWidth(w);
    setMaximumWidth(w);
    updateGeometry();
}

QRect SpotlightBentoCard::global_rect() const {
    return QRect(mapToGlobal(QPoint(0, 0)), size());
}

QPixmap SpotlightBentoCard::transition_pixmap() const {
    const QPixmap shown = _hero->current_pixmap();
    if (!shown.isNull()) return shown;
    return const_cast<SpotlightBentoCard*>(this)->grab();
}

QVariant SpotlightBentoCard::click_payload() const {
    if (payload.typeId() != QMetaType::QVariantMap) return payload;
    QVariantMap copy = payload.toMap();
    copy.insert(QStringLiteral("__clicked_image_index"), std::max(0, _current_image));
    const QString active = active_source();
    if (!active.isEmpty()) {
        copy.insert(QStringLiteral("__clicked_image_url"), active);
        copy.insert(QStringLiteral("image_url"), active);
        QStringList given;
        const QVariant own = copy.value(QStringLiteral("image_urls"));
        if (own.typeId() == QMetaType::QVariantList || own.typeId() == QMetaType::QStringList)
            given = own.toStringList();
        else
            given = _image_urls;
        QStringList urls{active};
        for (const QString& s : given) {
            const QString t = s.trimmed();
            if (!t.isEmpty() && !urls.contains(t)) urls << t;
        }
        copy.insert(QStringLiteral("image_urls"), urls);
    }
    return copy;
}

void SpotlightBentoCard::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    const int w = width();
    const int h = height();
    _hero->setGeometry(0, 0, w, h);
    const int oh = std::max(188, int(h * 0.56));
    _overlay_back->setGeometry(0, h - oh, w, oh);
    _overlay->setGeometry(0, h - oh, w, oh);
    _overlay_back->raise();
    _overlay->raise();
    refresh_still(true);
    if (!_pixmaps.isEmpty()) {
        SpotlightRoundedImage* hero = _hero;
        _spotlight_apply_pixmap(hero, _pixmaps.value(_current_image));
    }
}

// ---- still picture ----

bool SpotlightBentoCard::live() const {
    if (testAttribute(Qt::WA_UnderMouse)) return true;
    const QWidget* focus = QApplication::focusWidget();
    return focus && (focus == this || isAncestorOf(focus));
}

void SpotlightBentoCard::set_near_view(bool in_reach) {
    if (_in_lane && in_reach == _near_view) {
        // The lane has moved on: the card may be about to come into sight.
        prepare_pictures();
        return;
    }
    _in_lane = true;
    _near_view = in_reach;
    prepare_pictures();
    refresh_still();
}

void SpotlightBentoCard::refresh_still(bool redraw) {
    if (redraw) _still_stale = true;
    if (!_in_lane || _still_queued) return;
    // After the layout has placed what changed.
    _still_queued = true;
    QTimer::singleShot(0, this, [this] {
        _still_queued = false;
        apply_still();
    });
}

void SpotlightBentoCard::apply_still() {
    const bool want = _in_lane && _near_view && !live() && width() > 1 && height() > 1;
    if (!want) {
        if (!_still) {
            if (_dots_stale) mark_dots();
            return;
        }
        _still = false;
        if (_dots_stale) mark_dots();
        _overlay_still = QPixmap();
        _face = {};
        _next_face = {};
        _hero->setUpdatesEnabled(true);
        update_opaque();
        update();
        return;
    }
    if (_still && !_still_stale && layer_fits(_overlay_still, _overlay)) return;
    // The children paint once more, into the picture, then no longer.
    _hero->setUpdatesEnabled(true);
    if (QLayout* column = _overlay->layout()) column->activate();
    _overlay_still = widget_layer(_overlay);
    _face = {};
    _next_face = {};
    {
        // Without the dots, which the card paints itself: they change with
        // every turn of the slideshow, and rendering lays out the window.
        QPainter painter(&_overlay_still);
        const QPoint shade_at = _overlay_back->pos() - _overlay->pos();
        _overlay_back->render(&painter, shade_at, QRegion(), QWidget::DrawChildren);
        QRegion texts(_overlay->rect());
        if (!_dots_wrap->isHidden()) texts -= _dots_wrap->geometry();
        _overlay->render(&painter, QPoint(), texts, QWidget::DrawChildren);
    }
    _hero->setUpdatesEnabled(false);
    _still = true;
    _still_stale = false;
    update_opaque();
    update();
}

bool SpotlightBentoCard::event(QEvent* event) {
    switch (event->type()) {
        case QEvent::Enter:
        case QEvent::Leave:
            refresh_still(true);
            break;
        default:
            break;
    }
    const bool done = QFrame::event(event);
    // Polishing with the card's style sheet, whose border leaves the
    // corners to what lies behind, clears the attribute.
    if (event->type() == QEvent::Polish || event->type() == QEvent::StyleChange) update_opaque();
    return done;
}

void SpotlightBentoCard::update_frame_cache() {
    // The rounded, bordered background of the style sheet changes only with
    // the size, the hover state and the style; rasterising it per frame of a
    // moving lane costs as much as the picture above it.
    const bool hover = testAttribute(Qt::WA_UnderMouse);
    if (layer_fits(_frame_cache, this) && _frame_cache_hover == hover) return;
    draw_frame_cache(hover);
    _face = {};
    _next_face = {};
}

void SpotlightBentoCard::draw_frame_cache(bool hover) {
    _frame_cache = widget_layer(this);
    {
        QPainter painter(&_frame_cache);
        QStyleOption option;
        option.initFrom(this);
        style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
        drawFrame(&painter);
    }
    _frame_cache_hover = hover;
    _frame_device_size = _frame_cache.size();
    // Whether the background leaves only its corners to the strip behind:
    // then the strip need not paint under the rest of the card.
    const QImage frame = _frame_cache.toImage();
    const int w = frame.width(), h = frame.height();
    _frame_opaque = w > 2 && h > 2;
    for (const QPoint at : {QPoint(w / 2, 0), QPoint(w / 2, h - 1), QPoint(0, h / 2), QPoint(w - 1, h / 2),
                            QPoint(w / 2, h / 2)})
        if (_frame_opaque && qAlpha(frame.pixel(at)) != 255) _frame_opaque = false;
}

bool SpotlightBentoCard::faces_opaque() const {
    return _backdrop.isValid() && _backdrop.alpha() == 255;
}

void SpotlightBentoCard::set_backdrop(const QColor& colour) {
    if (colour == _backdrop) return;
    _backdrop = colour;
    _face = {};
    _next_face = {};
    update_opaque();
    if (_still) update();
}

void SpotlightBentoCard::update_opaque() {
    // Qt then paints nothing of the strip under the card: its still
    // layers cover it whole.
    const bool opaque = _still && faces_opaque();
    if (testAttribute(Qt::WA_OpaquePaintEvent) != opaque) setAttribute(Qt::WA_OpaquePaintEvent, opaque);
}

QRegion SpotlightBentoCard::opaque_region() const {
    if (testAttribute(Qt::WA_OpaquePaintEvent) && !graphicsEffect()) return QRegion(rect());
    // Under an opacity effect the strip shows through all of the card.
    if (!_frame_opaque || graphicsEffect() || _frame_device_size != size() * devicePixelRatioF()) return {};
    const int r = _hero->radius() + 1;
    if (width() <= 2 * r || height() <= 2 * r) return {};
    return QRegion(QRect(r, 0, width() - 2 * r, height())) | QRegion(QRect(0, r, width(), height() - 2 * r));
}

const QPixmap& SpotlightBentoCard::face(bool incoming) {
    const qint64 source = (incoming ? _hero->next_pixmap() : _hero->base_pixmap()).cacheKey();
    Face& wanted = incoming ? _next_face : _face;
    if (wanted.source == source && layer_fits(wanted.pixmap, this)) return wanted.pixmap;
    // A finished crossfade: the picture faded in is the one shown now.
    if (!incoming && _next_face.source == source && layer_fits(_next_face.pixmap, this)) {
        _face = std::move(_next_face);
        _next_face = {};
        return _face.pixmap;
    }
    if (faces_opaque()) {
        // The lane's colour in the corners: the layer covers every pixel of
        // the card, blits without blending, and the strip behind need not
        // paint under it.
        const qreal dpr = devicePixelRatioF();
        wanted.pixmap = QPixmap(size() * dpr);
        wanted.pixmap.setDevicePixelRatio(dpr);
        wanted.pixmap.fill(_backdrop);
    } else {
        wanted.pixmap = widget_layer(this);
    }
    wanted.source = source;
    // A still card keeps no background of its own between compositions:
    // its faces hold it, and a hundred cards' backgrounds took megabytes.
    if (!layer_fits(_frame_cache, this) || _frame_cache_hover != testAttribute(Qt::WA_UnderMouse))
        draw_frame_cache(testAttribute(Qt::WA_UnderMouse));
    QPainter painter(&wanted.pixmap);
    painter.drawPixmap(0, 0, _frame_cache);
    painter.translate(_hero->pos());
    if (incoming)
        _hero->paint_next(painter);
    else
        _hero->paint_base(painter);
    painter.drawPixmap(_overlay->pos(), _overlay_still);
    painter.end();
    if (_still) _frame_cache = QPixmap();
    return wanted.pixmap;
}

void SpotlightBentoCard::paintEvent(QPaintEvent* event) {
    if (_still) {
        // A new hover state makes new faces, as a new background would.
        if (_frame_cache_hover != testAttribute(Qt::WA_UnderMouse)) {
            _face = {};
            _next_face = {};
        }
    } else {
        update_frame_cache();
    }
    QPainter painter(this);
    if (_still) {
        // The children paint nothing now: one layer of background, picture
        // and still stands in for them, and a crossfade blends a second.
        painter.drawPixmap(0, 0, face(false));
        if (_hero->fading()) {
            painter.setOpacity(_hero->blend());
            painter.drawPixmap(0, 0, face(true));
            painter.setOpacity(1.0);
        } else {
            _next_face = {};
        }
        if (_dots_wrap->isHidden()) return;
        // The dots as their style sheet draws them.
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        const QPoint dots_at = _hero->pos() + _overlay->pos() + _dots_wrap->pos();
        for (int i = 0; i < _dot_buttons.size(); ++i) {
            const QToolButton* dot = _dot_buttons[i];
            const QRect at = dot->geometry().translated(dots_at);
            if (dot->isHidden() || !event->rect().intersects(at)) continue;
            painter.setBrush(i == _current_image ? QColor(255, 255, 255, 230) : QColor(255, 255, 255, 92));
            painter.drawRoundedRect(QRectF(at), 4, 4);
        }
        return;
    }
    // An opaque picture over the whole card hides all of the background but
    // its rounded corners.
    const auto opaque = [](const QPixmap& p) { return !p.isNull() && !p.hasAlphaChannel(); };
    if (_hero->geometry() == rect() && opaque(_hero->base_pixmap()) &&
        (!_hero->fading() || opaque(_hero->next_pixmap()))) {
        const int r = _hero->radius() + 1;
        const qreal dpr = _frame_cache.devicePixelRatio();
        for (const QRectF corner : {QRectF(0, 0, r, r), QRectF(width() - r, 0, r, r),
                                    QRectF(0, height() - r, r, r), QRectF(width() - r, height() - r, r, r)})
            painter.drawPixmap(corner, _frame_cache, QRectF(corner.topLeft() * dpr, corner.size() * dpr));
    } else {
        painter.drawPixmap(0, 0, _frame_cache);
    }
}

void SpotlightBentoCard::changeEvent(QEvent* event) {
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::PaletteChange ||
        event->type() == QEvent::EnabledChange || event->type() == QEvent::FontChange) {
        _frame_cache = QPixmap();
        _frame_device_size = QSize();
        refresh_still(true);
    }
    QFrame::changeEvent(event);
}

void SpotlightBentoCard::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        emit clicked(click_payload());
        event->accept();
        return;
    }
    QFrame::mousePressEvent(event);
}

}  // namespace detail
}  // namespace ostrevan
