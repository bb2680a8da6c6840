#pragma once

// What a local HTTP server allows one connection before dropping it.

#include <chrono>
#include <cstddef>

namespace ostrevan {

struct ConnectionLimits {
    std::chrono::milliseconds first_byte_timeout{2000};  // an idle connection is dropped then
    std::chrono::milliseconds header_deadline{5000};     // request line and headers, in total
    size_t body_floor_bytes_per_second = size_t(128) * 1024;
    std::chrono::milliseconds body_grace{2000};  // the floor rate counts from this after the headers
    std::chrono::milliseconds read_timeout{10000};  // the longest wait for any one read
    std::chrono::milliseconds write_timeout{5000};  // the longest wait for any one write
    size_t max_header_bytes = size_t(64) * 1024;    // beyond this the worker answers
    size_t max_waiting = 512;                       // connections still sending headers; the oldest goes
    size_t threads = 64;
};

}  // namespace ostrevan
