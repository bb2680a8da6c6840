#pragma once

// A worker's own kept connection to the local ComfyUI for GET requests whose
// answers pass on unchanged (results and previews). The status and headers
// are read here; the body stays on the connection until the caller passes
// it on, piece by piece as it arrives, to the plug-in's connection (the
// general client's pauses, waits and extra copies cost as much again as
// the transfer). Only plain answers are taken: a status and a
// Content-Length, no transfer coding. Anything else (and an https ComfyUI)
// is left to the general client, which the caller then asks instead.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ostrevan {

class ComfyLink {
public:
    using Clock = std::chrono::steady_clock;

    enum class Outcome {
        Answer,      // status and headers read; the body follows on socket()
        NotPlain,    // not for this link: ask the general client instead
        Unreachable  // no connection, no answer, or no answer in time
    };

    struct Head {
        int status = 0;
        std::string content_type;  // empty when ComfyUI sent none
        size_t length = 0;         // the body's announced length
        std::string early;         // body bytes that came with the headers
    };

    // This thread's link (a worker asks the same ComfyUI again and again).
    static ComfyLink& for_this_thread();

    // GET `target` ("/view?...") from `base` ("http://host:port"), with the
    // extra headers; the answer's head must be in by `deadline`. A kept
    // connection that the peer closed meanwhile is replaced once.
    Outcome get(const std::string& base, const std::string& target,
                const std::vector<std::pair<std::string, std::string>>& headers, Clock::time_point deadline,
                const std::atomic<bool>& stop, Head& head);

    // The connection the body arrives on, while an answer is under way.
    int socket() const { return fd_; }
    // Ends the answer: a body read to its end keeps the connection for the
    // next request (unless the peer said it closes); otherwise it closes.
    void finish(bool body_whole);

    ~ComfyLink();

private:
    bool connect_to(const std::string& host, int port, Clock::time_point deadline);
    void close_now();

    int fd_ = -1;
    std::string peer_;  // "host:port" of the kept connection
    bool keep_ = false;
    bool busy_ = false;
};

// The rest of the body of an answer the link is reading (after its early
// bytes), given to `sink` piece by piece as it arrives, through one buffer
// per thread: false when it did not all arrive or the sink refused a piece.
// Each wait is bounded by `stall`, and none goes past `until`.
bool pass_link_body(ComfyLink& link, size_t length, std::chrono::milliseconds stall,
                    const std::atomic<bool>& stop, const std::function<bool(const char*, size_t)>& sink,
                    ComfyLink::Clock::time_point until = ComfyLink::Clock::time_point::max());

// The body of an answer the link is reading, taken whole (a small answer):
// false when it did not all arrive by `deadline`, each wait bounded by
// `stall`. A peer trickling a few bytes at a time cannot hold the worker.
bool read_link_body(ComfyLink& link, ComfyLink::Head& head, std::chrono::milliseconds stall,
                    ComfyLink::Clock::time_point deadline, const std::atomic<bool>& stop, std::string& body);

}  // namespace ostrevan
