// The Spotlight page with a small host of its own: demo rows without a
// client or after a failed read, a layout from the service, the reload
// number, the sidebar alignment after every render, lanes and slideshows of
// a hidden page, tag clicks, and the card transitions with short
// animations (their end states, repeated requests, renders meeting them).
#include "manager/app/background.h"
#include "manager/app/rich_text.h"
#include "manager/spotlight/spotlight_texts.h"
#include "manager/spotlight/ui/spotlight_article.h"
#include "manager/spotlight/ui/spotlight_card.h"
#include "manager/spotlight/ui/spotlight_tab.h"
#include "tests/spotlight/ui/spotlight_tab_test_face.h"
#include "tests/support/fake_spotlight.h"
#include "tests/support/null_page_host.h"
#include "tests/support/spotlight_feed_texts.h"
#include "tests/support/test_home.h"

#include <QApplication>
#include <QCursor>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace ostrevan {
namespace {

using detail::SpotlightAutoRow;
using detail::SpotlightBentoCard;

class FakeHost : public test::NullPageHost {
public:
    void align_sidebar_with_spotlight() override { ++alignments; }
    const SpotlightApiClient* spotlight_client() const override { return client.get(); }

    std::unique_ptr<SpotlightApiClient> client;
    int alignments = 0;
};

bool all_jobs_answered() {
    return qApp->findChildren<WorkerSignals*>().isEmpty();
}

class PageTest : public test::HomeTest {
protected:
    void SetUp() override { QCursor::setPos(-1000, -1000); }

    std::unique_ptr<SpotlightTab> make_page(double scale = 0.05) {
        SpotlightTab::Options o;
        o.timings.scale = scale;
        auto page = std::make_unique<SpotlightTab>(&host, o);
        return page;
    }
    // A page whose layout request waits on `service` until it is released,
    // then fails (by default with a server error), so that the page lays
    // out its demo rows.
    std::unique_ptr<SpotlightTab> page_held_on_a_failed_read(test::FakeSpotlightService& service,
                                                             int status = 500,
                                                             const char* body = R"({"error": "down"})") {
        service.hang();
        service.set_reply("/api/spotlight/layout", {status, body});
        host.client = std::make_unique<SpotlightApiClient>(service.url());
        return make_page();
    }
    QList<SpotlightBentoCard*> cards(SpotlightTab&, SpotlightAutoRow* row) {
        return SpotlightTabTestFace::cards(row);
    }
    // Every lane built and measured, so that it can drift.
    static bool lanes_measured(SpotlightTab& page) {
        for (SpotlightAutoRow* row : tab_face(page).lanes())
            if (row->loop_span() <= 0) return false;
        return true;
    }
    QList<int> card_counts(SpotlightTab& page) {
        QList<int> out;
        for (SpotlightAutoRow* row : tab_face(page).lanes()) out << int(cards(page, row).size());
        return out;
    }

    FakeHost host;
};

TEST_F(PageTest, DemoRowsWithoutAClientAndAlignmentAfterEveryRender) {
    auto page = make_page();
    EXPECT_EQ(tab_face(*page).mixed_row(), tab_face(*page).lanes()[0]);
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab_face(*page).render_count() == 1; }, 5000));
    EXPECT_TRUE(tab_face(*page).showing_demo_rows());
    EXPECT_EQ(card_counts(*page), (QList<int>{32, 24, 24, 24}));
    EXPECT_EQ(host.alignments, 1);
    EXPECT_EQ(cards(*page, tab_face(*page).mixed_row())[0]->card_id, "spotlight_mix:0:0");
    tab_face(*page).reload();
    EXPECT_EQ(tab_face(*page).render_count(), 2);
    EXPECT_EQ(host.alignments, 2);
    EXPECT_EQ(tab_face(*page).refresh_timer()->interval(), 60000);
    EXPECT_TRUE(tab_face(*page).refresh_timer()->isActive());
}

TEST_F(PageTest, TheFreedHeapIsReleasedAfterRendersEnd) {
    SpotlightTab::Options o;
    o.timings.scale = 0.05;
    o.timings.heap_release_ms = 50;
    SpotlightTab page(&host, o);
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab_face(page).render_count() == 1; }, 5000));
    EXPECT_EQ(tab_face(page).heap_releases(), 0);
    // Renders back to back restart the wait: one release after the last.
    tab_face(page).render_demo();
    tab_face(page).render_demo();
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab_face(page).heap_releases() >= 1; }, 5000));
    EXPECT_EQ(tab_face(page).heap_releases(), 1);
}

TEST_F(PageTest, LayoutFromTheService) {
    test::FakeSpotlightService service;
    service.set_layout(R"({"rows": {
        "spotlight_mix": [{"id": "m1", "title": "First", "image_url": "https://x.invalid/a.png"}, {"id": "m2"}],
        "news": [{"id": "n1", "title": "Only news"}],
        "training": [],
        "artist": ["skipped", {"id": "a1"}, {"id": "a2"}]}})");
    host.client = std::make_unique<SpotlightApiClient>(service.url());
    auto page = make_page();
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab_face(*page).render_count() == 1; }, 60000));
    EXPECT_FALSE(tab_face(*page).showing_demo_rows());
    EXPECT_EQ(card_counts(*page), (QList<int>{8, 3, 0, 6}));
    EXPECT_EQ(service.count("/api/spotlight/layout"), 1);
    // The empty lane shows its placeholder.
    ASSERT_EQ(tab_face(*page).updates_row()->track_layout->count(), 1);
    auto* empty = qobject_cast<QLabel*>(tab_face(*page).updates_row()->track_layout->itemAt(0)->widget());
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->text(), "No content yet");
    const auto mix = cards(*page, tab_face(*page).mixed_row());
    EXPECT_EQ(mix[0]->card_id, "spotlight_mix:0:0");
    EXPECT_EQ(mix[3]->card_id, "spotlight_mix:1:1");
    EXPECT_EQ(mix[0]->width(), 312);
    EXPECT_EQ(mix[0]->payload.toMap().value("section").toString(), "Spotlight Mix");
    EXPECT_EQ(host.alignments, 1);
}

// An answer's cards come a few per turn of the loop: a timer ticking beside
// the render never sees more than a turn's worth of new cards between two
// of its ticks (all hundred of them in one turn held the window).
TEST_F(PageTest, AnAnswerIsLaidOutAFewCardsPerTurn) {
    test::FakeSpotlightService service;
    auto page = page_held_on_a_failed_read(service);
    ASSERT_TRUE(QTest::qWaitFor([&] { return service.count("/api/spotlight/layout") == 1; }, 60000));
    const auto built = [&] { return int(page->findChildren<SpotlightBentoCard*>().size()); };
    int last = built();
    int most = 0;
    QTimer tick;
    tick.setInterval(0);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const int now = built();
        most = std::max(most, now - last);
        last = now;
    });
    tick.start();
    service.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab_face(*page).render_count() == 1; }, 60000));
    tick.stop();
    EXPECT_EQ(card_counts(*page), (QList<int>{32, 24, 24, 24}));
    EXPECT_GT(most, 0);
    EXPECT_LE(most, int(tab_face(*page).timings().cards_per_turn));
}

// A page closed while an answer is still being laid out takes the cards
// built so far with it, before any lane has taken them.
TEST_F(PageTest, APageGoneInTheMiddleOfARenderLeavesNoCardBehind) {
    const auto cards_alive = [] {
        int n = 0;
        for (QWidget* w : QApplication::allWidgets()) n += qobject_cast<SpotlightBentoCard*>(w) ? 1 : 0;
        return n;
    };
    ASSERT_EQ(cards_alive(), 0);
    test::FakeSpotlightService service;
    auto page = page_held_on_a_failed_read(service);
    ASSERT_TRUE(QTest::qWaitFor([&] { return service.count("/api/spotlight/layout") == 1; }, 60000));
    service.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return cards_alive() > 0; }, 60000));
    ASSERT_EQ(tab_face(*page).render_count(), 0);
    ASSERT_EQ(tab_face(*page).mixed_row()->track_layout->count(), 0);
    page.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(cards_alive(), 0);
}

// A card is made where its lane shows it: moved there when the lane takes
// it, each card's own style sheet was worked out again, a whole lane's cards
// in one turn. The page is shown, as at start.
TEST_F(PageTest, ALaneTakesItsCardsWhereTheyWereMade) {
    test::FakeSpotlightService service;
    auto page = page_held_on_a_failed_read(service);
    page->resize(900, 700);
    page->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return service.count("/api/spotlight/layout") >= 1; }, 60000));
    struct Moves : QObject {
        int count = 0;
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::ParentChange && qobject_cast<SpotlightBentoCard*>(watched)) ++count;
            return false;
        }
    } moves;
    qApp->installEventFilter(&moves);
    const int renders = tab_face(*page).render_count();
    service.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab_face(*page).render_count() > renders; }, 60000));
    qApp->removeEventFilter(&moves);
    EXPECT_EQ(card_counts(*page), (QList<int>{32, 24, 24, 24}));
    EXPECT_EQ(moves.count, 0);
    for (SpotlightAutoRow* row : tab_face(*page).lanes()) {
        for (SpotlightBentoCard* card : cards(*page, row)) ASSERT_TRUE(card->isVisibleTo(row));
    }
}

TEST_F(PageTest, FailedReadsGiveTheDemoRowsOnlyOnceTheyFailed) {
    const struct {
        int status;
        const char* body;
    } failures[] = {
        {500, R"({"error": "down"})"}, {200, "[1, 2]"}, {200, "not json"}, {200, R"({"rows": {}})"}};
    for (const auto& f : failures) {
        test::FakeSpotlightService service;
        auto page = page_held_on_a_failed_read(service, f.status, f.body);
        ASSERT_TRUE(QTest::qWaitFor([&] { return service.count("/api/spotlight/layout") == 1; }, 60000));
        EXPECT_EQ(tab_face(*page).render_count(), 0) << f.body;
        service.release();
        ASSERT_TRUE(QTest::qWaitFor([&] { return tab_face(*page).render_count() == 1; }, 60000)) << f.body;
        EXPECT_TRUE(tab_face(*page).showing_demo_rows()) << f.body;
        EXPECT_EQ(card_counts(*page), (QList<int>{32, 24, 24, 24})) << f.body;
    }
}

TEST_F(PageTest, ASlowEarlierReplyNeverReplacesALaterOne) {
    test::FakeSpotlightService service;
    service.set_layout(R"({"rows": {"news": [{"id": "n1"}]}})");
    service.hang();
    host.client = std::make_unique<SpotlightApiClient>(service.url());
    auto page = make_page();
    ASSERT_TRUE(QTest::qWaitFor([&] { return service.count("/api/spotlight/layout") == 1; }, 60000));
    // A later reload without the client shows the demo rows at once.
    auto client = std::move(host.client);
    tab_face(*page).reload();
    EXPECT_EQ(tab_face(*page).render_count(), 1);
    EXPECT_TRUE(tab_face(*page).showing_demo_rows());
    service.release();
    ASSERT_TRUE(QTest::qWaitFor(all_jobs_answered, 10000));
    EXPECT_EQ(tab_face(*page).render_count(), 1);
    EXPECT_TRUE(tab_face(*page).showing_demo_rows());
    EXPECT_EQ(card_counts(*page), (QList<int>{32, 24, 24, 24}));
}

// A page out of sight stops its lanes and slideshows, a reload then starts
// neither its new lanes nor its new cards, and shown again both run.
// Minimising hides the page with a spontaneous hide event, after which
// isVisible() is still true: the page must tell that apart from a shown one.
TEST_F(PageTest, APageOutOfSightStaysStillThroughAReload) {
    enum class Away { Hidden, MinimisedInAWindow, MinimisedAsItsOwnWindow };
    const struct {
        Away away;
        const char* name;
    } cases[] = {{Away::Hidden, "page hidden"},
                 {Away::MinimisedInAWindow, "page inside a window, minimised"},
                 {Away::MinimisedAsItsOwnWindow, "page as its own window, minimised"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget frame;
        auto page = make_page();
        const bool own_window = c.away != Away::MinimisedInAWindow;
        if (!own_window) {
            auto* layout = new QHBoxLayout(&frame);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->addWidget(page.get());
        }
        QWidget* window = own_window ? static_cast<QWidget*>(page.get()) : &frame;
        window->resize(1300, 900);
        window->show();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));  // an inactive window holds its lanes
        const auto lanes_drifting = [&] {
            int n = 0;
            for (SpotlightAutoRow* row : tab_face(*page).lanes()) n += row->drifting() ? 1 : 0;
            return n;
        };
        const auto all_drifting = [&] { return lanes_drifting() == tab_face(*page).lanes().size(); };
        const auto slideshows = [&](bool armed) {
            for (SpotlightAutoRow* row : tab_face(*page).lanes())
                for (SpotlightBentoCard* card : cards(*page, row))
                    if (card->slideshow_armed() != armed) return false;
            return true;
        };
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return tab_face(*page).render_count() >= 1 && all_drifting(); }, 60000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return slideshows(true); }, 60000));

        if (c.away == Away::Hidden) {
            page->hide();
        } else {
            window->setWindowState(Qt::WindowMinimized);
            ASSERT_TRUE(page->isVisible());  // what makes the case
        }
        EXPECT_EQ(lanes_drifting(), 0);
        EXPECT_TRUE(slideshows(false));

        const int renders = tab_face(*page).render_count();
        tab_face(*page).reload();
        ASSERT_EQ(tab_face(*page).render_count(), renders + 1);
        ASSERT_TRUE(QTest::qWaitFor([&] { return lanes_measured(*page); }, 60000));
        // Past the lanes' second measure, which would start them as well.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                for (QTimer* timer : page->findChildren<QTimer*>(QStringLiteral("spotlight_lane_remeasure")))
                    if (timer->isActive()) return false;
                return true;
            },
            10000));
        EXPECT_EQ(lanes_drifting(), 0);
        EXPECT_TRUE(slideshows(false));

        if (c.away == Away::Hidden) {
            page->show();
        } else {
            window->setWindowState(Qt::WindowNoState);
        }
        ASSERT_TRUE(QTest::qWaitFor(all_drifting, 10000));
        EXPECT_TRUE(slideshows(true));
    }
}

TEST_F(PageTest, TagClicksScrollToTheirLane) {
    auto page = make_page();
    page->resize(1300, 600);
    page->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab_face(*page).render_count() >= 1; }, 5000));
    QScrollBar* bar = tab_face(*page).feed_scroll()->verticalScrollBar();
    // Every lane built and started, so the feed's height no longer changes
    // under the scroll (a slow sanitizer build needs its time for that).
    ASSERT_TRUE(QTest::qWaitFor([&] { return lanes_measured(*page) && bar->maximum() > 0; }, 60000));
    tab_face(*page).scroll_to_tag(QStringLiteral("release"));
    EXPECT_EQ(bar->value(), 0);
    EXPECT_EQ(tab_face(*page).tag_scroll_animation(), nullptr);
    tab_face(*page).scroll_to_tag(QStringLiteral(" News "));
    const int news_top =
        tab_face(*page).content_row()->mapTo(tab_face(*page).feed_content(), QPoint(0, 0)).y() - 6;
    ASSERT_GT(news_top, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->value() == std::min(news_top, bar->maximum()); }, 20000));
    tab_face(*page).scroll_to_tag(QStringLiteral("MIX"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->value() == 0; }, 20000));
}

// Cards keep still pictures of themselves only in lanes the feed shows: a
// lane scrolled out of the feed's view holds none, and gets them once it
// comes into view.
TEST_F(PageTest, OnlyLanesInTheFeedsViewKeepStillCards) {
    auto page = make_page();
    page->resize(1100, 600);
    page->show();
    const auto lanes = tab_face(*page).lanes();
    const auto stills = [&](SpotlightAutoRow* row) {
        int n = 0;
        for (SpotlightBentoCard* card : cards(*page, row)) n += card->painting_still() ? 1 : 0;
        return n;
    };
    QScrollBar* bar = tab_face(*page).feed_scroll()->verticalScrollBar();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return lanes_measured(*page) && bar->maximum() > 0 && stills(lanes[0]) > 0; }, 60000));
    SpotlightAutoRow* last = lanes.back();
    ASSERT_FALSE(last->in_sight());
    EXPECT_EQ(stills(last), 0);

    bar->setValue(bar->maximum());
    ASSERT_TRUE(last->in_sight());
    ASSERT_TRUE(QTest::qWaitFor([&] { return stills(last) > 0; }, 10000));
    ASSERT_FALSE(lanes[0]->in_sight());
    EXPECT_TRUE(QTest::qWaitFor([&] { return stills(lanes[0]) == 0; }, 10000));
}

// ---- transitions ----

class TransitionTest : public PageTest {
protected:
    void SetUp() override {
        PageTest::SetUp();
        page = make_page(0.05);
        page->resize(1400, 560);
        page->show();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return tab_face(*page).render_count() >= 1 && tab_face(*page).mixed_row()->drifting(); },
            60000));
    }

    // A card of the mix lane that stands inside the lane's viewport.
    SpotlightBentoCard* visible_card() {
        SpotlightAutoRow* row = tab_face(*page).mixed_row();
        const int left = row->scroll->horizontalScrollBar()->value();
        for (SpotlightBentoCard* card : cards(*page, row))
            if (card->x() >= left + 200) return card;
        return nullptr;
    }
    void click(SpotlightBentoCard* card) { emit card->clicked(card->click_payload()); }
    bool busy() const { return tab_face(*page).transition_busy(); }
    bool article_shown() const {
        return tab_face(*page).stack()->currentWidget() == tab_face(*page).article();
    }

    void expect_feed_restored() {
        EXPECT_EQ(tab_face(*page).stack()->currentWidget(), tab_face(*page).feed_page());
        EXPECT_FALSE(busy());
        EXPECT_EQ(tab_face(*page).transition_overlay(), nullptr);
        EXPECT_EQ(tab_face(*page).active_transition_row(), nullptr);
        EXPECT_FALSE(tab_face(*page).transition_scroll_start().has_value());
        for (SpotlightAutoRow* row : tab_face(*page).lanes()) {
            EXPECT_EQ(row->graphicsEffect(), nullptr);
            EXPECT_FALSE(row->transition_locked());
            for (SpotlightBentoCard* card : cards(*page, row)) {
                EXPECT_EQ(card->graphicsEffect(), nullptr) << card->card_id.toStdString();
                EXPECT_EQ(card->maximumWidth(), card->base_width()) << card->card_id.toStdString();
            }
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return tab_face(*page).mixed_row()->drifting(); }, 5000));
    }

    std::unique_ptr<SpotlightTab> page;
};

TEST_F(TransitionTest, ForwardAndBackEndStates) {
    SpotlightBentoCard* card = visible_card();
    ASSERT_NE(card, nullptr);
    const int base = card->base_width();
    const int scroll_before = tab_face(*page).mixed_row()->scroll->horizontalScrollBar()->value();

    // The moment the article becomes current: the card is locked wide and
    // everything else is faded out.
    struct {
        bool seen = false;
        int card_width = 0;
        double other_lane = -1, other_card = -1;
    } at_switch;
    QObject::connect(tab_face(*page).stack(), &QStackedWidget::currentChanged, page.get(), [&] {
        if (!article_shown() || at_switch.seen) return;
        at_switch.seen = true;
        at_switch.card_width = card->maximumWidth();
        if (auto* e = qobject_cast<QGraphicsOpacityEffect*>(tab_face(*page).content_row()->graphicsEffect()))
            at_switch.other_lane = e->opacity();
        for (SpotlightBentoCard* other : cards(*page, tab_face(*page).mixed_row())) {
            if (other == card) continue;
            if (auto* e = qobject_cast<QGraphicsOpacityEffect*>(other->graphicsEffect()))
                at_switch.other_card = e->opacity();
            break;
        }
    });
    click(card);
    EXPECT_TRUE(busy());
    EXPECT_TRUE(tab_face(*page).mixed_row()->transition_locked());
    click(card);  // ignored while busy
    ASSERT_TRUE(QTest::qWaitFor([&] { return article_shown() && !busy(); }, 60000));
    EXPECT_TRUE(at_switch.seen);
    EXPECT_EQ(at_switch.card_width,
              SpotlightTabTestFace::expanded_card_width(base, tab_face(*page).mixed_row()));
    EXPECT_EQ(at_switch.other_lane, 0.0);
    EXPECT_EQ(at_switch.other_card, 0.0);
    EXPECT_EQ(tab_face(*page).article()->title_lbl->text(), card->payload.toMap().value("title").toString());
    EXPECT_EQ(tab_face(*page).article()->right_col->graphicsEffect(), nullptr);
    EXPECT_EQ(tab_face(*page).article()->hero->graphicsEffect(), nullptr);
    EXPECT_EQ(tab_face(*page).transition_overlay(), nullptr);
    EXPECT_FALSE(tab_face(*page).article()->hero->current_pixmap().isNull());
    // Behind the article the lane stays locked and the card wide.
    EXPECT_TRUE(tab_face(*page).mixed_row()->transition_locked());
    EXPECT_EQ(card->maximumWidth(),
              SpotlightTabTestFace::expanded_card_width(base, tab_face(*page).mixed_row()));

    // Scrolled down, twice Escape: one way back.
    QScrollBar* article_bar = tab_face(*page).article()->scroll->verticalScrollBar();
    ASSERT_TRUE(QTest::qWaitFor([&] { return article_bar->maximum() > 0; }, 5000));
    article_bar->setValue(article_bar->maximum());
    QTest::keyClick(page.get(), Qt::Key_Escape);
    EXPECT_TRUE(busy());
    QTest::keyClick(page.get(), Qt::Key_Escape);
    click(card);  // ignored during the way back
    ASSERT_TRUE(QTest::qWaitFor([&] { return !busy(); }, 60000));
    EXPECT_EQ(article_bar->value(), 0);
    expect_feed_restored();
    EXPECT_NEAR(tab_face(*page).mixed_row()->scroll->horizontalScrollBar()->value(), scroll_before, 1);
    for (SpotlightBentoCard* c : cards(*page, tab_face(*page).mixed_row())) EXPECT_TRUE(c->slideshow_armed());
}

TEST_F(TransitionTest, ATransitionThatEndsWhileThePageIsHiddenLeavesItStill) {
    click(visible_card());
    ASSERT_TRUE(busy());
    page->hide();
    tab_face(*page).render_demo();  // the reload abandons the transition out of sight
    ASSERT_TRUE(QTest::qWaitFor([&] { return !busy(); }, 60000));
    EXPECT_FALSE(article_shown());
    for (SpotlightAutoRow* row : tab_face(*page).lanes()) {
        EXPECT_FALSE(row->drifting());
        for (SpotlightBentoCard* card : cards(*page, row))
            EXPECT_FALSE(card->slideshow_armed()) << card->card_id.toStdString();
    }
    page->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab_face(*page).mixed_row()->drifting(); }, 10000));
    EXPECT_TRUE(cards(*page, tab_face(*page).mixed_row())[0]->slideshow_armed());
}

TEST_F(TransitionTest, AReloadDuringTheFocusPhaseAbandonsIt) {
    click(visible_card());
    ASSERT_TRUE(busy());
    tab_face(*page).render_demo();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !busy(); }, 60000));
    EXPECT_FALSE(article_shown());
    expect_feed_restored();
    // The next click starts afresh and reaches the article.
    ASSERT_TRUE(QTest::qWaitFor([&] { return visible_card() != nullptr; }, 5000));
    click(visible_card());
    EXPECT_TRUE(busy());
    ASSERT_TRUE(QTest::qWaitFor([&] { return article_shown() && !busy(); }, 60000));
}

TEST_F(TransitionTest, AReloadWhileTheArticleIsOpenGoesBackWithThePlainFade) {
    click(visible_card());
    ASSERT_TRUE(QTest::qWaitFor([&] { return article_shown() && !busy(); }, 60000));
    tab_face(*page).render_demo();
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab_face(*page).last_transition_card() == nullptr; }, 5000));
    tab_face(*page).article()->back_requested();
    EXPECT_FALSE(busy());
    EXPECT_EQ(tab_face(*page).stack()->currentWidget(), tab_face(*page).feed_page());
    EXPECT_NE(tab_face(*page).feed_page()->graphicsEffect(), nullptr);  // the fade runs
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return tab_face(*page).feed_page()->graphicsEffect() == nullptr; }, 5000));
    expect_feed_restored();
}

TEST_F(TransitionTest, AHeroWithoutRoomShowsTheArticleAtOnce) {
    tab_face(*page).article()->hero->setMinimumHeight(0);
    tab_face(*page).article()->hero->setFixedHeight(5);
    click(visible_card());
    ASSERT_TRUE(QTest::qWaitFor([&] { return article_shown() && !busy(); }, 60000));
    EXPECT_EQ(tab_face(*page).transition_overlay(), nullptr);
    EXPECT_EQ(tab_face(*page).article()->right_col->graphicsEffect(), nullptr);
    EXPECT_FALSE(tab_face(*page).mixed_row()->transition_locked());
    // The way back without a usable hero ends at once on the feed.
    tab_face(*page).article()->back_requested();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !busy(); }, 60000));
    expect_feed_restored();
}

TEST_F(TransitionTest, AClickWithoutACardOpensThePlainArticle) {
    const QVariant payload = visible_card()->click_payload();
    tab_face(*page).card_clicked(QVariant(QStringLiteral("not a map")));
    EXPECT_FALSE(article_shown());
    tab_face(*page).card_clicked(payload);
    EXPECT_TRUE(article_shown());
    EXPECT_FALSE(busy());
    for (SpotlightAutoRow* row : tab_face(*page).lanes()) EXPECT_FALSE(row->drifting());
    tab_face(*page).article()->back_requested();
    expect_feed_restored();
}

// A feed item whose text once held the window for a minute (a title of
// 100,000 characters or 5,000 lines, a 5 MB body, 10,000 nested list
// markers) reaches its article within its transition, cut where it had to
// be and marked there; an ordinary article of 200 KB shows whole. Escape
// works as soon as the article stands, while a long body still comes in.
TEST_F(TransitionTest, FeedItemsWithHostileTextsOpenTheirArticleCut) {
    const QChar marker(TEXT_CUT_MARKER);
    std::vector<test::SpotlightFeedCase> feed = test::spotlight_hostile_feed_cases();
    feed.push_back({"ordinary 200 KB article", QStringLiteral("A long article"),
                    test::spotlight_long_article(200 * 1024)});
    for (const test::SpotlightFeedCase& c : feed) {
        SCOPED_TRACE(c.name);
        const bool long_title = c.title.size() > 1000;
        const bool long_body = c.body.size() > 1000;
        const bool whole = c.body.size() < 300 * 1024 && !c.body.startsWith(QStringLiteral("- - "));
        tab_face(*page).render_layout(test::spotlight_layout_with(c.title, c.body));
        SpotlightBentoCard* card = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (card = visible_card()) != nullptr; }, 60000));
        QLabel* card_label = card->findChildren<QLabel*>().value(0);
        const QString card_title = card_label->text().remove(QChar(0x200b));
        // No word is wider than the card.
        EXPECT_LE(card_label->minimumSizeHint().width(), card->base_width() - 28);
        if (long_title) {
            EXPECT_LE(card_title.size(), SPOTLIGHT_CARD_TITLE.chars);
            EXPECT_LT(card_title.count(u'\n'), SPOTLIGHT_CARD_TITLE.lines);
            EXPECT_TRUE(card_title.endsWith(marker));
        } else {
            EXPECT_EQ(card_title, c.title);
        }

        click(card);
        ASSERT_TRUE(QTest::qWaitFor([&] { return article_shown() && !busy(); }, 60000));
        const QString title = tab_face(*page).article()->title_lbl->text().remove(QChar(0x200b));
        EXPECT_LE(tab_face(*page).article()->title_lbl->minimumSizeHint().width(),
                  tab_face(*page).article()->right_col->minimumWidth());
        if (long_title) {
            EXPECT_LE(title.size(), SPOTLIGHT_ARTICLE_TITLE.chars);
            EXPECT_LT(title.count(u'\n'), SPOTLIGHT_ARTICLE_TITLE.lines);
            EXPECT_TRUE(title.endsWith(marker));
            EXPECT_TRUE(c.title.startsWith(title.chopped(1)));
        } else {
            EXPECT_EQ(title, c.title);
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return tab_face(*page).article()->body_ready(); }, 60000));
        const QString body = tab_face(*page).article()->body->toPlainText();
        EXPECT_LE(body.size(), 330 * 1024);
        if (long_body && whole) {
            // Every section is there, the last one too, and nothing was cut.
            const QString last =
                c.body.mid(c.body.lastIndexOf(QStringLiteral("## Section ")) + 3).section(u'\n', 0, 0);
            EXPECT_TRUE(body.contains(last + u'\n')) << last.toStdString();
            EXPECT_FALSE(body.contains(marker));
        } else if (long_body) {
            EXPECT_TRUE(body.contains(marker));
        }

        QTest::keyClick(tab_face(*page).article(), Qt::Key_Escape);
        EXPECT_TRUE(busy());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !busy(); }, 60000));
        EXPECT_FALSE(article_shown());
    }
}

TEST(SpotlightTransitionGeometry, ExpandedWidthAndCentring) {
    const struct {
        int base;
        int expanded;
    } wide[] = {{286, 543}, {312, 592}, {318, 604}, {100, 340}};
    for (const auto& c : wide)
        EXPECT_EQ(SpotlightTabTestFace::expanded_card_width(c.base, nullptr), c.expanded) << c.base;
    SpotlightAutoRow row;
    row.scroll->resize(400, 410);
    row.scroll->viewport()->resize(400, 410);
    EXPECT_EQ(SpotlightTabTestFace::expanded_card_width(300, &row), 420);
    EXPECT_TRUE(SpotlightTabTestFace::rect_is_usable(QRect(0, 0, 7, 7)));
    EXPECT_FALSE(SpotlightTabTestFace::rect_is_usable(QRect(0, 0, 6, 100)));
}

}  // namespace
}  // namespace ostrevan
