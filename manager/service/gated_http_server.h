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
// body must arrive at no less than a floor rate.

#include "manager/service/connection_limits.h"

#include <httplib.h>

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

    struct Room;

private:
    bool process_and_close_socket(socket_t sock) override;
    void serve(socket_t sock, std::string head, std::chrono::steady_clock::time_point admitted);

    ConnectionLimits limits_;
    std::shared_ptr<Room> room_;
};

}  // namespace ostrevan
