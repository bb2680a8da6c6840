/*
 * Gives outside code a way into one SpotlightTab by forwarding calls to the page and to its lanes,
 * feed, transition, stack and article. It keeps nothing but a reference to the page, so a getter
 * answers with the state at the moment of the call. The pointers it returns lead to the page's own
 * objects, not to copies. The actions call the handlers directly, so their effects are those of
 * the real page and stay after the face is gone.
 */
#pragma once

// What the tests, the gallery and the benchmarks look at inside the
// Spotlight page: its lanes, feed and transition, and the handlers they
// trigger where no signal of the page's own reaches them.

#include "manager/app/json.h"
#include "manager/spotlight/ui/spotlight_article.h"
#include "manager/spotlight/ui/spotlight_card.h"
#include "manager/spotlight/ui/spotlight_feed.h"
#include "manager/spotlight/ui/spotlight_lanes.h"
#include "manager/spotlight/ui/spotlight_row.h"
#include "manager/spotlight/ui/spotlight_tab.h"
#include "manager/spotlight/ui/spotlight_transition.h"

#include <QAbstractAnimation>
#include <QList>
#include <QPropertyAnimation>
#include <QRect>
#include <QStackedWidget>
#include <QTimer>

#include <optional>

namespace ostrevan {

class SpotlightTabTestFace {
public:
    // Only a reference is stored, so the page must outlive the face.
    explicit SpotlightTabTestFace(SpotlightTab& page) : _page(page) {}

    // The lanes: mix, news, training, artist.
    const QList<detail::SpotlightAutoRow*>& lanes() const { return _page._lanes->rows(); }
    // The named getters use fixed positions in the order listed above: 0 is the mix, 1 the news
    // and 2 the training lane. The fourth lane has no getter here and is reached through lanes(),
    // so a change of order must be followed in these indexes.
    detail::SpotlightAutoRow* mixed_row() const { return _page._lanes->row(0); }
    detail::SpotlightAutoRow* content_row() const { return _page._lanes->row(1); }
    detail::SpotlightAutoRow* updates_row() const { return _page._lanes->row(2); }
    static QList<detail::SpotlightBentoCard*> cards(detail::SpotlightAutoRow* row) {
        return detail::SpotlightLanes::cards_of(row);
    }
    QScrollArea* feed_scroll() const { return _page._lanes->scroll(); }
    QWidget* feed_content() const { return _page._lanes->content(); }
    // The lanes object is itself the widget that holds the feed, so this is the same object that
    // hands out the rows.
    QWidget* feed_page() const { return _page._lanes; }
    QStackedWidget* stack() const { return _page._stack; }
    detail::SpotlightArticleView* article() const { return _page._article; }
    QPropertyAnimation* tag_scroll_animation() const { return _page._lanes->tag_scroll_animation(); }

    // The feed.
    int render_count() const { return _page._feed->render_count(); }
    int heap_releases() const { return _page._feed->heap_releases(); }
    bool showing_demo_rows() const { return _page._feed->showing_demo(); }
    // Returned by reference, so later work of the page can show through it; copy the value to
    // compare before and after.
    const SpotlightPageTimings& timings() const { return _page._timings; }
    QTimer* refresh_timer() const { return _page._feed->refresh_timer(); }
    void reload() { _page._feed->reload(); }
    void render_demo() { _page._feed->render_demo(); }
    void render_layout(const Json& layout) { _page._feed->render_layout(layout); }

    // Clicks and motion as the page handles them.
    void card_clicked(const QVariant& payload) { _page.card_clicked(payload); }
    void scroll_to_tag(const QString& tag) { _page.scroll_to_tag(tag); }
    void back_requested() { _page.back_requested(); }
    void set_rows_running(bool running) { _page._lanes->set_running(running); }
    // Separate from set_rows_running: this goes through the page and concerns the slides, while
    // the other goes to the lanes.
    void set_card_slides_paused(bool paused) { _page.set_slides_paused(paused); }

    // The transition.
    bool transition_busy() const { return _page._transition->busy(); }
    detail::SpotlightRoundedImage* transition_overlay() const { return _page._transition->overlay(); }
    QAbstractAnimation* transition_animation() const { return _page._transition->animation(); }
    detail::SpotlightAutoRow* active_transition_row() const { return _page._transition->active_row(); }
    // May be empty, so check it before reading the number.
    const std::optional<int>& transition_scroll_start() const { return _page._transition->scroll_start(); }
    detail::SpotlightBentoCard* last_transition_card() const { return _page._transition->last_card(); }
    // Static like rect_is_usable, so the calculation can be tried without a page.
    static int expanded_card_width(int base_width, detail::SpotlightAutoRow* row) {
        return detail::SpotlightTransition::expanded_card_width(base_width, row);
    }
    static bool rect_is_usable(const QRect& rect) {
        return detail::SpotlightTransition::rect_is_usable(rect);
    }

private:
    SpotlightTab& _page;
};

// Returns a small object by value, which suits a single call such as tab_face(page).reload().
inline SpotlightTabTestFace tab_face(SpotlightTab& page) {
    return SpotlightTabTestFace(page);
}

}  // namespace ostrevan
