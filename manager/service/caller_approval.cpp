#include "manager/service/caller_approval.h"

#include <algorithm>
#include <condition_variable>
#include <limits>

namespace ostrevan {

struct ApprovalQuestion::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    CallerApprovalTimings timings;
    std::function<double()> now;
    double allowed_until = -std::numeric_limits<double>::infinity();
    double refused_until = -std::numeric_limits<double>::infinity();
    size_t held = 0;
    bool stopped = false;
    std::shared_ptr<ApprovalQuestion> open;  // the question the user sees, if any
};

void ApprovalQuestion::answer(ApprovalAnswer answer) {
    const std::shared_ptr<Shared> shared = shared_.lock();
    if (!shared) return;
    {
        std::lock_guard lock(shared->mutex);
        if (state_ != State::Open) return;
        const double now = shared->now();
        if (answer == ApprovalAnswer::Allow) {
            state_ = State::Allowed;
            shared->allowed_until = now + shared->timings.allow_seconds;
            shared->refused_until = -std::numeric_limits<double>::infinity();
        } else {
            state_ = State::Denied;
            shared->refused_until = now + shared->timings.refuse_seconds;
            shared->allowed_until = -std::numeric_limits<double>::infinity();
        }
        if (shared->open.get() == this) shared->open.reset();
    }
    shared->changed.notify_all();
}

void ApprovalQuestion::on_withdrawn(std::function<void()> handler) {
    {
        std::lock_guard lock(handler_mutex_);
        if (!withdrawn_) {
            on_withdrawn_ = std::move(handler);
            return;
        }
    }
    if (handler) handler();
}

void ApprovalQuestion::withdraw() {
    std::function<void()> handler;
    {
        std::lock_guard lock(handler_mutex_);
        if (withdrawn_) return;
        withdrawn_ = true;
        handler.swap(on_withdrawn_);
    }
    if (handler) handler();
}

CallerApproval::CallerApproval(CallerApprovalTimings timings, ApprovalAsker asker,
                               std::function<double()> now)
    : timings_(timings), asker_(std::move(asker)), shared_(std::make_shared<ApprovalQuestion::Shared>()) {
    shared_->timings = timings_;
    shared_->now = std::move(now);
}

CallerApproval::~CallerApproval() {
    stop();
}

bool CallerApproval::admit(bool mentions_api_key, const std::atomic<bool>& stopping) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + timings_.hold;
    std::shared_ptr<ApprovalQuestion> question;
    bool ask = false;
    {
        std::lock_guard lock(shared_->mutex);
        const double now = shared_->now();
        if (now < shared_->allowed_until) return true;
        if (!asker_ || shared_->stopped || now < shared_->refused_until) return false;
        if (shared_->held >= std::max<size_t>(1, timings_.max_held)) return false;
        if (!shared_->open) {
            shared_->open = std::make_shared<ApprovalQuestion>(shared_, mentions_api_key);
            ask = true;
        }
        question = shared_->open;
        ++shared_->held;
        ++question->waiting_;
    }
    if (ask) {
        try {
            asker_(question);
        } catch (...) {
            // Nobody sees the question: the requests wait out their hold.
        }
    }
    bool withdraw = false;
    ApprovalQuestion::State outcome = ApprovalQuestion::State::Open;
    {
        std::unique_lock lock(shared_->mutex);
        while (question->state_ == ApprovalQuestion::State::Open && !shared_->stopped && !stopping.load()) {
            const Clock::time_point now = Clock::now();
            if (now >= deadline) break;
            // Woken by the answer, and now and then to see the server stop.
            shared_->changed.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(200)));
        }
        --shared_->held;
        --question->waiting_;
        outcome = question->state_;
        // The last request gave up unanswered: the question goes; the next
        // caller is asked afresh. A time-out refuses nobody later.
        if (outcome == ApprovalQuestion::State::Open && question->waiting_ == 0) {
            question->state_ = ApprovalQuestion::State::Withdrawn;
            if (shared_->open == question) shared_->open.reset();
            withdraw = true;
        }
    }
    if (withdraw) question->withdraw();
    return outcome == ApprovalQuestion::State::Allowed;
}

void CallerApproval::stop() {
    std::shared_ptr<ApprovalQuestion> open;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopped = true;
        open = std::move(shared_->open);
        if (open && open->state_ == ApprovalQuestion::State::Open) {
            open->state_ = ApprovalQuestion::State::Withdrawn;
        } else {
            open.reset();
        }
    }
    shared_->changed.notify_all();
    if (open) open->withdraw();
}

}  // namespace ostrevan
