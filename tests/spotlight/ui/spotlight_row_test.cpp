// The carousel lane driven by a clock of the test's own: drift, the endless
// loop's jump, back and forth without a loop, holding under the pointer,
// the wheel, stalls, the transition lock and the empty lane.
#include "manager/spotlight/ui/spotlight_row.h"
#include "tests/support/test_home.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace ostrevan {
namespace {

using detail::SpotlightAutoRow;

constexpr int kCard = 100;  // card width; one copy of n cards spans n * 106 px

class RowTest : public test::HomeTest {
protected:
    // The lane reads its time through a lambda that captures this fixture, so a row must not
    // outlive the test that made it. Time stands still until a test changes `now`.
    std::unique_ptr<SpotlightAutoRow> make(int direction = 1, double speed = 0.75) {
        SpotlightAutoRow::Options o;
        o.direction = direction;
        o.speed_px = speed;
        o.show_meta = false;
        o.clock = [this] { return now; };
        auto row = std::make_unique<SpotlightAutoRow>(o);
        row->resize(600, 410);
        return row;
    }
    // The cards are made without a parent and handed over to the lane, which disposes of them when
    // its content is replaced.
    static QList<QWidget*> cards(int n) {
        QList<QWidget*> out;
        for (int i = 0; i < n; ++i) {
            auto* w = new QWidget;
            w->setFixedSize(kCard, 400);
            out << w;
        }
        return out;
    }
    // Fills, shows and waits for the lane to measure itself.
    static bool fill(SpotlightAutoRow& row, int n, bool loop = true, int copies = 2) {
        QCursor::setPos(-1000, -1000);  // the pointer away from the lane
        row.set_cards(cards(n), loop, std::nullopt, copies);
        row.show();
        // A scroll range above zero exists only when the cards are wider than the lane, so this
        // returns false for content that fits. Tests of such content wait for the track's width
        // instead.
        return QTest::qWaitFor(
                   [&] { return row.scroll->horizontalScrollBar()->maximum() > 0 && row.drifting(); },
                   5000) &&
               !row.hovered();
    }
    // Moves the clock first and then steps by hand, so the distance follows from `seconds` alone:
    // 0.02 s at the default 90 px/s is 1.8 px.
    void advance(SpotlightAutoRow& row, double seconds) {
        now += seconds;
        row.step();
    }
    static int bar(const SpotlightAutoRow& row) { return row.scroll->horizontalScrollBar()->value(); }

    double now = 1.0;
};

// A card that notes the widest area it is asked to paint.
class PaintNote : public QWidget {
public:
    int widest = 0;

protected:
    void paintEvent(QPaintEvent* event) override {
        // Keeps the maximum over all paint events until a test sets it back to zero, so one full
        // repaint among several narrow ones still shows.
        widest = std::max(widest, event->rect().width());
        QPainter(this).fillRect(event->rect(), Qt::darkGray);
    }
};

TEST_F(RowTest, SpeedFromItsFactor) {
    // The expected speeds are 120 times the factor with a floor of 22: 0.23 gives 27.6, while 0.1
    // would give 12 and is raised to 22, as is a negative factor.
    const std::pair<double, double> cases[] = {
        {0.2, 24.0}, {0.23, 27.6}, {0.75, 90.0}, {0.1, 22.0}, {-3, 22.0}};
    for (const auto& [factor, pps] : cases) EXPECT_NEAR(make(1, factor)->speed_pps(), pps, 1e-9) << factor;
    // Only the sign of the direction counts, and zero is taken as forward.
    EXPECT_EQ(make(0)->direction(), 1);
    EXPECT_EQ(make(-5)->direction(), -1);
}

TEST_F(RowTest, LoopStartsAtItsAnchorAndJumpsBackByOneSpan) {
    auto row = make();
    ASSERT_TRUE(fill(*row, 15, true, 3));
    ASSERT_TRUE(row->loop_mode());
    // The 15 cards are three copies of five, so one span is 5 * 106 = 530 px. The lane starts one
    // span in, which leaves a copy on either side.
    EXPECT_EQ(row->loop_span(), 5 * (kCard + 6));
    EXPECT_EQ(row->loop_anchor(), 530.0);
    EXPECT_EQ(row->scroll_pos(), 530.0);
    EXPECT_EQ(bar(*row), 530);
    // 0.03 s at 90 px/s is 2.7 px a step; the bound lies at 795.
    double last = row->scroll_pos();
    bool jumped = false;
    // From 530 the bound is 265 px away, so the 99th step crosses it; 200 steps are enough and
    // keep a lane that never jumps from hanging the test.
    for (int i = 0; i < 200 && !jumped; ++i) {
        advance(*row, 0.03);
        const double pos = row->scroll_pos();
        if (pos < last) {
            jumped = true;
            // The jump keeps the part of the step that went past the bound: 794.6 + 2.7 - 530 =
            // 267.3.
            EXPECT_NEAR(pos, last + 2.7 - 530.0, 1e-6);
            EXPECT_GT(last + 2.7, 795.0);
        } else {
            EXPECT_NEAR(pos - last, 2.7, 1e-6);
        }
        last = pos;
    }
    EXPECT_TRUE(jumped);
}

TEST_F(RowTest, WithoutLoopItDriftsToAnEndAndTurns) {
    struct Case {
        const char* name;
        int cards;
        bool loop;
    };
    const Case cases[] = {{"three cards", 3 * 3, false}, {"loop not asked for", 8, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto row = make();
        ASSERT_TRUE(fill(*row, k.cards, k.loop));
        EXPECT_FALSE(row->loop_mode());
        const int max = row->scroll->horizontalScrollBar()->maximum();
        // Without a loop the span is the whole scroll range, and the drift starts at its left end
        // rather than at an anchor.
        EXPECT_EQ(row->loop_span(), max);
        EXPECT_EQ(row->scroll_pos(), 0.0);
        int steps = 0;
        while (row->direction() == 1 && steps++ < 10000) advance(*row, 0.033);
        // The step that reaches the end stops exactly on it and turns the direction; the next one
        // moves back by its own 1.8 px.
        EXPECT_EQ(row->scroll_pos(), max);
        advance(*row, 0.02);
        EXPECT_NEAR(row->scroll_pos(), max - 1.8, 1e-6);
    }
    // Fewer than four cards never loop, even when asked.
    auto few = make();
    // Three cards take 312 px, which would fit into the usual 600 and leave nothing to scroll, so
    // the lane is narrowed until they overflow.
    few->resize(150, 410);
    ASSERT_TRUE(fill(*few, 3, true));
    EXPECT_FALSE(few->loop_mode());
}

TEST_F(RowTest, ContentThatFitsNeverMoves) {
    auto row = make();
    row->set_cards(cards(2), true);
    row->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return row->track->width() == 2 * kCard + 6; }, 5000));
    // Asking the lane to run does not override the lack of a scroll range.
    row->set_running(true);
    EXPECT_FALSE(row->drifting());
    advance(*row, 0.03);
    EXPECT_EQ(row->scroll_pos(), 0.0);
}

TEST_F(RowTest, ALaneThatFitsKeepsOneLaterMeasureWaitingHoweverOftenItIsResized) {
    auto row = make();
    row->set_cards(cards(2), true);
    row->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return row->track->width() == 2 * kCard + 6; }, 5000));
    auto* later = row->findChild<QTimer*>(QStringLiteral("spotlight_lane_remeasure"));
    ASSERT_NE(later, nullptr);
    for (int i = 0; i < 10; ++i) {
        row->resize(600 + 10 * i, 410);
        QCoreApplication::processEvents();  // each resize measures and asks for the next
    }
    EXPECT_TRUE(later->isActive());
    int waiting = 0;
    // Counts the pending single-shot timers among all the lane's descendants, so a new timer
    // started by each resize would be seen even if it had another name.
    for (QTimer* t : row->findChildren<QTimer*>()) waiting += t->isActive() && t->isSingleShot();
    EXPECT_EQ(waiting, 1);
    row->hide();
    EXPECT_FALSE(later->isActive());  // a hidden lane measures nothing
}

// Drifting moves what is on screen by blitting: a step of a pixel repaints
// only the column coming into sight, not every visible card, although the
// lane's style sheet makes all under it transparent.
TEST_F(RowTest, AStepRepaintsOnlyTheColumnComingIntoSight) {
    auto row = make();
    QList<QWidget*> list;
    QList<PaintNote*> notes;
    for (int i = 0; i < 15; ++i) {
        auto* note = new PaintNote;
        note->setFixedSize(kCard, 400);
        list << note;
        notes << note;
    }
    QCursor::setPos(-1000, -1000);
    row->set_cards(list, true, std::nullopt, 3);
    row->show();
    // A window that is not yet exposed gets no paint events, and the widths noted below would then
    // mean nothing.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(row.get()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return row->drifting() && row->loop_span() > 0; }, 5000));
    QTest::qWait(50);  // the first full paint
    // Forgets the first full paint, which covers whole cards and would hide what the steps
    // repaint.
    for (PaintNote* note : notes) note->widest = 0;
    int painted = 0;
    for (int i = 0; i < 6; ++i) {
        const int before = bar(*row);
        // At 90 px/s this is exactly one pixel, so the bar's whole-number value moves by one on
        // every step.
        advance(*row, 1.0 / 90.0);
        ASSERT_EQ(bar(*row), before + 1);
        // Lets the paint of this step happen before the next one; otherwise several steps could
        // merge into one wider area.
        QTest::qWait(20);
    }
    for (PaintNote* note : notes) {
        EXPECT_LE(note->widest, 2);
        painted += note->widest > 0 ? 1 : 0;
    }
    // Without this the width check would also pass if nothing had been painted at all.
    EXPECT_GE(painted, 1);
}

TEST_F(RowTest, AStallMovesAtMostOneClampedStep) {
    auto row = make();
    ASSERT_TRUE(fill(*row, 15, true, 3));
    const double start = row->scroll_pos();
    // Two seconds would be 180 px, but a single step counts at most 0.033 s, which is 2.97 px.
    advance(*row, 2.0);
    EXPECT_NEAR(row->scroll_pos() - start, 0.033 * 90.0, 1e-6);
}

TEST_F(RowTest, PointerHoldsTheLaneAndLeavingResumesWithoutAJump) {
    auto row = make();
    ASSERT_TRUE(fill(*row, 15, true, 3));
    QWidget* card = row->track_layout->itemAt(2)->widget();
    QEvent enter(QEvent::Enter);
    // The event goes to a card and not to the lane itself, so the lane has to notice the pointer
    // through its children.
    QApplication::sendEvent(card, &enter);
    ASSERT_TRUE(row->hovered());
    const double held = row->scroll_pos();
    advance(*row, 0.03);
    EXPECT_EQ(row->scroll_pos(), held);
    QCursor::setPos(-1000, -1000);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(card, &leave);
    EXPECT_FALSE(row->hovered());
    advance(*row, 0.02);
    // The 0.03 s that passed under the pointer are not made up: the lane moves 1.8 px, not 4.5.
    EXPECT_NEAR(row->scroll_pos(), held + 1.8, 1e-6);
}

// A lane that a scrolled feed has taken out of its window's view holds
// where it stands, and goes on from there once it is in sight again.
TEST_F(RowTest, ALaneOutOfSightHoldsAndGoesOnOnceSeen) {
    const struct {
        const char* where;
        QPoint at;
    } away[] = {{"below the window", {0, 320}}, {"above it", {0, -420}}, {"beside it", {620, 0}}};
    for (const auto& a : away) {
        SCOPED_TRACE(a.where);
        QWidget window;
        window.resize(600, 300);
        auto row = make();
        // The window becomes the lane's parent while the unique_ptr still owns it. The lane is
        // declared after the window and so destroyed first, which takes it off the window's child
        // list before the window deletes its children.
        row->setParent(&window);
        QCursor::setPos(-1000, -1000);
        row->set_cards(cards(15), true, std::nullopt, 3);
        window.show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return row->drifting() && row->loop_span() > 0; }, 5000));
        advance(*row, 0.02);
        ASSERT_TRUE(row->in_sight());
        row->move(a.at);
        EXPECT_FALSE(row->in_sight());
        const double held = row->scroll_pos();
        const int shown = bar(*row);
        advance(*row, 0.02);
        EXPECT_EQ(row->scroll_pos(), held);
        EXPECT_EQ(bar(*row), shown);
        // Being out of sight holds the position but does not end the running state, so nothing has
        // to start the lane again later.
        EXPECT_TRUE(row->drifting());
        // The lane is 410 px high, so at -200 its lower 210 px are inside the window; being partly
        // visible is enough.
        row->move(0, -200);
        EXPECT_TRUE(row->in_sight());
        advance(*row, 0.02);
        EXPECT_NEAR(row->scroll_pos(), held + 1.8, 1e-6);
    }
}

TEST_F(RowTest, WheelMovesTheLaneOnlyWhenItMeansSideways) {
    struct Case {
        const char* name;
        QPoint pixel;
        QPoint angle;
        bool shift;
        double moved;  // by how much the lane's position goes down; 0: the event passes on
    };
    // Pixel deltas move the lane one to one, while angle deltas are scaled by 0.28, so a notch of
    // 120 gives 33.6 px. No case leaves the range from 265 to 795, so no wrap disturbs the
    // difference measured.
    const Case cases[] = {
        {"trackpad swipe", {40, 5}, {}, false, 40},
        {"vertical wheel", {}, {0, 120}, false, 0},
        {"vertical wheel with shift", {}, {0, 120}, true, 0.28 * 120},
        {"horizontal wheel", {}, {-120, 0}, false, -0.28 * 120},
        {"vertical swipe with shift", {0, 30}, {}, true, 30},
        {"small swipe", {8, 0}, {}, false, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto row = make();
        ASSERT_TRUE(fill(*row, 15, true, 3));
        const double start = row->scroll_pos();
        QWheelEvent wheel(QPointF(50, 50), QPointF(50, 50), k.pixel, k.angle, Qt::NoButton,
                          k.shift ? Qt::ShiftModifier : Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(row->scroll->viewport(), &wheel);
        EXPECT_NEAR(start - row->scroll_pos(), k.moved, 1e-6);
    }
}

TEST_F(RowTest, LockedLaneFollowsOnlyItsPositionAndUnlockingWraps) {
    auto row = make();
    ASSERT_TRUE(fill(*row, 15, true, 3));
    row->set_transition_locked(true);
    EXPECT_FALSE(row->drifting());
    // The lock outranks a request to run.
    row->set_running(true);
    EXPECT_FALSE(row->drifting());
    // While locked, a position beyond the bound is kept as given instead of being taken back by a
    // span.
    row->_set_scroll_pos(900);  // beyond the wrap bound at 795
    EXPECT_EQ(row->scroll_pos(), 900.0);
    advance(*row, 0.03);
    EXPECT_EQ(row->scroll_pos(), 900.0);
    row->_set_scroll_pos(1e9);  // clamped to the range
    EXPECT_EQ(row->scroll_pos(), double(row->scroll->horizontalScrollBar()->maximum()));
    row->_set_scroll_pos(900);
    row->set_transition_locked(false);
    // Unlocking applies the wrap that was held back, 900 - 530 = 370, and the drift resumes
    // without a further call.
    EXPECT_EQ(row->scroll_pos(), 370.0);
    EXPECT_TRUE(row->drifting());
}

TEST_F(RowTest, AScrollBarMovedFromElsewhereIsFollowed) {
    auto row = make();
    ASSERT_TRUE(fill(*row, 15, true, 3));
    // A value between the bounds 265 and 795 is taken over unchanged.
    row->scroll->horizontalScrollBar()->setValue(600);
    EXPECT_EQ(row->scroll_pos(), 600.0);
    row->scroll->horizontalScrollBar()->setValue(100);  // below the bound at 265: one span up
    EXPECT_EQ(row->scroll_pos(), 630.0);
}

TEST_F(RowTest, EmptyLaneShowsItsPlaceholderAndStays) {
    auto row = make();
    ASSERT_TRUE(fill(*row, 15, true, 3));
    // The QPointer turns null once the card is deleted, which lets the test see the deletion
    // without touching freed memory.
    QPointer<QWidget> old = row->track_layout->itemAt(0)->widget();
    row->set_cards({});
    EXPECT_FALSE(row->drifting());
    ASSERT_EQ(row->track_layout->count(), 1);
    auto* label = qobject_cast<QLabel*>(row->track_layout->itemAt(0)->widget());
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), "No content yet");
    EXPECT_EQ(row->scroll_pos(), 0.0);
    EXPECT_EQ(row->loop_span(), 0);
    // The wait lets the event loop run, as the old cards may still exist when set_cards returns.
    ASSERT_TRUE(QTest::qWaitFor([&] { return old.isNull(); }, 5000));  // the old cards go
    row->set_running(true);
    EXPECT_FALSE(row->drifting());
}

}  // namespace
}  // namespace ostrevan
