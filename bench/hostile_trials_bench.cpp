// Hostile trials of the manager, on loopback only, each bounded and ending
// by itself:
//  (a) slow clients: N connections that send one byte every 5-8 s (and
//      connect again when dropped) while a probe asks for a session every
//      2 s; figure: probes answered within 1 s.
//  (b) kills during saves: a child saving state.json in a loop is killed
//      with SIGKILL K times; figures: temporaries left behind, temporaries
//      after the start's clean-up, state files that no longer parse.
//  (c) kills of the manager with its engine: a child starts a stand-in
//      ComfyUI and is killed with SIGKILL; the next run takes the engine
//      back and quits; figure: engines left running.
//  (d) slow uploads: N connections POST an image upload announcing 256 MiB
//      and send 14 kB every 0.1 s (just above the floor rate), without and
//      with a token, connecting again when answered; figure: probes
//      answered within 1 s.
//  (e) slow readers: R connections ask for a 64 MiB /view and read one byte
//      a second, connecting again when dropped; figure: probes answered
//      within 1 s.
//  (f) memory: P parallel reads of a 64 MiB /view, with the default share of
//      workers for large answers and with one that takes all P; figures:
//      answers whole, told busy (503) or other, the process's resident
//      memory before and at its peak, the most bytes held for answers.
//   bench_hostile_trials [--small] [--seconds=S] [--slow=N] [--kills=K] [--engines=E]
//                        [--uploads=N] [--readers=R] [--parallel=P] [--trial-seconds=T]

#include "bench/bench_args.h"
#include "bench/bench_home.h"
#include "bench/load_client.h"
#include "bench/resident_memory.h"
#include "manager/app/app_context.h"
#include "manager/app/files.h"
#include "manager/app/json.h"
#include "manager/engine/comfyui_launcher.h"
#include "manager/service/manager_api.h"
#include "manager/service/service_state.h"
#include "tests/support/quiet_comfyui.h"

#include <httplib.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace ostrevan;
using Clock = std::chrono::steady_clock;

namespace {

// One exchange with a limit; the status, or 0 when none came in time.
int exchange(int port, const std::string& request, std::chrono::milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    const int fd = bench::connect_loopback(port);
    if (fd < 0) return 0;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string head;
    char buffer[4096];
    for (;;) {
        const int left = int(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
        pollfd entry{fd, POLLIN, 0};
        if (left == 0 || ::poll(&entry, 1, left) <= 0) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, size_t(n));
        if (head.find("\r\n\r\n") != std::string::npos) break;
    }
    ::close(fd);
    return head.size() >= 12 && head.find("\r\n\r\n") != std::string::npos ? std::atoi(head.c_str() + 9) : 0;
}

void slow_clients(int port, int count, double seconds) {
    struct Slow {
        int fd = -1;
        Clock::time_point next;
    };
    const std::string request = "GET /ostrevan/figma/session HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    std::vector<Slow> slow(static_cast<size_t>(count));
    const auto pause = [] {
        return std::chrono::milliseconds(5000 + QRandomGenerator::global()->bounded(3001));
    };
    long long drops = 0;
    for (Slow& s : slow) {
        s.fd = bench::connect_loopback(port);
        if (s.fd >= 0) ::send(s.fd, "G", 1, MSG_NOSIGNAL);
        s.next = Clock::now() + pause();
    }
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::milliseconds(long(seconds * 1000));
    Clock::time_point next_probe = start;
    int probes = 0, answered = 0;
    double worst = 0;
    std::vector<double> latencies;
    while (Clock::now() < end) {
        const Clock::time_point now = Clock::now();
        for (Slow& s : slow) {
            // Dropped by the server: connect again, as a hostile client would.
            if (s.fd >= 0) {
                pollfd entry{s.fd, POLLIN, 0};
                char byte;
                if (::poll(&entry, 1, 0) > 0 && ::recv(s.fd, &byte, 1, MSG_DONTWAIT) <= 0) {
                    ::close(s.fd);
                    s.fd = -1;
                    ++drops;
                }
            }
            if (s.fd < 0) {
                s.fd = bench::connect_loopback(port);
                if (s.fd >= 0) ::send(s.fd, "G", 1, MSG_NOSIGNAL);
                s.next = now + pause();
            } else if (now >= s.next) {
                ::send(s.fd, "E", 1, MSG_NOSIGNAL);
                s.next = now + pause();
            }
        }
        if (now >= next_probe) {
            const Clock::time_point asked = Clock::now();
            const int status =
                exchange(port, "GET /ostrevan/figma/session HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                         std::chrono::milliseconds(1000));
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
            ++probes;
            if (status == 200) {
                ++answered;
                latencies.push_back(ms);
            }
            worst = std::max(worst, ms);
            next_probe = asked + std::chrono::seconds(2);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (Slow& s : slow)
        if (s.fd >= 0) ::close(s.fd);
    std::printf("(a) slow clients: %d connections, one byte every 5-8 s, %.0f s\n", count, seconds);
    std::printf(
        "    probes answered within 1 s: %d of %d; median %.2f ms, slowest probe %.2f ms; slow connections "
        "dropped %lld times\n",
        answered, probes, bench::percentile(latencies, 0.5), worst, drops);
}

// Hostile connections kept up for `seconds` while a probe asks for a
// session every 2 s: `open` starts one (a connected socket, or -1),
// `tick` feeds it (false: it is done with and is opened again).
struct Probes {
    int asked = 0;
    int answered = 0;
    double median = 0;
    double worst = 0;
    long long reopened = 0;
};
template <typename Open, typename Tick>
Probes hold_and_probe(int port, int count, double seconds, std::chrono::milliseconds period, Open open,
                      Tick tick) {
    std::vector<int> fds(size_t(count), -1);
    for (int& fd : fds) fd = open();
    Probes p;
    std::vector<double> latencies;
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::milliseconds(long(seconds * 1000));
    Clock::time_point next_probe = start + std::chrono::milliseconds(500);
    Clock::time_point next_tick = start;
    while (Clock::now() < end) {
        const Clock::time_point now = Clock::now();
        if (now >= next_tick) {
            for (int& fd : fds) {
                if (fd >= 0 && tick(fd)) continue;
                if (fd >= 0) ::close(fd);
                fd = open();
                ++p.reopened;
            }
            next_tick = now + period;
        }
        if (now >= next_probe) {
            const Clock::time_point asked = Clock::now();
            const int status =
                exchange(port, "GET /ostrevan/figma/session HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                         std::chrono::milliseconds(1000));
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
            ++p.asked;
            if (status == 200) {
                ++p.answered;
                latencies.push_back(ms);
            }
            p.worst = std::max(p.worst, ms);
            next_probe = asked + std::chrono::seconds(2);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    p.median = bench::percentile(latencies, 0.5);
    return p;
}

// False when the server has closed the connection; what it sent is dropped.
bool still_open(int fd) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

void slow_uploads(int port, int count, double seconds, const std::string& token) {
    std::string head =
        "POST /ostrevan/figma/upload/image HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: image/png\r\n"
        "Content-Length: 268435456\r\n";
    if (!token.empty()) head += "Authorization: Bearer " + token + "\r\n";
    head += "\r\n";
    const std::string piece(14 * 1024, 'u');
    const Probes p = hold_and_probe(
        port, count, seconds, std::chrono::milliseconds(100),
        [&] {
            const int fd = bench::connect_loopback(port);
            if (fd >= 0) ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
            return fd;
        },
        [&](int fd) {
            return still_open(fd) && ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != 0;
        });
    std::printf(
        "    %s: %d connections, 14 kB every 0.1 s, %.0f s: probes answered within 1 s %d of %d; median %.2f "
        "ms, "
        "slowest %.2f ms; uploads answered and begun again %lld times\n",
        token.empty() ? "without a token" : "with a token", count, seconds, p.answered, p.asked, p.median,
        p.worst, p.reopened);
}

void slow_readers(int port, int count, double seconds, const std::string& token) {
    const std::string ask =
        "GET /ostrevan/figma/view?filename=big.mp4&type=output HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Authorization: Bearer " +
        token + "\r\n\r\n";
    const Probes p = hold_and_probe(
        port, count, seconds, std::chrono::milliseconds(1000),
        [&] {
            const int fd = bench::connect_loopback(port);
            if (fd < 0) return fd;
            const int small = 4096;  // a reader that takes little: the answer waits on it
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
            return fd;
        },
        [](int fd) {
            char byte;
            const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
            return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
        });
    std::printf(
        "    %d connections reading one byte a second, %.0f s: probes answered within 1 s %d of %d; median "
        "%.2f ms, "
        "slowest %.2f ms; readers dropped or refused and begun again %lld times\n",
        count, seconds, p.answered, p.asked, p.median, p.worst, p.reopened);
}

void parallel_reads(int port, int count, const std::string& token, size_t size) {
    const std::string ask =
        bench::get_request(port, "/ostrevan/figma/view?filename=big.mp4&type=output", token);
    std::atomic<bool> sampling{true};
    std::atomic<long long> peak{(long long)resident_kib() * 1024};
    const long long before = peak.load();
    std::thread sampler([&] {
        while (sampling) {
            peak = std::max(peak.load(), (long long)resident_kib() * 1024);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // Beyond the large-answer share of the workers a reader is told 503 at
    // once; anything else that is not whole would be a fault.
    std::atomic<int> whole{0};
    std::atomic<int> busy{0};
    std::atomic<int> other{0};
    std::vector<std::thread> readers;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i) {
        readers.emplace_back([&] {
            const bench::Reply reply = bench::exchange(port, ask);
            if (reply.status == 200 && reply.body_bytes == size)
                ++whole;
            else if (reply.status == 503)
                ++busy;
            else
                ++other;
        });
    }
    for (std::thread& reader : readers) reader.join();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    sampling = false;
    sampler.join();
    const ManagerApiStats stats = manager_api_stats();
    std::printf(
        "(f) memory: %d parallel reads of a %zu MiB /view in %.0f ms: %d whole, %d told busy (503), %d "
        "other\n",
        count, size >> 20, ms, whole.load(), busy.load(), other.load());
    std::printf(
        "    resident memory before %.0f MB, at the peak %.0f MB; the most held for answers %.1f MB\n",
        double(before) / 1e6, double(peak.load()) / 1e6, double(stats.peak_held_answer_bytes) / 1e6);
}

int count_temporaries() {
    int n = 0;
    for (const QString& name : QDir(STATE_DIR()).entryList(QDir::Files | QDir::Hidden))
        if (name.contains(QStringLiteral(".tmp-"))) ++n;
    return n;
}

void kills_during_saves(int kills) {
    int unparsable = 0;
    for (int i = 0; i < kills; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            ServiceState state;
            state.running = true;
            state.comfyui_api_key = QStringLiteral("sk-trial-key");
            for (int n = 0; n < 100000; ++n) state.save();
            ::_exit(0);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(QRandomGenerator::global()->bounded(20000)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (QFile::exists(STATE_FILE()) && !read_json_file(STATE_FILE())) ++unparsable;
    }
    const int left = count_temporaries();
    prepare_state_files();
    const int after = count_temporaries();
    std::printf("(b) kills during saves: %d SIGKILLs\n", kills);
    std::printf(
        "    temporaries left: %d; after the start's clean-up: %d; state files that did not parse: %d\n",
        left, after, unparsable);
}

void kills_with_engine(int rounds, const QString& home) {
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty()) {
        std::printf("(c) skipped: no python3\n");
        return;
    }
    const QString folder = home + QStringLiteral("/ComfyUI");
    QDir().mkpath(folder);
    QFile fake(folder + QStringLiteral("/comfyui"));
    fake.open(QIODevice::WriteOnly);
    fake.write(test::quiet_comfyui_script(python));
    fake.close();
    fake.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    int reclaimed = 0, left_running = 0;
    for (int round = 0; round < rounds; ++round) {
        int port = 0;
        {
            const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof addr;
            ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &length);
            port = ntohs(addr.sin_port);
            ::close(probe);
        }
        const pid_t manager = ::fork();
        if (manager == 0) {
            ComfyUILauncher launcher(folder, QStringLiteral("127.0.0.1"), port, {});
            launcher.record_path = MANAGED_ENGINE_RECORD_FILE();
            launcher.timings.spawn_settle = std::chrono::milliseconds(100);
            if (launcher.start()) {
                const std::string ask = "GET /system_stats HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
                for (int i = 0; i < 200 && exchange(port, ask, std::chrono::milliseconds(200)) != 200; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            ::kill(::getpid(), SIGKILL);
            ::_exit(1);
        }
        int status = 0;
        ::waitpid(manager, &status, 0);
        const std::optional<Json> record = read_json_file(MANAGED_ENGINE_RECORD_FILE());
        const qint64 engine = record ? json_int(*record, "pid", 0) : 0;
        // The next run, then its quit.
        ComfyUILauncher next(folder, QStringLiteral("127.0.0.1"), port, {});
        next.record_path = MANAGED_ENGINE_RECORD_FILE();
        if (next.reclaim_recorded_engine()) ++reclaimed;
        next.force_kill();
        bool gone = false;
        for (int i = 0; i < 200 && !gone; ++i) {
            gone = engine <= 0 || !detail::process_start_time(engine).has_value();
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!gone) {
            ++left_running;
            ::kill(pid_t(engine), SIGKILL);  // the trial's own engine: never left behind
        }
    }
    std::printf("(c) manager killed with its engine: %d rounds\n", rounds);
    std::printf("    engines known again at the next start: %d; left running after its quit: %d\n", reclaimed,
                left_running);
}

}  // namespace

int main(int argc, char** argv) {
    const BenchArgs args(argc, argv);
    const double seconds = args.number("seconds", args.small ? 4 : 120, 1);
    const int slow = int(args.integer("slow", args.small ? 8 : 64));
    const int kills = int(args.integer("kills", args.small ? 20 : 1000));
    const int engines = int(args.integer("engines", args.small ? 1 : 20));
    const int uploads = int(args.integer("uploads", args.small ? 8 : 64));
    const int readers = int(args.integer("readers", args.small ? 8 : 100));
    const int parallel = int(args.integer("parallel", args.small ? 4 : 32));
    const double trial_seconds = args.number("trial-seconds", args.small ? 3 : 120, 1);
    QCoreApplication app(argc, argv);
    const BenchHome home;

    ServiceState state;
    state.running = true;
    state.comfyui_url = QStringLiteral("http://127.0.0.1:9");
    if (!state.save().ok) return 1;
    ManagerApiOptions options;
    options.port = 0;
    if (!start_manager_api_server(options)) return 1;
    slow_clients(manager_api_server_port(), slow, seconds);
    stop_manager_api_server();

    // A stand-in ComfyUI with a large output (sent from one buffer, so its
    // own memory stays out of the figures) and an upload route.
    const size_t big = size_t(args.small ? 8 : 64) * 1024 * 1024;
    std::string output(big, '\0');
    for (size_t i = 0; i < big; ++i) output[i] = char((i * 2654435761u) >> 13);
    httplib::Server comfy;
    comfy.new_task_queue = [] { return new httplib::ThreadPool(160); };
    comfy.Get("/view", [&output](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(
            output.size(), "video/mp4", [&output](size_t offset, size_t length, httplib::DataSink& sink) {
                return sink.write(output.data() + offset, std::min<size_t>(length, 1 << 20));
            });
    });
    comfy.Post("/upload/image",
               [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
                   reader([](const char*, size_t) { return true; });
                   res.set_content("{}", "application/json");
               });
    const int comfy_port = comfy.bind_to_any_port("127.0.0.1");
    std::thread comfy_thread([&comfy] { comfy.listen_after_bind(); });
    while (!comfy.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.comfyui_url = QStringLiteral("http://127.0.0.1:%1").arg(comfy_port);
    if (!state.save().ok || !start_manager_api_server(options)) return 1;
    const int port = manager_api_server_port();
    const std::string token = bench::session_token(port);
    std::printf("(d) slow uploads\n");
    slow_uploads(port, uploads, trial_seconds, "");
    slow_uploads(port, uploads, trial_seconds, token);
    std::printf("(e) slow readers of a %zu MiB answer\n", big >> 20);
    slow_readers(port, readers, trial_seconds, token);
    stop_manager_api_server();
    // A fresh server: the peak of the held bytes is this trial's own. With
    // the default share of the workers for large answers, and with a share
    // that takes every reader, so that only the byte budget holds them back.
    if (!start_manager_api_server(options)) return 1;
    std::printf("    with the default share of %zu workers for large answers:\n", options.max_large_answers);
    parallel_reads(manager_api_server_port(), parallel, bench::session_token(manager_api_server_port()), big);
    stop_manager_api_server();
    ManagerApiOptions all_in = options;
    all_in.max_large_answers = size_t(parallel);
    all_in.connection.threads = std::max(all_in.connection.threads, size_t(parallel) + 8);
    if (!start_manager_api_server(all_in)) return 1;
    std::printf("    with a share of %zu workers, every reader at once:\n", all_in.max_large_answers);
    parallel_reads(manager_api_server_port(), parallel, bench::session_token(manager_api_server_port()), big);
    stop_manager_api_server();
    comfy.stop();
    comfy_thread.join();

    kills_during_saves(kills);
    kills_with_engine(engines, home.path());
    return 0;
}
