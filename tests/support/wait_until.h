#pragma once

// Waiting on other threads and processes, which send no Qt events: a test
// polls for the state it wants instead of sleeping a fixed time.

#include <chrono>
#include <thread>

namespace ostrevan::test {

// Polls `condition` every `every` until it holds (true) or `limit` passed.
template <typename Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

// Milliseconds since `since`.
inline int elapsed_ms(std::chrono::steady_clock::time_point since) {
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
                   .count());
}

}  // namespace ostrevan::test
