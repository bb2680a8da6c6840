/*
 * Moves a feed card into its article and back through a chain of asynchronous steps, each started
 * by the end of an animation or by a zero-delay timer. On the way in, two fades and the widening
 * of the card run side by side; when all three have reported, the stack switches, a picture widget
 * flies to the hero and the texts fade in. The way back scrolls the article up, flies the picture
 * to the card, then fades the rest in and shrinks the card. _busy is set when either way starts
 * and cleared by whichever ending is reached, so a new ending must clear it too. Cards and lanes
 * may vanish between two steps, so callbacks hold them in a QPointer and test it again.
 */
#include "manager/spotlight/ui/spotlight_transition.h"

#include "manager/spotlight/ui/spotlight_article.h"
#include "manager/spotlight/ui/spotlight_card.h"
#include "manager/spotlight/ui/spotlight_lanes.h"
#include "manager/spotlight/ui/spotlight_row.h"

#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <memory>

namespace ostrevan::detail {

namespace {

// Removes an opacity effect only, so an effect of another kind stays. The widget owns its effect
// and setGraphicsEffect(nullptr) deletes it, so raw pointers to it are dead afterwards.
void remove_effect(QWidget* widget) {
    if (widget && qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect()))
        widget->setGraphicsEffect(nullptr);
}

// Reuses the effect already there with its present opacity, which lets a fade that was cut short
// go on from where it stopped instead of jumping.
QGraphicsOpacityEffect* opacity_effect_of(QWidget* widget) {
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
    if (!effect) {
        effect = new QGraphicsOpacityEffect(widget);
        // Qt starts this effect at 0.7, which would dim the widget as soon as it is installed.
        effect->setOpacity(1.0);
        widget->setGraphicsEffect(effect);
    }
    return effect;
}

// Waits for `count` parts; `cut` ends the wait early (a card gone), after
// which no part reports anything more.
struct Join {
    // Must be set before the first part starts, since a part with nothing to animate reports at
    // once, inside the call that starts it.
    int left = 0;
    bool over = false;
};
// Gives the callback that each part calls once. With left at 3, the calls bring it to 2, 1 and 0,
// and the third runs done. Once over is set the count is no longer touched, so late parts do
// nothing.
std::function<void()> join_part(const std::shared_ptr<Join>& join, std::function<void()> done) {
    return [join, done] {
        if (join->over || --join->left > 0) return;
        join->over = true;
        if (done) done();
    };
}

// Moves `effect` to `target` within `group`, or sets it at once when it is
// within 0.01 of it already.
void fade_to(QParallelAnimationGroup* group, QGraphicsOpacityEffect* effect, double target, int duration_ms,
             QEasingCurve::Type curve) {
    // An effect that is already there adds no animation, so a group in which nothing has to change
    // stays empty and run_fades can finish it without waiting.
    if (std::abs(effect->opacity() - target) <= 0.01) {
        effect->setOpacity(target);
        return;
    }
    auto* anim = new QPropertyAnimation(effect, "opacity", group);
    anim->setStartValue(effect->opacity());
    anim->setEndValue(target);
    anim->setDuration(duration_ms);
    anim->setEasingCurve(curve);
    group->addAnimation(anim);
}

// Runs a fade group held in `slot` and calls `finish` at its end; a group
// with nothing to move finishes at once.
void run_fades(QObject* context, QParallelAnimationGroup* group, QPointer<QParallelAnimationGroup>& slot,
               std::function<void()> finish) {
    // Here finish runs before run_fades returns, so callers must have their state ready
    // beforehand.
    if (group->animationCount() == 0) {
        delete group;
        finish();
        return;
    }
    slot = group;
    // The slot is captured by reference, so it has to be a member of context: the connection goes
    // away together with context, and so the reference is not used after it. A group stopped
    // midway emits no finished, so its finish is not called.
    QObject::connect(group, &QParallelAnimationGroup::finished, context, [&slot, group, finish] {
        // A later fade may have taken the slot by now, and its group must not be forgotten.
        if (slot == group) slot = nullptr;
        group->deleteLater();
        finish();
    });
    group->start();
}

// No widget gives a null rectangle of size 0 by 0, which rect_is_usable turns down.
QRect widget_global_rect(QWidget* widget) {
    if (!widget) return {};
    return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
}

// Moves only the corner and keeps the size. Going through global coordinates lets a card and the
// hero, which sit in different parents, be compared within one overlay parent.
QRect map_global_rect_to_parent(const QRect& rect, QWidget* parent) {
    if (!parent) return rect;
    return QRect(parent->mapFromGlobal(rect.topLeft()), rect.size());
}

}  // namespace

// The timings are copied, but the widgets in parts are kept as plain pointers and used without a
// check, so they have to be there for as long as transitions run.
SpotlightTransition::SpotlightTransition(Parts parts, const SpotlightPageTimings& timings,
                                         std::function<bool()> in_sight, QObject* parent)
    : QObject(parent), _parts(parts), _timings(timings), _in_sight(std::move(in_sight)) {}

SpotlightTransition::~SpotlightTransition() {
    // The overlay lives on the top-level window, which may outlast the page.
    cleanup_overlay();
}

// Drops the saved lane and scroll position and puts the card back to its base width without
// animation. It neither starts the lanes nor changes _busy.
void SpotlightTransition::settle_on_feed() {
    if (SpotlightBentoCard* card = _last_card.data()) {
        card->lock_width(card->base_width());
        SpotlightLanes::recompute_later(SpotlightLanes::row_of(card));
    }
    restore_all_card_visibility();
    restore_all_row_visibility();
    _parts.lanes->clear_transition_locks();
    _parts.lanes->set_slides_paused(false);
    _active_row = nullptr;
    _scroll_start.reset();
}

// ---------------------------------------------------------------- building blocks

bool SpotlightTransition::rect_is_usable(const QRect& rect) {
    // Both sides must exceed 6 pixels: 7 by 7 passes, 6 by 200 does not. The null rectangle of a
    // missing card or hero fails as well.
    return rect.width() > 6 && rect.height() > 6;
}

// Can be called at any time, also with no overlay. Hiding comes first because deleteLater waits
// for the event loop, and the picture would stay on screen until then.
void SpotlightTransition::cleanup_overlay() {
    if (_overlay) {
        _overlay->hide();
        _overlay->deleteLater();
    }
    _overlay = nullptr;
}

void SpotlightTransition::restore_all_card_visibility() {
    // The fade is stopped before its effects are deleted below. Stopped midway it emits no
    // finished, so a join that waits for it gets no report from it.
    if (_card_fade_anim) _card_fade_anim->stop();
    for (SpotlightAutoRow* row : _parts.lanes->rows()) {
        for (SpotlightBentoCard* card : SpotlightLanes::cards_of(row)) {
            if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(card->graphicsEffect()))
                effect->setOpacity(1.0);
            remove_effect(card);
        }
    }
}

void SpotlightTransition::restore_all_row_visibility() {
    if (_row_visibility_anim) _row_visibility_anim->stop();
    for (SpotlightAutoRow* row : _parts.lanes->rows()) {
        if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(row->graphicsEffect()))
            effect->setOpacity(1.0);
        remove_effect(row);
    }
}

// Clears both article effects first, so it has to run before prepare_article_hero_effect; in the
// other order the hero's fresh effect would be removed again. The hold on the body set here is
// lifted by clear_article_text_effect.
void SpotlightTransition::prepare_article_text_effect() {
    clear_article_text_effect();
    auto* effect = new QGraphicsOpacityEffect(_parts.article->right_col);
    effect->setOpacity(0.0);
    _parts.article->right_col->setGraphicsEffect(effect);
    _article_text_effect = effect;
    _parts.article->hold_body(true);
}

// Keeps the hero invisible but laid out, so its rectangle can be measured as the target while the
// flying picture stands in for it.
void SpotlightTransition::prepare_article_hero_effect() {
    auto* effect = new QGraphicsOpacityEffect(_parts.article->hero);
    effect->setOpacity(0.0);
    _parts.article->hero->setGraphicsEffect(effect);
    _article_hero_effect = effect;
}

void SpotlightTransition::clear_article_text_effect() {
    for (auto* slot : {&_article_text_effect, &_article_hero_effect}) {
        if (QGraphicsOpacityEffect* effect = slot->data()) {
            effect->setOpacity(1.0);
            // An effect is taken off only where it is still the installed one, so an effect set by
            // someone else in the meantime survives. Removing it deletes it, and the guarded slot
            // turns null by itself.
            for (QWidget* w : {_parts.article->right_col, static_cast<QWidget*>(_parts.article->hero)})
                if (w->graphicsEffect() == effect) w->setGraphicsEffect(nullptr);
        }
        *slot = nullptr;
    }
    _parts.article->hold_body(false);
}

// Fades all lanes except focus, or all of them when focus is null. After hiding, the effects stay
// on at opacity 0 and keep the lanes invisible; only the showing pass takes them off. The duration
// comes in already scaled and is raised to the scaled minimum.
void SpotlightTransition::animate_non_focus_rows_visibility(SpotlightAutoRow* focus, bool hide,
                                                            int duration_ms, std::function<void()> done) {
    QList<QPointer<SpotlightAutoRow>> rows;
    for (SpotlightAutoRow* row : _parts.lanes->rows())
        if (row != focus) rows << row;
    if (_row_visibility_anim) _row_visibility_anim->stop();
    const double target = hide ? 0.0 : 1.0;
    auto* group = new QParallelAnimationGroup(this);
    for (SpotlightAutoRow* row : std::as_const(rows))
        fade_to(group, opacity_effect_of(row), target,
                std::max(_timings.scaled(_timings.min_lane_fade_ms), duration_ms), QEasingCurve::InOutCubic);
    run_fades(this, group, _row_visibility_anim, [rows, hide, done] {
        if (!hide)
            for (const QPointer<SpotlightAutoRow>& row : rows) remove_effect(row.data());
        if (done) done();
    });
}

// Fades the cards of one lane. Hiding brings focus to full opacity and the others to 0; showing
// brings all to 1. Without include_focus the opacity of focus is left as it is.
void SpotlightTransition::animate_row_card_visibility(SpotlightAutoRow* row, SpotlightBentoCard* focus,
                                                      bool hide_others, bool include_focus, int duration_ms,
                                                      std::function<void()> done) {
    const QList<SpotlightBentoCard*> cards = SpotlightLanes::cards_of(row);
    // A join counts on this report even when there is nothing to fade.
    if (cards.isEmpty()) {
        if (done) done();
        return;
    }
    if (_card_fade_anim) _card_fade_anim->stop();
    QList<QPointer<SpotlightBentoCard>> all;
    auto* group = new QParallelAnimationGroup(this);
    for (SpotlightBentoCard* card : cards) {
        // Focus is listed even when its fade is skipped, so the showing pass removes its effect
        // along with the others.
        all << card;
        if (card == focus && !include_focus) continue;
        const double target = (hide_others && card != focus) ? 0.0 : 1.0;
        fade_to(group, opacity_effect_of(card), target,
                std::max(_timings.scaled(_timings.min_card_fade_ms), duration_ms),
                hide_others ? QEasingCurve::OutCubic : QEasingCurve::InOutCubic);
    }
    const bool showing = !hide_others;
    run_fades(this, group, _card_fade_anim, [all, showing, done] {
        if (showing)
            for (const QPointer<SpotlightBentoCard>& card : all) remove_effect(card.data());
        if (done) done();
    });
}

SpotlightBentoCard* SpotlightTransition::last_card() const {
    return _last_card.data();
}
SpotlightAutoRow* SpotlightTransition::active_row() const {
    return _active_row.data();
}
SpotlightRoundedImage* SpotlightTransition::overlay() const {
    return _overlay.data();
}
QAbstractAnimation* SpotlightTransition::animation() const {
    return _anim.data();
}

// Grows a card to 1.9 times its base, but by at least 220 pixels, then caps it at 84% of the
// lane's viewport, and last makes sure it still grows by 120. Base 300 gives 570 in a viewport of
// 1000; in one of 400 the cap falls below 420, so the last rule wins and gives 420. Base 200 gives
// 420, as 1.9 times would be only 380.
int SpotlightTransition::expanded_card_width(int base_width, SpotlightAutoRow* row) {
    const int b = std::max(120, base_width);
    int t = std::max(b + 220, int(std::floor(1.9 * b)));
    if (row) t = std::min(t, int(std::floor(0.84 * std::max(320, row->scroll->viewport()->width()))));
    return std::max(b + 120, t);
}

// Finds the scroll value that puts the middle of the card, at its future width, in the middle of
// the viewport. A card at x 600, 300 wide and growing to 570, has its centre at 600 + 150 + 135 =
// 885; a viewport of 1000 then needs 385. The result is held within the bar's present range, and a
// future width below the present one is ignored.
int SpotlightTransition::card_center_scroll_target(SpotlightAutoRow* row, QWidget* card,
                                                   std::optional<int> future_width) {
    const int m = std::max(0, row->scroll->horizontalScrollBar()->maximum());
    const int v = std::max(1, row->scroll->viewport()->width());
    const int w = std::max(1, card->width());
    const int p = std::max(1, future_width.value_or(w));
    const double centre = card->x() + w / 2.0 + std::max(0, p - w) / 2.0;
    return std::clamp(int(std::lround(centre - v / 2.0)), 0, m);
}

// A saved position may lie beyond the range the lane has now: 900 with a maximum of 640 becomes
// 640.
int SpotlightTransition::clamp_scroll_value(SpotlightAutoRow* row, double value) {
    const int m = std::max(0, row->scroll->horizontalScrollBar()->maximum());
    return std::clamp(int(std::lround(value)), 0, m);
}

// Animates the card's width and its lane's scroll position together. A given scroll_target wins
// over centring; with neither, the lane stays where it is. With no card or nothing to move, done
// runs before this returns, so callers must be prepared for that.
void SpotlightTransition::animate_card_width(SpotlightBentoCard* card_in, bool expand,
                                             SpotlightAutoRow* row_in, bool center_on_expand,
                                             std::optional<int> scroll_target, std::function<void()> done) {
    // An earlier width animation that is stopped midway does not call its done.
    if (_card_width_anim) _card_width_anim->stop();
    QPointer<SpotlightBentoCard> card(card_in);
    if (!card) {
        if (done) done();
        return;
    }
    QPointer<SpotlightAutoRow> row(row_in ? row_in : SpotlightLanes::row_of(card_in));
    const int target = expand ? expanded_card_width(card->base_width(), row) : card->base_width();
    const int duration = _timings.scaled(expand ? _timings.expand_ms : _timings.shrink_ms);
    const QEasingCurve curve(expand ? QEasingCurve::InOutCubic : QEasingCurve::OutCubic);
    const int start = std::max(120, card->width());
    double scroll_start = 0.0;
    double scroll_end = 0.0;
    if (row) {
        scroll_start = row->scroll->horizontalScrollBar()->value();
        if (scroll_target)
            scroll_end = clamp_scroll_value(row, *scroll_target);
        else if (expand && center_on_expand)
            scroll_end = card_center_scroll_target(row, card, target);
        else
            scroll_end = scroll_start;
    }
    // Differences of one pixel in width and half a pixel in scroll are not worth an animation; the
    // exact width is still locked.
    if (std::abs(target - start) <= 1 && (!row || std::abs(scroll_end - scroll_start) <= 0.5)) {
        card->lock_width(target);
        if (done) done();
        return;
    }
    const bool follow_centre = expand && center_on_expand && !scroll_target;
    auto* anim = new QVariantAnimation(this);
    anim->setStartValue(0.0);
    anim->setEndValue(1.0);
    anim->setDuration(std::max(_timings.scaled(_timings.min_width_ms), duration));
    // Reports once: at the end, or at the first frame after the card went.
    auto reported = std::make_shared<bool>(false);
    // Copied into both connections below, hence the shared flag: stopping on the very last frame
    // can emit finished as well, and done must not run twice.
    const auto report = [this, anim, card, row, target, scroll_end, done, reported] {
        if (*reported) return;
        *reported = true;
        if (_card_width_anim == anim) _card_width_anim = nullptr;
        anim->deleteLater();
        if (card) {
            // Replaces the minimum and maximum set frame by frame with the exact final width,
            // whatever the last frame rounded to.
            card->lock_width(target);
            if (row) {
                row->_set_scroll_pos(scroll_end);
                SpotlightLanes::recompute_later(row);
            }
        }
        if (done) done();
    };
    connect(anim, &QVariantAnimation::valueChanged, this,
            [this, anim, card, row, start, target, curve, scroll_start, scroll_end, follow_centre,
             report](const QVariant& v) {
                if (!card) {
                    // Stopping midway emits no finished, so the report is made by hand; otherwise
                    // a waiting join would hang.
                    anim->stop();
                    report();
                    return;
                }
                // The animation itself runs evenly from 0 to 1 and the curve is applied here, so
                // width and scroll share one progress. From 300 to 570, a progress of 0.5 gives
                // 435.
                const double e = curve.valueForProgress(std::clamp(v.toDouble(), 0.0, 1.0));
                const int w = int(std::lround(start + (target - start) * e));
                card->setMinimumWidth(w);
                card->setMaximumWidth(w);
                card->updateGeometry();
                if (!row) return;
                // The lane is laid out at once rather than on the next event, because the scroll
                // position set below depends on the card's new x and on the new size of the track.
                row->track_layout->invalidate();
                row->track_layout->activate();
                row->track->resize(row->track->sizeHint());
                if (follow_centre)
                    row->_set_scroll_pos(card_center_scroll_target(row, card, std::nullopt));
                else
                    row->_set_scroll_pos(scroll_start + (scroll_end - scroll_start) * e);
            });
    connect(anim, &QVariantAnimation::finished, this, report);
    // Stored before the start, so that a report made while starting still finds and clears it.
    _card_width_anim = anim;
    anim->start();
}

// Builds the flight but does not start it: the caller connects to finished first and then starts
// the group. The duration is scaled in here, so it is passed unscaled, unlike those of the fade
// helpers. Both rectangles are in the coordinates of parent.
QParallelAnimationGroup* SpotlightTransition::start_overlay_flight(QWidget* parent, const QPixmap& pixmap,
                                                                   const QRect& from, const QRect& to,
                                                                   int duration_ms) {
    // One picture widget above the window flies instead of the card or the
    // hero, so no layout changes while it moves.
    cleanup_overlay();
    auto* overlay = new SpotlightRoundedImage(16, parent);
    // Clicks go through to the widgets below while the picture flies.
    overlay->setAttribute(Qt::WA_TransparentForMouseEvents);
    overlay->set_source_pixmap(pixmap);
    overlay->setGeometry(from);
    overlay->show();
    overlay->raise();
    _overlay = overlay;
    if (_anim) _anim->stop();
    auto* group = new QParallelAnimationGroup(this);
    auto* fly = new QPropertyAnimation(overlay, "geometry", group);
    fly->setStartValue(from);
    fly->setEndValue(to);
    fly->setDuration(_timings.scaled(duration_ms));
    fly->setEasingCurve(QEasingCurve::InOutCubic);
    group->addAnimation(fly);
    _anim = group;
    return group;
}

// The top-level window holds both pages of the stack, so the overlay stays visible when the stack
// switches under it.
QWidget* SpotlightTransition::overlay_parent() {
    QWidget* top = _parts.page->window();
    return top ? top : _parts.page;
}

// ---------------------------------------------------------------- forward

void SpotlightTransition::open(SpotlightBentoCard* card_in, const SpotlightEditorialPost& post) {
    // Clicks during a transition are dropped, not queued.
    if (_busy || !card_in) return;
    _busy = true;
    _parts.lanes->set_running(false);
    _parts.lanes->set_slides_paused(true);
    QPointer<SpotlightBentoCard> card(card_in);
    _last_card = card;
    SpotlightAutoRow* row = SpotlightLanes::row_of(card_in);
    _active_row = row;
    // Kept for the way back, where the lane returns to this position while the card shrinks.
    _scroll_start =
        row ? std::optional<int>(row->scroll->horizontalScrollBar()->value()) : std::optional<int>();
    _parts.lanes->clear_transition_locks();
    _parts.lanes->set_transition_locked(row, true);

    auto phase = std::make_shared<Join>();
    // Three parts report: the other lanes, the cards of this lane, and the width of the card.
    phase->left = 3;
    const auto focus_done = join_part(phase, [this, card, post] {
        if (!card) {
            abandon_forward();
            return;
        }
        QWidget* parent = overlay_parent();
        // Measured after the widening and before the stack hides the lanes, so the flight starts
        // from the card as last seen.
        const QRect source = map_global_rect_to_parent(card->global_rect(), parent);
        QPixmap pixmap = card->transition_pixmap();
        // A card without a picture flies as a snapshot of itself.
        if (pixmap.isNull()) pixmap = card->grab();
        _parts.article->set_post(post);
        // Comes after set_post, so that the hero shows the very picture that flies and nothing
        // changes when the overlay goes.
        if (!pixmap.isNull()) _parts.article->hero->set_source_pixmap(pixmap);
        // With the article at its top, the hero is measured where the reader will see it.
        _parts.article->scroll->verticalScrollBar()->setValue(0);
        _parts.stack->setCurrentWidget(_parts.article);
        _parts.article->focus_default();
        prepare_article_text_effect();
        prepare_article_hero_effect();
        QPointer<QWidget> guarded_parent(parent);
        // One turn of the event loop lets the newly shown article take its layout; the hero's
        // rectangle is read only after that. Text and hero are at opacity 0 meanwhile.
        QTimer::singleShot(0, this, [this, card, source, pixmap, guarded_parent] {
            forward_flight(card, source, pixmap, guarded_parent ? guarded_parent.data() : overlay_parent());
        });
    });
    if (row)
        animate_non_focus_rows_visibility(row, true, _timings.scaled(_timings.focus_lane_fade_ms),
                                          focus_done);
    else
        focus_done();
    animate_row_card_visibility(row, card_in, true, true, _timings.scaled(_timings.focus_card_fade_ms),
                                focus_done);
    animate_card_width(card_in, true, row, true, std::nullopt, [this, phase, card, focus_done] {
        if (card) {
            focus_done();
        } else if (!phase->over) {
            // Replaced by a render: the fades of its lane may never end now.
            phase->over = true;
            abandon_forward();
        }
    });
}

// Ends an opening whose card is gone, before the article was shown. Restoring the visibility also
// stops the running fades, so their reports do not come in later.
void SpotlightTransition::abandon_forward() {
    restore_all_card_visibility();
    restore_all_row_visibility();
    _parts.lanes->set_transition_locked(_active_row.data(), false);
    _parts.lanes->set_slides_paused(false);
    _active_row = nullptr;
    _scroll_start.reset();
    _busy = false;
    // The feed stays: its lanes go on, as a lane never starts by itself.
    if (_in_sight()) _parts.lanes->set_running(true);
}

// Second half of the opening, with the article already on show. When either rectangle is too
// small, the article simply appears without a flight.
void SpotlightTransition::forward_flight(QPointer<SpotlightBentoCard> card, QRect source, QPixmap pixmap,
                                         QWidget* parent) {
    const QRect target = map_global_rect_to_parent(widget_global_rect(_parts.article->hero), parent);
    if (!rect_is_usable(source) || !rect_is_usable(target)) {
        end_forward_without_flight(card.data(), _active_row.data());
        return;
    }
    QParallelAnimationGroup* group = start_overlay_flight(parent, pixmap, source, target, _timings.flight_ms);
    connect(group, &QParallelAnimationGroup::finished, this, [this, group] {
        if (_anim == group) _anim = nullptr;
        group->deleteLater();
        // The overlay goes and the hero becomes visible within one handler, so no frame is painted
        // without the picture.
        cleanup_overlay();
        if (_article_hero_effect) _article_hero_effect->setOpacity(1.0);
        auto* reveal = new QParallelAnimationGroup(this);
        if (_article_text_effect) {
            auto* fade = new QPropertyAnimation(_article_text_effect.data(), "opacity", reveal);
            fade->setStartValue(_article_text_effect->opacity());
            fade->setEndValue(1.0);
            fade->setDuration(_timings.scaled(_timings.reveal_ms));
            fade->setEasingCurve(QEasingCurve::InOutCubic);
            reveal->addAnimation(fade);
        }
        _anim = reveal;
        connect(reveal, &QParallelAnimationGroup::finished, this, [this, reveal] {
            if (_anim == reveal) _anim = nullptr;
            reveal->deleteLater();
            clear_article_text_effect();
            // Only now can back() be used: during the flight and the reveal of the texts it
            // returns at once.
            _busy = false;
        });
        reveal->start();
    });
    group->start();
}

// The article remains on show, so the lanes are not started here; release() does that on the way
// back. The card returns to its base width at once.
void SpotlightTransition::end_forward_without_flight(SpotlightBentoCard* card, SpotlightAutoRow* row) {
    cleanup_overlay();
    clear_article_text_effect();
    if (card) {
        card->lock_width(card->base_width());
        SpotlightLanes::recompute_later(row ? row : SpotlightLanes::row_of(card));
    }
    restore_all_row_visibility();
    _parts.lanes->set_transition_locked(row, false);
    _parts.lanes->set_slides_paused(false);
    _active_row = nullptr;
    // With no lane and position saved, a later way back leaves the lane's scroll where it is.
    _scroll_start.reset();
    _busy = false;
}

// ---------------------------------------------------------------- back

void SpotlightTransition::back() {
    if (_busy) return;
    if (!_last_card) {
        emit plain_back_wanted();
        return;
    }
    _busy = true;
    if (_article_scroll_anim) _article_scroll_anim->stop();
    QScrollBar* bar = _parts.article->scroll->verticalScrollBar();
    QPointer<SpotlightBentoCard> card = _last_card;
    // The hero has to be at the top before it can be the start of the flight; an article already
    // there skips the scrolling.
    if (bar->value() <= 0) {
        run_reverse(card.data());
        return;
    }
    auto* anim = new QPropertyAnimation(bar, "value", this);
    anim->setStartValue(bar->value());
    anim->setEndValue(0);
    anim->setDuration(_timings.scaled(_timings.scroll_top_ms));
    anim->setEasingCurve(QEasingCurve::OutCubic);
    _article_scroll_anim = anim;
    connect(anim, &QPropertyAnimation::finished, this, [this, anim, card] {
        if (_article_scroll_anim == anim) _article_scroll_anim = nullptr;
        anim->deleteLater();
        // The card may have been replaced during the scrolling. Null is passed on then, and
        // reverse_flight ends without a flight.
        run_reverse(card.data());
    });
    anim->start();
}

void SpotlightTransition::run_reverse(SpotlightBentoCard* card_in) {
    _busy = true;
    QPointer<SpotlightBentoCard> card(card_in);
    QPointer<QWidget> parent(overlay_parent());
    // Read while the article is still the current page, before the switch to the lanes below.
    const QRect source = map_global_rect_to_parent(widget_global_rect(_parts.article->hero), parent);
    QPointer<SpotlightAutoRow> row(card ? SpotlightLanes::row_of(card) : nullptr);
    if (!row) row = _active_row;
    QPixmap pixmap = _parts.article->hero->current_pixmap();
    if (pixmap.isNull()) pixmap = _parts.article->hero->grab();
    if (pixmap.isNull() && card) pixmap = card->transition_pixmap();
    if (pixmap.isNull() && _last_card) pixmap = _last_card->transition_pixmap();
    clear_article_text_effect();
    _parts.stack->setCurrentWidget(_parts.lanes);
    // The lanes must stand still, or the card would move away from the target measured for the
    // flight.
    _parts.lanes->set_running(false);
    // Gives the lanes one turn of the event loop to lay themselves out before the card's rectangle
    // is read.
    QTimer::singleShot(0, this, [this, card, row, source, pixmap, parent] {
        reverse_flight(card, row, source, pixmap, parent);
    });
}

void SpotlightTransition::reverse_flight(QPointer<SpotlightBentoCard> card, QPointer<SpotlightAutoRow> row,
                                         QRect source, QPixmap pixmap, QPointer<QWidget> parent) {
    QWidget* over = parent ? parent.data() : overlay_parent();
    // The card still has the width it was left with, so the picture lands on the wide card, which
    // shrinks only afterwards.
    const QRect target = card ? map_global_rect_to_parent(card->global_rect(), over) : QRect();
    if (!card || !rect_is_usable(source) || !rect_is_usable(target)) {
        end_reverse_at_once(card.data(), row.data());
        return;
    }
    cleanup_overlay();
    // Hides the card in its place, so that its picture is not seen twice during the flight.
    opacity_effect_of(card)->setOpacity(0.0);
    QParallelAnimationGroup* group =
        start_overlay_flight(over, pixmap, source, target, _timings.back_flight_ms);
    connect(group, &QParallelAnimationGroup::finished, this, [this, group, card, row, pixmap] {
        if (_anim == group) _anim = nullptr;
        group->deleteLater();
        if (card) {
            // The card takes over the picture that has just landed on it, so removing the overlay
            // shows no change.
            if (!pixmap.isNull()) card->hero()->set_source_pixmap(pixmap);
            opacity_effect_of(card)->setOpacity(1.0);
        }
        cleanup_overlay();
        QTimer::singleShot(0, this, [this, card, row, pixmap] {
            // Without a lane there is nothing to scroll or shrink step by step: all lanes fade in,
            // and finish_reverse releases the page without waiting for that fade.
            if (!row) {
                animate_non_focus_rows_visibility(nullptr, false,
                                                  _timings.scaled(_timings.lone_return_fade_ms), {});
                finish_reverse(card, row, pixmap);
                return;
            }
            // The saved position belongs to the lane the card was opened from. If the card now
            // sits in another lane, that lane keeps its scroll.
            const std::optional<int> target = row == _active_row ? _scroll_start : std::optional<int>();
            auto phase = std::make_shared<Join>();
            phase->left = 3;
            const auto all_done =
                join_part(phase, [this, card, row, pixmap] { finish_reverse(card, row, pixmap); });
            animate_non_focus_rows_visibility(row, false, _timings.scaled(_timings.return_fade_ms), all_done);
            animate_row_card_visibility(row, card, false, false, _timings.scaled(_timings.return_fade_ms),
                                        all_done);
            animate_card_width(card, false, row, false, target, [this, phase, card, row, all_done] {
                if (card) {
                    all_done();
                } else if (!phase->over) {
                    // Closes the join first, so fades that still end cannot call finish_reverse
                    // after the feed has been restored.
                    phase->over = true;
                    end_reverse_at_once(nullptr, row.data());
                }
            });
        });
    });
    group->start();
}

// Common end of a completed way back. Where no lane was found the width animation has not run, so
// the lock here is what brings the card back to its base width.
void SpotlightTransition::finish_reverse(QPointer<SpotlightBentoCard> card, QPointer<SpotlightAutoRow> row,
                                         QPixmap pixmap) {
    cleanup_overlay();
    if (card) {
        card->lock_width(card->base_width());
        if (!pixmap.isNull()) card->hero()->set_source_pixmap(pixmap);
        opacity_effect_of(card)->setOpacity(1.0);
        remove_effect(card);
    }
    if (row) SpotlightLanes::recompute_later(row);
    _parts.lanes->set_transition_locked(row, false);
    release();
}

// Shows the feed without any further motion, for a missing card or an unusable rectangle. The card
// may be null; the lanes are restored all the same.
void SpotlightTransition::end_reverse_at_once(SpotlightBentoCard* card, SpotlightAutoRow* row) {
    cleanup_overlay();
    if (card) {
        card->lock_width(card->base_width());
        opacity_effect_of(card)->setOpacity(1.0);
        remove_effect(card);
        SpotlightLanes::recompute_later(row ? row : SpotlightLanes::row_of(card));
    }
    restore_all_card_visibility();
    restore_all_row_visibility();
    _parts.lanes->set_transition_locked(row, false);
    // Frees the lane locked by open() too, when row is null or a different lane.
    _parts.lanes->clear_transition_locks();
    release();
}

// Lanes and slideshows run again and the page takes new clicks.
void SpotlightTransition::release() {
    _parts.lanes->set_slides_paused(false);
    _parts.lanes->set_running(true);
    _active_row = nullptr;
    _scroll_start.reset();
    _busy = false;
    _parts.page->setFocus(Qt::OtherFocusReason);
}

}  // namespace ostrevan::detail
