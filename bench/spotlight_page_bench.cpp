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
// seconds (30 in the full run), and then, for as long, its floor: four lanes
// at the same places and speeds scrolling pictures composed once. Prints
// the process's CPU time as a share of the wall time for both (target: the
// page at most 1.5x the floor), the times a second the process went to
// sleep and woke up again, how far the lanes moved, and the load.
//   bench_spotlight_page [--small] [--renders=N] [--idle=S] [--width=PX] [--height=PX]

#include "bench/bench_args.h"
#include "bench/bench_home.h"
#include "bench/machine_load.h"
#include "bench/resident_memory.h"
#include "manager/spotlight/spotlight_images.h"
#include "manager/spotlight/ui/spotlight_card.h"
#include "manager/spotlight/ui/spotlight_pixmaps.h"
#include "manager/spotlight/ui/spotlight_tab.h"
#include "tests/spotlight/ui/spotlight_tab_test_face.h"
#include "tests/support/spotlight_pictures.h"

#include <QApplication>
#include <QCursor>
#include <QEventLoop>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <malloc.h>
#include <sys/resource.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <numeric>
#include <vector>

using namespace ostrevan;
using Clock = std::chrono::steady_clock;

namespace {

bool pictures_settled(SpotlightTab* page) {
    for (detail::SpotlightAutoRow* row : tab_face(*page).lanes())
        for (detail::SpotlightBentoCard* card : tab_face(*page).cards(row))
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

// The floor that the page at rest is measured beside: a window of the same
// size in which four lanes, at the page's lanes' places, sizes, speeds and
// directions, scroll a picture composed once (a still of the lane, twice
// over) on one shared timer, each lane scrolled when it has moved by a whole
// pixel.
class PrecomposedLanes : public QWidget {
public:
    PrecomposedLanes(SpotlightTab& page, QSize size) {
        resize(size);
        setAttribute(Qt::WA_OpaquePaintEvent);
        for (detail::SpotlightAutoRow* row : tab_face(page).lanes()) {
            QWidget* viewport = row->scroll->viewport();
            auto* lane = new Lane(this);
            lane->setGeometry(QRect(viewport->mapTo(&page, QPoint(0, 0)), viewport->size()));
            const QPixmap still = viewport->grab();
            lane->strip = QPixmap(still.width() * 2, still.height());
            lane->strip.fill(Qt::black);
            {
                QPainter painter(&lane->strip);
                painter.drawPixmap(0, 0, still);
                painter.drawPixmap(still.width(), 0, still);
            }
            lane->speed_pps = row->speed_pps() * row->direction();
            interval_ms_ = std::min(interval_ms_, row->step_interval_ms());
            lanes_.push_back(lane);
        }
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { step(); });
    }
    void start() {
        last_ = Clock::now();
        timer_.start(interval_ms_);
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor(0x0b, 0x0b, 0x0d)); }

private:
    struct Lane : QWidget {
        using QWidget::QWidget;
        QPixmap strip;
        double speed_pps = 0.0;
        double pos = 0.0;
        int shown_at = 0;
        void paintEvent(QPaintEvent* event) override {
            // Only what the scroll below uncovered.
            QPainter painter(this);
            const QRect area = event->rect();
            const int span = std::max(1, strip.width() / 2);
            const int x = ((shown_at % span) + span) % span;
            painter.drawPixmap(area.topLeft(), strip, area.translated(x, 0));
        }
    };
    void step() {
        const Clock::time_point now = Clock::now();
        const double elapsed = std::min(0.05, std::chrono::duration<double>(now - last_).count());
        last_ = now;
        for (Lane* lane : lanes_) {
            lane->pos += lane->speed_pps * elapsed;
            const int whole = int(std::lround(lane->pos));
            if (whole == lane->shown_at) continue;
            const int dx = lane->shown_at - whole;
            lane->shown_at = whole;
            // As a scroll area moves its strip: the shown pixels are moved,
            // only the uncovered edge is painted.
            lane->scroll(dx, 0);
        }
    }
    std::vector<Lane*> lanes_;
    QTimer timer_;
    int interval_ms_ = 1000;
    Clock::time_point last_;
};

// CPU time as a share of the wall time over `seconds` of the program's own
// event loop, which sleeps until a timer or an event is due (QTest::qWait
// would wake it every 10 ms); the wake-ups a second beside it.
struct RestCost {
    double cpu_percent = 0.0;
    double wakeups_per_s = 0.0;
    double wall_s = 0.0;
};
RestCost rest_cost(double seconds) {
    const double cpu0 = process_cpu_ms();
    const long waits0 = voluntary_waits();
    const auto t0 = Clock::now();
    {
        QEventLoop loop;
        QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
        loop.exec();
    }
    const double wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    return {100.0 * (process_cpu_ms() - cpu0) / wall_ms,
            double(voluntary_waits() - waits0) * 1000.0 / wall_ms, wall_ms / 1000.0};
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
        !QTest::qWaitFor([&] { return tab_face(page).render_count() >= 1 && pictures_settled(&page); },
                         60000)) {
        std::fprintf(stderr, "the page did not show its pictures\n");
        return 1;
    }
    // The lanes measure and start; the first scalings of every picture pass.
    QTest::qWait(2000);
    std::vector<double> start_pos;
    for (detail::SpotlightAutoRow* row : tab_face(page).lanes()) start_pos.push_back(row->scroll_pos());
    const RestCost cost = rest_cost(seconds);
    int drifting = 0;
    double moved = 0.0;
    for (int i = 0; i < tab_face(page).lanes().size(); ++i) {
        drifting += tab_face(page).lanes()[i]->drifting() ? 1 : 0;
        moved += std::abs(tab_face(page).lanes()[i]->scroll_pos() - start_pos[size_t(i)]);
    }

    // The floor, measured right after in the same process and window size.
    PrecomposedLanes floor(page, page.size());
    page.hide();
    floor.show();
    if (!QTest::qWaitForWindowExposed(&floor, 5000)) {
        std::fprintf(stderr, "the floor's window did not show\n");
        return 1;
    }
    QTest::qWait(500);
    floor.start();
    const RestCost floor_cost = rest_cost(seconds);
    const double ratio = floor_cost.cpu_percent > 0.0 ? cost.cpu_percent / floor_cost.cpu_percent : -1.0;
    std::printf(
        "shown page at rest, %d x %d px, %.0f s: CPU %.2f %% of the wall time, %.2fx the floor of four "
        "lanes scrolling pre-composed pictures (%.2f %%) (target <= 1.5x): %s; %.0f wake-ups a second "
        "(floor %.0f); %d of 4 lanes drifting, %.0f px apart from where they stood; load %.1f\n",
        width, height, cost.wall_s, cost.cpu_percent, ratio, floor_cost.cpu_percent,
        ratio >= 0.0 && ratio <= 1.5 ? "met" : "MISSED", cost.wakeups_per_s, floor_cost.wakeups_per_s,
        drifting, moved, bench::load_one_minute());
    return drifting == int(tab_face(page).lanes().size()) ? 0 : 1;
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
    if (const double idle = args.number("idle", 0.0); idle > 0.0)
        return idle_cost(args, args.small ? std::min(idle, 3.0) : idle);

    const long before_kib = resident_kib();
    SpotlightTab page(nullptr);  // no client: the demo rows
    page.resize(1400, 900);
    QCursor::setPos(-1000, -1000);
    page.show();
    // The first render reads and decodes the pool; the timed ones find it cached.
    if (!QTest::qWaitFor([&] { return tab_face(page).render_count() >= 1 && pictures_settled(&page); },
                         60000)) {
        std::fprintf(stderr, "the pictures of the first render did not arrive\n");
        return 1;
    }

    std::vector<double> ms;
    int releases = tab_face(page).heap_releases();
    for (int i = 0; i < renders; ++i) {
        const auto t0 = Clock::now();
        tab_face(page).render_demo();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        // Read before any event runs: a slow turn below may already let the
        // release that follows this render fire.
        releases = tab_face(page).heap_releases();
        if (!pictures_settled(&page)) {
            std::fprintf(stderr, "render %d waited for pictures that should be cached\n", i + 1);
            return 1;
        }
        // Old cards go and the lanes measure, as between two reloads on screen.
        QTest::qWait(1);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    int cards = 0;
    for (detail::SpotlightAutoRow* row : tab_face(page).lanes())
        cards += int(tab_face(page).cards(row).size());
    const long kept_kib = resident_kib();
    // The page hands the freed heap back shortly after its last render.
    if (!QTest::qWaitFor([&] { return tab_face(page).heap_releases() > releases; }, 10000)) {
        std::fprintf(stderr, "the page did not hand its freed memory back\n");
        return 1;
    }
    const long after_kib = resident_kib();
    int alive = 0;
    for (QWidget* w : QApplication::allWidgets())
        alive += qobject_cast<detail::SpotlightBentoCard*>(w) ? 1 : 0;
    // What stays once the allocator hands freed blocks back: the memory in
    // use, without the heap that glibc keeps for reuse.
    malloc_trim(0);
    const long trimmed_kib = resident_kib();
    const double mean = std::accumulate(ms.begin(), ms.end(), 0.0) / double(ms.size());
    const double worst = *std::max_element(ms.begin(), ms.end());
    const double budget_mb =
        double(SpotlightPixmapLimits{}.cache_bytes + SpotlightImageLimits{}.byte_cache_bytes) /
            (1024.0 * 1024.0) +
        100.0;
    std::printf(
        "demo feed, %d cards, %d-picture pool, %d renders: mean %.1f ms, worst %.1f ms per render "
        "(target < 250 ms)\n",
        cards, int(pool.size()), renders, mean, worst);
    std::printf(
        "resident memory after the renders: %.1f MB once the page released its freed heap (%.1f MB "
        "right after the last render, %.1f MB after a full trim, %.1f MB before the page; bound %.0f MB: "
        "picture caches %.0f MB + 100 MB); pixmap cache %.1f MB in %d pictures; %d cards alive\n",
        after_kib / 1024.0, kept_kib / 1024.0, trimmed_kib / 1024.0, before_kib / 1024.0, budget_mb,
        budget_mb - 100.0, SpotlightPixmapCache::instance().total_cost() / (1024.0 * 1024.0),
        int(SpotlightPixmapCache::instance().size()), alive);
    return 0;
}
