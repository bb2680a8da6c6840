#pragma once

// An HTTP server whose workers never wait for a slow client's headers.
//
// The library hands each accepted connection to a worker that reads the
// request with a time-out per read, so a client sending one byte every few
// seconds holds a worker for as long as it likes, and a few dozen such
// clients hold them all. Here a single waiting room (one poll() loop)
// collects each connection's request line and headers first: the first
// byte must come soon, the headers within a total deadline. Only a
// connection whose headers are whole reaches a worker, and from then on its
// body must arrive at no less than a floor rate, and its answer must be
// taken at no less than one. A request answered before its body was read
// goes back to the waiting room, which discards the rest for a moment so
// that the client reads the answer; the worker is free at once.

#include "manager/service/connection_limits.h"
#include "manager/service/loopback_peer.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace ostrevan {

class GatedHttpServer : public httplib::Server {
public:
    explicit GatedHttpServer(const ConnectionLimits& limits);
    ~GatedHttpServer() override;
    GatedHttpServer(const GatedHttpServer&) = delete;
    GatedHttpServer& operator=(const GatedHttpServer&) = delete;

    // Connections waiting for their headers now (for tests and trials).
    size_t waiting_connections() const;
    // Workers started so far (they start as load needs them).
    size_t started_workers() const;

    // Passes up to `size` bytes that arrive on the connection `from` straight
    // on to the client that this thread's worker answers, without taking
    // them through this process's memory (Linux), waiting at most `stall`
    // for them to arrive and within the answer's allowance for the client
    // to take them. Gives the count passed on (0: `from` ended first), -1
    // when either side failed or was too slow, or kCannotPass when this
    // thread answers no client here or the system cannot (the caller copies
    // instead). The count must then go through the library's sink as
    // written: the worker's connection sends nothing more for it. A wait
    // gives up soon after `stop` is set.
    static constexpr long long kCannotPass = -2;
    static long long pass_on_from(int from, size_t size, std::chrono::milliseconds stall,
                                  const std::atomic<bool>& stop);
    // At most this much is passed on by one call.
    static constexpr size_t kPassPiece = size_t(1024) * 1024;

    // Work begun for a request before a worker took it.
    struct HeadStart {
        virtual ~HeadStart() = default;
    };
    using HeadStarter = std::function<std::shared_ptr<HeadStart>(std::string_view head)>;
    // `begin` is called with each whole request head (its lines ending in
    // CR LF, the blank line included) on the thread that read it, just
    // before a worker is asked to take the request; what it gives goes
    // along, and the worker's handler takes it with take_head_start(). It
    // runs while other connections wait, so it must never block. Set before
    // the server listens.
    void set_head_start(HeadStarter begin) { head_start_ = std::move(begin); }
    // What the head start gave for the request this thread's worker answers
    // now, once; empty when none.
    static std::shared_ptr<HeadStart> take_head_start();

    // The two ends of the connection this thread's worker answers now;
    // false when it answers none here.
    static bool current_ends(ConnectionEnds& ends);
    // Whether the client of that connection has closed it or it failed,
    // seen without waiting; what it sent and nobody read yet stays unread.
    // A request that waits long looks at this to leave when nobody is
    // left to answer.
    static bool client_hung_up();
    // Whether the head of that request has a field line HTTP/1.1 refuses
    // (RFC 9112, 5): one folded onto the line before (obs-fold), or one
    // with white space between its name and the colon. Such a head reads
    // differently to different parsers.
    static bool current_head_folded_or_spaced();

    struct Room;

private:
    bool process_and_close_socket(socket_t sock) override;
    // `head_end`: where the body begins in `head`; npos when the head is not whole.
    void serve(socket_t sock, std::string head, size_t head_end,
               std::chrono::steady_clock::time_point admitted, std::shared_ptr<HeadStart> started);

    ConnectionLimits limits_;
    HeadStarter head_start_;
    std::shared_ptr<Room> room_;
};

}  // namespace ostrevan
