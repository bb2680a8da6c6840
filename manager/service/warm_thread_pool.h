#pragma once

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrevan {

// The local API's threads: a few at start, more only when a task finds
// none idle, up to a limit; each task goes to the thread that became idle
// last. The library's own pool wakes its threads in turn, so with many
// threads every request lands on one that has not run for a while: its
// memory and caches are cold, and the first touch of a large answer's pages
// costs more than the transfer. Most recent first keeps a burst of requests
// on the same few threads; more wake only under load.
class WarmThreadPool final : public httplib::TaskQueue {
public:
    explicit WarmThreadPool(size_t max_threads, size_t initial_threads = 0);
    ~WarmThreadPool() override;
    WarmThreadPool(const WarmThreadPool&) = delete;
    WarmThreadPool& operator=(const WarmThreadPool&) = delete;

    void enqueue(std::function<void()> task) override;
    // Runs what is queued, then ends and joins every thread.
    void shutdown() override;

    size_t idle_threads() const;
    size_t started_threads() const;

private:
    struct Worker {
        std::condition_variable wake;
        std::function<void()> task;
        std::thread thread;
    };
    void run(Worker& worker);
    Worker& add_worker_locked();

    mutable std::mutex mutex_;
    size_t max_threads_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<Worker*> idle_;                  // the back went idle last
    std::deque<std::function<void()>> backlog_;  // tasks no idle thread took
    bool stopping_ = false;
};

}  // namespace ostrevan
