/*
 * Checks how the sidebar column's top margin is changed so that its first button lines up with the
 * first card of a Spotlight lane. Scene builds the widget tree and hands out, through source(), a
 * callback that describes it. The tests start the alignment with queue_spotlight_alignment or
 * align_with_spotlight_top and then mostly run the event loop until the margin or the button's
 * position has settled. The fixture shortens the shared chrome timings so that scheduled and
 * retried attempts come within milliseconds, and puts the defaults back afterwards.
 */
#include "manager/shell/ui/window_chrome.h"
#include "tests/support/test_home.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

namespace ostrevan {
namespace {

using detail::SpotlightAlignment;

// A window laid out as the main window lays out its main view: the sidebar
// column at the left, and at the right a Spotlight page whose first lane
// begins `lane_top` px down, with a card row inside the lane's scroll area
// `card_top` px below the viewport's top.
struct Scene {
    // Members initialise in declaration order, so window must stand before main_area, page before
    // page_layout, lane before scroll and track before track_layout. The window is held by value;
    // the other widgets join its tree in the constructor and are deleted with it.
    QWidget window;
    QWidget* main_area = new QWidget(&window);
    detail::IconSidebar* sidebar = new detail::IconSidebar(nullptr, true);
    QVBoxLayout* column_layout = nullptr;
    QWidget* page = new QWidget;
    QVBoxLayout* page_layout = new QVBoxLayout(page);
    QWidget* spacer = new QWidget;
    QWidget* lane = new QWidget;
    QScrollArea* scroll = new QScrollArea(lane);
    QWidget* track = new QWidget;
    QHBoxLayout* track_layout = new QHBoxLayout(track);
    bool enabled = true;
    int source_calls = 0;
    QScrollArea* feed = nullptr;  // the page's vertical feed, when it has one

    Scene(int lane_top, int card_top, bool in_feed = false) {
        auto* root = new QVBoxLayout(&window);
        root->setContentsMargins(0, 0, 0, 0);
        root->addWidget(main_area);
        auto* area = new QHBoxLayout(main_area);
        area->setContentsMargins(0, 0, 0, 0);
        area->setSpacing(0);
        auto* column = new detail::HoverColumn(sidebar, main_area);
        column_layout = new QVBoxLayout(column);
        // A top margin of 10 is the resting value that tests read as "not moved". The left 2 and
        // the bottom 10 must survive an alignment.
        column_layout->setContentsMargins(2, 10, 0, 10);
        column_layout->setSpacing(2);
        column_layout->addWidget(sidebar, 1);
        area->addWidget(column);
        if (in_feed) {
            feed = new QScrollArea(main_area);
            feed->setWidgetResizable(true);
            feed->setWidget(page);
            // Taller than the 800 px window, so that the feed has enough range to scroll by 300
            // px.
            page->setMinimumHeight(2000);
            area->addWidget(feed, 1);
        } else {
            area->addWidget(page, 1);
        }

        page_layout->setContentsMargins(0, 0, 0, 0);
        page_layout->setSpacing(0);
        spacer->setFixedHeight(lane_top);
        page_layout->addWidget(spacer);
        page_layout->addWidget(lane);
        // The stretch takes the spare height, which keeps the lane exactly lane_top px down.
        page_layout->addStretch(1);
        auto* lane_layout = new QVBoxLayout(lane);
        lane_layout->setContentsMargins(0, 0, 0, 0);
        lane_layout->addWidget(scroll);
        scroll->setFixedHeight(200);
        scroll->setWidgetResizable(true);
        scroll->setWidget(track);
        track_layout->setContentsMargins(0, card_top, 0, 0);
        track_layout->setSpacing(6);
        track_layout->addStretch(1);

        window.resize(1000, 800);
    }

    QWidget* add_card() {
        auto* card = new QWidget;
        card->setFixedSize(150, 120);
        // Index 0 puts the card ahead of the trailing stretch and of cards added earlier, so the
        // newest card is the first one.
        track_layout->insertWidget(0, card);
        return card;
    }

    detail::SpotlightAlignmentSource source() {
        // The members are read at each call, so a change to enabled is seen by the next attempt.
        // The callback captures this and may only be called while the Scene is alive.
        return [this] {
            ++source_calls;
            SpotlightAlignment a;
            a.enabled = enabled;
            a.window = &window;
            a.sidebar = sidebar;
            a.spotlight_page = page;
            a.main_area = main_area;
            a.column_layout = column_layout;
            a.lane = lane;
            a.track_layout = track_layout;
            a.scroll = scroll;
            a.feed_scroll = feed;
            return a;
        };
    }

    // Going through global coordinates lets widgets from different branches, such as a card in the
    // scroll area and a button in the sidebar, be compared on main_area's scale.
    int top_in_area(QWidget* w) const { return main_area->mapFromGlobal(w->mapToGlobal(QPoint(0, 0))).y(); }
    int button_top() const { return top_in_area(sidebar->button(0)); }
};

class SpotlightAlignmentTest : public test::HomeTest {
protected:
    void SetUp() override {
        // Starting from the defaults keeps each field that is not set below at its normal value,
        // whatever an earlier test did to the shared object.
        chrome_timings() = ChromeTimings{};
        chrome_timings().alignment_schedule_ms = {0, 5, 15};
        chrome_timings().alignment_retry_no_target_ms = 5;
        chrome_timings().alignment_retry_not_ready_ms = 5;
    }
    void TearDown() override { chrome_timings() = ChromeTimings{}; }
};

TEST_F(SpotlightAlignmentTest, FirstButtonMeetsTheFirstCard) {
    Scene s(90, 14);
    QWidget* card = s.add_card();
    s.window.show();
    ASSERT_EQ(s.button_top(), 20);
    const int card_top = s.top_in_area(card);
    ASSERT_GT(card_top, 100);
    detail::queue_spotlight_alignment(&s.window, s.source());
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::abs(s.top_in_area(card) - s.button_top()) <= 1; }))
        << "card at " << s.top_in_area(card) << ", first button at " << s.button_top();
    // The button stood at 20 with a margin of 10, so the margin has to grow by the distance to the
    // card. A card at 104 would give 10 + 104 - 20 = 94.
    EXPECT_EQ(s.column_layout->contentsMargins().top(), 10 + card_top - 20);
    const QMargins m = s.column_layout->contentsMargins();
    EXPECT_EQ(m.left(), 2);
    EXPECT_EQ(m.bottom(), 10);
}

// A render that arrives while the feed is scrolled down aligns as if the
// feed stood at its top: the icons never move up into the title bar.
TEST_F(SpotlightAlignmentTest, AScrolledFeedAlignsWithTheLanesPlaceInTheFeed) {
    // The card sits about 104 px down. Scrolled by 40 it is still in view; scrolled by 300 it is
    // near -196, and a target taken from that place would pull the icons upwards.
    for (const int scrolled : {0, 40, 300}) {
        SCOPED_TRACE(scrolled);
        Scene s(90, 14, true);
        QWidget* card = s.add_card();
        s.window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&s.window));
        const int unscrolled_top = s.top_in_area(card);
        s.feed->verticalScrollBar()->setValue(scrolled);
        // setValue clamps to the bar's range, so this makes sure that the feed really went that
        // far.
        ASSERT_EQ(s.feed->verticalScrollBar()->value(), scrolled);
        detail::queue_spotlight_alignment(&s.window, s.source());
        ASSERT_TRUE(QTest::qWaitFor([&] { return std::abs(unscrolled_top - s.button_top()) <= 1; }))
            << "card at " << unscrolled_top << " in the unscrolled feed, first button at " << s.button_top();
    }
}

TEST_F(SpotlightAlignmentTest, WithoutACardTheViewportThenTheCardLater) {
    Scene s(60, 40);
    s.window.show();
    detail::queue_spotlight_alignment(&s.window, s.source());
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return std::abs(s.top_in_area(s.scroll->viewport()) - s.button_top()) <= 1;
    })) << "viewport at "
        << s.top_in_area(s.scroll->viewport()) << ", first button at " << s.button_top();
    // The viewport's top is the target while there is no card: 60 px of spacer plus the viewport's
    // offset in the scroll area. The track's 40 px margin does not count yet.
    EXPECT_EQ(s.button_top(), 60 + s.scroll->viewport()->y());

    QWidget* card = s.add_card();
    // The second run moves the button on by those 40 px, since the card begins below the track's
    // top margin.
    detail::queue_spotlight_alignment(&s.window, s.source());
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::abs(s.top_in_area(card) - s.button_top()) <= 1; }))
        << "card at " << s.top_in_area(card) << ", first button at " << s.button_top();
}

TEST_F(SpotlightAlignmentTest, TheMarginStopsAt260) {
    // A card about 420 px down would need a margin of roughly 10 + 420 - 20 = 410, well past the
    // limit.
    Scene s(420, 0);
    s.add_card();
    s.window.show();
    detail::queue_spotlight_alignment(&s.window, s.source());
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.column_layout->contentsMargins().top() == 260; }))
        << "top margin " << s.column_layout->contentsMargins().top();
}

TEST_F(SpotlightAlignmentTest, AHiddenWindowIsRetriedUntilItShows) {
    Scene s(120, 0);
    QWidget* card = s.add_card();
    // The first attempt runs inside this call and finds a hidden window, so the margin is still 10
    // on the next line. The retries go on once qWaitFor runs the event loop, by which time the
    // window is shown.
    detail::align_with_spotlight_top(&s.window, s.source(), 8);
    EXPECT_EQ(s.column_layout->contentsMargins().top(), 10);
    s.window.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::abs(s.top_in_area(card) - s.button_top()) <= 1; }))
        << "card at " << s.top_in_area(card) << ", first button at " << s.button_top();
}

TEST_F(SpotlightAlignmentTest, RetriesAreCountedAndMissingPartsStopAtOnce) {
    {
        Scene s(120, 0);  // hidden: every attempt retries until none is left
        detail::align_with_spotlight_top(&s.window, s.source(), 3);
        // Four calls are the immediate attempt plus the 3 retries allowed.
        ASSERT_TRUE(QTest::qWaitFor([&] { return s.source_calls == 4; }))
            << "source calls " << s.source_calls;
        EXPECT_EQ(s.column_layout->contentsMargins().top(), 10);
    }
    {
        Scene s(120, 0);
        s.add_card();
        s.window.show();
        s.enabled = false;
        detail::queue_spotlight_alignment(&s.window, s.source());
        // The one call is made by the queue function itself, which has to ask the source whether
        // alignment is enabled.
        EXPECT_EQ(s.source_calls, 1) << "disabled: nothing is scheduled";
        detail::align_with_spotlight_top(&s.window, s.source(), 8);
        EXPECT_EQ(s.column_layout->contentsMargins().top(), 10);
    }
    {
        Scene s(120, 0);
        s.add_card();
        s.window.show();
        auto source = [&s] {
            // Calls the Scene's own callback and changes its result, so source_calls still counts
            // these attempts.
            SpotlightAlignment a = s.source()();
            a.spotlight_page = nullptr;  // no Spotlight page: stop without retry
            return a;
        };
        detail::align_with_spotlight_top(&s.window, source, 8);
        EXPECT_EQ(s.source_calls, 1);
        EXPECT_EQ(s.column_layout->contentsMargins().top(), 10);
    }
}

}  // namespace
}  // namespace ostrevan
