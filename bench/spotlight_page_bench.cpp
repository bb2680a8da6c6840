// The Spotlight page's demo feed: 104 cards made and handed to the four
// lanes per render, with every picture already decoded in the cache (a
// placeholder pool of 40 JPEG files of 900 x 1200 px, read once before the
// clock starts). Prints the mean and worst render time (target < 250 ms),
// and the resident memory after the ten renders (right after the last, once
// the page has handed its freed heap back, and after a full trim) next to the
// bound of the picture caches plus 100 MB.
//
// With --idle=S it measures instead what the page costs at rest: the real
// page at --width x --height (1100 x 720) with the demo rows, shown and
// active, its real timers running and nothing moving the pointer, for S
// seconds (30 in the full run). Prints the process's CPU time as a share of
// the wall time (target at most 4 %), the times a second the process went
// to sleep and woke up again, and how far the lanes moved.
//   bench_spotlight_page [--small] [--renders=N] [--idle=S] [--width=PX] [--height=PX]

#include "bench/bench_args.h"
#include "bench/bench_home.h"
#include "bench/resident_memory.h"
#include "manager/spotlight/spotlight_images.h"
#include "manager/spotlight/ui/spotlight_card.h"
#include "manager/spotlight/ui/spotlight_pixmaps.h"
#include "manager/spotlight/ui/spotlight_tab.h"
#include "tests/support/spotlight_pictures.h"

#include <QApplication>
#include <QCursor>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <malloc.h>
#include <sys/resource.h>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <ctime>
#include <numeric>
#include <vector>

using namespace ostrevan;
using Clock = std::chrono::steady_clock;

namespace {

bool pictures_settled(SpotlightTab* page) {
    for (detail::SpotlightAutoRow* row : page->_all_rows)
        for (detail::SpotlightBentoCard* card : page->_row_cards(row))
            if (card->loading()) return false;
    return true;
}

// Each time the process gave up the processor to wait counts once: a wake-up.
long voluntary_waits() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

double process_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

int idle_cost(const BenchArgs& args, double seconds) {
    const int width = int(args.number("width", 1100, 320));
    const int height = int(args.number("height", 720, 240));
    SpotlightTab page(nullptr);  // no client: the demo rows
    page.resize(width, height);
    QCursor::setPos(-1000, -1000);  // a pointer over a lane would hold it
    page.show();
    page.activateWindow();
    if (!QTest::qWaitForWindowExposed(&page, 5000) ||
        !QTest::qWaitFor([&] { return page.render_count() >= 1 && pictures_settled(&page); }, 60000)) {
        std::fprintf(stderr, "the page did not show its pictures\n");
        return 1;
    }
    // The lanes measure and start; the first scalings of every picture pass.
    QTest::qWait(2000);
    std::vector<double> start_pos;
    for (detail::SpotlightAutoRow* row : page._all_rows) start_pos.push_back(row->scroll_pos());
    const double cpu0 = process_cpu_ms();
    const long waits0 = voluntary_waits();
    const auto t0 = Clock::now();
    {
        // The program's own event loop, which sleeps until a timer or an
        // event is due (QTest::qWait would wake it every 10 ms).
        QEventLoop loop;
        QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
        loop.exec();
    }
    const double wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const double cpu_ms = process_cpu_ms() - cpu0;
    const long waits = voluntary_waits() - waits0;
    int drifting = 0;
    double moved = 0.0;
    for (int i = 0; i < page._all_rows.size(); ++i) {
        drifting += page._all_rows[i]->drifting() ? 1 : 0;
        moved += std::abs(page._all_rows[i]->scroll_pos() - start_pos[size_t(i)]);
    }
    std::printf("shown page at rest, %d x %d px, %.0f s: CPU %.2f %% of the wall time (target <= 4 %%); "
                "%.0f wake-ups a second; %d of 4 lanes drifting, %.0f px moved in all\n",
                width, height, wall_ms / 1000.0, 100.0 * cpu_ms / wall_ms, waits * 1000.0 / wall_ms, drifting, moved);
    return drifting == int(page._all_rows.size()) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const BenchArgs args(argc, argv);
    BenchHome home;
    const int renders = int(args.number("renders", 10, 1));
    QTemporaryDir pool_dir;
    const QStringList pool = test::write_spotlight_pictures(pool_dir.path(), args.small ? 12 : 40);
    qputenv("OV_SPOTLIGHT_PLACEHOLDER_DIR", pool_dir.path().toUtf8());
    if (_spotlight_placeholder_image_paths().size() != pool.size()) {
        std::fprintf(stderr, "the placeholder pool lists %d of %d pictures\n",
                     int(_spotlight_placeholder_image_paths().size()), int(pool.size()));
        return 1;
    }
    if (const double idle = args.number("idle", 0.0); idle > 0.0) return idle_cost(args, args.small ? std::min(idle, 3.0) : idle);

    const long before_kib = resident_kib();
    SpotlightTab page(nullptr);  // no client: the demo rows
    page.resize(1400, 900);
    QCursor::setPos(-1000, -1000);
    page.show();
    // The first render reads and decodes the pool; the timed ones find it cached.
    if (!QTest::qWaitFor([&] { return page.render_count() >= 1 && pictures_settled(&page); }, 60000)) {
        std::fprintf(stderr, "the pictures of the first render did not arrive\n");
        return 1;
    }

    std::vector<double> ms;
    int releases = page.heap_releases();
    for (int i = 0; i < renders; ++i) {
        const auto t0 = Clock::now();
        page._render_mock_rows();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        // Read before any event runs: a slow turn below may already let the
        // release that follows this render fire.
        releases = page.heap_releases();
        if (!pictures_settled(&page)) {
            std::fprintf(stderr, "render %d waited for pictures that should be cached\n", i + 1);
            return 1;
        }
        // Old cards go and the lanes measure, as between two reloads on screen.
        QTest::qWait(1);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    int cards = 0;
    for (detail::SpotlightAutoRow* row : page._all_rows) cards += int(page._row_cards(row).size());
    const long kept_kib = resident_kib();
    // The page hands the freed heap back shortly after its last render.
    if (!QTest::qWaitFor([&] { return page.heap_releases() > releases; }, 10000)) {
        std::fprintf(stderr, "the page did not hand its freed memory back\n");
        return 1;
    }
    const long after_kib = resident_kib();
    int alive = 0;
    for (QWidget* w : QApplication::allWidgets()) alive += qobject_cast<detail::SpotlightBentoCard*>(w) ? 1 : 0;
    // What stays once the allocator hands freed blocks back: the memory in
    // use, without the heap that glibc keeps for reuse.
    malloc_trim(0);
    const long trimmed_kib = resident_kib();
    const double mean = std::accumulate(ms.begin(), ms.end(), 0.0) / double(ms.size());
    const double worst = *std::max_element(ms.begin(), ms.end());
    const double budget_mb = double(SpotlightPixmapLimits{}.cache_bytes + SpotlightImageLimits{}.byte_cache_bytes) /
                                 (1024.0 * 1024.0) +
                             100.0;
    std::printf("demo feed, %d cards, %d-picture pool, %d renders: mean %.1f ms, worst %.1f ms per render "
                "(target < 250 ms)\n",
                cards, int(pool.size()), renders, mean, worst);
    std::printf("resident memory after the renders: %.1f MB once the page released its freed heap (%.1f MB "
                "right after the last render, %.1f MB after a full trim, %.1f MB before the page; bound %.0f MB: "
                "picture caches %.0f MB + 100 MB); pixmap cache %.1f MB in %d pictures; %d cards alive\n",
                after_kib / 1024.0, kept_kib / 1024.0, trimmed_kib / 1024.0, before_kib / 1024.0, budget_mb,
                budget_mb - 100.0,
                SpotlightPixmapCache::instance().total_cost() / (1024.0 * 1024.0),
                int(SpotlightPixmapCache::instance().size()), alive);
    return 0;
}
