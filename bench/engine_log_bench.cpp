// The Engine page's log through a long run of ordinary ComfyUI output: a
// prompt a minute, each with a sampler's progress bar redrawn ten times a
// second, its "Prompt executed" line and the next "got prompt". The lines
// go through the page's own bounded log (5,000 lines) on a shown view, one
// simulated minute after another, as fast as the view takes them; after
// each minute the heap in use is read. Beside it, in the same run:
// - the same log with its document keeping its undo history, as every
//   view did before (the growth it adds is what the bound did not hold);
// - the floor: a bare view given the same last 5,000 lines at once (what
//   the bounded text itself holds).
// Printed: the heap each holds after 10 and 30 minutes and its growth from
// minute 10 to minute 30 (target: flat, under 0.5 MB), and the GUI-thread
// time per line once the view is full against while it fills.
//   bench_engine_log [--small] [--minutes=M] [--lines-per-minute=N]

#include "bench/bench_args.h"
#include "bench/machine_load.h"
#include "manager/engine/ui/engine_log.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QTextDocument>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

using namespace ostrevan;
using Clock = std::chrono::steady_clock;

namespace {

double heap_mb() {
#if defined(__GLIBC__)
    malloc_trim(0);
    return static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0);
#else
    return -1;
#endif
}

// The `n`-th line of the output: mostly the sampler's bar, as tqdm redraws
// it, with a prompt's lines between the runs.
QString comfyui_line(long long n, int lines_per_minute) {
    const long long in_minute = n % lines_per_minute;
    const long long prompt = n / lines_per_minute;
    if (in_minute == 0) return QStringLiteral("got prompt");
    if (in_minute == lines_per_minute - 1)
        return QStringLiteral("Prompt executed in %1.%2 seconds")
            .arg(40 + prompt % 17)
            .arg(prompt % 100, 2, 10, QLatin1Char('0'));
    const int step = int(in_minute % 20) + 1;
    const int filled = step / 2;
    return QStringLiteral("%1%|%2%3| %4/20 [00:%5<00:%6, %7.%8it/s]")
        .arg(step * 5, 3)
        .arg(QString(filled, QChar(0x2588)))
        .arg(QString(10 - filled, QLatin1Char(' ')))
        .arg(step, 2)
        .arg(step * 3 % 60, 2, 10, QLatin1Char('0'))
        .arg((20 - step) * 3 % 60, 2, 10, QLatin1Char('0'))
        .arg(2 + step % 3)
        .arg(step * 7 % 100, 2, 10, QLatin1Char('0'));
}

struct Run {
    std::vector<double> heap;  // after each minute, less the heap before the view was made
    double filling_us = 0;     // per line while the view fills
    double full_us = 0;        // per line once it is full
};

Run run_log(int minutes, int per_minute, bool keep_undo) {
    Run run;
    const double before = heap_mb();
    auto view = std::make_unique<QPlainTextEdit>();
    view->setReadOnly(true);
    view->resize(900, 400);
    view->show();
    auto* log = new EngineLog(view.get(), EngineLogLimits{}, std::chrono::milliseconds(50));
    if (keep_undo) view->setUndoRedoEnabled(true);
    long long n = 0;
    double filling = 0, full = 0;
    long long filling_lines = 0, full_lines = 0;
    for (int minute = 0; minute < minutes; ++minute) {
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < per_minute; ++i, ++n) {
            log->append(comfyui_line(n, per_minute));
            // The view is painted now and then, as the batches come.
            if (i % 5 == 4) QCoreApplication::processEvents();
        }
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (n <= EngineLogLimits{}.view_lines) {
            filling += us;
            filling_lines += per_minute;
        } else {
            full += us;
            full_lines += per_minute;
        }
        run.heap.push_back(heap_mb() - before);
    }
    run.filling_us = filling_lines ? filling / double(filling_lines) : -1;
    run.full_us = full_lines ? full / double(full_lines) : -1;
    return run;
}

// The same last lines in a bare view, given at once.
double floor_mb(int minutes, int per_minute) {
    const double before = heap_mb();
    auto view = std::make_unique<QPlainTextEdit>();
    view->setReadOnly(true);
    view->resize(900, 400);
    view->show();
    const long long total = static_cast<long long>(minutes) * per_minute;
    const int kept = EngineLogLimits{}.view_lines;
    QStringList lines;
    for (long long n = std::max<long long>(0, total - kept); n < total; ++n)
        lines << comfyui_line(n, per_minute);
    view->setPlainText(lines.join(QLatin1Char('\n')));
    QCoreApplication::processEvents();
    lines.clear();
    return heap_mb() - before;
}

double at(const std::vector<double>& heap, int minute) {
    return heap.empty() ? -1 : heap[std::min<std::size_t>(heap.size(), std::size_t(minute)) - 1];
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const BenchArgs args(argc, argv);
    const int minutes = int(args.integer("minutes", args.small ? 3 : 30));
    const int per_minute = int(args.integer("lines-per-minute", args.small ? 200 : 600, 3));
    const int middle = std::max(1, minutes / 3);
    std::printf("%s\n", bench::machine_load().c_str());

    const Run now = run_log(minutes, per_minute, false);
    const Run undo = run_log(minutes, per_minute, true);
    const double floor = floor_mb(minutes, per_minute);
    const double growth = at(now.heap, minutes) - at(now.heap, middle);
    std::printf(
        "engine log, %d simulated minutes of %d ComfyUI lines: heap %.2f MB at minute %d, %.2f MB at minute "
        "%d: growth %.2f MB (target flat, under 0.5 MB): %s\n",
        minutes, per_minute, at(now.heap, middle), middle, at(now.heap, minutes), minutes, growth,
        growth < 0.5 ? "met" : "MISSED");
    std::printf(
        "  reference, its undo history kept (as before): %.2f MB at minute %d, %.2f MB at minute %d\n",
        at(undo.heap, middle), middle, at(undo.heap, minutes), minutes);
    std::printf("  reference, the same last %d lines in a bare view given at once: %.2f MB\n",
                EngineLogLimits{}.view_lines, floor);
    std::printf("  GUI-thread time per line: %.1f us while the view fills, %.1f us once it is full\n",
                now.filling_us, now.full_us);
    std::printf("  heap by minute:");
    for (double mb : now.heap) std::printf(" %.2f", mb);
    std::printf("\n");
    return 0;
}
