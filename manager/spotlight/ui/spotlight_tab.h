#pragma once

// The Spotlight page: four lanes of drifting cards filled from the
// service's layout (or built-in demo rows without it), and the article view
// that a card opens through an animated transition. The feed, the lanes and
// the transition are classes of their own; the page switches between the
// lanes and the article, and holds everything still while out of sight.

#include "manager/spotlight/spotlight_api.h"
#include "manager/spotlight/ui/spotlight_page_timings.h"
#include "manager/spotlight/ui/spotlight_timings.h"

#include <QPointer>
#include <QVariant>
#include <QWidget>

class QPropertyAnimation;
class QScrollArea;
class QStackedWidget;
class QWindow;

namespace ostrevan {

class PageHost;

namespace detail {
class SpotlightArticleView;
class SpotlightAutoRow;
class SpotlightBentoCard;
class SpotlightFeed;
class SpotlightLanes;
class SpotlightTransition;
}  // namespace detail

class SpotlightTab : public QWidget {
    Q_OBJECT
public:
    struct Options {
        SpotlightPageTimings timings = {};
        SpotlightTimings card_timings = {};  // cards and lanes
    };
    explicit SpotlightTab(PageHost* host);
    SpotlightTab(PageHost* host, Options options);
    ~SpotlightTab() override;

    // What the sidebar lines its icons up with: the first lane and the
    // feed's vertical scroll.
    detail::SpotlightAutoRow* first_lane() const;
    QScrollArea* feed_scroll() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class SpotlightTabTestFace;

    void rendered();
    // `sender` is the card that emitted the click, when one did.
    void card_clicked(const QVariant& payload, detail::SpotlightBentoCard* sender = nullptr);
    void scroll_to_tag(const QString& tag);
    void switch_page_smooth(QWidget* target);
    void show_feed_page();
    void back_requested();
    void set_slides_paused(bool paused);
    bool page_in_sight() const;
    bool window_holds_lanes() const;
    void update_lane_hold();
    void watch_window();

    PageHost* _host = nullptr;
    SpotlightPageTimings _timings;
    QStackedWidget* _stack = nullptr;
    detail::SpotlightLanes* _lanes = nullptr;
    detail::SpotlightArticleView* _article = nullptr;
    detail::SpotlightFeed* _feed = nullptr;
    detail::SpotlightTransition* _transition = nullptr;
    QPointer<QPropertyAnimation> _page_fade_anim;
    bool _page_shown = false;  // between a show and a hide event, spontaneous ones included
    QPointer<QWindow> _watched_window;
};

}  // namespace ostrevan
