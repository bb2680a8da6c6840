#include "manager/service/caller_approval.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <map>
#include <vector>

namespace ostrevan {

namespace {

constexpr double kNever = -std::numeric_limits<double>::infinity();

// What the user said about one program, and its requests waiting now.
struct ProgramPeriods {
    double allowed_until = kNever;
    double refused_until = kNever;
    double paused_until = kNever;  // after a question nobody answered
    size_t held = 0;
    std::shared_ptr<ApprovalQuestion> open;  // the program's question the user sees, if any

    bool idle(double now) const {
        return held == 0 && !open && allowed_until <= now && refused_until <= now && paused_until <= now;
    }
};

// Programs seen are forgotten once nothing of theirs is left to remember.
constexpr size_t kProgramsKept = 64;

}  // namespace

struct ApprovalQuestion::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    CallerApprovalTimings timings;
    std::function<double()> now;
    // By executable; "" holds the callers whose program is unknown, which
    // share refusals and pauses but no Allow.
    std::map<std::string, ProgramPeriods> programs;
    size_t held = 0;
    bool stopped = false;
};

void ApprovalQuestion::answer(ApprovalAnswer answer) {
    const std::shared_ptr<Shared> shared = shared_.lock();
    if (!shared) return;
    {
        std::lock_guard lock(shared->mutex);
        if (state_ != State::Open) return;
        const double now = shared->now();
        ProgramPeriods& periods = shared->programs[program_.executable];
        if (answer == ApprovalAnswer::Allow) {
            state_ = State::Allowed;
            // An unknown caller's Allow lets in the requests it holds, no later one.
            if (program_.known()) periods.allowed_until = now + shared->timings.allow_seconds;
            periods.refused_until = kNever;
        } else {
            state_ = State::Denied;
            periods.refused_until = now + shared->timings.refuse_seconds;
            periods.allowed_until = kNever;
        }
        if (periods.open.get() == this) periods.open.reset();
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

bool CallerApproval::admit(const CallerProgram& program, bool mentions_api_key,
                           const std::atomic<bool>& stopping, const std::function<bool()>& gone) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + timings_.hold;
    std::shared_ptr<ApprovalQuestion> question;
    ProgramPeriods* periods = nullptr;
    bool ask = false;
    {
        std::lock_guard lock(shared_->mutex);
        const double now = shared_->now();
        auto& programs = shared_->programs;
        if (programs.size() > kProgramsKept)
            std::erase_if(programs, [now](const auto& entry) { return entry.second.idle(now); });
        periods = &programs[program.executable];
        if (program.known() && now < periods->allowed_until) return true;
        if (!asker_ || shared_->stopped || now < periods->refused_until || now < periods->paused_until)
            return false;
        if (periods->held >= std::max<size_t>(1, timings_.max_held) ||
            shared_->held >= std::max<size_t>(1, timings_.max_held_total))
            return false;
        if (!periods->open) {
            periods->open = std::make_shared<ApprovalQuestion>(shared_, program, mentions_api_key);
            ask = true;
        }
        question = periods->open;
        ++periods->held;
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
    // Woken by the answer; now and then to see the server stop, and more
    // often when there is a client to look at.
    const auto slice =
        gone ? std::max(std::chrono::milliseconds(1), timings_.gone_check) : std::chrono::milliseconds(200);
    bool withdraw = false;
    ApprovalQuestion::State outcome = ApprovalQuestion::State::Open;
    {
        std::unique_lock lock(shared_->mutex);
        while (question->state_ == ApprovalQuestion::State::Open && !shared_->stopped && !stopping.load()) {
            const Clock::time_point now = Clock::now();
            if (now >= deadline) break;
            shared_->changed.wait_until(lock, std::min(deadline, now + slice));
            if (!gone || question->state_ != ApprovalQuestion::State::Open) continue;
            lock.unlock();
            const bool hung_up = gone();
            lock.lock();
            if (hung_up) break;
        }
        // `periods` stays valid: an entry with a request held is never forgotten.
        --periods->held;
        --shared_->held;
        --question->waiting_;
        outcome = question->state_;
        // The last request gave up unanswered: the question goes, and the
        // program gets no new one for a while.
        if (outcome == ApprovalQuestion::State::Open && question->waiting_ == 0) {
            question->state_ = ApprovalQuestion::State::Withdrawn;
            if (periods->open == question) periods->open.reset();
            if (!shared_->stopped && !stopping.load())
                periods->paused_until = shared_->now() + timings_.unanswered_pause_seconds;
            withdraw = true;
        }
    }
    if (withdraw) question->withdraw();
    return outcome == ApprovalQuestion::State::Allowed;
}

size_t CallerApproval::waiting() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->held;
}

void CallerApproval::stop() {
    std::vector<std::shared_ptr<ApprovalQuestion>> open;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopped = true;
        for (auto& [executable, periods] : shared_->programs) {
            if (periods.open && periods.open->state_ == ApprovalQuestion::State::Open) {
                periods.open->state_ = ApprovalQuestion::State::Withdrawn;
                open.push_back(std::move(periods.open));
            }
            periods.open.reset();
        }
    }
    shared_->changed.notify_all();
    for (const auto& question : open) question->withdraw();
}

}  // namespace ostrevan
