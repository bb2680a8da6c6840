#include "manager/service/warm_thread_pool.h"

namespace ostrevan {

WarmThreadPool::WarmThreadPool(size_t threads) {
    workers_.reserve(threads);
    for (size_t i = 0; i < std::max<size_t>(1, threads); ++i) workers_.push_back(std::make_unique<Worker>());
    // Threads start only once every worker exists: they register as idle.
    for (auto& worker : workers_) worker->thread = std::thread([this, w = worker.get()] { run(*w); });
}

WarmThreadPool::~WarmThreadPool() { shutdown(); }

void WarmThreadPool::enqueue(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    if (idle_.empty()) {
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
    for (auto& worker : workers_) worker->wake.notify_one();
    for (auto& worker : workers_) {
        if (worker->thread.joinable()) worker->thread.join();
    }
}

size_t WarmThreadPool::idle_threads() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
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
