// The card-to-article transitions of the Spotlight page and their building
// blocks. Everything runs on the GUI thread; every card and lane is held
// through a guarded pointer, since a render may replace all cards while a
// transition runs.

#include "manager/spotlight/ui/spotlight_article.h"
#include "manager/spotlight/ui/spotlight_card.h"
#include "manager/spotlight/ui/spotlight_tab.h"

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

namespace ostrevan {

using detail::SpotlightAutoRow;
using detail::SpotlightBentoCard;
using detail::SpotlightRoundedImage;

namespace {

// Carries the chosen card of a feed into an article page and back again. On the way in, the other
// lanes and cards fade out while the card widens; once all three parts have reported, the article
// page is shown under opacity effects, one picture flies from card to hero, and the text fades in.
// The way back scrolls the article up, flies the picture to the card and undoes fades, width and
// scroll position. _transition_busy guards both directions, so each way out must clear it, while
// the lane and scroll value remembered on entry serve the return. Steps run in later callbacks,
// hence each checks its guarded pointers anew.
void remove_effect(QWidget* widget) {
    if (widget && qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect()))
        widget->setGraphicsEffect(nullptr);
}

// Reuses the opacity effect a widget already has, so a fade can go on from the present value. Any
// other kind of graphics effect is replaced, as a Qt widget holds only one. The widget must not be
// null.
QGraphicsOpacityEffect* opacity_effect_of(QWidget* widget) {
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
    if (!effect) {
        effect = new QGraphicsOpacityEffect(widget);
        // Qt creates this effect at opacity 0.7, so without this line the widget would dim the
        // moment the effect is installed.
        effect->setOpacity(1.0);
        widget->setGraphicsEffect(effect);
    }
    return effect;
}

// Waits for `count` parts; `cut` ends the wait early (a card gone), after
// which no part reports anything more.
struct Join {
    // Must be set to the number of parts before the first of them can report, since a part may
    // report while it is being started.
    int left = 0;
    bool over = false;
};
std::function<void()> join_part(const std::shared_ptr<Join>& join, std::function<void()> done) {
    return [join, done] {
        // With left at 3, the first two reports bring it to 2 and 1 and return; the third brings
        // it to 0 and goes on. Testing over first means that a late report after a cut changes
        // nothing.
        if (join->over || --join->left > 0) return;
        join->over = true;
        if (done) done();
    };
}

// Moves `effect` to `target` within `group`, or sets it at once when it is
// within 0.01 of it already.
void fade_to(QParallelAnimationGroup* group, QGraphicsOpacityEffect* effect, double target, int duration_ms,
             QEasingCurve::Type curve) {
    if (std::abs(effect->opacity() - target) <= 0.01) {
        effect->setOpacity(target);
        return;
    }
    auto* anim = new QPropertyAnimation(effect, "opacity", group);
    // Starting from the present opacity lets a fade that was stopped halfway, say at 0.4, turn
    // round from 0.4 without a jump.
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
    if (group->animationCount() == 0) {
        delete group;
        finish();
        return;
    }
    slot = group;
    // The handler keeps a reference to slot, so the pointer must outlive the run. The callers pass
    // members of the tab and the tab as context, which ties the connection to the same lifetime.
    QObject::connect(group, &QParallelAnimationGroup::finished, context, [&slot, group, finish] {
        // Cleared only while it still names this group, as a newer fade may have taken the slot.
        if (slot == group) slot = nullptr;
        group->deleteLater();
        finish();
    });
    group->start();
}

}  // namespace

// ---------------------------------------------------------------- building blocks

SpotlightAutoRow* SpotlightTab::_find_row_for_card(QWidget* card) const {
    // Starts at the parent and climbs, so the nearest lane around the card is found however deeply
    // the card is nested. A null card gives null.
    for (QWidget* w = card ? card->parentWidget() : nullptr; w; w = w->parentWidget())
        if (auto* row = qobject_cast<SpotlightAutoRow*>(w)) return row;
    return nullptr;
}

QList<SpotlightBentoCard*> SpotlightTab::_row_cards(SpotlightAutoRow* row) const {
    QList<SpotlightBentoCard*> cards;
    if (!row) return cards;
    // Follows the layout order. Spacers have no widget and other widgets fail the cast, so both
    // are left out.
    for (int i = 0; i < row->track_layout->count(); ++i)
        if (auto* card = qobject_cast<SpotlightBentoCard*>(row->track_layout->itemAt(i)->widget()))
            cards << card;
    return cards;
}

QGraphicsOpacityEffect* SpotlightTab::_ensure_card_opacity_effect(QWidget* card) {
    return opacity_effect_of(card);
}

QRect SpotlightTab::_widget_global_rect(QWidget* widget) {
    if (!widget) return {};
    return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
}

// Moves only the corner and keeps the size. With the parent's origin at (100, 50) on the screen, a
// 200 by 100 rectangle at (500, 300) becomes one at (400, 250). Without a parent the rectangle
// stays in global coordinates.
QRect SpotlightTab::_map_global_rect_to_parent(const QRect& rect, QWidget* parent) {
    if (!parent) return rect;
    return QRect(parent->mapFromGlobal(rect.topLeft()), rect.size());
}

// Both sides need at least 7 pixels: 7 by 7 passes, 6 by 200 does not. A default QRect has width 0
// and fails too, which reverse_flight relies on when the card is gone.
bool SpotlightTab::_rect_is_usable(const QRect& rect) {
    return rect.width() > 6 && rect.height() > 6;
}

void SpotlightTab::_cleanup_transition_overlay() {
    if (_transition_overlay) {
        // Hidden at once because deleteLater waits for the event loop, and the picture would
        // otherwise stay on screen until then.
        _transition_overlay->hide();
        _transition_overlay->deleteLater();
    }
    _transition_overlay = nullptr;
}

void SpotlightTab::_set_row_transition_lock(SpotlightAutoRow* row, bool locked) {
    if (row) row->set_transition_locked(locked);
}

void SpotlightTab::_clear_transition_locks() {
    for (SpotlightAutoRow* row : std::as_const(_all_rows)) _set_row_transition_lock(row, false);
}

void SpotlightTab::_set_card_slides_paused(bool paused) {
    // Out of sight they stay paused, even when a transition ends meanwhile.
    const bool pause = paused || !isVisible();
    for (SpotlightAutoRow* row : std::as_const(_all_rows))
        for (SpotlightBentoCard* card : _row_cards(row)) card->set_slideshow_paused(pause);
}

void SpotlightTab::_restore_all_card_visibility() {
    // Stopped before the effects are taken away. A group stopped before its end emits no finished
    // signal, so the callback of that fade does not run either.
    if (_card_fade_anim) _card_fade_anim->stop();
    for (SpotlightAutoRow* row : std::as_const(_all_rows)) {
        for (SpotlightBentoCard* card : _row_cards(row)) {
            if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(card->graphicsEffect()))
                effect->setOpacity(1.0);
            remove_effect(card);
        }
    }
}

void SpotlightTab::_restore_all_row_visibility() {
    if (_row_visibility_anim) _row_visibility_anim->stop();
    for (SpotlightAutoRow* row : std::as_const(_all_rows)) {
        if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(row->graphicsEffect()))
            effect->setOpacity(1.0);
        remove_effect(row);
    }
}

// Makes the text column invisible before the article page is first painted. It begins by clearing
// the hero effect as well, so it has to be called before _prepare_article_hero_effect.
void SpotlightTab::_prepare_article_text_effect() {
    _clear_article_text_effect();
    auto* effect = new QGraphicsOpacityEffect(_article_page->right_col);
    effect->setOpacity(0.0);
    _article_page->right_col->setGraphicsEffect(effect);
    _article_text_effect = effect;
    // Undone by hold_body(false) in _clear_article_text_effect, which therefore has to run at the
    // end of a reveal even when no effect is left.
    _article_page->hold_body(true);
}

void SpotlightTab::_prepare_article_hero_effect() {
    auto* effect = new QGraphicsOpacityEffect(_article_page->hero);
    effect->setOpacity(0.0);
    _article_page->hero->setGraphicsEffect(effect);
    _article_hero_effect = effect;
}

void SpotlightTab::_clear_article_text_effect() {
    for (auto* slot : {&_article_text_effect, &_article_hero_effect}) {
        if (QGraphicsOpacityEffect* effect = slot->data()) {
            effect->setOpacity(1.0);
            // The slot does not say which widget its effect sits on, so both are tried, and an
            // effect that has meanwhile been replaced by another one is left alone.
            for (QWidget* w : {_article_page->right_col, static_cast<QWidget*>(_article_page->hero)})
                if (w->graphicsEffect() == effect) w->setGraphicsEffect(nullptr);
        }
        *slot = nullptr;
    }
    _article_page->hold_body(false);
}

// Fades each lane except focus; a null focus means all of them. Hidden lanes keep their effect at
// opacity 0 and their place in the layout, so the focused card does not shift. The effects are
// removed only after a fade back in.
void SpotlightTab::_animate_non_focus_rows_visibility(SpotlightAutoRow* focus, bool hide, int duration_ms,
                                                      std::function<void()> done) {
    QList<QPointer<SpotlightAutoRow>> rows;
    for (SpotlightAutoRow* row : std::as_const(_all_rows))
        if (row != focus) rows << row;
    if (_row_visibility_anim) _row_visibility_anim->stop();
    const double target = hide ? 0.0 : 1.0;
    auto* group = new QParallelAnimationGroup(this);
    // The duration passed in is already scaled by the caller, while the lower limit is scaled
    // here, so both are compared in the same measure.
    for (SpotlightAutoRow* row : std::as_const(rows))
        fade_to(group, opacity_effect_of(row), target,
                std::max(_timings.scaled(_timings.min_lane_fade_ms), duration_ms), QEasingCurve::InOutCubic);
    run_fades(this, group, _row_visibility_anim, [rows, hide, done] {
        if (!hide)
            for (const QPointer<SpotlightAutoRow>& row : rows) remove_effect(row.data());
        if (done) done();
    });
}

// With hide_others, the other cards go to 0 and the focus to 1; without it, all cards go to 1.
// include_focus false leaves the opacity of the focused card untouched, for a caller that has
// already set it.
void SpotlightTab::_animate_row_card_visibility(SpotlightAutoRow* row, SpotlightBentoCard* focus,
                                                bool hide_others, bool include_focus, int duration_ms,
                                                std::function<void()> done) {
    const QList<SpotlightBentoCard*> cards = _row_cards(row);
    // Also the path for a null lane. It must still report, or a join counting this part would wait
    // for ever.
    if (cards.isEmpty()) {
        if (done) done();
        return;
    }
    if (_card_fade_anim) _card_fade_anim->stop();
    QList<QPointer<SpotlightBentoCard>> all;
    auto* group = new QParallelAnimationGroup(this);
    for (SpotlightBentoCard* card : cards) {
        // Added before the focus is skipped, so that its effect too is removed when the cards have
        // been shown again.
        all << card;
        if (card == focus && !include_focus) continue;
        const double target = (hide_others && card != focus) ? 0.0 : 1.0;
        fade_to(group, _ensure_card_opacity_effect(card), target,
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

// Grows to 1.9 times the base or by 220, whichever is more, up to 84 percent of the viewport, but
// by at least 120. Base 300 gives 570 in a viewport of 1000 and 504 in one of 600; in one of 400
// the cap of 336 is overruled and the result is 420.
int SpotlightTab::_expanded_card_width(int base_width, SpotlightAutoRow* row) {
    const int b = std::max(120, base_width);
    int t = std::max(b + 220, int(std::floor(1.9 * b)));
    if (row) t = std::min(t, int(std::floor(0.84 * std::max(320, row->scroll->viewport()->width()))));
    return std::max(b + 120, t);
}

int SpotlightTab::_card_center_scroll_target(SpotlightAutoRow* row, QWidget* card,
                                             std::optional<int> future_width) {
    const int m = std::max(0, row->scroll->horizontalScrollBar()->maximum());
    const int v = std::max(1, row->scroll->viewport()->width());
    const int w = std::max(1, card->width());
    const int p = std::max(1, future_width.value_or(w));
    // Widening keeps the left edge in place, so the centre moves right by half the growth. With x
    // 900, width 300 and future width 570 it is 900 + 150 + 135 = 1185, and a viewport of 1000
    // then scrolls to 685. A smaller future width adds nothing.
    const double centre = card->x() + w / 2.0 + std::max(0, p - w) / 2.0;
    return std::clamp(int(std::lround(centre - v / 2.0)), 0, m);
}

int SpotlightTab::_clamp_scroll_value(SpotlightAutoRow* row, double value) {
    const int m = std::max(0, row->scroll->horizontalScrollBar()->maximum());
    return std::clamp(int(std::lround(value)), 0, m);
}

void SpotlightTab::_animate_card_width(SpotlightBentoCard* card_in, bool expand, SpotlightAutoRow* row_in,
                                       bool center_on_expand, std::optional<int> scroll_target,
                                       std::function<void()> done) {
    // Stopping the earlier animation before its end does not call its done callback, so only the
    // newest call reports.
    if (_card_width_anim) _card_width_anim->stop();
    QPointer<SpotlightBentoCard> card(card_in);
    if (!card) {
        if (done) done();
        return;
    }
    QPointer<SpotlightAutoRow> row(row_in ? row_in : _find_row_for_card(card_in));
    // Worked out from the base width, not the present one, so expanding an already widened card
    // does not enlarge it further.
    const int target = expand ? _expanded_card_width(card->base_width(), row) : card->base_width();
    const int duration = _timings.scaled(expand ? _timings.expand_ms : _timings.shrink_ms);
    const QEasingCurve curve(expand ? QEasingCurve::InOutCubic : QEasingCurve::OutCubic);
    const int start = std::max(120, card->width());
    double scroll_start = 0.0;
    double scroll_end = 0.0;
    if (row) {
        scroll_start = row->scroll->horizontalScrollBar()->value();
        // A given position wins over centring, and without either the lane stays where it is. The
        // given value is clamped because the scroll range may have changed since it was stored.
        if (scroll_target)
            scroll_end = _clamp_scroll_value(row, *scroll_target);
        else if (expand && center_on_expand)
            scroll_end = _card_center_scroll_target(row, card, target);
        else
            scroll_end = scroll_start;
    }
    // Nothing visible to move: the width is within one pixel and the scroll within half of one.
    // The exact width is still locked, and done runs before this function returns.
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
    const auto report = [this, anim, card, row, target, scroll_end, done, reported] {
        // Both connections below hold their own copy of this lambda, so the flag is shared between
        // the copies; a bool caught by value would let each report once.
        if (*reported) return;
        *reported = true;
        if (_card_width_anim == anim) _card_width_anim = nullptr;
        anim->deleteLater();
        if (card) {
            card->lock_width(target);
            if (row) {
                row->_set_scroll_pos(scroll_end);
                recompute_later(row);
            }
        }
        if (done) done();
    };
    connect(anim, &QVariantAnimation::valueChanged, this,
            [this, anim, card, row, start, target, curve, scroll_start, scroll_end, follow_centre,
             report](const QVariant& v) {
                if (!card) {
                    // Stopping before the end emits no finished signal, so the report is made by
                    // hand. Without it the waiting transition would never learn that the card is
                    // gone.
                    anim->stop();
                    report();
                    return;
                }
                // The animation itself runs linearly from 0 to 1 and the curve is applied here, so
                // that width and scroll share one eased value. Going from 300 to 570, an eased
                // value of 0.5 gives a width of 435.
                const double e = curve.valueForProgress(std::clamp(v.toDouble(), 0.0, 1.0));
                const int w = int(std::lround(start + (target - start) * e));
                card->setMinimumWidth(w);
                card->setMaximumWidth(w);
                card->updateGeometry();
                if (!row) return;
                // The layout is brought up to date within this frame instead of at a later event,
                // because the scroll position set next depends on where the card now lies.
                row->track_layout->invalidate();
                row->track_layout->activate();
                row->track->resize(row->track->sizeHint());
                if (follow_centre)
                    row->_set_scroll_pos(_card_center_scroll_target(row, card, std::nullopt));
                else
                    row->_set_scroll_pos(scroll_start + (scroll_end - scroll_start) * e);
            });
    connect(anim, &QVariantAnimation::finished, this, report);
    _card_width_anim = anim;
    anim->start();
}

// Returns the group unstarted, so that the caller can connect to finished first; the caller also
// deletes it. Both rectangles are in the coordinates of parent. The duration is scaled here, so it
// must be passed unscaled, unlike with the fade functions above.
QParallelAnimationGroup* SpotlightTab::start_overlay_flight(QWidget* parent, const QPixmap& pixmap,
                                                            const QRect& from, const QRect& to,
                                                            int duration_ms) {
    // One picture widget above the window flies instead of the card or the
    // hero, so no layout changes while it moves.
    _cleanup_transition_overlay();
    auto* overlay = new SpotlightRoundedImage(16, parent);
    overlay->setAttribute(Qt::WA_TransparentForMouseEvents);
    overlay->set_source_pixmap(pixmap);
    overlay->setGeometry(from);
    overlay->show();
    overlay->raise();
    _transition_overlay = overlay;
    if (_transition_anim) _transition_anim->stop();
    auto* group = new QParallelAnimationGroup(this);
    auto* fly = new QPropertyAnimation(overlay, "geometry", group);
    fly->setStartValue(from);
    fly->setEndValue(to);
    fly->setDuration(_timings.scaled(duration_ms));
    fly->setEasingCurve(QEasingCurve::InOutCubic);
    group->addAnimation(fly);
    _transition_anim = group;
    return group;
}

// The flight needs a parent that contains both pages: a child of the feed or the article page
// would vanish when the stack switches to the other one.
QWidget* SpotlightTab::overlay_parent() {
    QWidget* top = window();
    return top ? top : this;
}

// ---------------------------------------------------------------- forward

void SpotlightTab::_open_article_with_card_transition(SpotlightBentoCard* card_in,
                                                      const SpotlightEditorialPost& post) {
    if (_transition_busy || !card_in) return;
    _transition_busy = true;
    _set_rows_running(false);
    _set_card_slides_paused(true);
    QPointer<SpotlightBentoCard> card(card_in);
    _last_transition_card = card;
    SpotlightAutoRow* row = _find_row_for_card(card_in);
    _active_transition_row = row;
    // The position before the card is widened and centred, kept so that the way back can return
    // the lane to it.
    _transition_scroll_start =
        row ? std::optional<int>(row->scroll->horizontalScrollBar()->value()) : std::optional<int>();
    _clear_transition_locks();
    _set_row_transition_lock(row, true);

    auto phase = std::make_shared<Join>();
    // One part each for the lanes, the cards and the width. This number has to match the calls
    // below that pass focus_done, or the article would open too early or not at all.
    phase->left = 3;
    const auto focus_done = join_part(phase, [this, card, post] {
        if (!card) {
            abandon_forward_transition();
            return;
        }
        QWidget* parent = overlay_parent();
        // Measured while the feed is still the current page and the card has its full widened
        // size.
        const QRect source = _map_global_rect_to_parent(card->global_rect(), parent);
        QPixmap pixmap = card->transition_pixmap();
        if (pixmap.isNull()) pixmap = card->grab();
        _article_page->set_post(post);
        // The hero gets the very picture that flies, so nothing changes in front of the reader
        // when the overlay is taken away over it.
        if (!pixmap.isNull()) _article_page->hero->set_source_pixmap(pixmap);
        _article_page->scroll->verticalScrollBar()->setValue(0);
        _stack->setCurrentWidget(_article_page);
        _article_page->focus_default();
        _prepare_article_text_effect();
        _prepare_article_hero_effect();
        QPointer<QWidget> guarded_parent(parent);
        // One turn of the event loop lets the page just shown lay itself out, so that the hero is
        // measured at its real place. The effects are already at 0, so nothing of it flashes up
        // meanwhile.
        QTimer::singleShot(0, this, [this, card, source, pixmap, guarded_parent] {
            forward_flight(card, source, pixmap, guarded_parent ? guarded_parent.data() : overlay_parent());
        });
    });
    if (row)
        _animate_non_focus_rows_visibility(row, true, _timings.scaled(_timings.focus_lane_fade_ms),
                                           focus_done);
    else
        focus_done();
    _animate_row_card_visibility(row, card_in, true, true, _timings.scaled(_timings.focus_card_fade_ms),
                                 focus_done);
    _animate_card_width(card_in, true, row, true, std::nullopt, [this, phase, card, focus_done] {
        if (card) {
            focus_done();
        } else if (!phase->over) {
            // Replaced by a render: the fades of its lane may never end now.
            phase->over = true;
            abandon_forward_transition();
        }
    });
}

// Takes back the way in when the card disappears before the article page is shown. The lane is
// unlocked before _active_transition_row is cleared, as that pointer is the only record of it
// here.
void SpotlightTab::abandon_forward_transition() {
    _restore_all_card_visibility();
    _restore_all_row_visibility();
    _set_row_transition_lock(_active_transition_row.data(), false);
    _set_card_slides_paused(false);
    _active_transition_row = nullptr;
    _transition_scroll_start.reset();
    _transition_busy = false;
    // The feed stays: its lanes go on, as a lane never starts by itself.
    if (page_in_sight()) _set_rows_running(true);
}

void SpotlightTab::forward_flight(QPointer<SpotlightBentoCard> card, QRect source, QPixmap pixmap,
                                  QWidget* parent) {
    const QRect target = _map_global_rect_to_parent(_widget_global_rect(_article_page->hero), parent);
    // The article page is already open at this point, so it stays open and only the flight is left
    // out.
    if (!_rect_is_usable(source) || !_rect_is_usable(target)) {
        end_forward_without_flight(card.data(), _active_transition_row.data());
        return;
    }
    QParallelAnimationGroup* group = start_overlay_flight(parent, pixmap, source, target, _timings.flight_ms);
    connect(group, &QParallelAnimationGroup::finished, this, [this, group] {
        if (_transition_anim == group) _transition_anim = nullptr;
        group->deleteLater();
        _cleanup_transition_overlay();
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
        _transition_anim = reveal;
        connect(reveal, &QParallelAnimationGroup::finished, this, [this, reveal] {
            if (_transition_anim == reveal) _transition_anim = nullptr;
            reveal->deleteLater();
            _clear_article_text_effect();
            // Cleared only after the text has faded in, so a request to go back during flight or
            // reveal is ignored.
            _transition_busy = false;
        });
        reveal->start();
    });
    group->start();
}

void SpotlightTab::end_forward_without_flight(SpotlightBentoCard* card, SpotlightAutoRow* row) {
    _cleanup_transition_overlay();
    _clear_article_text_effect();
    if (card) {
        card->lock_width(card->base_width());
        recompute_later(row ? row : _find_row_for_card(card));
    }
    _restore_all_row_visibility();
    _set_row_transition_lock(row, false);
    _set_card_slides_paused(false);
    _active_transition_row = nullptr;
    // With lane and position forgotten, a later way back leaves the lane's scroll position as it
    // finds it.
    _transition_scroll_start.reset();
    _transition_busy = false;
}

// ---------------------------------------------------------------- back

void SpotlightTab::_on_article_back_requested() {
    if (_transition_busy) return;
    if (!_last_transition_card) {
        _show_feed_page();
        return;
    }
    _transition_busy = true;
    if (_article_scroll_anim) _article_scroll_anim->stop();
    QScrollBar* bar = _article_page->scroll->verticalScrollBar();
    QPointer<SpotlightBentoCard> card = _last_transition_card;
    if (bar->value() <= 0) {
        _run_reverse_transition_to_card(card.data());
        return;
    }
    // The hero is the starting point of the flight back; with the article scrolled down, it would
    // be measured away from its place at the top.
    auto* anim = new QPropertyAnimation(bar, "value", this);
    anim->setStartValue(bar->value());
    anim->setEndValue(0);
    anim->setDuration(_timings.scaled(_timings.scroll_top_ms));
    anim->setEasingCurve(QEasingCurve::OutCubic);
    _article_scroll_anim = anim;
    connect(anim, &QPropertyAnimation::finished, this, [this, anim, card] {
        if (_article_scroll_anim == anim) _article_scroll_anim = nullptr;
        anim->deleteLater();
        _run_reverse_transition_to_card(card.data());
    });
    anim->start();
}

void SpotlightTab::_run_reverse_transition_to_card(SpotlightBentoCard* card_in) {
    _transition_busy = true;
    QPointer<SpotlightBentoCard> card(card_in);
    QPointer<QWidget> parent(overlay_parent());
    // Taken before the stack switches, while the hero is still on the page shown.
    const QRect source = _map_global_rect_to_parent(_widget_global_rect(_article_page->hero), parent);
    QPointer<SpotlightAutoRow> row(card ? _find_row_for_card(card) : nullptr);
    if (!row) row = _active_transition_row;
    QPixmap pixmap = _article_page->hero->current_pixmap();
    if (pixmap.isNull()) pixmap = _article_page->hero->grab();
    if (pixmap.isNull() && card) pixmap = card->transition_pixmap();
    if (pixmap.isNull() && _last_transition_card) pixmap = _last_transition_card->transition_pixmap();
    _clear_article_text_effect();
    _stack->setCurrentWidget(_feed_page);
    _set_rows_running(false);
    QTimer::singleShot(0, this, [this, card, row, source, pixmap, parent] {
        reverse_flight(card, row, source, pixmap, parent);
    });
}

void SpotlightTab::reverse_flight(QPointer<SpotlightBentoCard> card, QPointer<SpotlightAutoRow> row,
                                  QRect source, QPixmap pixmap, QPointer<QWidget> parent) {
    QWidget* over = parent ? parent.data() : overlay_parent();
    const QRect target = card ? _map_global_rect_to_parent(card->global_rect(), over) : QRect();
    if (!card || !_rect_is_usable(source) || !_rect_is_usable(target)) {
        end_reverse_at_once(card.data(), row.data());
        return;
    }
    _cleanup_transition_overlay();
    // The card stays invisible until the picture lands on it; otherwise the picture would be seen
    // twice.
    _ensure_card_opacity_effect(card)->setOpacity(0.0);
    QParallelAnimationGroup* group =
        start_overlay_flight(over, pixmap, source, target, _timings.back_flight_ms);
    connect(group, &QParallelAnimationGroup::finished, this, [this, group, card, row, pixmap] {
        if (_transition_anim == group) _transition_anim = nullptr;
        group->deleteLater();
        if (card) {
            if (!pixmap.isNull()) card->_hero->set_source_pixmap(pixmap);
            // The card is made visible before the overlay goes, so no gap shows at the landing.
            _ensure_card_opacity_effect(card)->setOpacity(1.0);
        }
        _cleanup_transition_overlay();
        QTimer::singleShot(0, this, [this, card, row, pixmap] {
            if (!row) {
                _animate_non_focus_rows_visibility(nullptr, false,
                                                   _timings.scaled(_timings.lone_return_fade_ms), {});
                finish_reverse(card, row, pixmap);
                return;
            }
            // The stored position belongs to the lane the article was opened from. For another
            // lane it means nothing, and the empty value keeps that lane where it is.
            const std::optional<int> target =
                row == _active_transition_row ? _transition_scroll_start : std::optional<int>();
            auto phase = std::make_shared<Join>();
            phase->left = 3;
            const auto all_done =
                join_part(phase, [this, card, row, pixmap] { finish_reverse(card, row, pixmap); });
            _animate_non_focus_rows_visibility(row, false, _timings.scaled(_timings.return_fade_ms),
                                               all_done);
            // The focused card is left out because the landing has already set it to full opacity.
            _animate_row_card_visibility(row, card, false, false, _timings.scaled(_timings.return_fade_ms),
                                         all_done);
            _animate_card_width(card, false, row, false, target, [this, phase, card, row, all_done] {
                if (card) {
                    all_done();
                } else if (!phase->over) {
                    // Ends the join first, so that fades still reporting cannot call
                    // finish_reverse after the cleanup below.
                    phase->over = true;
                    end_reverse_at_once(nullptr, row.data());
                }
            });
        });
    });
    group->start();
}

void SpotlightTab::finish_reverse(QPointer<SpotlightBentoCard> card, QPointer<SpotlightAutoRow> row,
                                  QPixmap pixmap) {
    _cleanup_transition_overlay();
    if (card) {
        // Needed for the path without a lane, which comes here without any width animation.
        card->lock_width(card->base_width());
        if (!pixmap.isNull()) card->_hero->set_source_pixmap(pixmap);
        _ensure_card_opacity_effect(card)->setOpacity(1.0);
        remove_effect(card);
    }
    if (row) recompute_later(row);
    _set_row_transition_lock(row, false);
    _release_transition();
}

// Puts the feed straight into its final state when there is no flight, or when the card disappears
// while its lane is being restored. A null card or lane is allowed.
void SpotlightTab::end_reverse_at_once(SpotlightBentoCard* card, SpotlightAutoRow* row) {
    _cleanup_transition_overlay();
    if (card) {
        card->lock_width(card->base_width());
        _ensure_card_opacity_effect(card)->setOpacity(1.0);
        remove_effect(card);
        recompute_later(row ? row : _find_row_for_card(card));
    }
    _restore_all_card_visibility();
    _restore_all_row_visibility();
    _set_row_transition_lock(row, false);
    // The lane may be null here, so all locks are released as well as its own.
    _clear_transition_locks();
    _release_transition();
}

// Lanes and slideshows run again and the page takes new clicks.
void SpotlightTab::_release_transition() {
    _set_card_slides_paused(false);
    _set_rows_running(true);
    // Forgotten only at the very end, because the steps after the landing still compare their lane
    // with it and read the stored scroll position.
    _active_transition_row = nullptr;
    _transition_scroll_start.reset();
    _transition_busy = false;
    setFocus(Qt::OtherFocusReason);
}

}  // namespace ostrevan
