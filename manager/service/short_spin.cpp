/*
 * Polls a descriptor repeatedly without sleeping, for a time limited by the caller's budget and
 * only while few threads of the process do the same. On Windows it reports not ready at once.
 */
#include "manager/service/short_spin.h"

#include <algorithm>
#include <atomic>

#ifndef _WIN32
#include <poll.h>
#include <sched.h>
#endif

namespace ostrevan {

namespace {

constexpr int kMostSpinning = 2;
std::atomic<int> g_spinning{0};

}  // namespace

bool ready_without_sleeping(int fd, short events, std::chrono::microseconds most,
                            std::chrono::microseconds& budget) {
#ifdef _WIN32
    (void)fd;
    (void)events;
    (void)most;
    (void)budget;
    return false;
#else
    using Clock = std::chrono::steady_clock;
    if (budget.count() <= 0) return false;
    // Counts itself in first and backs out when two already spin, so threads arriving together
    // cannot pass the limit.
    if (g_spinning.fetch_add(1) >= kMostSpinning) {
        g_spinning.fetch_sub(1);
        return false;
    }
    const Clock::time_point start = Clock::now();
    const Clock::time_point until = start + std::min(most, budget);
    bool ready = false;
    Clock::time_point now = start;
    do {
        pollfd entry{fd, events, 0};
        // An error or hang-up on the descriptor also counts as ready.
        ready = ::poll(&entry, 1, 0) > 0;
        // The peer may be waiting for this very core.
        if (!ready) sched_yield();
        now = Clock::now();
    } while (!ready && now < until);
    g_spinning.fetch_sub(1);
    // Never goes below zero: 60 microseconds spent from a budget of 50 leave 0.
    budget -= std::min(budget, std::chrono::duration_cast<std::chrono::microseconds>(now - start));
    return ready;
#endif
}

}  // namespace ostrevan
