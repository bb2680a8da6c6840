#include "manager/service/warm_thread_pool.h"

namespace ostrevan {

WarmThreadPool::WarmThreadPool(size_t max_threads, size_t initial_threads)
    : max_threads_(std::max<size_t>(1, max_threads)) {
    // Without a number of its own, the pool starts whole.
    const size_t initial = initial_threads == 0 ? max_threads_ : std::min(initial_threads, max_threads_);
    workers_.reserve(max_threads_);
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < initial; ++i) add_worker_locked();
}

WarmThreadPool::~WarmThreadPool() {
    shutdown();
}

WarmThreadPool::Worker& WarmThreadPool::add_worker_locked() {
    workers_.push_back(std::make_unique<Worker>());
    Worker* worker = workers_.back().get();
    // The thread takes the mutex first, so it registers as idle (or takes
    // its first task) only once the caller has let go.
    worker->thread = std::thread([this, worker] { run(*worker); });
    return *worker;
}

void WarmThreadPool::enqueue(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    if (idle_.empty()) {
        if (!stopping_ && workers_.size() < max_threads_) {
            add_worker_locked().task = std::move(task);
            return;
        }
        backlog_.push_back(std::move(task));
        return;
    }
    Worker* worker = idle_.back();
    idle_.pop_back();
    worker->task = std::move(task);
    lock.unlock();
    worker->wake.notify_one();
}

void WarmThreadPool::shutdown() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    // No worker is added once stopping: the list stays as it is now.
    for (auto& worker : workers_) worker->wake.notify_one();
    for (auto& worker : workers_) {
        if (worker->thread.joinable()) worker->thread.join();
    }
}

size_t WarmThreadPool::idle_threads() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

size_t WarmThreadPool::started_threads() const {
    std::lock_guard lock(mutex_);
    return workers_.size();
}

void WarmThreadPool::run(Worker& worker) {
    std::unique_lock lock(mutex_);
    for (;;) {
        std::function<void()> task;
        if (worker.task) {
            task = std::move(worker.task);
            worker.task = nullptr;
        } else if (!backlog_.empty()) {
            task = std::move(backlog_.front());
            backlog_.pop_front();
        } else if (stopping_) {
            return;
        } else {
            idle_.push_back(&worker);
            worker.wake.wait(lock, [&] { return bool(worker.task) || stopping_; });
            if (!worker.task) {
                // Woken to stop: leave the idle list so no task is handed here.
                std::erase(idle_, &worker);
            }
            continue;
        }
        lock.unlock();
        task();
        lock.lock();
    }
}

}  // namespace ostrevan
