// The local manager API under load, on a free loopback port, with the
// state.json that a start with 20 workflows writes:
//  (a) the session route: requests per second and p99 latency from several
//      client threads, one connection per request as the plug-in makes them.
//      Target: at least 5,000 requests/s with p99 under 20 ms.
//  (b) a proxied /view of a 1 KB preview, a 1 MB image and a 20 MB video
//      from a stand-in ComfyUI, beside the same request made directly to the
//      stand-in, interleaved in one run (each pair in turn direct first and
//      proxied first), each on a fresh connection, as the median of the
//      pairs' ratios and of their differences; the stand-in counts the
//      connections the proxy opened to it. Targets: proxied at most 0.3 ms
//      more than direct at 1 KB, at most 1.3x direct at 1 MB and 20 MB.
//  (c) the threads the API adds when it starts, and after the load: its
//      workers start as load needs them (--warm-threads=N starts N at once;
//      64, the limit, shows a start with every worker up front).
//  (d) the proxied /view with the API in a process of its own, as the
//      program runs it (this program started again with --serve-api), and
//      a new file name in every request, so that nothing the API or the
//      stand-in keeps for one name serves the next: a 1 MB image and a
//      20 MB video, --rounds rounds of --round-pairs pairs (direct and
//      proxied in turn, each on a fresh connection), each round's median
//      of the pairs' ratios printed with the machine's load. Target: 20 MB
//      at most 1.3x direct in every round.
//   bench_manager_api_load [--small] [--seconds=S] [--clients=N] [--views=N] [--warm-threads=N]
//                          [--rounds=N] [--round-pairs=N]

#include "bench/bench_args.h"
#include "bench/bench_home.h"
#include "bench/load_client.h"
#include "bench/machine_load.h"
#include "manager/app/app_context.h"
#include "manager/app/files.h"
#include "manager/service/manager_api.h"
#include "manager/service/manifest_sync.h"
#include "manager/service/service_state.h"

#include <httplib.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace ostrevan;
using namespace bench;

namespace {

// A manifest of the size a product ships: hosted and product-local entries.
Json manifest_with(int count) {
    Json hosted = Json::array();
    Json local = Json::array();
    for (int i = 0; i < count; ++i) {
        Json entry = Json::object();
        const std::string id = (i % 2 ? "LOCAL_workflow_" : "hosted_workflow_") + std::to_string(i);
        entry["id"] = id;
        entry["name"] = "Workflow number " + std::to_string(i);
        entry["description"] =
            "Turns a product photo into a styled render with background removal and upscale.";
        entry["version"] = "1." + std::to_string(i);
        entry["category"] = i % 3 ? "image" : "video";
        entry["tags"] = Json::array({"render", "upscale", "background"});
        entry["thumbnail"] = "thumbnails/" + id + ".png";
        Json inputs = Json::array();
        for (int k = 0; k < 6; ++k) {
            inputs.push_back(Json{{"node_id", std::to_string(10 + k)},
                                  {"name", "input_" + std::to_string(k)},
                                  {"type", k % 2 ? "image" : "text"},
                                  {"required", k < 3}});
        }
        entry["inputs"] = inputs;
        if (i % 2) {
            entry["runtime"] = Json{{"kind", "local"}};
            entry["models"] =
                Json::array({Json{{"filename", "model_" + std::to_string(i) + ".safetensors"},
                                  {"dest", "checkpoints"},
                                  {"url", "https://models.example/model_" + std::to_string(i)}}});
            local.push_back(std::move(entry));
        } else {
            entry["runtime"] = Json{{"kind", "hosted_api"}, {"endpoint", "render"}};
            hosted.push_back(std::move(entry));
        }
    }
    return Json{{"workflows", hosted}, {"local_workflows", local}};
}

// The threads of this process now.
long long thread_count() {
    return (long long)QDir(QStringLiteral("/proc/self/task"))
        .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
        .size();
}

// The API alone in this process, for (d): on a free port, which it writes
// to `api.port` in the home folder; it stops when its standard input ends.
int serve_api(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString home = qEnvironmentVariable("HOME");
    AppContext context = AppContext::for_home(home);
    context.own_files_dir = home + QStringLiteral("/app/manager");
    AppContext::install(context);
    ManagerApiOptions options;
    options.port = 0;
    if (!start_manager_api_server(options)) return 1;
    if (!write_file_atomic(home + QStringLiteral("/api.port"), QByteArray::number(manager_api_server_port()))
             .ok)
        return 1;
    while (std::getchar() != EOF) {
    }
    stop_manager_api_server();
    return 0;
}

// One pair: the request made directly and through the API, back to back,
// which goes first alternating with `i` (neither always finds the other's
// traces); a reply other than 200 with `size` bytes is a failure.
struct PairTimes {
    double direct_ms = 0, proxied_ms = 0;
    int failures = 0;
};
PairTimes time_pair(int i, int direct_port, const std::string& direct_request, int proxied_port,
                    const std::string& proxied_request, size_t size) {
    PairTimes pair;
    const bool direct_first = i % 2 == 0;
    for (int k = 0; k < 2; ++k) {
        const bool is_direct = (k == 0) == direct_first;
        const auto t0 = Clock::now();
        const Reply r = is_direct ? bench::exchange(direct_port, direct_request)
                                  : bench::exchange(proxied_port, proxied_request);
        (is_direct ? pair.direct_ms : pair.proxied_ms) = ms_between(t0, Clock::now());
        if (r.status != 200 || r.body_bytes != size) ++pair.failures;
    }
    return pair;
}

// The median of the pairs' ratios proxied / direct.
double median_ratio(const std::vector<double>& direct, const std::vector<double>& proxied) {
    std::vector<double> ratios;
    for (size_t i = 0; i < direct.size(); ++i) {
        if (direct[i] > 0) ratios.push_back(proxied[i] / direct[i]);
    }
    return percentile(ratios, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--serve-api") return serve_api(argc, argv);
    }
    const BenchArgs args(argc, argv);
    const double seconds = args.number("seconds", args.small ? 0.3 : 3.0, 0.1);
    const int clients = int(args.integer("clients", args.small ? 4 : 8));
    const int views = int(args.integer("views", args.small ? 6 : 400));
    QCoreApplication app(argc, argv);
    const BenchHome home;

    // A stand-in ComfyUI serving a 1 KB preview, a 1 MB image and a 20 MB video on /view.
    std::string preview(1024, '\0');
    for (size_t i = 0; i < preview.size(); ++i) preview[i] = char((i * 2654435761u) >> 7);
    std::string image(size_t(1024) * 1024, '\0');
    for (size_t i = 0; i < image.size(); ++i) image[i] = char((i * 2654435761u) >> 13);
    std::string video(size_t(20) * 1024 * 1024, '\0');
    for (size_t i = 0; i < video.size(); ++i) video[i] = char((i * 2246822519u) >> 11);
    // Like ComfyUI's server, it sends at once (no Nagle) and keeps a
    // connection open for as many requests as come (the library would close
    // it after five). The proxy's connections are told apart from the
    // bench's own, which ask to close.
    httplib::Server comfy;
    comfy.set_tcp_nodelay(true);
    comfy.set_keep_alive_max_count(size_t(1) << 30);
    std::mutex seen_mutex;
    std::set<std::pair<std::string, int>> proxy_connections;
    long long proxied_views = 0;
    comfy.Get("/view", [&](const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("Connection") != "close") {
            std::lock_guard lock(seen_mutex);
            proxy_connections.emplace(req.remote_addr, req.remote_port);
            ++proxied_views;
        }
        if (req.get_param_value("filename").ends_with(".mp4")) {
            res.set_content(video, "video/mp4");
        } else if (req.get_param_value("filename").ends_with(".webp")) {
            res.set_content(preview, "image/webp");
        } else {
            res.set_content(image, "image/png");
        }
    });
    comfy.Get("/system_stats", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{}", "application/json");
    });
    const int comfy_port = comfy.bind_to_any_port("127.0.0.1");
    std::thread comfy_thread([&comfy] { comfy.listen_after_bind(); });
    while (!comfy.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // What a start writes: the manifest merged into the state, running.
    QDir().mkpath(WORKFLOW_CACHE_DIR());
    if (!write_json_file(WORKFLOW_CACHE_DIR() + QStringLiteral("/manifest.json"), manifest_with(20),
                         kJsonPretty)
             .ok) {
        std::fprintf(stderr, "cannot write the manifest\n");
        return 1;
    }
    ServiceState state;
    sync_state_workflows_from_manifest(state);
    state.running = true;
    state.pid = QCoreApplication::applicationPid();
    state.comfyui_url = QStringLiteral("http://127.0.0.1:%1").arg(comfy_port);
    state.comfyui_ready = true;
    state.comfyui_api_key = QStringLiteral("sk-bench-key");
    if (!state.save().ok || state.workflows.size() != 20) {
        std::fprintf(stderr, "cannot write the state\n");
        return 1;
    }
    const qint64 state_bytes = QFileInfo(STATE_FILE()).size();

    ManagerApiOptions options;
    options.port = 0;
    options.connection.warm_threads =
        size_t(args.integer("warm-threads", (long long)options.connection.warm_threads));
    const long long threads_before = thread_count();
    if (!start_manager_api_server(options)) {
        std::fprintf(stderr, "the manager API did not start\n");
        return 1;
    }
    const int port = manager_api_server_port();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // every thread it starts has started
    const long long threads_at_start = thread_count() - threads_before;
    int code = 0;

    // (a) Session route.
    const LoadFigures s = run_load(port, get_request(port, "/ostrevan/figma/session"), clients, seconds);
    const double rate = double(s.requests) / s.seconds;
    std::printf("session route  GET /ostrevan/figma/session  state.json %lld bytes, 20 workflows (%s)\n",
                (long long)state_bytes, machine_load().c_str());
    std::printf(
        "  %d clients, %.1f s: %lld requests, %lld failed, %.0f req/s, p50 %.2f ms, p99 %.2f ms, max %.2f "
        "ms\n",
        clients, s.seconds, s.requests, s.failures, rate, s.p50, s.p99, s.max);
    std::printf("  target >= 5000 req/s and p99 < 20 ms: %s\n",
                rate >= 5000 && s.p99 < 20 ? "met" : "MISSED");
    if (s.failures > 0) code = 1;

    // (b) Proxied /view beside the direct request, interleaved.
    const std::string token = session_token(port);
    if (token.empty()) {
        std::fprintf(stderr, "no session token\n");
        stop_manager_api_server();
        comfy.stop();
        comfy_thread.join();
        return 1;
    }
    struct ViewCase {
        const char* name;
        std::string filename;
        size_t size;
        double target;    // proxied / direct at most; 0: none
        double extra_ms;  // proxied - direct at most; 0: none
        int requests;
    };
    const ViewCase view_cases[] = {
        {"a 1 KB preview", "preview_00001_.webp", preview.size(), 0, 0.3, views},
        {"a 1 MB image", "render_00001_.png", image.size(), 1.3, 0, views},
        {"a 20 MB video", "video_00001_.mp4", video.size(), 1.3, 0, std::max(4, views / 3)},
    };
    for (const ViewCase& c : view_cases) {
        const std::string query = "filename=" + c.filename + "&subfolder=&type=output";
        const std::string direct_request = get_request(comfy_port, "/view?" + query);
        const std::string proxied_request = get_request(port, "/ostrevan/figma/view?" + query, token);
        std::vector<double> direct, proxied;
        long long view_failures = 0;
        {
            std::lock_guard lock(seen_mutex);
            proxy_connections.clear();
            proxied_views = 0;
        }
        const size_t ahead_before = manager_api_stats().views_sent_ahead;
        for (int i = 0; i < c.requests + 4; ++i) {
            const PairTimes pair = time_pair(i, comfy_port, direct_request, port, proxied_request, c.size);
            view_failures += pair.failures;
            if (i < 4) continue;  // warm-up
            direct.push_back(pair.direct_ms);
            proxied.push_back(pair.proxied_ms);
        }
        const double direct_median = percentile(direct, 0.5);
        const double proxied_median = percentile(proxied, 0.5);
        // Each pair is measured back to back, so its ratio holds whatever the
        // machine's load was at that moment: the median of the pairs' ratios
        // is the figure, steadier than a ratio of medians taken over a run
        // whose load drifts. The same within each half, and the middle half
        // of the pairs, show how steady it is.
        const auto pair_ratio = [&](size_t from, size_t to, double p = 0.5) {
            std::vector<double> ratios;
            for (size_t i = from; i < to; ++i) {
                if (direct[i] > 0) ratios.push_back(proxied[i] / direct[i]);
            }
            return percentile(ratios, p);
        };
        const double ratio = pair_ratio(0, direct.size());
        const auto pair_extra = [&](size_t from, size_t to, double p = 0.5) {
            std::vector<double> extra;
            for (size_t i = from; i < to; ++i) extra.push_back(proxied[i] - direct[i]);
            return percentile(extra, p);
        };
        const double extra = pair_extra(0, direct.size());
        const size_t half = direct.size() / 2;
        std::printf("view of %s  %d requests each, interleaved, %lld failed (%s)\n", c.name, c.requests,
                    view_failures, machine_load().c_str());
        std::printf("  direct  median %.2f ms, p99 %.2f ms\n", direct_median, percentile(direct, 0.99));
        std::printf("  proxied median %.2f ms, p99 %.2f ms (%.2fx the direct median)\n", proxied_median,
                    percentile(proxied, 0.99), direct_median > 0 ? proxied_median / direct_median : 0.0);
        size_t connections = 0;
        long long proxied_seen = 0;
        {
            std::lock_guard lock(seen_mutex);
            connections = proxy_connections.size();
            proxied_seen = proxied_views;
        }
        std::printf(
            "  the proxy asked the stand-in %lld times over %zu connections, %zu before a worker took the "
            "request\n",
            proxied_seen, connections, manager_api_stats().views_sent_ahead - ahead_before);
        std::printf(
            "  proxied / direct, median of the pairs %.2fx (halves %.2fx, %.2fx; middle half %.2fx to %.2fx)",
            ratio, pair_ratio(0, half), pair_ratio(half, direct.size()), pair_ratio(0, direct.size(), 0.25),
            pair_ratio(0, direct.size(), 0.75));
        if (c.target > 0)
            std::printf("; target <= %.1fx: %s", c.target, ratio <= c.target ? "met" : "MISSED");
        std::printf(
            "\n  proxied - direct, median of the pairs %+.3f ms (halves %+.3f, %+.3f ms; middle half %+.3f "
            "to %+.3f "
            "ms)",
            extra, pair_extra(0, half), pair_extra(half, direct.size()), pair_extra(0, direct.size(), 0.25),
            pair_extra(0, direct.size(), 0.75));
        if (c.extra_ms > 0)
            std::printf("; target <= +%.1f ms: %s", c.extra_ms, extra <= c.extra_ms ? "met" : "MISSED");
        std::printf("\n");
        if (view_failures > 0) code = 1;
    }

    std::printf(
        "threads of the API: %lld at start (%zu workers of at most %zu), %lld after the load (%zu workers)\n",
        threads_at_start, std::min(options.connection.warm_threads, options.connection.threads),
        options.connection.threads, thread_count() - threads_before, manager_api_stats().started_workers);
    stop_manager_api_server();

    // (d) The API as a process of its own, a new file name per request.
    QProcess api;
    api.setProgram(QCoreApplication::applicationFilePath());
    api.setArguments({QStringLiteral("--serve-api")});
    api.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    api.start();
    const QString port_file = home.path() + QStringLiteral("/api.port");
    int api_port = 0;
    for (int i = 0; api.waitForStarted(5000) && i < 1000 && api_port == 0; ++i) {
        QFile f(port_file);
        if (f.open(QIODevice::ReadOnly)) api_port = f.readAll().toInt();
        if (api_port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string api_token = api_port > 0 ? session_token(api_port) : std::string();
    if (api_token.empty()) {
        std::fprintf(stderr, "the API process did not answer\n");
        code = 1;
    } else {
        const int rounds = int(args.integer("rounds", args.small ? 2 : 6));
        const int pairs = int(args.integer("round-pairs", args.small ? 3 : 30));
        struct ProcessCase {
            const char* name;
            const char* stem;
            const char* extension;
            size_t size;
            double target;  // 0: none
        };
        const ProcessCase process_cases[] = {
            {"a 1 MB image", "render_", ".png", image.size(), 0},
            {"a 20 MB video", "video_", ".mp4", video.size(), 1.3},
        };
        int name = 0;
        for (const ProcessCase& c : process_cases) {
            std::printf(
                "view of %s, the API as a process, a new file name per request, %d rounds of %d pairs\n",
                c.name, rounds, pairs);
            double worst = 0;
            long long failures = 0;
            for (int round = 0; round < rounds; ++round) {
                std::vector<double> direct, proxied;
                for (int i = 0; i < pairs + 2; ++i) {
                    char file[64];
                    std::snprintf(file, sizeof file, "%s%05d_%s", c.stem, ++name, c.extension);
                    const std::string query = std::string("filename=") + file + "&subfolder=&type=output";
                    const PairTimes pair =
                        time_pair(i, comfy_port, get_request(comfy_port, "/view?" + query), api_port,
                                  get_request(api_port, "/ostrevan/figma/view?" + query, api_token), c.size);
                    failures += pair.failures;
                    if (i < 2) continue;  // warm-up
                    direct.push_back(pair.direct_ms);
                    proxied.push_back(pair.proxied_ms);
                }
                const double ratio = median_ratio(direct, proxied);
                worst = std::max(worst, ratio);
                std::printf(
                    "  round %d: direct median %.2f ms, proxied median %.2f ms, median of the pairs %.2fx "
                    "(%s)\n",
                    round + 1, percentile(direct, 0.5), percentile(proxied, 0.5), ratio,
                    machine_load().c_str());
            }
            std::printf("  worst round %.2fx, %lld failed", worst, failures);
            if (c.target > 0)
                std::printf("; target <= %.1fx in every round: %s", c.target,
                            worst <= c.target ? "met" : "MISSED");
            std::printf("\n");
            if (failures > 0) code = 1;
        }
    }
    api.closeWriteChannel();
    if (!api.waitForFinished(5000)) {
        api.kill();
        api.waitForFinished(5000);
    }

    comfy.stop();
    comfy_thread.join();
    return code;
}
