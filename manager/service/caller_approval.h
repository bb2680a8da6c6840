#pragma once

// The user's say over callers the manager cannot tell apart by their
// headers. The Figma plug-in's UI runs in a sandboxed frame, whose origin is
// "null"; so is that of any frame a web page makes. What still tells them
// apart is the local program that opened the connection: the question names
// it, and an Allow covers that program only, for a while, so a plug-in that
// asks at each generation is not asked again. A Deny refuses that program at
// once for a while, and so does a question left unanswered, so a page cannot
// keep questions coming; other programs are still asked. A caller whose
// program cannot be found is asked each time.
//
// A request waits on its worker while the user is asked; requests of one
// program waiting at the same time share one question, only a few may
// wait, and one whose client hung up leaves at once.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace ostrevan {

enum class ApprovalAnswer { Allow, Deny };

struct CallerApprovalTimings {
    std::chrono::milliseconds hold{60'000};  // the longest a request waits for the answer
    double allow_seconds = 600;              // an Allow covers the program's later callers this long
    double refuse_seconds = 300;             // a Deny refuses the program's later callers this long
    double unanswered_pause_seconds = 60;    // after a question nobody answered, no new one as long
    size_t max_held = 4;                     // requests of one program waiting at once; one more is refused
    size_t max_held_total = 16;              // requests of all programs waiting at once
    // How often a waiting request looks whether its client is still there.
    std::chrono::milliseconds gone_check{50};
};

// The program a caller runs in: its executable's path (the key of its
// periods) and the name the user is shown. Both empty when it is unknown.
struct CallerProgram {
    std::string executable;
    std::string name;
    bool known() const { return !executable.empty(); }
};

// One question to the user, open until it is answered or every request it
// held has given up. Thread-safe.
class ApprovalQuestion {
public:
    // Whether the user's ComfyUI API key would be used.
    bool mentions_api_key() const { return mentions_api_key_; }
    // The program asking, as the user knows it; empty when unknown.
    const std::string& program_name() const { return program_.name; }
    // From any thread; the first answer counts. One after the question was
    // withdrawn does nothing.
    void answer(ApprovalAnswer answer);
    // Called once, on the thread that withdraws the question, when it ends
    // without an answer (its requests timed out or hung up, the server
    // stopped); at once when that has happened already.
    void on_withdrawn(std::function<void()> handler);

    struct Shared;
    ApprovalQuestion(std::weak_ptr<Shared> shared, CallerProgram program, bool mentions_api_key)
        : shared_(std::move(shared)), program_(std::move(program)), mentions_api_key_(mentions_api_key) {}

private:
    friend class CallerApproval;
    void withdraw();

    std::weak_ptr<Shared> shared_;
    const CallerProgram program_;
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
    // `now`: seconds on a steady clock, that of the allow and refuse
    // periods (a step of the wall clock must not lengthen or end them).
    CallerApproval(CallerApprovalTimings timings, ApprovalAsker asker, std::function<double()> now);
    ~CallerApproval();
    CallerApproval(const CallerApproval&) = delete;
    CallerApproval& operator=(const CallerApproval&) = delete;

    // Holds the calling worker until the user answers, at most the hold
    // time; true when the caller is allowed. Without an asker nobody can
    // allow: false at once. `gone`, looked at now and then while waiting,
    // tells that the client hung up: the request then leaves at once.
    bool admit(const CallerProgram& program, bool mentions_api_key, const std::atomic<bool>& stopping,
               const std::function<bool()>& gone = {});
    // Requests waiting for an answer now.
    size_t waiting() const;
    // Refuses every waiting request and withdraws the open questions.
    void stop();

private:
    CallerApprovalTimings timings_;
    ApprovalAsker asker_;
    std::shared_ptr<ApprovalQuestion::Shared> shared_;
};

}  // namespace ostrevan
