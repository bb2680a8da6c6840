// The real program while its managed ComfyUI floods its output. The engine
// is a stand-in (a Python script installed as the managed ComfyUI, started
// by the program's auto-start) that answers /system_stats, stays quiet for a
// few seconds, then prints either many short lines (a noisy custom node, a
// progress line per step) or one huge line (a dumped image), then runs on
// quietly. Figures, each beside its reference from the same run:
//  - resident memory just before the flood (idle) and its peak from the
//    flood's start to a second after its end; target at most 2x idle;
//  - the longest GUI stretch from 4 s after the window shows (the start's
//    own work is bench_startup's figure) to the end of the watched time
//    (the program logs it), beside the same figure of a run whose engine
//    stays quiet and the longest turn of this bench's own 1 ms loop over
//    the same time; target at most 100 ms;
//  - the time from SIGTERM to the program's exit, sent a second into an
//    engine's endless flood of short lines, beside the same with the quiet
//    engine (medians of runs in turns); target no longer.
//   bench_engine_flood [--small] [--lines-mb=200] [--line-mb=20] [--watch-seconds=45] [--term-runs=5]
//                      [--program=PATH]

#include "bench/bench_args.h"
#include "bench/closed_port.h"
#include "bench/resident_memory.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTcpServer>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

const char* const kEngine = R"(import http.server, os, sys, threading, time
port = int(sys.argv[sys.argv.index("--port") + 1])
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b'{"system": {}, "devices": []}'
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", port), H)
threading.Thread(target=server.serve_forever, daemon=True).start()
print("To see the GUI go to: http://127.0.0.1:%d" % port, flush=True)
parent = os.getppid()
state = os.environ["FLOOD_STATE"]
def mark(word):
    with open(state + ".tmp", "w") as f:
        f.write(word)
    os.replace(state + ".tmp", state)
time.sleep(float(os.environ["FLOOD_IDLE_S"]))
kind = os.environ["FLOOD_KIND"]
total = int(os.environ["FLOOD_BYTES"])
out = sys.stdout.buffer
mark("begin")
if kind == "lines":
    block = b"".join(b"step %08d: noisy custom node progress  12%%|###   |\n" % i for i in range(20000))
    sent = 0
    while total < 0 or sent < total:
        out.write(block)
        sent += len(block)
elif kind == "line":
    chunk = b"QUFB" * (1 << 18)
    for _ in range(max(1, total >> 20)):
        out.write(chunk)
    out.write(b"\n")
out.flush()
mark("done")
# Ends with the program, also when the bench had to kill it.
while os.getppid() == parent:
    time.sleep(0.2)
)";

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double logged_stretch(const QByteArray& log) {
    static const QByteArray key = "Longest GUI stretch ";
    const qsizetype at = log.indexOf(key);
    if (at < 0) return -1;
    const qsizetype colon = log.indexOf(": ", at + key.size());
    const qsizetype end = log.indexOf(" ms", colon);
    if (colon < 0 || end < 0) return -1;
    bool ok = false;
    const double ms = log.mid(colon + 2, end - colon - 2).toDouble(&ok);
    return ok ? ms : -1;
}

struct Trial {
    QString kind;  // "lines", "line" or "none"
    qint64 bytes = 0;
    bool term_in_flood = false;  // SIGTERM a second into the flood, else after the watch
    int watch_s = 0;             // 0: the stretch is not waited for
};

struct Outcome {
    bool ok = false;
    double idle_mb = -1;
    double peak_mb = -1;
    double flood_s = -1;     // from the flood's start to the engine's last byte written
    double stretch_ms = -1;  // the program's longest GUI stretch over the watch
    double floor_ms = -1;    // this bench's longest 1 ms loop turn over the same time
    double term_ms = -1;     // SIGTERM to exit
    QString failure;
};

// The stretch is watched from this long after the window shows: after the
// engine's start, before its flood begins (its quiet seconds are longer).
constexpr int watch_after_ms = 4000;

Outcome run_trial(const QString& program, const Trial& t, double idle_s) {
    Outcome r;
    QTemporaryDir home;
    const QString engine = home.path() + QStringLiteral("/engine");
    QDir().mkpath(engine + QStringLiteral("/.venv/bin"));
    {
        QFile main(engine + QStringLiteral("/main.py"));
        if (!main.open(QIODevice::WriteOnly)) return r;
        main.write(kEngine);
    }
    const QString python =
        QFileInfo(QStandardPaths::findExecutable(QStringLiteral("python3"))).canonicalFilePath();
    if (python.isEmpty() || !QFile::link(python, engine + QStringLiteral("/.venv/bin/python"))) {
        r.failure = QStringLiteral("no python3 for the stand-in engine");
        return r;
    }
    const int port = bench::closed_port();
    const QString config_dir = home.path() + QStringLiteral("/.config/ostrevan-comfyui-bridge");
    QDir().mkpath(config_dir);
    {
        QFile config(config_dir + QStringLiteral("/config.json"));
        if (!config.open(QIODevice::WriteOnly)) return r;
        config.write(QStringLiteral("{\"comfyui_path\": \"%1\", \"port\": %2, \"autostart_comfyui\": true}")
                         .arg(engine)
                         .arg(port)
                         .toUtf8());
    }
    const QString state = home.path() + QStringLiteral("/flood.state");
    const QString closed = QStringLiteral("http://127.0.0.1:%1").arg(bench::closed_port());

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    for (const char* var :
         {"OV_SUPABASE_URL", "OV_SPOTLIGHT_API_BASE_URL", "OV_ACCOUNT_PORTAL_URL", "OSTREVAN_WEBSITE_URL"})
        env.insert(QString::fromLatin1(var), closed);
    env.insert(QStringLiteral("OSTREVAN_COMFYUI_REPO_URL"), closed + QStringLiteral("/ComfyUI.git"));
    env.insert(QStringLiteral("OSTREVAN_PYTORCH_INDEX_URL"), closed + QStringLiteral("/whl"));
    env.insert(QStringLiteral("OSTREVAN_FFMPEG_BASE_URL"), closed + QStringLiteral("/ffmpeg"));
    env.insert(QStringLiteral("OSTREVAN_MODEL_CATALOG_URL"), closed + QStringLiteral("/model-list.json"));
    env.insert(QStringLiteral("OSTREVAN_UPDATE_BASE_URL"), closed + QStringLiteral("/api/updates"));
    env.insert(QStringLiteral("OSTREVAN_ENABLE_SPOTLIGHT"), QStringLiteral("0"));
    for (const char* var :
         {"OSTREVAN_TEST_RESTART_ONCE", "OSTREVAN_TEST_VISIT_PAGES", "OSTREVAN_TEST_UPDATE_ONCE"})
        env.remove(QString::fromLatin1(var));
    if (t.watch_s > 0) {
        env.insert(QStringLiteral("OSTREVAN_TEST_WATCH_GUI_SECONDS"), QString::number(t.watch_s));
        // The start's own work (the pages' first loads, the engine's start)
        // is another figure (bench_startup): only what comes after counts.
        env.insert(QStringLiteral("OSTREVAN_TEST_WATCH_GUI_AFTER_MS"), QString::number(watch_after_ms));
    }
    env.insert(QStringLiteral("FLOOD_STATE"), state);
    env.insert(QStringLiteral("FLOOD_IDLE_S"), QString::number(idle_s));
    env.insert(QStringLiteral("FLOOD_KIND"), t.kind);
    env.insert(QStringLiteral("FLOOD_BYTES"), QString::number(t.bytes));

    QProcess p;
    p.setProcessEnvironment(env);
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    const QString log_path = home.path() + QStringLiteral("/.ostrevan/manager.log");
    p.start(program, {});
    if (!p.waitForStarted(10000)) {
        r.failure = QStringLiteral("the program did not start");
        return r;
    }
    const qint64 pid = p.processId();
    const auto state_is = [&](const char* word) {
        QFile f(state);
        return f.open(QIODevice::ReadOnly) && f.readAll() == word;
    };
    const Clock::time_point start = Clock::now();
    Clock::time_point last_turn = Clock::now();
    Clock::time_point began{}, done{};
    bool shown = false;
    Clock::time_point shown_at{};
    double last_mb = -1;
    while (ms_since(start) < 180000 && p.state() == QProcess::Running) {
        const Clock::time_point turn = Clock::now();
        if (shown && turn - shown_at >= std::chrono::milliseconds(watch_after_ms) &&
            (t.watch_s == 0 || turn - shown_at < std::chrono::seconds(t.watch_s)))
            r.floor_ms =
                std::max(r.floor_ms, std::chrono::duration<double, std::milli>(turn - last_turn).count());
        last_turn = turn;
        const double mb = resident_mb(pid);
        if (!shown) {
            QFile log(log_path);
            if (log.open(QIODevice::ReadOnly) && log.readAll().contains(": Main window shown")) {
                shown = true;
                shown_at = Clock::now();
            }
        }
        // A short flood may be over before the first look.
        if (began == Clock::time_point{} && (state_is("begin") || state_is("done"))) {
            began = Clock::now();
            r.idle_mb = last_mb;  // the last reading before the flood
        }
        if (began != Clock::time_point{} && done == Clock::time_point{} && state_is("done")) {
            done = Clock::now();
            r.flood_s = ms_since(began) / 1000.0;
        }
        if (began != Clock::time_point{} &&
            (done == Clock::time_point{} || Clock::now() - done < std::chrono::seconds(1)))
            r.peak_mb = std::max(r.peak_mb, mb);
        last_mb = mb;
        if (t.term_in_flood && began != Clock::time_point{} &&
            Clock::now() - began >= std::chrono::seconds(1))
            break;
        if (!t.term_in_flood && done != Clock::time_point{} &&
            Clock::now() - done >= std::chrono::seconds(1)) {
            if (t.watch_s == 0) break;
            QFile log(log_path);
            if (log.open(QIODevice::ReadOnly)) r.stretch_ms = logged_stretch(log.readAll());
            if (r.stretch_ms >= 0) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (p.state() != QProcess::Running) {
        r.failure = QStringLiteral("the program ended by itself");
        return r;
    }
    if (began == Clock::time_point{})
        r.failure = QStringLiteral("the engine never began (not started by the program?)");
    const Clock::time_point term = Clock::now();
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        r.failure = QStringLiteral("no exit within 120 s of SIGTERM");
        return r;
    }
    r.term_ms = ms_since(term);
    r.ok = r.failure.isEmpty();
    return r;
}

const char* verdict(bool met) {
    return met ? "met" : "MISSED";
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const BenchArgs args(argc, argv);
    const QString program = QString::fromStdString(args.text("program", OSTREVAN_BENCH_PROGRAM));
    const double lines_mb = args.number("lines-mb", args.small ? 4 : 200, 0.1);
    const double line_mb = args.number("line-mb", args.small ? 2 : 20, 1);
    const double idle_s = args.small ? 1.0 : 5.0;
    // Long enough for start-up, the quiet seconds and the flood.
    const int watch_s = args.small ? 0 : int(args.integer("watch-seconds", 45, 10));
    std::printf("load before: %s",
                [] {
                    QFile f(QStringLiteral("/proc/loadavg"));
                    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string("?\n");
                }()
                    .c_str());

    const auto memory = [](const char* what, const Outcome& o) {
        std::printf(
            "%s: printed in %.2f s; resident %.1f MB idle, %.1f MB at the peak: %.2fx idle (target 2x): %s\n",
            what, o.flood_s, o.idle_mb, o.peak_mb, o.peak_mb / o.idle_mb,
            verdict(o.peak_mb <= 2 * o.idle_mb));
        if (o.stretch_ms >= 0)
            std::printf("    its longest GUI stretch %.0f ms; this bench's own 1 ms loop %.0f ms\n",
                        o.stretch_ms, o.floor_ms);
        std::fflush(stdout);
    };
    const auto report_failure = [](const char* what, const Outcome& o) {
        std::fprintf(stderr, "%s: %s\n", what, qPrintable(o.failure));
        return 1;
    };
    const Outcome quiet = run_trial(program, {QStringLiteral("none"), 0, false, watch_s}, idle_s);
    if (!quiet.ok) return report_failure("quiet engine", quiet);
    const Outcome lines =
        run_trial(program, {QStringLiteral("lines"), qint64(lines_mb * 1e6), false, watch_s}, idle_s);
    memory(QStringLiteral("%1 MB of short lines").arg(lines_mb).toUtf8().constData(), lines);
    if (!lines.ok) return report_failure("short lines", lines);
    const Outcome line =
        run_trial(program, {QStringLiteral("line"), qint64(line_mb * (1 << 20)), false, watch_s}, idle_s);
    memory(QStringLiteral("one line of %1 MiB").arg(line_mb).toUtf8().constData(), line);
    if (!line.ok) return report_failure("one line", line);
    // SIGTERM in the flood and with a quiet engine, in turns, so that the
    // machine's load falls on both alike.
    const int term_runs = int(args.integer("term-runs", args.small ? 1 : 5));
    std::vector<double> flood_terms, quiet_terms;
    for (int i = 0; i < term_runs; ++i) {
        // An engine that never stops printing: the signal comes in the flood.
        const Outcome term = run_trial(program, {QStringLiteral("lines"), -1, true, 0}, idle_s);
        if (!term.ok) return report_failure("SIGTERM in the flood", term);
        const Outcome quiet_term = run_trial(program, {QStringLiteral("none"), 0, true, 0}, idle_s);
        if (!quiet_term.ok) return report_failure("SIGTERM, quiet engine", quiet_term);
        flood_terms.push_back(term.term_ms);
        quiet_terms.push_back(quiet_term.term_ms);
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const auto listed = [](const std::vector<double>& v) {
        QStringList parts;
        for (double ms : v) parts << QString::number(ms, 'f', 0);
        return parts.join(QStringLiteral(", ")).toStdString();
    };

    if (watch_s > 0) {
        const double worst = std::max(lines.stretch_ms, line.stretch_ms);
        std::printf(
            "longest GUI stretch from %.0f s to %d s after showing: short lines %.0f ms, one line %.0f ms "
            "(target 100): %s; the same program with a quiet engine %.0f ms; this bench's own 1 ms loop "
            "%.0f / %.0f / %.0f ms\n",
            watch_after_ms / 1000.0, watch_s, lines.stretch_ms, line.stretch_ms,
            verdict(worst >= 0 && worst <= 100), quiet.stretch_ms, lines.floor_ms, line.floor_ms,
            quiet.floor_ms);
    }
    const double flood_term = median(flood_terms), quiet_term = median(quiet_terms);
    std::printf(
        "SIGTERM to exit, a second into an endless flood of short lines, median of %d: %.0f ms (%s); with a "
        "quiet "
        "engine %.0f ms (%s) (target no longer, with 50 ms of noise allowed): %s\n",
        term_runs, flood_term, listed(flood_terms).c_str(), quiet_term, listed(quiet_terms).c_str(),
        verdict(flood_term <= quiet_term + 50));
    std::printf("SIGTERM to exit after the watch: quiet %.0f ms, short lines %.0f ms, one line %.0f ms\n",
                quiet.term_ms, lines.term_ms, line.term_ms);
    std::printf("load after: %s",
                [] {
                    QFile f(QStringLiteral("/proc/loadavg"));
                    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string("?\n");
                }()
                    .c_str());
    return 0;
}
