#include "manager/spotlight/ui/spotlight_row.h"

#include "manager/spotlight/ui/spotlight_card.h"

#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <climits>
#include <cmath>

namespace ostrevan::detail {

namespace {

// The strip that holds the cards. It paints every pixel of itself in the
// colour behind the lane, so that moving it scrolls what is on screen by
// blitting, and only the column that comes into view is painted anew;
// a transparent strip makes every step repaint every visible card.
class LaneTrack : public QWidget {
public:
    LaneTrack() { setAttribute(Qt::WA_OpaquePaintEvent); }
    void set_backdrop(const QColor& colour) {
        // The cards paint their corners in it while they paint still layers.
        for (QObject* child : children())
            if (auto* card = qobject_cast<SpotlightBentoCard*>(child)) card->set_backdrop(colour);
        if (colour == backdrop_) return;
        backdrop_ = colour;
        update();
    }
    QColor backdrop() const { return backdrop_; }

protected:
    bool event(QEvent* event) override {
        const bool done = QWidget::event(event);
        // A style sheet with a transparent background, such as the lane's
        // own, clears the flag when it polishes the strip.
        if (event->type() == QEvent::Polish || event->type() == QEvent::StyleChange)
            setAttribute(Qt::WA_OpaquePaintEvent);
        return done;
    }
    void paintEvent(QPaintEvent* event) override {
        // Under a card only its rounded corners show the strip.
        QRegion bare = event->region();
        const QRect dirty = event->rect();
        for (QObject* child : children()) {
            auto* card = qobject_cast<SpotlightBentoCard*>(child);
            if (!card || card->isHidden() || !card->geometry().intersects(dirty)) continue;
            if (const QRegion covered = card->opaque_region(); !covered.isEmpty())
                bare -= covered.translated(card->pos());
        }
        QPainter painter(this);
        for (const QRect& part : bare) painter.fillRect(part, backdrop_);
    }

private:
    QColor backdrop_{0x11, 0x11, 0x11};
};

// The colour that shows behind the lane: the first ancestor that paints an
// opaque background of its own decides.
QColor colour_behind(const QWidget* lane) {
    for (const QWidget* w = lane->parentWidget(); w; w = w->parentWidget()) {
        QImage probe(1, 1, QImage::Format_ARGB32_Premultiplied);
        probe.fill(Qt::transparent);
        const_cast<QWidget*>(w)->render(&probe, QPoint(), QRegion(0, 0, 1, 1), QWidget::DrawWindowBackground);
        const QColor found = QColor::fromRgba(probe.pixel(0, 0));
        if (found.alpha() == 255) return found;
        if (w->isWindow()) return w->palette().color(QPalette::Window);
    }
    return lane->palette().color(QPalette::Window);
}

// One step clock for every drifting lane: the lanes move in the same
// wake-up and the window repaints and flushes once for all of them. While a
// card's crossfade runs, the lanes step on its frames, so that a frame
// paints the fade and the lanes' moves together and the program wakes up
// once for both.
class LaneClock : public QObject {
public:
    static LaneClock* instance() {
        if (!existing()) existing() = new LaneClock(QCoreApplication::instance());
        return existing();
    }
    // The clock if there is one; none is made for a lane that only leaves.
    static QPointer<LaneClock>& existing() {
        static QPointer<LaneClock> clock;
        return clock;
    }
    void join(SpotlightAutoRow* lane) {
        if (!lanes_.contains(lane)) lanes_.append(lane);
        retime();
    }
    void leave(SpotlightAutoRow* lane) {
        if (lanes_.removeAll(lane) > 0) retime();
    }

private:
    explicit LaneClock(QObject* parent) : QObject(parent) {
        timer_.setTimerType(Qt::PreciseTimer);
        connect(&timer_, &QTimer::timeout, this, &LaneClock::tick);
        connect(SpotlightFades::instance(), &SpotlightFades::running_changed, this, &LaneClock::retime);
        connect(SpotlightFades::instance(), &SpotlightFades::frame, this, [this] {
            if (riding_) tick();
        });
    }
    void tick() {
        const QList<SpotlightAutoRow*> lanes = lanes_;
        for (SpotlightAutoRow* lane : lanes)
            if (lanes_.contains(lane)) lane->step();
    }
    void retime() {
        riding_ = !lanes_.isEmpty() && SpotlightFades::instance()->running() > 0;
        if (lanes_.isEmpty() || riding_) {
            timer_.stop();
            return;
        }
        int ms = INT_MAX;
        for (const SpotlightAutoRow* lane : std::as_const(lanes_))
            ms = std::min(ms, lane->step_interval_ms());
        if (!timer_.isActive() || timer_.interval() != ms) timer_.start(ms);
    }

    QList<SpotlightAutoRow*> lanes_;
    QTimer timer_;
    bool riding_ = false;  // stepping on the crossfades' frames
};

}  // namespace

SpotlightAutoRow::SpotlightAutoRow(QWidget* parent) : SpotlightAutoRow(Options{}, parent) {}

SpotlightAutoRow::SpotlightAutoRow(Options o, QWidget* parent)
    : QFrame(parent), _timings(o.timings), _clock(o.clock ? std::move(o.clock) : spotlight_steady_clock()) {
    _direction = o.direction >= 0 ? 1 : -1;
    _speed_pps = std::max(22.0, o.speed_px * 120.0);
    setFrameShape(QFrame::NoFrame);
    // The lane, and all inside it, is transparent and unframed by the
    // theme's sheet (#spotlight_lane), as are its labels.
    setObjectName(QStringLiteral("spotlight_lane"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(o.show_meta ? 4 : 0);

    scroll = new QScrollArea(this);
    scroll->setWidgetResizable(false);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFixedHeight(410);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
    scroll->viewport()->setAutoFillBackground(false);
    scroll->viewport()->setMouseTracking(true);
    scroll->horizontalScrollBar()->setSingleStep(1);
    layout->addWidget(scroll);

    title_lbl = new QLabel(o.title, this);
    title_lbl->setTextFormat(Qt::PlainText);
    title_lbl->setObjectName(QStringLiteral("spotlight_lane_title"));
    subtitle_lbl = new QLabel(o.subtitle, this);
    subtitle_lbl->setTextFormat(Qt::PlainText);
    subtitle_lbl->setWordWrap(true);
    subtitle_lbl->setObjectName(QStringLiteral("spotlight_lane_subtitle"));
    layout->addWidget(title_lbl);
    layout->addWidget(subtitle_lbl);
    title_lbl->setVisible(o.show_meta);
    subtitle_lbl->setVisible(o.show_meta);

    track = new LaneTrack;
    track_layout = new QHBoxLayout(track);
    track_layout->setContentsMargins(0, 0, 0, 0);
    track_layout->setSpacing(6);
    track->setMouseTracking(true);
    scroll->setWidget(track);

    register_target(scroll->viewport());
    register_target(track);
    connect(scroll->horizontalScrollBar(), &QScrollBar::valueChanged, this,
            &SpotlightAutoRow::on_value_changed);
    _remeasure_timer = new QTimer(this);
    _remeasure_timer->setObjectName(QStringLiteral("spotlight_lane_remeasure"));
    _remeasure_timer->setSingleShot(true);
    connect(_remeasure_timer, &QTimer::timeout, this, &SpotlightAutoRow::_recompute_scroll_bounds);
}

SpotlightAutoRow::~SpotlightAutoRow() {
    stop_drift();
    // The children go after this object's members; their last signals must not reach it.
    for (QObject* target : std::as_const(_input_targets)) disconnect(target, nullptr, this, nullptr);
}

void SpotlightAutoRow::update_backdrop() {
    static_cast<LaneTrack*>(track)->set_backdrop(colour_behind(this));
}

QColor SpotlightAutoRow::backdrop() const {
    return static_cast<const LaneTrack*>(track)->backdrop();
}

int SpotlightAutoRow::step_interval_ms() const {
    // A step when the lane has moved by about one whole pixel: finer steps
    // change nothing on screen and only wake the program up.
    return std::max(_timings.step_ms, int(std::floor(1000.0 / std::max(1.0, _speed_pps))));
}

bool SpotlightAutoRow::may_drift() const {
    return _running && _shown && !_suspended && !_transition_locked;
}

void SpotlightAutoRow::stop_drift() {
    if (!_drifting) return;
    _drifting = false;
    if (LaneClock* clock = LaneClock::existing()) clock->leave(this);
}

void SpotlightAutoRow::update_timer() {
    if (may_drift() && can_drift()) {
        if (!_drifting) {
            _last_tick = now();
            _drifting = true;
            LaneClock::instance()->join(this);
        }
    } else {
        stop_drift();
    }
}

void SpotlightAutoRow::set_suspended(bool suspended) {
    if (suspended == _suspended) return;
    _suspended = suspended;
    update_timer();
}

int SpotlightAutoRow::bar_value() const {
    return scroll->horizontalScrollBar()->value();
}

int SpotlightAutoRow::bar_max() const {
    return scroll->horizontalScrollBar()->maximum();
}

bool SpotlightAutoRow::can_drift() const {
    return _loop_span > 0 && bar_max() > 0;
}

bool SpotlightAutoRow::drifting() const {
    return _drifting;
}

bool SpotlightAutoRow::in_sight() const {
    const QWidget* w = scroll->viewport();
    QRect seen = w->rect();
    for (const QWidget* parent = w->parentWidget(); parent && !w->isWindow();
         w = parent, parent = w->parentWidget()) {
        seen = seen.translated(w->pos()) & parent->rect();
        if (seen.isEmpty()) return false;
    }
    return true;
}

void SpotlightAutoRow::register_target(QWidget* widget) {
    if (!widget || _input_targets.contains(widget)) return;
    _input_targets.insert(widget);
    widget->installEventFilter(this);
    connect(widget, &QObject::destroyed, this, [this](QObject* gone) { _input_targets.remove(gone); });
}

void SpotlightAutoRow::register_tree(QWidget* widget) {
    if (!widget) return;
    register_target(widget);
    for (QWidget* child : widget->findChildren<QWidget*>()) register_target(child);
}

void SpotlightAutoRow::queue_remeasure(int ms) {
    if (ms <= 0) {
        QTimer::singleShot(0, this, &SpotlightAutoRow::_recompute_scroll_bounds);
        return;
    }
    // One later re-measure waits at a time, the earliest asked for: every
    // measure of a lane that fits asks for the next, so separate timers would
    // add a chain with each resize or show and never end.
    if (!_remeasure_timer->isActive() || _remeasure_timer->remainingTime() > ms) _remeasure_timer->start(ms);
}

void SpotlightAutoRow::set_cards(const QList<QWidget*>& cards, bool loop_mode,
                                 std::optional<int> loop_group_size, int loop_copy_count) {
    while (QLayoutItem* item = track_layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    for (QObject* target : std::as_const(_input_targets)) {
        target->removeEventFilter(this);
        disconnect(target, nullptr, this, nullptr);
    }
    _input_targets.clear();
    _hover_active = false;
    register_target(scroll->viewport());
    register_target(track);

    if (cards.isEmpty()) {
        auto* empty = new QLabel(QStringLiteral("No content yet"), track);
        empty->setFixedHeight(120);
        empty->setObjectName(QStringLiteral("spotlight_lane_empty"));
        track_layout->addWidget(empty);
        track->adjustSize();
        _adjusting_scrollbar = true;
        scroll->horizontalScrollBar()->setValue(0);
        _adjusting_scrollbar = false;
        _scroll_pos = 0.0;
        _scroll_initialized = false;
        _loop_span = 0;
        _loop_anchor = 0.0;
        _loop_group_size = 0;
        _loop_copy_count = 2;
        _loop_mode = false;
        _hover_active = false;
        stop_drift();
        return;
    }
    for (QWidget* card : cards) {
        track_layout->addWidget(card);
        if (auto* bento = qobject_cast<SpotlightBentoCard*>(card)) bento->set_backdrop(backdrop());
        // A card made hidden in the strip shows with it from now on.
        card->show();
        register_tree(card);
    }
    _loop_copy_count = std::max(2, loop_copy_count);
    _loop_group_size =
        loop_group_size ? std::max(0, *loop_group_size) : int(cards.size()) / std::max(2, loop_copy_count);
    track->adjustSize();
    _loop_mode = loop_mode && cards.size() >= 4;
    _scroll_initialized = false;
    queue_remeasure(0);
    _remeasure_timer->start(_timings.settle_ms);  // counted from the new cards
}

int SpotlightAutoRow::measure_loop_span(int fallback) const {
    if (_loop_group_size > 0 && track_layout->count() > _loop_group_size) {
        QWidget* first = track_layout->itemAt(0)->widget();
        QWidget* other = track_layout->itemAt(_loop_group_size)->widget();
        if (first && other) {
            const int span = other->x() - first->x();
            if (span > 0) return span;
        }
    }
    return std::max(0, fallback / std::max(2, _loop_copy_count));
}

void SpotlightAutoRow::_recompute_scroll_bounds() {
    track->resize(track->sizeHint());
    // The layout places the cards now, so that their positions can be measured.
    track_layout->activate();
    _loop_span = _loop_mode ? measure_loop_span(track->width()) : std::max(0, bar_max());
    _loop_anchor =
        (_loop_mode && _loop_span > 0) ? double(_loop_span) * std::max(1, _loop_copy_count / 2) : 0.0;
    double pos;
    if (!_scroll_initialized) {
        pos = (_loop_mode && _loop_span > 0) ? _loop_anchor : 0.0;
        _scroll_initialized = true;
    } else {
        pos = std::clamp(double(scroll->horizontalScrollBar()->value()), 0.0, double(std::max(0, bar_max())));
    }
    _set_scroll_pos(pos);
    if (!_transition_locked) _wrap_near_edges();
    update_card_views();
    _last_tick = now();
    if (_transition_locked) {
        stop_drift();
    } else if (can_drift()) {
        stop_drift();
        update_timer();
    } else {
        stop_drift();
        if (track_layout->count() > 0 && _shown) queue_remeasure(_timings.settle_ms);
    }
}

void SpotlightAutoRow::_set_scroll_pos(double value) {
    _scroll_pos = std::clamp(value, 0.0, double(std::max(0, bar_max())));
    const int whole = int(std::lround(_scroll_pos));
    QScrollBar* bar = scroll->horizontalScrollBar();
    if (whole != bar->value()) {
        _adjusting_scrollbar = true;
        bar->setValue(whole);
        _adjusting_scrollbar = false;
    }
    if (std::abs(whole - _viewed_at) >= kViewSweepPx) update_card_views();
}

void SpotlightAutoRow::update_card_views() {
    const int left = scroll->horizontalScrollBar()->value();
    _viewed_at = left;
    // A lane scrolled out of the feed's view has no card near sight: its
    // cards keep no still pictures until it comes back.
    _viewed_in_sight = _shown && in_sight();
    const int seen = scroll->viewport()->width();
    // A card keeps its still picture from a viewport's half before it comes
    // into sight until as far past it; the rest keep none.
    const QRect reach(left - seen / 2, 0, 2 * seen, std::max(1, track->height()));
    for (int i = 0; i < track_layout->count(); ++i)
        if (auto* card = qobject_cast<SpotlightBentoCard*>(track_layout->itemAt(i)->widget()))
            card->set_near_view(_viewed_in_sight && card->geometry().intersects(reach));
}

void SpotlightAutoRow::feed_moved() {
    if ((_shown && in_sight()) != _viewed_in_sight) update_card_views();
}

void SpotlightAutoRow::on_value_changed(int value) {
    if (_adjusting_scrollbar) return;
    _scroll_pos = std::max(0, value);
    if (!_transition_locked) _wrap_near_edges();
    if (std::abs(bar_value() - _viewed_at) >= kViewSweepPx) update_card_views();
}

void SpotlightAutoRow::_wrap_near_edges() {
    if (_transition_locked || !_loop_mode || _loop_span <= 0 || bar_max() <= 0) return;
    const double half = _loop_span / 2.0;
    double pos = _scroll_pos;
    if (pos < _loop_anchor - half)
        pos += _loop_span;
    else if (pos > _loop_anchor + half)
        pos -= _loop_span;
    else
        return;
    _set_scroll_pos(pos);
}

void SpotlightAutoRow::step() {
    const double t = now();
    if (_transition_locked) {
        _last_tick = t;
        return;
    }
    QScrollBar* bar = scroll->horizontalScrollBar();
    if (_hover_active) {
        _scroll_pos = bar->value();
        _last_tick = t;
        return;
    }
    if (_loop_span <= 0 || bar_max() <= 0) {
        _scroll_pos = bar->value();
        _last_tick = t;
        if (track_layout->count() > 0 && _shown) queue_remeasure(_timings.stall_remeasure_ms);
        return;
    }
    if (_last_tick == 0.0 || !in_sight()) {
        // A lane scrolled out of the feed's view holds where it stands: its
        // moves would be seen by nobody and still cost a move of its strip.
        _last_tick = t;
        return;
    }
    // A stalled loop never makes a lane jump by more than about a step.
    const double cap = std::max(_timings.max_step_s, 1.5 * step_interval_ms() / 1000.0);
    const double elapsed = std::clamp(t - _last_tick, 0.0, cap);
    _last_tick = t;
    const double delta = _speed_pps * elapsed;
    if (delta <= 0.0) return;
    if (std::abs(bar->value() - _scroll_pos) > 2.0) _scroll_pos = bar->value();
    double pos = _scroll_pos + (_direction > 0 ? delta : -delta);
    if (_loop_mode && _loop_span > 0) {
        _set_scroll_pos(pos);
        _wrap_near_edges();
        return;
    }
    if (pos < 0.0) {
        pos = 0.0;
        _direction = 1;
    } else if (pos > bar_max()) {
        pos = bar_max();
        _direction = -1;
    }
    _set_scroll_pos(pos);
}

bool SpotlightAutoRow::eventFilter(QObject* watched, QEvent* event) {
    if (!_input_targets.contains(watched)) return QFrame::eventFilter(watched, event);
    switch (event->type()) {
        case QEvent::Enter:
            _hover_active = true;
            break;
        case QEvent::Leave: {
            QWidget* viewport = scroll->viewport();
            const QRect area(viewport->mapToGlobal(QPoint(0, 0)), viewport->size());
            _hover_active = area.contains(QCursor::pos());
            break;
        }
        case QEvent::Wheel: {
            auto* wheel = static_cast<QWheelEvent*>(event);
            const QPoint pixel = wheel->pixelDelta();
            const QPoint angle = wheel->angleDelta();
            const bool shift = wheel->modifiers() & Qt::ShiftModifier;
            const double px = pixel.x(), py = pixel.y(), ax = angle.x(), ay = angle.y();
            double d = 0.0;
            if (std::abs(px) >= std::max(10.0, 1.35 * std::abs(py)))
                d = px;
            else if (shift && py != 0.0)
                d = py;
            else if (std::abs(ax) >= std::max(15.0, 1.25 * std::abs(ay)))
                d = 0.28 * ax;
            else if (shift && ay != 0.0)
                d = 0.28 * ay;
            if (d != 0.0) {
                _set_scroll_pos(_scroll_pos - d);
                _wrap_near_edges();
                _last_tick = now();
                event->accept();
                return true;
            }
            break;
        }
        default:
            break;
    }
    return QFrame::eventFilter(watched, event);
}

void SpotlightAutoRow::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    _shown = true;
    update_backdrop();
    if (track_layout->count() > 0) queue_remeasure(0);
}

void SpotlightAutoRow::hideEvent(QHideEvent* event) {
    QFrame::hideEvent(event);
    // A lane out of sight does not drift or measure; showing it measures and
    // starts it again. Minimising the window sends a spontaneous hide that
    // leaves isVisible() true, so the lane keeps its own record.
    _shown = false;
    stop_drift();
    _remeasure_timer->stop();
    update_card_views();
}

void SpotlightAutoRow::changeEvent(QEvent* event) {
    QFrame::changeEvent(event);
    if ((event->type() == QEvent::StyleChange || event->type() == QEvent::PaletteChange) && _shown)
        update_backdrop();
}

void SpotlightAutoRow::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    if (_shown && track_layout->count() > 0) queue_remeasure(0);
}

void SpotlightAutoRow::set_running(bool running) {
    _hover_active = false;
    _last_tick = now();
    if (_transition_locked) {
        stop_drift();
        return;
    }
    _running = running;
    stop_drift();
    update_timer();
}

void SpotlightAutoRow::set_transition_locked(bool locked) {
    if (locked == _transition_locked) return;
    _transition_locked = locked;
    _hover_active = false;
    _last_tick = now();
    if (locked) {
        stop_drift();
        return;
    }
    _wrap_near_edges();
    update_timer();
}

}  // namespace ostrevan::detail
