#pragma once

// A latch that server handlers wait on until the test opens it, so a test
// can hold an answer back for exactly as long as it needs (no sleeps). The
// wait has a safety limit so a failed test cannot hang its server forever.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ostrevan::test {

class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    // True when opened, false when the safety limit passed first.
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [this] { return open_; });
    }
    bool is_open() {
        std::lock_guard lock(mutex_);
        return open_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

}  // namespace ostrevan::test
