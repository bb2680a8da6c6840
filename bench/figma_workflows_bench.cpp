// GET /ostrevan/figma/workflows under load with 20 workflows (the ComfyUI
// fixtures in turn, as user files), beside a bare cpp-httplib route that
// returns a body of the same size: the clients switch between the two every
// half second (a tenth of a shorter run), so that what the machine does
// meanwhile reaches both alike.
// A stand-in ComfyUI answers /system_stats and /object_info with the
// 496-type fixture, then with 4,000 types (the fixture's repeated under new
// names). Each line lasts 25 s, so that the kept definitions (10 s old at
// most) are taken again twice within it; the stand-in notes when each
// taking began, and the requests begun within a second after one are
// reported apart ("across refreshes"). A thread of this process that wakes
// every millisecond shows what the machine's own load adds: each request
// over 50 ms is listed with the longest wait that thread saw meanwhile and
// with what the stand-in was doing.
// Target: /workflows at least 0.5x the bare route's requests/s, p99 <= 20 ms
// and maximum <= 50 ms, with both definitions.
// Then many mapped workflows (small API-form files, each with a mapping
// sidecar; 1,000, 10,000 and 50,000, or as --mapped lists them): the
// resident memory after the first listing and after --memory-seconds of the
// clients on /workflows alone, then the rate, p99 and slowest request
// beside the bare route, which sends the same bytes from one shared buffer
// as the program does, the clients switching as above. Meanwhile the
// program writes as it does when in use: its settings every 500 ms and one
// listed workflow's sidecar every 5 s (--settings-every-ms,
// --sidecar-every-ms; 0 for no sidecar). Targets: at least 0.9x the bare
// route's requests/s, slowest request at most the bare route's + 20 ms,
// p99 at most 2x the bare route's, memory after the load at most 1.2x that
// after the listing.
//   bench_figma_workflows [--small] [--seconds=S] [--clients=N] [--warm-threads=N]
//                         [--mapped=N,N] [--mapped-seconds=S] [--memory-seconds=S] [--only-mapped]
//                         [--settings-every-ms=MS] [--sidecar-every-ms=MS]

#include "bench/bench_args.h"
#include "bench/bench_home.h"
#include "bench/definitions_text.h"
#include "bench/load_client.h"
#include "bench/machine_load.h"
#include "bench/resident_memory.h"
#include "manager/app/app_context.h"
#include "manager/app/config.h"
#include "manager/app/files.h"
#include "manager/service/figma_workflow_cache.h"
#include "manager/service/manager_api.h"
#include "manager/service/service_state.h"

#include <httplib.h>

#include <sys/socket.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace ostrevan;
using namespace bench;

namespace {

std::string read_all(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll().toStdString();
}

struct Line {
    const char* name;
    LoadFigures figures;
    double rate() const { return figures.seconds > 0 ? double(figures.requests) / figures.seconds : 0.0; }
};

void print(const Line& line, double bare_rate) {
    const LoadFigures& f = line.figures;
    std::printf(
        "  %-34s %7.0f req/s (%.2fx bare), p50 %6.2f ms, p99 %6.2f ms, max %6.2f ms, %lld over 50 ms, "
        "%lld failed\n",
        line.name, line.rate(), bare_rate > 0 ? line.rate() / bare_rate : 0.0, f.p50, f.p99, f.max,
        f.over_50ms, f.failures);
}

// The requests begun within `window` after one of `takings` began.
struct AcrossRefreshes {
    long long requests = 0;
    double p99 = 0, max = 0;
};
AcrossRefreshes across(const std::vector<LoadSample>& samples, const std::vector<Clock::time_point>& takings,
                       Clock::duration window) {
    std::vector<double> ms;
    for (const LoadSample& s : samples) {
        const bool near = std::any_of(takings.begin(), takings.end(), [&](Clock::time_point t) {
            return s.start >= t && s.start < t + window;
        });
        if (near) ms.push_back(s.ms);
    }
    AcrossRefreshes a;
    a.requests = (long long)ms.size();
    a.p99 = percentile(ms, 0.99);
    a.max = percentile(ms, 1.0);
    return a;
}

// A thread that asks to wake every millisecond and notes each wake-up that
// came late: what the machine (or this process as a whole) withheld.
class Ticker {
public:
    Ticker() : thread_([this] { run(); }) {}
    ~Ticker() {
        stop_ = true;
        thread_.join();
    }
    // The longest lateness within [from, to], in ms.
    double worst_within(Clock::time_point from, Clock::time_point to) const {
        std::lock_guard lock(mutex_);
        double worst = 0;
        for (const auto& [at, ms] : late_) {
            if (at >= from && at - std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double, std::milli>(ms)) <=
                                  to)
                worst = std::max(worst, ms);
        }
        return worst;
    }
    double worst() const {
        std::lock_guard lock(mutex_);
        double worst = 0;
        for (const auto& late : late_) worst = std::max(worst, late.second);
        return worst;
    }

private:
    void run() {
        Clock::time_point last = Clock::now();
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const Clock::time_point now = Clock::now();
            const double ms = ms_between(last, now) - 1.0;
            if (ms > 2.0) {
                std::lock_guard lock(mutex_);
                late_.emplace_back(now, ms);
            }
            last = now;
        }
    }
    mutable std::mutex mutex_;
    std::vector<std::pair<Clock::time_point, double>> late_;  // when it woke, how late
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// When the stand-in began and ended sending each /object_info answer.
struct Takings {
    std::mutex mutex;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> spans;  // end: none while sending

    void begin(Clock::time_point at) {
        std::lock_guard lock(mutex);
        spans.emplace_back(at, Clock::time_point{});
    }
    void end(Clock::time_point began, Clock::time_point at) {
        std::lock_guard lock(mutex);
        for (auto& span : spans) {
            if (span.first == began) span.second = at;
        }
    }
    std::vector<std::pair<Clock::time_point, Clock::time_point>> since(Clock::time_point from) {
        std::lock_guard lock(mutex);
        std::vector<std::pair<Clock::time_point, Clock::time_point>> out;
        for (const auto& span : spans) {
            if (span.first >= from) out.push_back(span);
        }
        return out;
    }
};

// Each request over 50 ms of a line: when it began (s into the line), what
// it took, the longest lateness of the ticker meanwhile, and how far it
// began from the latest taking of the definitions.
void list_slow(const char* name, const std::vector<LoadSample>& samples, Clock::time_point from,
               const std::vector<std::pair<Clock::time_point, Clock::time_point>>& takings,
               const Ticker& ticker, const std::vector<Clock::time_point>& probes) {
    for (const LoadSample& s : samples) {
        if (s.ms <= 50.0) continue;
        const Clock::time_point to = s.start + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double, std::milli>(s.ms));
        std::string taking = "no taking before it";
        for (const auto& [began, ended] : takings) {
            if (began > s.start) break;
            char text[160];
            const bool sending = ended == Clock::time_point{} || ended > s.start;
            std::snprintf(text, sizeof text, "%.2f s after a taking began%s",
                          ms_between(began, s.start) / 1000.0, sending ? " (still being sent)" : "");
            taking = text;
        }
        std::string probe = "no probe of the engine reached the stand-in meanwhile";
        for (const Clock::time_point at : probes) {
            if (at >= s.start && at <= to) {
                char text[120];
                std::snprintf(text, sizeof text,
                              "a probe of the engine reached the stand-in %.2f ms after it began",
                              ms_between(s.start, at));
                probe = text;
            }
        }
        std::printf("    slow: %-8s at %6.2f s, %7.2f ms; ticker late by up to %6.2f ms meanwhile; %s; %s\n",
                    name, ms_between(from, s.start) / 1000.0, s.ms, ticker.worst_within(s.start, to),
                    taking.c_str(), probe.c_str());
    }
}

// A small API-form workflow and its mapping sidecar, as a user maps one.
std::string mapped_workflow(int i) {
    return R"({"3": {"class_type": "KSampler", "inputs": {"seed": )" + std::to_string(156680208700286LL + i) +
           R"(, "steps": 20, "cfg": 8, "sampler_name": "euler", "scheduler": "normal", "denoise": 1, "model": ["4", 0],
 "positive": ["6", 0], "negative": ["6", 0], "latent_image": ["5", 0]}},
 "4": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "v1-5-pruned-emaonly.safetensors"}},
 "5": {"class_type": "EmptyLatentImage", "inputs": {"width": 512, "height": 512, "batch_size": 1}},
 "6": {"class_type": "CLIPTextEncode", "inputs": {"text": "workflow )" +
           std::to_string(i) +
           R"(: a castle on a hill at dawn, volumetric light", "clip": ["4", 1]}},
 "8": {"class_type": "VAEDecode", "inputs": {"samples": ["3", 0], "vae": ["4", 2]}},
 "9": {"class_type": "SaveImage", "inputs": {"filename_prefix": "ComfyUI", "images": ["8", 0]}},
 "10": {"class_type": "LoadImage", "inputs": {"image": "reference.png"}}})";
}

std::string mapped_sidecar(int i) {
    return R"({"ostrevan_mapping_version": 1, "display_name": "Mapped workflow )" + std::to_string(i) + R"(",
 "workflow_identity": {"version": "v2"},
 "prompt": {"node_key": "6", "input_name": "text"}, "seed": {"node_key": "3", "input_name": "seed"},
 "image_inputs": {"primary": {"node_key": "10", "node_title": "Reference", "node_type": "LoadImage"}},
 "resolution": {"mode": "targets", "targets": [{"node_key": "5", "input_name": "width"},
   {"node_key": "5", "input_name": "height"}]},
 "exposed_params": [{"node_key": "3", "input_name": "steps", "label": "Steps", "value_type": "INT"}]})";
}

bool write_text(const QString& path, const std::string& text) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           f.write(text.data(), qint64(text.size())) == qint64(text.size());
}

// What the running program writes beside the requests: its settings (a
// file no listed workflow reads) every `settings_every`, and one mapping
// sidecar of the listed workflows, the same bytes again, every
// `sidecar_every` (zero: never).
class ProgramWrites {
public:
    ProgramWrites(QString settings, QString sidecar, std::string sidecar_text, Clock::duration settings_every,
                  Clock::duration sidecar_every)
        : settings_(std::move(settings)),
          sidecar_(std::move(sidecar)),
          sidecar_text_(std::move(sidecar_text)),
          settings_every_(settings_every),
          sidecar_every_(sidecar_every),
          thread_([this] { run(); }) {}
    ~ProgramWrites() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    int settings_writes() const { return settings_writes_; }
    int sidecar_writes() const { return sidecar_writes_; }
    // When each sidecar write ended.
    std::vector<Clock::time_point> sidecar_times() const {
        std::lock_guard lock(mutex_);
        return sidecar_times_;
    }

private:
    void run() {
        const bool settings = settings_every_ > Clock::duration::zero();
        const bool sidecars = sidecar_every_ > Clock::duration::zero();
        const Clock::time_point never = Clock::time_point::max();
        Clock::time_point next_settings = settings ? Clock::now() + settings_every_ : never;
        Clock::time_point next_sidecar = sidecars ? Clock::now() + sidecar_every_ : never;
        std::unique_lock lock(mutex_);
        while (!stop_) {
            const Clock::time_point next = std::min(next_settings, next_sidecar);
            if (next == never) {
                wake_.wait(lock, [this] { return stop_; });
                break;
            }
            if (wake_.wait_until(lock, next, [this] { return stop_; })) break;
            lock.unlock();
            const Clock::time_point now = Clock::now();
            if (settings && now >= next_settings) {
                const std::string text = R"({"written": )" + std::to_string(settings_writes_) + "}";
                if (write_file_atomic(settings_, QByteArray::fromStdString(text)).ok) ++settings_writes_;
                next_settings += settings_every_;
            }
            if (sidecars && now >= next_sidecar) {
                if (write_file_atomic(sidecar_, QByteArray::fromStdString(sidecar_text_)).ok) {
                    ++sidecar_writes_;
                    std::lock_guard times(mutex_);
                    sidecar_times_.push_back(Clock::now());
                }
                next_sidecar += sidecar_every_;
            }
            lock.lock();
        }
    }
    const QString settings_, sidecar_;
    const std::string sidecar_text_;
    const Clock::duration settings_every_, sidecar_every_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::vector<Clock::time_point> sidecar_times_;
    std::atomic<int> settings_writes_{0}, sidecar_writes_{0};
    std::thread thread_;
};

// The mapped lines for `count` workflows; false when something failed.
bool mapped_line(int count, const QString& folder, ServiceState state, int port, const std::string& token,
                 std::atomic<std::shared_ptr<const std::string>>& bare_body, int bare_port, int clients,
                 double seconds, double memory_seconds, Clock::duration settings_every,
                 Clock::duration sidecar_every) {
    // A line of its own: its first listing builds from nothing, and no
    // recheck of the last line's files runs while they are replaced.
    while (figma_workflow_caches().rechecking) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    figma_workflow_caches().body.store(nullptr);
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    state.workflows = Json::array();
    for (int i = 0; i < count; ++i) {
        const QString stem = folder + QStringLiteral("/mapped_%1").arg(i);
        if (!write_text(stem + QStringLiteral(".json"), mapped_workflow(i)) ||
            !write_text(stem + QStringLiteral(".ostrevan.houdini.json"), mapped_sidecar(i))) {
            std::fprintf(stderr, "cannot write the workflows\n");
            return false;
        }
        state.workflows.push_back(Json{{"id", "mapped_" + std::to_string(i)},
                                       {"path", u8(stem + QStringLiteral(".json"))},
                                       {"source", "Local"}});
    }
    if (!state.save().ok) {
        std::fprintf(stderr, "cannot write the state\n");
        return false;
    }
    // Payloads of files written this moment are not kept: let them settle.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    const std::string request = get_request(port, "/ostrevan/figma/workflows", token);
    const Clock::time_point listed_from = Clock::now();
    const Reply first = exchange(port, request);
    const double first_ms = ms_between(listed_from, Clock::now());
    const auto body =
        std::make_shared<const std::string>(figma_workflows_body(state, figma_workflow_caches()));
    if (first.status != 200 || first.body_bytes != body->size()) {
        std::fprintf(stderr, "no whole workflow list at %d workflows: status %d, %zu bytes, %zu expected\n",
                     count, first.status, first.body_bytes, body->size());
        return false;
    }
    bare_body.store(body);
    const long listed_kib = resident_kib();

    std::printf("GET /ostrevan/figma/workflows, %d mapped workflows, answer %.2f MB, %d clients (%s)\n",
                count, double(body->size()) / 1e6, clients, machine_load().c_str());
    std::printf("  first listing %.0f ms; resident %.1f MB after it\n", first_ms,
                double(listed_kib) / 1024.0);
    const LoadFigures alone = run_load(port, request, clients, memory_seconds, nullptr, body->size());
    const long loaded_kib = resident_kib();
    std::printf(
        "  %.1f s of /workflows alone: %.0f req/s, p99 %.2f ms, %lld failed; resident %.1f MB after it "
        "(%.2fx)\n",
        alone.seconds, double(alone.requests) / alone.seconds, alone.p99, alone.failures,
        double(loaded_kib) / 1024.0, listed_kib > 0 ? double(loaded_kib) / double(listed_kib) : 0.0);

    const Clock::duration slice = std::min<Clock::duration>(
        std::chrono::milliseconds(500),
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds / 10)));
    const std::vector<LoadTarget> targets{{bare_port, get_request(bare_port, "/list"), body->size()},
                                          {port, request, body->size()}};
    std::printf(
        "  beside the bare route, %.1f s, switching every %lld ms; this program writes its settings every "
        "%lld ms and a listed workflow's sidecar every %lld ms meanwhile (%s)\n",
        seconds, (long long)std::chrono::duration_cast<std::chrono::milliseconds>(slice).count(),
        (long long)std::chrono::duration_cast<std::chrono::milliseconds>(settings_every).count(),
        (long long)std::chrono::duration_cast<std::chrono::milliseconds>(sidecar_every).count(),
        machine_load().c_str());
    std::vector<LoadFigures> lines;
    std::vector<std::vector<LoadSample>> samples;
    int settings_writes = 0;
    std::vector<Clock::time_point> sidecar_times;
    const Clock::time_point from = Clock::now();
    {
        const Ticker ticker;
        const ProgramWrites writes(get_config_path(),
                                   folder + QStringLiteral("/mapped_0.ostrevan.houdini.json"),
                                   mapped_sidecar(0), settings_every, sidecar_every);
        lines = run_interleaved_load(targets, clients, seconds, slice, &samples);
        settings_writes = writes.settings_writes();
        sidecar_times = writes.sidecar_times();
        const Line bare{"bare route", lines[0]};
        const Line ours{"/workflows", lines[1]};
        print(bare, bare.rate());
        print(ours, bare.rate());
        std::printf("  written meanwhile: the settings %d times, the sidecar %zu times\n", settings_writes,
                    sidecar_times.size());
        // Each request of ours slower than the bare route's slowest: when it
        // began, the machine's lateness meanwhile, and the latest sidecar write.
        for (const LoadSample& sample : samples[1]) {
            if (sample.ms <= lines[0].max) continue;
            const Clock::time_point to =
                sample.start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double, std::milli>(sample.ms));
            std::string write = "no sidecar write before its end";
            for (const Clock::time_point at : sidecar_times) {
                if (at > to) break;
                char text[96];
                std::snprintf(text, sizeof text, "began %.0f ms after the latest sidecar write",
                              ms_between(at, sample.start));
                write = text;
            }
            std::printf("    slow: at %6.2f s, %7.2f ms; ticker late by up to %6.2f ms meanwhile; %s\n",
                        ms_between(from, sample.start) / 1000.0, sample.ms,
                        ticker.worst_within(sample.start, to), write.c_str());
        }
    }
    const Line bare{"bare route", lines[0]};
    const Line ours{"/workflows", lines[1]};
    const double rss_ratio = listed_kib > 0 ? double(loaded_kib) / double(listed_kib) : 0.0;
    const bool met = ours.rate() >= 0.9 * bare.rate() && ours.figures.max <= bare.figures.max + 20.0 &&
                     ours.figures.p99 <= 2.0 * bare.figures.p99 && rss_ratio <= 1.2;
    std::printf(
        "  %d mapped: %.2fx bare, max %.2f against %.2f ms, p99 %.2f against %.2f ms (%.2fx), memory %.2fx; "
        "target >= 0.9x, max <= bare's + 20 ms, p99 <= 2x, memory <= 1.2x: %s (%s)\n",
        count, bare.rate() > 0 ? ours.rate() / bare.rate() : 0.0, ours.figures.max, bare.figures.max,
        ours.figures.p99, bare.figures.p99, bare.figures.p99 > 0 ? ours.figures.p99 / bare.figures.p99 : 0.0,
        rss_ratio, met ? "met" : "MISSED", machine_load().c_str());
    return alone.failures == 0 && lines[0].failures == 0 && lines[1].failures == 0;
}

std::vector<int> counts_of(const std::string& list) {
    std::vector<int> counts;
    size_t at = 0;
    while (at < list.size()) {
        const size_t comma = std::min(list.find(',', at), list.size());
        const int n = std::atoi(list.substr(at, comma - at).c_str());
        if (n > 0) counts.push_back(n);
        at = comma + 1;
    }
    return counts;
}

}  // namespace

int main(int argc, char** argv) {
    const BenchArgs args(argc, argv);
    const double seconds = args.number("seconds", args.small ? 0.3 : 25.0, 0.1);
    const int clients = int(args.integer("clients", args.small ? 4 : 8));
    const bool only_mapped = args.text("only-mapped", "no") != "no" || [&] {
        for (int i = 1; i < argc; ++i) {
            if (std::string(argv[i]) == "--only-mapped") return true;
        }
        return false;
    }();
    QCoreApplication app(argc, argv);
    const BenchHome home;

    const QDir fixtures(QStringLiteral(OSTREVAN_FIXTURES_DIR "/comfyui"));
    const auto base_definitions = parse_json(read_all(fixtures.filePath(QStringLiteral("object_info.json"))));
    if (!base_definitions) {
        std::fprintf(stderr, "fixtures not found in %s\n", qPrintable(fixtures.path()));
        return 1;
    }
    const auto small_defs = std::make_shared<const std::string>(dump_json(*base_definitions, kJsonCompact));
    const auto large_defs = std::make_shared<const std::string>(definitions_text(*base_definitions, 4000));
    std::atomic<std::shared_ptr<const std::string>> served{small_defs};

    httplib::Server comfy;
    comfy.set_tcp_nodelay(true);  // as ComfyUI's server does
    std::mutex probe_mutex;
    std::vector<Clock::time_point> probes;  // when each /system_stats reached the stand-in
    comfy.Get("/system_stats", [&](const httplib::Request&, httplib::Response& res) {
        {
            std::lock_guard lock(probe_mutex);
            probes.push_back(Clock::now());
        }
        res.set_content("{}", "application/json");
    });
    std::atomic<int> takings{0};
    Takings taking_spans;
    comfy.Get("/object_info", [&](const httplib::Request&, httplib::Response& res) {
        ++takings;
        const Clock::time_point began = Clock::now();
        taking_spans.begin(began);
        auto text = served.load();
        res.set_content_provider(
            text->size(), "application/json",
            [text](size_t offset, size_t length, httplib::DataSink& sink) {
                return sink.write(text->data() + offset, std::min(length, text->size() - offset));
            },
            [&taking_spans, began](bool) { taking_spans.end(began, Clock::now()); });
    });
    const int comfy_port = comfy.bind_to_any_port("127.0.0.1");
    std::thread comfy_thread([&comfy] { comfy.listen_after_bind(); });
    while (!comfy.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // 20 user workflow files, the fixtures in turn.
    QStringList names = fixtures.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
    names.removeAll(QStringLiteral("object_info.json"));
    const QString flows = home.path() + QStringLiteral("/flows");
    QDir().mkpath(flows);
    ServiceState state;
    for (int i = 0; i < 20; ++i) {
        const QString name = names[i % names.size()];
        const QString path = flows + QStringLiteral("/flow_%1_%2").arg(i).arg(name);
        QFile::copy(fixtures.filePath(name), path);
        state.workflows.push_back(
            Json{{"id", "flow_" + std::to_string(i)}, {"path", u8(path)}, {"source", "Local"}});
    }
    state.running = true;
    state.comfyui_url = QStringLiteral("http://127.0.0.1:%1").arg(comfy_port);
    state.comfyui_ready = true;
    if (!state.save().ok) {
        std::fprintf(stderr, "cannot write the state\n");
        return 1;
    }
    // Payloads of files written this moment are not kept: let them settle.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));

    ManagerApiOptions options;
    options.port = 0;
    options.connection.warm_threads =
        size_t(args.integer("warm-threads", (long long)options.connection.warm_threads));
    if (!start_manager_api_server(options)) {
        std::fprintf(stderr, "the manager API did not start\n");
        return 1;
    }
    const int port = manager_api_server_port();
    const std::string token = session_token(port);
    const std::string request = get_request(port, "/ostrevan/figma/workflows", token);
    const Reply first = exchange(port, request);
    if (token.empty() || first.status != 200) {
        std::fprintf(stderr, "no workflow list\n");
        return 1;
    }
    const std::string body = figma_workflows_body(state, figma_workflow_caches());

    // The bare route: the same number of bytes, nothing computed, and the
    // same listen backlog as the manager's API (the library's 5 drops
    // connections under this load, and the retransmits flatter the ratio).
    httplib::Server bare;
    std::atomic<int> bare_socket{-1};
    bare.set_socket_options([&bare_socket](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof(yes));
        bare_socket = static_cast<int>(sock);
    });
    std::atomic<std::shared_ptr<const std::string>> bare_body{std::make_shared<const std::string>(body)};
    // As the program does: every reply sends from the one shared buffer,
    // nothing copied per request.
    bare.Get("/list", [&bare_body](const httplib::Request&, httplib::Response& res) {
        std::shared_ptr<const std::string> shared = bare_body.load();
        const size_t size = shared->size();
        res.set_content_provider(
            size, "application/json",
            [shared = std::move(shared)](size_t offset, size_t length, httplib::DataSink& sink) {
                if (offset >= shared->size()) return false;
                return sink.write(shared->data() + offset, std::min(length, shared->size() - offset));
            });
    });
    const int bare_port = bare.bind_to_any_port("127.0.0.1");
    if (bare_socket >= 0) ::listen(bare_socket, 512);
    std::thread bare_thread([&bare] { bare.listen_after_bind(); });
    while (!bare.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    int code = 0;
    if (!only_mapped) {
        const Ticker ticker;
        // Half a second, or less in a short run, so that each route has many slices.
        const Clock::duration slice = std::min<Clock::duration>(
            std::chrono::milliseconds(500),
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds / 10)));
        const std::vector<LoadTarget> small_targets{{bare_port, get_request(bare_port, "/list")},
                                                    {port, request}};
        std::printf(
            "GET /ostrevan/figma/workflows, 20 workflows, answer %zu bytes, %d clients, %.1f s per line, "
            "beside the bare route (switching every %lld ms; %s)\n",
            body.size(), clients, seconds,
            (long long)std::chrono::duration_cast<std::chrono::milliseconds>(slice).count(),
            machine_load().c_str());
        const Clock::time_point small_from = Clock::now();
        std::vector<std::vector<LoadSample>> small_samples;
        const std::vector<LoadFigures> small =
            run_interleaved_load(small_targets, clients, seconds, slice, &small_samples);
        const Line small_bare{"bare route", small[0]};
        const Line small_line{"/workflows, 496 types (fixture)", small[1]};

        served.store(large_defs);
        mark_node_definitions_stale();
        const Reply large_first = exchange(port, request);
        const int takings_before = takings;
        const Clock::time_point large_from = Clock::now();
        std::vector<std::vector<LoadSample>> large_samples;
        const std::vector<LoadFigures> large =
            run_interleaved_load(small_targets, clients, seconds, slice, &large_samples);
        const Line large_bare{"bare route", large[0]};
        const Line large_line{"/workflows, 4,000 types", large[1]};
        const int refreshes = takings - takings_before;
        const auto spans = taking_spans.since(large_from);
        std::vector<Clock::time_point> refresh_times;
        for (const auto& span : spans) refresh_times.push_back(span.first);
        const AcrossRefreshes near = across(large_samples[1], refresh_times, std::chrono::seconds(1));

        print(small_bare, small_bare.rate());
        print(small_line, small_bare.rate());
        std::vector<Clock::time_point> probed;
        {
            std::lock_guard lock(probe_mutex);
            probed = probes;
        }
        const auto small_spans = taking_spans.since(small_from);
        list_slow("bare", small_samples[0], small_from, small_spans, ticker, probed);
        list_slow("ours", small_samples[1], small_from, small_spans, ticker, probed);
        std::printf("  4,000 types: %.2f MB of definitions, taken %d times within the line\n",
                    double(large_defs->size()) / 1e6, refreshes);
        print(large_bare, large_bare.rate());
        print(large_line, large_bare.rate());
        {
            std::lock_guard lock(probe_mutex);
            probed = probes;
        }
        list_slow("bare", large_samples[0], large_from, spans, ticker, probed);
        list_slow("ours", large_samples[1], large_from, spans, ticker, probed);
        std::printf("  a thread waking every 1 ms was late by at most %.2f ms in the whole run\n",
                    ticker.worst());
        code = small[0].failures + small[1].failures + large[0].failures + large[1].failures > 0 ||
                       large_first.status != 200
                   ? 1
                   : 0;
        std::printf(
            "  4,000 types, across refreshes (%lld requests begun within 1 s after a taking began): "
            "p99 %.2f ms, max %.2f ms\n",
            near.requests, near.p99, near.max);
        for (const auto& [line, bare_line] :
             {std::pair{&small_line, &small_bare}, std::pair{&large_line, &large_bare}}) {
            const bool met = line->rate() >= 0.5 * bare_line->rate() && line->figures.p99 <= 20.0 &&
                             line->figures.max <= 50.0;
            std::printf("  %s: target >= 0.5x bare, p99 <= 20 ms, max <= 50 ms: %s\n", line->name,
                        met ? "met" : "MISSED");
        }
        if (!args.small) {
            const bool met = near.requests > 0 && near.p99 <= 20.0 && near.max <= 50.0;
            std::printf("  4,000 types across refreshes: target p99 <= 20 ms, max <= 50 ms: %s\n",
                        met ? "met" : "MISSED");
        }
    }

    const double mapped_seconds = args.number("mapped-seconds", args.small ? 0.3 : 15.0, 0.1);
    const double memory_seconds = args.number("memory-seconds", args.small ? 0.3 : 15.0, 0.1);
    const auto every = [&](const char* name, double fallback) {
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double, std::milli>(args.number(name, fallback, 0.0)));
    };
    const Clock::duration settings_every = every("settings-every-ms", args.small ? 50 : 500);
    const Clock::duration sidecar_every = every("sidecar-every-ms", args.small ? 100 : 5000);
    for (const int count : counts_of(args.text("mapped", args.small ? "50,200" : "1000,10000,50000"))) {
        if (!mapped_line(count, home.path() + QStringLiteral("/mapped"), state, port, token, bare_body,
                         bare_port, clients, mapped_seconds, memory_seconds, settings_every, sidecar_every))
            code = 1;
    }

    stop_manager_api_server();
    bare.stop();
    bare_thread.join();
    comfy.stop();
    comfy_thread.join();
    return code;
}
