// Starts the real program with a temporary HOME and every remote service
// pointed at a closed port, and measures: time from the process start to
// the splash shown, to the main window constructed, and the resident memory
// once start-up has settled (the window shown and a moment more; beside it
// the same reading of a plain Qt Widgets window, target 3.5x), and the
// longest stretch the GUI thread spent away from its loop in the first 10 s
// after the window showed (the program logs it; Spotlight on), beside the
// longest turn of this bench's own 1 ms loop over the same time (the noise
// floor). It reads the moments from the program's own log lines as they
// appear.
// Targets on the reference machine (Release): splash within 300 ms, main
// window constructed within 1 s, under 80 MB resident, no GUI stretch over
// 50 ms after showing (not waited for with --small). A second series runs
// against an update server that takes the connection and never answers:
// the window within 1.5 times its time with the server closed.
// A third series reads the resident memory 3 s after the window is shown
// (Spotlight off, services closed) and 3 s after it has opened every page,
// and beside each run the same reading of a plain Qt Widgets window of
// the same size (a program of its own, linked with Qt Widgets only): the
// targets are 2x and 2.5x that window.
// The last series terminates the program once its window shows and both
// host sidecars serve, and times its end beside sidecars that ignore the
// terminate request (target 3.5 s) and beside ones that stop when asked.
//   bench_startup [--small] [--runs=N] [--program=PATH] [--plain-window=PATH]
//                 [--series=quit|memory]

#include "bench/bench_args.h"
#include "bench/closed_port.h"
#include "bench/machine_load.h"
#include "bench/resident_memory.h"

#include <QApplication>
#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

struct Run {
    double splash_ms = -1;
    double window_ms = -1;
    double rss_mb = -1;
    double stretch_ms = -1;      // longest GUI stretch after showing, when waited for
    double floor_ms = -1;        // this process's longest stretch over the same 10 s: the noise floor
    double visited_rss_mb = -1;  // after every page was opened, when asked for
};

// "…: Longest GUI stretch in the first 10 s after showing: 12 ms"
double logged_stretch(const QByteArray& log) {
    static const QByteArray key = "Longest GUI stretch in the first 10 s after showing: ";
    const qsizetype at = log.indexOf(key);
    if (at < 0) return -1;
    const qsizetype end = log.indexOf(" ms", at + key.size());
    if (end < 0) return -1;
    bool ok = false;
    const double ms = log.mid(at + key.size(), end - at - key.size()).toDouble(&ok);
    return ok ? ms : -1;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes connections (the system completes them into the backlog) and never
// reads or answers a byte.
class HangingServer {
public:
    HangingServer() { server_.listen(QHostAddress::LocalHost, 0); }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()); }

private:
    QTcpServer server_;
};

// The program's environment: HOME at `home`, offscreen, every remote
// service at a closed port (the update server at `update_server` when given).
QProcessEnvironment program_environment(const QString& home, const QString& update_server = {}) {
    const QString closed = QStringLiteral("http://127.0.0.1:%1").arg(bench::closed_port());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    for (const char* var : {"OV_SUPABASE_URL", "OV_SPOTLIGHT_API_BASE_URL", "OV_ACCOUNT_PORTAL_URL"}) {
        env.insert(QString::fromLatin1(var), closed);
    }
    env.insert(QStringLiteral("OSTREVAN_COMFYUI_REPO_URL"), closed + QStringLiteral("/ComfyUI.git"));
    env.insert(QStringLiteral("OSTREVAN_PYTORCH_INDEX_URL"), closed + QStringLiteral("/whl"));
    // The ffmpeg check (3.5 s after the start) and the model catalog would
    // otherwise download from the internet while the memory is read.
    env.insert(QStringLiteral("OSTREVAN_FFMPEG_BASE_URL"), closed + QStringLiteral("/ffmpeg"));
    env.insert(QStringLiteral("OSTREVAN_MODEL_CATALOG_URL"), closed + QStringLiteral("/model-list.json"));
    env.insert(QStringLiteral("OSTREVAN_WEBSITE_URL"), closed);
    env.insert(QStringLiteral("OSTREVAN_UPDATE_BASE_URL"),
               (update_server.isEmpty() ? closed : update_server) + QStringLiteral("/api/updates"));
    env.remove(QStringLiteral("OSTREVAN_TEST_RESTART_ONCE"));
    env.remove(QStringLiteral("OSTREVAN_TEST_VISIT_PAGES"));
    return env;
}

Run run_once(const QString& program, std::chrono::milliseconds settle, bool wait_for_stretch,
             const QString& update_server = {}, bool lean = false) {
    Run r;
    QTemporaryDir home;
    QProcessEnvironment env = program_environment(home.path(), update_server);
    if (!lean) env.insert(QStringLiteral("OSTREVAN_ENABLE_SPOTLIGHT"), QStringLiteral("1"));
    if (lean) {
        // The memory comparison: Spotlight off, every page visited after
        // the first reading.
        env.insert(QStringLiteral("OSTREVAN_ENABLE_SPOTLIGHT"), QStringLiteral("0"));
        // The visits begin after the first reading.
        env.insert(QStringLiteral("OSTREVAN_TEST_VISIT_PAGES"), QString::number(settle.count() + 1000));
    }
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QString log_path = home.path() + QStringLiteral("/.ostrevan/manager.log");

    const Clock::time_point start = Clock::now();
    p.start(program, {});
    if (!p.waitForStarted(10000)) return r;
    bool shown = false;
    Clock::time_point shown_at;
    bool visited = false;
    Clock::time_point visited_at;
    Clock::time_point last_turn = Clock::now();
    while (ms_since(start) < 30000) {
        // The bench's own loop sleeps 1 ms a turn: its longest turn in the
        // program's watched 10 s is what the machine's load alone costs.
        const Clock::time_point turn = Clock::now();
        if (shown && turn - shown_at < std::chrono::seconds(10)) {
            r.floor_ms =
                std::max(r.floor_ms, std::chrono::duration<double, std::milli>(turn - last_turn).count());
        }
        last_turn = turn;
        QFile log(log_path);
        if (log.open(QIODevice::ReadOnly)) {
            const QByteArray text = log.readAll();
            if (r.splash_ms < 0 && text.contains(": Splash shown")) r.splash_ms = ms_since(start);
            if (r.window_ms < 0 && text.contains(": Main window constructed")) r.window_ms = ms_since(start);
            if (!shown && text.contains(": Main window shown")) {
                shown = true;
                shown_at = Clock::now();
            }
            if (wait_for_stretch && r.stretch_ms < 0) r.stretch_ms = logged_stretch(text);
            if (lean && !visited && text.contains(": Visited every page")) {
                visited = true;
                visited_at = Clock::now();
            }
        }
        if (shown && r.rss_mb < 0 && Clock::now() - shown_at >= settle) r.rss_mb = resident_mb(p.processId());
        if (visited && r.visited_rss_mb < 0 && Clock::now() - visited_at >= settle) {
            r.visited_rss_mb = resident_mb(p.processId());
        }
        if (lean) {
            if (r.visited_rss_mb >= 0 || (shown && Clock::now() - shown_at > std::chrono::seconds(30))) break;
        } else if (r.rss_mb >= 0 && (!wait_for_stretch || r.stretch_ms >= 0 ||
                                     Clock::now() - shown_at > std::chrono::seconds(15))) {
            break;
        }
        if (p.state() != QProcess::Running) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    if (!p.waitForFinished(15000)) {
        p.kill();
        p.waitForFinished();
    }
    return r;
}

// Stands in for a host plug-in's sidecar: serves until stopped, and with
// IGNORE_TERM beside it ignores the terminate request.
constexpr const char* kBenchSidecar = R"(import os, signal, sys, time
if os.path.exists(os.path.join(os.path.dirname(os.path.abspath(__file__)), "IGNORE_TERM")):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
print("serving", flush=True)
while True:
    time.sleep(0.05)
)";

bool write_file(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

bool file_contains(const QString& path, const QByteArray& text) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.readAll().contains(text);
}

// The quit with both sidecars running (their installed copies in HOME),
// Spotlight off: the program is terminated, which closes its window as a
// quit from the tray does, once the window shows and both sidecars serve.
// Returns the milliseconds from the terminate request to the program's
// end, or -1.
double quit_ms(const QString& program, bool sidecars_ignore_term) {
    QTemporaryDir home;
    for (const char* folder : {"ps_uxp_plugin/com.ostrevan.bridge.ps", "ae_cep_plugin/com.ostrevan.bridge"}) {
        const QString sidecar =
            home.path() + QStringLiteral("/.ostrevan/%1/sidecar/").arg(QLatin1String(folder));
        if (!write_file(sidecar + QStringLiteral("server.py"), kBenchSidecar)) return -1;
        if (sidecars_ignore_term && !write_file(sidecar + QStringLiteral("IGNORE_TERM"), {})) return -1;
    }
    QProcessEnvironment env = program_environment(home.path());
    env.insert(QStringLiteral("OSTREVAN_ENABLE_SPOTLIGHT"), QStringLiteral("0"));
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.setStandardOutputFile(QProcess::nullDevice());
    const QString data = home.path() + QStringLiteral("/.ostrevan/");
    p.start(program, {});
    if (!p.waitForStarted(10000)) return -1;
    const Clock::time_point start = Clock::now();
    bool ready = false;
    while (!ready && ms_since(start) < 30000 && p.state() == QProcess::Running) {
        ready = file_contains(data + QStringLiteral("manager.log"), ": Main window shown") &&
                file_contains(data + QStringLiteral("ps_sidecar.log"), "serving") &&
                file_contains(data + QStringLiteral("ae_sidecar.log"), "serving");
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!ready) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    const Clock::time_point asked = Clock::now();
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    const bool ended = p.waitForFinished(30000);
    const double ms = ms_since(asked);
    if (!ended) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    return ms;
}

// The plain window's resident memory `settle` after it showed, started the
// way the program is (temporary HOME, offscreen).
double minimal_window_mb(const QString& plain_window, std::chrono::milliseconds settle) {
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(plain_window, {});
    double mb = -1;
    if (p.waitForStarted(10000) && p.waitForReadyRead(10000) && p.readAll().contains("shown")) {
        std::this_thread::sleep_for(settle);
        mb = resident_mb(p.processId());
    }
    p.kill();
    p.waitForFinished();
    return mb;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

// The quit beside sidecars that ignore the terminate request, and its
// reference, the same quit beside sidecars that stop when asked (only the
// latter with --small: the former waits out the whole stop wait).
int quit_series(const QString& program, int runs, bool small) {
    std::vector<double> quit_stubborn, quit_prompt;
    for (int i = 0; i < runs; ++i) {
        const double prompt = quit_ms(program, false);
        const double stubborn = small ? 0.0 : quit_ms(program, true);
        if (prompt < 0 || stubborn < 0) {
            std::fprintf(stderr, "quit run %d: the program did not start up or end\n", i + 1);
            return 1;
        }
        if (small) {
            std::printf("quit run %d: %.0f ms beside sidecars that stop when asked\n", i + 1, prompt);
        } else {
            std::printf(
                "quit run %d: %.0f ms beside two sidecars that ignore the terminate request, %.0f ms "
                "beside two that stop when asked\n",
                i + 1, stubborn, prompt);
            quit_stubborn.push_back(stubborn);
        }
        quit_prompt.push_back(prompt);
    }
    if (!small) {
        const double worst = *std::max_element(quit_stubborn.begin(), quit_stubborn.end());
        std::printf(
            "median of %d, from the terminate request to the program's end: %.0f ms (worst %.0f ms) beside "
            "two sidecars that ignore it (target 3500 ms): %s; %.0f ms beside two that stop when asked; load "
            "%.1f\n",
            runs, median(quit_stubborn), worst, worst <= 3500 ? "met" : "MISSED", median(quit_prompt),
            bench::load_one_minute());
    }
    return 0;
}

// The memory 3 s after showing, Spotlight off, services closed, and 3 s
// after every page was opened, each run beside the plain window.
int memory_series(const QString& program, const QString& plain_window, int runs, bool small) {
    const std::chrono::milliseconds memory_settle{small ? 300 : 3000};
    std::vector<double> lean_start, lean_visited, minimal;
    for (int i = 0; i < runs; ++i) {
        const Run r = run_once(program, memory_settle, false, {}, true);
        const double reference = minimal_window_mb(plain_window, memory_settle);
        if (r.rss_mb < 0 || r.visited_rss_mb < 0 || reference < 0) {
            std::fprintf(stderr, "memory run %d: no reading (start %.1f, pages %.1f, minimal window %.1f)\n",
                         i + 1, r.rss_mb, r.visited_rss_mb, reference);
            return 1;
        }
        std::printf(
            "memory run %d, Spotlight off: %.1f MB at start, %.1f MB after every page; minimal window %.1f "
            "MB\n",
            i + 1, r.rss_mb, r.visited_rss_mb, reference);
        lean_start.push_back(r.rss_mb);
        lean_visited.push_back(r.visited_rss_mb);
        minimal.push_back(reference);
    }
    const double ls = median(lean_start), lv = median(lean_visited), reference = median(minimal);
    std::printf(
        "median of %d, %.0f ms after showing, Spotlight off, services closed: %.1f MB at start, %.1f MB "
        "after "
        "every page; a minimal Qt Widgets window of the same size %.1f MB: %.2fx (target 2x), %.2fx after "
        "every page (target 2.5x): %s\n",
        runs, double(memory_settle.count()), ls, lv, reference, ls / reference, lv / reference,
        ls <= 2 * reference && lv <= 2.5 * reference ? "met" : "MISSED");
    std::printf("load %.1f\n", bench::load_one_minute());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const BenchArgs args(argc, argv);
    const int runs = int(args.integer("runs", args.small ? 1 : 5));
    const std::chrono::milliseconds settle{args.small ? 200 : 1500};
    const QString program = QString::fromStdString(args.text("program", OSTREVAN_BENCH_PROGRAM));
    const QString plain_window =
        QString::fromStdString(args.text("plain-window", OSTREVAN_BENCH_PLAIN_WINDOW));
    const bool wait_for_stretch = !args.small;
    // --series=quit runs only the quit series, --series=memory only the
    // memory one.
    const std::string series = args.text("series", "all");
    if (series == "quit") return quit_series(program, runs, args.small);
    if (series == "memory") return memory_series(program, plain_window, runs, args.small);
    std::vector<double> splash, window, rss, stretch, floors, plain;
    for (int i = 0; i < runs; ++i) {
        const Run r = run_once(program, settle, wait_for_stretch);
        // The plain window, read as long after its show.
        const double reference = minimal_window_mb(plain_window, settle);
        if (r.splash_ms < 0 || r.window_ms < 0 || r.rss_mb < 0 || reference < 0) {
            std::fprintf(stderr, "run %d: the program did not start up (splash %.0f, window %.0f)\n", i + 1,
                         r.splash_ms, r.window_ms);
            return 1;
        }
        std::printf(
            "run %d: splash %.0f ms, window constructed %.0f ms, resident %.1f MB (the plain window %.1f MB)",
            i + 1, r.splash_ms, r.window_ms, r.rss_mb, reference);
        if (wait_for_stretch) {
            std::printf(
                ", longest GUI stretch after showing %.0f ms (the bench's own loop beside it: %.0f ms)",
                r.stretch_ms, r.floor_ms);
        }
        std::printf("\n");
        if (r.stretch_ms >= 0) stretch.push_back(r.stretch_ms);
        if (r.floor_ms >= 0) floors.push_back(r.floor_ms);
        splash.push_back(r.splash_ms);
        window.push_back(r.window_ms);
        rss.push_back(r.rss_mb);
        plain.push_back(reference);
    }
    const double s = median(splash), w = median(window), m = median(rss), pm = median(plain);
    std::printf(
        "median of %d: splash %.0f ms (target 300), window constructed %.0f ms (target 1000), "
        "resident %.1f MB (target 80), Spotlight on and offline, %.0f ms after showing: %.2fx a plain Qt "
        "Widgets window of the same size (%.1f MB) (target 3.5x): %s\n",
        runs, s, w, m, double(settle.count()), m / pm, pm, m <= 3.5 * pm ? "met" : "MISSED");
    std::printf("load %.1f\n", bench::load_one_minute());
    if (wait_for_stretch) {
        const double longest = stretch.empty() ? -1 : *std::max_element(stretch.begin(), stretch.end());
        const double floor = floors.empty() ? -1 : *std::max_element(floors.begin(), floors.end());
        std::printf(
            "longest GUI stretch in the first 10 s after showing, Spotlight on, services closed, over %zu "
            "runs: median %.0f ms, worst %.0f ms (target 50): %s; noise floor (the bench's 1 ms loop) worst "
            "%.0f ms\n",
            stretch.size(), median(stretch), longest, longest >= 0 && longest <= 50 ? "met" : "MISSED",
            floor);
    }

    if (const int code = memory_series(program, plain_window, runs, args.small); code != 0) return code;

    const HangingServer hanging;
    std::vector<double> hanging_window;
    for (int i = 0; i < runs; ++i) {
        const Run r = run_once(program, settle, false, hanging.url());
        if (r.window_ms < 0) {
            std::fprintf(stderr, "hanging update server, run %d: no main window\n", i + 1);
            return 1;
        }
        std::printf("hanging update server, run %d: window constructed %.0f ms\n", i + 1, r.window_ms);
        hanging_window.push_back(r.window_ms);
    }
    const double h = median(hanging_window);
    std::printf(
        "median of %d with a hanging update server: window constructed %.0f ms, %.2fx the time with it "
        "closed (target 1.5x)\n",
        runs, h, w > 0 ? h / w : -1.0);

    return quit_series(program, runs, args.small);
}
