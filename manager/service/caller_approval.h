#pragma once

// The user's say over callers the manager cannot tell apart. The Figma
// plug-in's UI runs in a sandboxed frame, whose origin is "null"; so is that
// of any frame a web page makes. Such a caller's request waits on a worker
// while the user is asked; requests waiting at the same time share one
// question, and only a few may wait. An Allow covers such callers for a
// while, so a plug-in that reopens is not asked again; a Deny refuses them
// at once for a while, so a page cannot pile up questions.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace ostrevan {

enum class ApprovalAnswer { Allow, Deny };

struct CallerApprovalTimings {
    std::chrono::milliseconds hold{60'000};  // the longest a request waits for the answer
    double allow_seconds = 600;              // an Allow covers later callers this long
    double refuse_seconds = 60;              // a Deny refuses later callers this long
    size_t max_held = 4;                     // requests waiting at once; one more is refused
};

// One question to the user, open until it is answered or every request it
// held has given up. Thread-safe.
class ApprovalQuestion {
public:
    // Whether the user's ComfyUI API key would be used.
    bool mentions_api_key() const { return mentions_api_key_; }
    // From any thread; the first answer counts. One after the question was
    // withdrawn does nothing.
    void answer(ApprovalAnswer answer);
    // Called once, on the thread that withdraws the question, when it ends
    // without an answer (its requests timed out, the server stopped); at
    // once when that has happened already.
    void on_withdrawn(std::function<void()> handler);

    struct Shared;
    ApprovalQuestion(std::weak_ptr<Shared> shared, bool mentions_api_key)
        : shared_(std::move(shared)), mentions_api_key_(mentions_api_key) {}

private:
    friend class CallerApproval;
    void withdraw();

    std::weak_ptr<Shared> shared_;
    const bool mentions_api_key_;
    // Guarded by the approval's lock.
    enum class State { Open, Allowed, Denied, Withdrawn } state_ = State::Open;
    size_t waiting_ = 0;
    std::mutex handler_mutex_;
    bool withdrawn_ = false;  // guarded by handler_mutex_, as is the handler
    std::function<void()> on_withdrawn_;
};

// Shows a question to the user. Called on a server worker; it must return
// at once and answer later, from any thread.
using ApprovalAsker = std::function<void(std::shared_ptr<ApprovalQuestion>)>;

class CallerApproval {
public:
    // `now`: Unix seconds, the clock of the allow and refuse periods.
    CallerApproval(CallerApprovalTimings timings, ApprovalAsker asker, std::function<double()> now);
    ~CallerApproval();
    CallerApproval(const CallerApproval&) = delete;
    CallerApproval& operator=(const CallerApproval&) = delete;

    // Holds the calling worker until the user answers, at most the hold
    // time; true when the caller is allowed. Without an asker nobody can
    // allow: false at once.
    bool admit(bool mentions_api_key, const std::atomic<bool>& stopping);
    // Refuses every waiting request and withdraws the open question.
    void stop();

private:
    CallerApprovalTimings timings_;
    ApprovalAsker asker_;
    std::shared_ptr<ApprovalQuestion::Shared> shared_;
};

}  // namespace ostrevan
