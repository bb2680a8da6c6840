// The short spin before a wait sleeps: it sees what arrives, spends no more
// than its budget, and never more than two threads spin at once.
#include "manager/service/short_spin.h"

#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ostrevan {
namespace {

using std::chrono::microseconds;

// Both ends of a local stream connection, closed at the end of the scope.
struct SpinPair {
    int fd[2] = {-1, -1};
    SpinPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~SpinPair() {
        for (const int f : fd) {
            if (f >= 0) ::close(f);
        }
    }
    SpinPair(const SpinPair&) = delete;
    SpinPair& operator=(const SpinPair&) = delete;
    void send_byte() const { ASSERT_EQ(::write(fd[1], "x", 1), 1); }
};

TEST(ShortSpin, SeesWhatArrivesAndSpendsNoMoreThanItsBudget) {
    const struct {
        const char* name;
        bool waiting;  // a byte has arrived before the call
        microseconds most;
        microseconds budget;
        bool ready;
        bool all_spent;
    } cases[] = {
        {"a byte already there", true, microseconds(200), microseconds(200), true, false},
        {"a byte already there, no budget left", true, microseconds(200), microseconds(0), false, true},
        {"nothing comes", false, microseconds(300), microseconds(300), false, true},
        {"nothing comes within what is left", false, microseconds(100'000), microseconds(300), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpinPair pair;
        if (c.waiting) pair.send_byte();
        microseconds budget = c.budget;
        EXPECT_EQ(ready_without_sleeping(pair.fd[0], POLLIN, c.most, budget), c.ready);
        EXPECT_EQ(budget.count() == 0, c.all_spent) << budget.count();
        EXPECT_LE(budget, c.budget);
    }
}

TEST(ShortSpin, AThirdThreadSleepsAtOnceWhileTwoSpin) {
    // Two threads spin for a long while on connections where nothing comes
    // until the test sends it; one turned away (while the third took its
    // place) asks again.
    SpinPair first, second;
    std::vector<std::thread> spinning;
    std::atomic<int> saw{0};
    for (const SpinPair* pair : {&first, &second}) {
        spinning.emplace_back([pair, &saw] {
            const microseconds whole(30'000'000);
            for (;;) {
                microseconds budget = whole;
                const bool ready = ready_without_sleeping(pair->fd[0], POLLIN, budget, budget);
                if (ready) saw.fetch_add(1);
                if (ready || budget != whole) return;
                std::this_thread::yield();
            }
        });
    }
    SpinPair third;
    const auto turned_away = [&] {
        microseconds budget(1000);
        return !ready_without_sleeping(third.fd[0], POLLIN, budget, budget) && budget == microseconds(1000);
    };
    EXPECT_TRUE(test::wait_until(turned_away));
    first.send_byte();
    second.send_byte();
    for (std::thread& t : spinning) t.join();
    EXPECT_EQ(saw.load(), 2);
    // With nobody spinning, the third spins again: its budget is spent.
    microseconds budget(1000);
    EXPECT_FALSE(ready_without_sleeping(third.fd[0], POLLIN, budget, budget));
    EXPECT_EQ(budget.count(), 0);
}

}  // namespace
}  // namespace ostrevan
