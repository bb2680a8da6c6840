#pragma once

// What a local HTTP server allows one connection before dropping it.

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>

namespace ostrevan {

struct ConnectionLimits {
    std::chrono::milliseconds first_byte_timeout{2000};  // an idle connection is dropped then
    std::chrono::milliseconds header_deadline{5000};     // request line and headers, in total
    size_t body_floor_bytes_per_second = size_t(128) * 1024;
    std::chrono::milliseconds body_grace{2000};     // the floor rate counts from this after the headers
    std::chrono::milliseconds read_timeout{10000};  // the longest wait for any one read
    std::chrono::milliseconds write_timeout{5000};  // the longest wait for any one write
    // An answer must be taken at no less than this rate: the time spent
    // waiting on a client that does not read is at most the grace and its
    // length at the floor rate.
    size_t send_floor_bytes_per_second = size_t(128) * 1024;
    std::chrono::milliseconds send_grace{5000};
    // A request answered before its body was read (refused, too large) has
    // what still arrives discarded by the waiting room for this long, so
    // that the client reads the answer instead of a reset connection.
    std::chrono::milliseconds refused_linger{1000};
    size_t max_header_bytes = size_t(64) * 1024;  // beyond this the worker answers
    size_t max_waiting = 512;                     // connections still sending headers; the oldest goes
    size_t threads = 64;                          // the most workers
    size_t warm_threads = 4;                      // workers started at once; more start under load
};

// What a poll() may wait until `deadline`: whole milliseconds, rounded up,
// none once it has passed.
inline int poll_millis_until(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return int(std::clamp<long long>(left, 0, INT_MAX));
}

}  // namespace ostrevan
