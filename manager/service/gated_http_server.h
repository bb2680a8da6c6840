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

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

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

    struct Room;

private:
    bool process_and_close_socket(socket_t sock) override;
    // `head_end`: where the body begins in `head`; npos when the head is not whole.
    void serve(socket_t sock, std::string head, size_t head_end,
               std::chrono::steady_clock::time_point admitted);

    ConnectionLimits limits_;
    std::shared_ptr<Room> room_;
};

}  // namespace ostrevan
