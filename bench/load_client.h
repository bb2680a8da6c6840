#pragma once

// Load from several client threads against a local HTTP server, one
// connection per request as the plug-ins make them: requests per second and
// latency percentiles.

#include "manager/app/json.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[index];
}

// A blocking TCP connection to 127.0.0.1:port; -1 when it failed.
inline int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct Reply {
    int status = 0;
    size_t body_bytes = 0;
};

// One HTTP/1.0-style exchange on a fresh connection: send, read until the
// server closes. Status 0 when the connection failed.
inline Reply exchange(int port, const std::string& request) {
    Reply reply;
    const int fd = connect_loopback(port);
    if (fd < 0) return reply;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += size_t(n);
    }
    std::string head;
    size_t total = 0;
    size_t head_end = std::string::npos;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        total += size_t(n);
        if (head_end == std::string::npos) {
            head.append(buffer, size_t(n));
            head_end = head.find("\r\n\r\n");
        }
    }
    ::close(fd);
    if (head_end == std::string::npos || head.size() < 12) return reply;
    reply.status = std::atoi(head.c_str() + 9);
    reply.body_bytes = total - (head_end + 4);
    return reply;
}

inline std::string get_request(int port, const std::string& target, const std::string& token = {}) {
    std::string text = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!token.empty()) text += "Authorization: Bearer " + token + "\r\n";
    return text + "Connection: close\r\n\r\n";
}

struct LoadFigures {
    long long requests = 0;
    long long failures = 0;
    double seconds = 0;
    double p50 = 0, p99 = 0, max = 0;
    long long over_50ms = 0;  // requests that took longer than 50 ms
};

// One measured request: when it began and how long it took.
struct LoadSample {
    Clock::time_point start;
    double ms = 0;
};

// `clients` threads sending `request` on fresh connections for `seconds`,
// after a tenth of that as warm-up; a reply other than 200 is a failure, and
// so is a body of another size than `body_bytes` when that is given.
// `samples`, when given, receives every measured request.
inline LoadFigures run_load(int port, const std::string& request, int clients, double seconds,
                            std::vector<LoadSample>* samples = nullptr, size_t body_bytes = 0) {
    std::vector<std::vector<LoadSample>> latencies(static_cast<size_t>(clients));
    std::atomic<long long> failures{0};
    std::atomic<bool> go{false};
    const auto warmup = std::chrono::duration<double>(seconds / 10);
    std::vector<std::thread> threads;
    Clock::time_point start;
    Clock::time_point end;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            while (!go.load()) std::this_thread::yield();
            const auto measure_from = start + std::chrono::duration_cast<Clock::duration>(warmup);
            for (;;) {
                const auto t0 = Clock::now();
                if (t0 >= end) break;
                const Reply reply = exchange(port, request);
                const auto t1 = Clock::now();
                if (t0 < measure_from) continue;
                if (reply.status != 200 || (body_bytes > 0 && reply.body_bytes != body_bytes)) ++failures;
                latencies[size_t(c)].push_back({t0, ms_between(t0, t1)});
            }
        });
    }
    start = Clock::now();
    end = start +
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds + seconds / 10));
    go.store(true);
    for (auto& t : threads) t.join();
    std::vector<double> all;
    LoadFigures f;
    for (const auto& l : latencies) {
        for (const LoadSample& sample : l) {
            all.push_back(sample.ms);
            if (sample.ms > 50.0) ++f.over_50ms;
            if (samples) samples->push_back(sample);
        }
    }
    f.requests = (long long)all.size();
    f.failures = failures.load();
    f.seconds = seconds;
    f.p50 = percentile(all, 0.50);
    f.p99 = percentile(all, 0.99);
    f.max = percentile(all, 1.0);
    return f;
}

// A route a load is sent to.
struct LoadTarget {
    int port = 0;
    std::string request;
    size_t body_bytes = 0;  // the size every answer must have; 0: any
};

// Like run_load, but the clients take the targets in turn, all switching
// every `slice`, for `seconds` in all (plus a tenth as warm-up): each target
// is measured beside the others, so that what the machine does meanwhile
// reaches them alike. Each target's seconds are the time of its slices; a
// request counts for the target of the slice it began in.
inline std::vector<LoadFigures> run_interleaved_load(
    const std::vector<LoadTarget>& targets, int clients, double seconds, Clock::duration slice,
    std::vector<std::vector<LoadSample>>* samples = nullptr) {
    const size_t n = targets.size();
    std::vector<std::vector<std::vector<LoadSample>>> latencies(size_t(clients),
                                                                std::vector<std::vector<LoadSample>>{n});
    std::vector<std::atomic<long long>> failures(n);
    std::atomic<bool> go{false};
    const auto warmup =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds / 10));
    const auto total = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    Clock::time_point start;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            while (!go.load()) std::this_thread::yield();
            const auto measure_from = start + warmup;
            const auto end = measure_from + total;
            for (;;) {
                const auto t0 = Clock::now();
                if (t0 >= end) break;
                const size_t which = size_t((t0 - start) / slice) % n;
                const Reply reply = exchange(targets[which].port, targets[which].request);
                const auto t1 = Clock::now();
                if (t0 < measure_from) continue;
                if (reply.status != 200 ||
                    (targets[which].body_bytes > 0 && reply.body_bytes != targets[which].body_bytes))
                    ++failures[which];
                latencies[size_t(c)][which].push_back({t0, ms_between(t0, t1)});
            }
        });
    }
    start = Clock::now();
    go.store(true);
    for (auto& t : threads) t.join();

    // The time each target had: whole slices, and its part of the last one.
    std::vector<double> had(n, 0.0);
    for (Clock::duration at = warmup; at < warmup + total;) {
        const size_t which = size_t(at / slice) % n;
        const Clock::duration next = std::min(warmup + total, (at / slice + 1) * slice);
        had[which] += std::chrono::duration<double>(next - at).count();
        at = next;
    }
    std::vector<LoadFigures> figures(n);
    if (samples) samples->assign(n, {});
    for (size_t t = 0; t < n; ++t) {
        std::vector<double> all;
        LoadFigures& f = figures[t];
        for (const auto& per_client : latencies) {
            for (const LoadSample& sample : per_client[t]) {
                all.push_back(sample.ms);
                if (sample.ms > 50.0) ++f.over_50ms;
                if (samples) (*samples)[t].push_back(sample);
            }
        }
        f.requests = (long long)all.size();
        f.failures = failures[t].load();
        f.seconds = had[t];
        f.p50 = percentile(all, 0.50);
        f.p99 = percentile(all, 0.99);
        f.max = percentile(all, 1.0);
    }
    return figures;
}

// A session token of the local manager API at `port`; empty when none came.
inline std::string session_token(int port) {
    httplib::Client client("127.0.0.1", port);
    const auto res = client.Get("/ostrevan/figma/session");
    if (!res || res->status != 200) return {};
    const std::optional<ostrevan::Json> answer = ostrevan::parse_json(res->body);
    return answer && answer->is_object() ? answer->value("token", "") : std::string();
}

}  // namespace bench
