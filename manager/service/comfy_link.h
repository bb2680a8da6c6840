#pragma once

// Kept connections to the local ComfyUI for GET requests whose answers pass
// on unchanged (results and previews). The status and headers
// are read here; the body stays on the connection until the caller passes
// it on, piece by piece as it arrives, to the plug-in's connection (the
// general client's pauses, waits and extra copies cost as much again as
// the transfer). Only plain answers are taken: a status and a
// Content-Length, no transfer coding. Anything else (and an https ComfyUI)
// is left to the general client, which the caller then asks instead.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ostrevan {

// One GET as a link sends it to ComfyUI.
struct LinkRequest {
    std::string host;
    int port = 0;
    std::string peer;       // "host:port"
    std::string bytes;      // the request line, the headers and the blank line
    size_t line_bytes = 0;  // the request line with its CR LF
};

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

    // The GET of `target` ("/view?...") from `base` ("http://host:port")
    // with the extra headers; false when `base` is no plain http address
    // (an https ComfyUI is the general client's).
    static bool make_request(const std::string& base, const std::string& target,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             LinkRequest& out);

    // Sends `request`, and reads the answer's head, which must be in by
    // `deadline`. A kept connection that the peer closed meanwhile is
    // replaced once. A request sent ahead (send_ahead) that is the same is
    // not sent again: its answer is read; any other is dropped with its
    // connection first.
    Outcome get(const LinkRequest& request, Clock::time_point deadline, const std::atomic<bool>& stop,
                Head& head);

    // Sends `bytes` on the kept connection to `peer` now, without waiting:
    // false (and nothing pending) when there is no such connection, the peer
    // closed it, or it would not take the whole request at once.
    bool send_ahead(const std::string& peer, const std::string& bytes);

    // The connection the body arrives on, while an answer is under way.
    int socket() const { return fd_; }
    // Ends the answer: a body read to its end keeps the connection for the
    // next request (unless the peer said it closes); otherwise it closes.
    void finish(bool body_whole);
    // A connection that may carry the next request.
    bool kept() const { return fd_ >= 0 && keep_ && !busy_; }
    const std::string& peer() const { return peer_; }

    ComfyLink() = default;
    ~ComfyLink();
    ComfyLink(const ComfyLink&) = delete;
    ComfyLink& operator=(const ComfyLink&) = delete;

private:
    bool connect_to(const std::string& host, int port, Clock::time_point deadline);
    void close_now();

    int fd_ = -1;
    std::string peer_;   // "host:port" of the kept connection
    std::string ahead_;  // a request sent ahead whose answer nobody read yet
    bool keep_ = false;
    bool busy_ = false;
};

// The local API's kept connections to ComfyUI, each used by one request
// at a time: the one used last goes first, and only a few idle ones stay.
// It also remembers the form of the last request, so that the thread that
// reads a client's request can send the same kind ahead on a kept
// connection, before a worker has taken it.
class ComfyLinkPool {
public:
    explicit ComfyLinkPool(size_t max_idle) : max_idle_(max_idle) {}
    ~ComfyLinkPool();
    ComfyLinkPool(const ComfyLinkPool&) = delete;
    ComfyLinkPool& operator=(const ComfyLinkPool&) = delete;

    // An idle link, else a new one (which connects when asked).
    std::unique_ptr<ComfyLink> take();
    // Keeps a link whose connection may carry the next request; closes the rest.
    void give_back(std::unique_ptr<ComfyLink> link);

    // Remembers `request` as the form of the next ones.
    void note_form(const LinkRequest& request);
    // `target` in the form noted last, sent now on an idle kept connection
    // to the same peer; none when there is no such form or connection, or
    // it would not take the request at once. Never waits.
    std::unique_ptr<ComfyLink> send_ahead(const std::string& target);

    // Closes the idle connections, and from now on each link given back.
    void close();

private:
    const size_t max_idle_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<ComfyLink>> idle_;  // the back was used last
    std::string form_peer_;
    std::string form_tail_;  // the headers after the request line
    bool closed_ = false;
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
