// The restart countdown: the seconds it announces, its one end, a start over
// and a stop, driven by its timer on a short interval.

#include "manager/app/restart_countdown.h"

#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace ostrevan {
namespace {

using namespace std::chrono_literals;

struct Recorder {
    std::vector<int> ticks;
    int finishes = 0;
    explicit Recorder(RestartCountdown& countdown) {
        QObject::connect(&countdown, &RestartCountdown::ticked, [this](int left) { ticks.push_back(left); });
        QObject::connect(&countdown, &RestartCountdown::finished, [this] { ++finishes; });
    }
};

struct TickCase {
    int seconds;
    std::vector<int> ticks;
};

TEST(RestartCountdownTest, AnnouncesEachSecondLeftThenFinishesOnce) {
    const std::vector<TickCase> cases = {
        {5, {4, 3, 2, 1}}, {3, {2, 1}}, {1, {}}, {0, {}},  // at least one second
        {-7, {}},
    };
    for (const TickCase& c : cases) {
        SCOPED_TRACE(c.seconds);
        RestartCountdown countdown;
        Recorder recorder(countdown);
        countdown.start(c.seconds, 2ms);
        EXPECT_TRUE(countdown.isActive());
        EXPECT_EQ(countdown.seconds_left(), std::max(1, c.seconds));
        ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.finishes > 0; }, 5000));
        EXPECT_EQ(recorder.ticks, c.ticks);
        EXPECT_FALSE(countdown.isActive());
        EXPECT_EQ(countdown.seconds_left(), 0);
        QTest::qWait(20);  // no tick after the end
        EXPECT_EQ(recorder.finishes, 1);
        EXPECT_EQ(recorder.ticks, c.ticks);
    }
}

TEST(RestartCountdownTest, StartOverAndStop) {
    RestartCountdown countdown;
    Recorder recorder(countdown);
    // Driven by hand: the timer's interval is far away.
    countdown.start(3, 1h);
    countdown.tick();
    EXPECT_EQ(recorder.ticks, std::vector<int>{2});
    countdown.start(3, 1h);  // a new start counts from the top again
    EXPECT_EQ(countdown.seconds_left(), 3);
    countdown.tick();
    countdown.tick();
    EXPECT_EQ(recorder.ticks, (std::vector<int>{2, 2, 1}));
    EXPECT_EQ(recorder.finishes, 0);
    countdown.tick();
    EXPECT_EQ(recorder.finishes, 1);

    countdown.start(2, 2ms);
    countdown.stop();
    EXPECT_FALSE(countdown.isActive());
    QTest::qWait(30);
    EXPECT_EQ(recorder.finishes, 1);  // a stopped countdown never ends
    EXPECT_EQ(countdown.seconds_left(), 2);
}

}  // namespace
}  // namespace ostrevan
