/*
 * Builds the feed as one vertical column of lanes and passes page-wide orders on to every lane and
 * its cards. The constructor makes a row for each entry of spotlight_lanes() and a tag table that
 * points into the same row list. When the feed scrolls, its range changes or its viewport is
 * resized, each lane checks again whether it is in sight. Cards are not kept here but read from a
 * row's layout at each call, so the answer stays right after a render has replaced them.
 */
#include "manager/spotlight/ui/spotlight_lanes.h"

#include "manager/spotlight/spotlight_layout.h"
#include "manager/spotlight/ui/spotlight_card.h"
#include "manager/spotlight/ui/spotlight_row.h"

#include <QEasingCurve>
#include <QEvent>
#include <QHBoxLayout>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace ostrevan::detail {

SpotlightLanes::SpotlightLanes(const SpotlightPageTimings& timings, const SpotlightTimings& card_timings,
                               QWidget* page, QWidget* parent)
    : QWidget(parent), _timings(timings), _page(page) {
    auto* feed_layout = new QVBoxLayout(this);
    feed_layout->setContentsMargins(0, 0, 0, 0);
    feed_layout->setSpacing(0);
    _scroll = new QScrollArea(this);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidgetResizable(true);
    _scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
    _scroll->viewport()->setAutoFillBackground(false);
    feed_layout->addWidget(_scroll);
    // It has no parent yet; setWidget() below gives it to the scroll area, which then owns it.
    _content = new QWidget;
    auto* content = new QVBoxLayout(_content);
    content->setContentsMargins(10, 6, 12, 8);
    content->setSpacing(12);

    for (const SpotlightLaneSpec& spec : spotlight_lanes()) {
        SpotlightAutoRow::Options lane;
        lane.title = spec.title;
        lane.subtitle = spec.subtitle;
        lane.direction = spec.direction;
        lane.speed_px = spec.speed;
        lane.show_meta = false;
        lane.timings = card_timings;
        auto* row = new SpotlightAutoRow(lane, _content);
        content->addWidget(row);
        _rows << row;
    }
    // Takes up the spare height, so the lanes stay at the top of a tall window.
    content->addStretch(1);
    _scroll->setWidget(_content);
    // The lanes learn when the feed's scroll brings them into sight or
    // takes them out of it.
    const auto feed_moved = [this] {
        for (SpotlightAutoRow* row : std::as_const(_rows)) row->feed_moved();
    };
    connect(_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, feed_moved);
    connect(_scroll->verticalScrollBar(), &QScrollBar::rangeChanged, this, feed_moved);
    _scroll->viewport()->installEventFilter(this);
    // The indexes tie the tags to the order of spotlight_lanes(), which must give at least four
    // entries; reordering them there sends tags to other lanes.
    _topic_rows = {{QStringLiteral("spotlight_mix"), _rows[0]},
                   {QStringLiteral("mix"), _rows[0]},
                   {QStringLiteral("news"), _rows[1]},
                   {QStringLiteral("training"), _rows[2]},
                   {QStringLiteral("artist"), _rows[3]}};
}

bool SpotlightLanes::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _scroll->viewport() && event->type() == QEvent::Resize)
        for (SpotlightAutoRow* row : std::as_const(_rows)) row->feed_moved();
    // The resize is only observed: the event still goes on to the viewport.
    return QWidget::eventFilter(watched, event);
}

// Null before the first scroll and again once one has ended, because the animation deletes itself
// on stopping and the QPointer follows.
QPropertyAnimation* SpotlightLanes::tag_scroll_animation() const {
    return _tag_scroll_anim;
}

// Keys are lower case, so " News " is looked up as "news" and gives the second lane.
SpotlightAutoRow* SpotlightLanes::row_for_topic(const QString& tag) const {
    return _topic_rows.value(tag.trimmed().toLower(), nullptr);
}

void SpotlightLanes::scroll_to_tag(const QString& tag) {
    SpotlightAutoRow* row = row_for_topic(tag);
    if (!row) return;
    QScrollBar* bar = _scroll->verticalScrollBar();
    // Leaves 6 px above the lane: the first one, at y 6 under the content's margin, gives 0. A
    // lane near the end is held at the bar's maximum.
    const int top = row->mapTo(_content, QPoint(0, 0)).y() - 6;
    const int target = std::clamp(top, 0, std::max(0, bar->maximum()));
    if (bar->value() == target) return;
    auto* anim = new QPropertyAnimation(bar, "value", this);
    anim->setStartValue(bar->value());
    anim->setEndValue(target);
    anim->setDuration(_timings.scaled(_timings.tag_scroll_ms));
    anim->setEasingCurve(QEasingCurve::InOutCubic);
    _tag_scroll_anim = anim;
    anim->start(QAbstractAnimation::DeleteWhenStopped);
}

// A lane locked for a transition stops but does not record the new state, so unlock it first if
// the change has to last. Suspending, in contrast, is recorded under a lock too.
void SpotlightLanes::set_running(bool running) {
    for (SpotlightAutoRow* row : std::as_const(_rows)) row->set_running(running);
}

void SpotlightLanes::set_suspended(bool suspended) {
    for (SpotlightAutoRow* row : std::as_const(_rows)) row->set_suspended(suspended);
}

// Visibility is read only at this moment; after a call made while the page was hidden, another is
// needed once it shows to let the slideshows run.
void SpotlightLanes::set_slides_paused(bool paused) {
    const bool pause = paused || !_page->isVisible();
    for (SpotlightAutoRow* row : std::as_const(_rows))
        for (SpotlightBentoCard* card : cards_of(row)) card->set_slideshow_paused(pause);
}

void SpotlightLanes::set_transition_locked(SpotlightAutoRow* row, bool locked) {
    if (row) row->set_transition_locked(locked);
}

void SpotlightLanes::clear_transition_locks() {
    for (SpotlightAutoRow* row : std::as_const(_rows)) row->set_transition_locked(false);
}

// The search starts at the parent, so a row passed in does not find itself; null, or a widget
// outside any lane, gives null.
SpotlightAutoRow* SpotlightLanes::row_of(QWidget* card) {
    for (QWidget* w = card ? card->parentWidget() : nullptr; w; w = w->parentWidget())
        if (auto* row = qobject_cast<SpotlightAutoRow*>(w)) return row;
    return nullptr;
}

QList<SpotlightBentoCard*> SpotlightLanes::cards_of(SpotlightAutoRow* row) {
    QList<SpotlightBentoCard*> cards;
    if (!row) return cards;
    // Goes in layout order and skips what is not a card, such as the label of an empty lane.
    for (int i = 0; i < row->track_layout->count(); ++i)
        if (auto* card = qobject_cast<SpotlightBentoCard*>(row->track_layout->itemAt(i)->widget()))
            cards << card;
    return cards;
}

void SpotlightLanes::recompute_later(SpotlightAutoRow* row) {
    if (!row) return;
    // The row is the timer's context, so the call is dropped if the row is destroyed first.
    QTimer::singleShot(0, row, &SpotlightAutoRow::_recompute_scroll_bounds);
}

}  // namespace ostrevan::detail
