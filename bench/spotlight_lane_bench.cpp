// One Spotlight lane of 20 cards of 298 x 404 px (5 items in 4 copies) with
// decoded pictures: one motion step of 16 ms on the lane's clock plus the
// repaint of the lane into an offscreen image, per frame. Prints the mean
// and p99 per frame (wall clock), and the process's CPU time per frame, all
// threads included, which a shared machine's load disturbs less. Target:
// mean and p99 under 2 ms.
//   bench_spotlight_lane [--small] [--frames=N] [--width=PX]

#include "bench/bench_args.h"
#include "manager/spotlight/ui/spotlight_card.h"
#include "manager/spotlight/ui/spotlight_pixmaps.h"
#include "manager/spotlight/ui/spotlight_row.h"
#include "tests/support/spotlight_pictures.h"

#include <QApplication>
#include <QCursor>
#include <QImage>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <numeric>
#include <vector>

using namespace ostrevan;
using Clock = std::chrono::steady_clock;

namespace {

double process_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const BenchArgs args(argc, argv);
    const int frames = int(args.number("frames", args.small ? 60 : 3000, 10));
    const int width = int(args.number("width", 1400, 320));

    QStringList sources;
    for (int i = 0; i < 10; ++i) {
        sources << QStringLiteral("bench-picture-%1").arg(i);
        SpotlightPixmapCache::instance().store(sources.back(), test::spotlight_picture(i));
    }

    double now = 1.0;
    detail::SpotlightAutoRow::Options lane;
    lane.show_meta = false;
    lane.speed_px = 0.2;
    lane.clock = [&now] { return now; };
    detail::SpotlightAutoRow row(lane);
    row.resize(width, 410);
    QList<QWidget*> cards;
    for (int copy = 0; copy < 4; ++copy) {
        for (int item = 0; item < 5; ++item) {
            SpotlightCardSpec o;
            o.card_id = QStringLiteral("mix:%1:%2").arg(copy).arg(item);
            o.title = QStringLiteral("A title that wraps onto a second line %1").arg(item);
            o.subtitle = QStringLiteral("A subtitle of a few words");
            o.footer_left = QStringLiteral("News");
            o.footer_right = QStringLiteral("Topic");
            o.image_urls = {sources[item * 2], sources[item * 2 + 1]};
            cards << new detail::SpotlightBentoCard(o);
        }
    }
    row.set_cards(cards, true, 5, 4);
    QCursor::setPos(-1000, -1000);  // a pointer over the lane would hold it
    row.show();
    if (!QTest::qWaitFor([&] { return row.loop_span() > 0 && row.drifting(); }, 5000)) {
        std::fprintf(stderr, "the lane did not start drifting\n");
        return 1;
    }
    QImage target(row.size(), QImage::Format_ARGB32_Premultiplied);
    // One warm-up frame scales each picture once, as the cached scaling does on screen.
    row.render(&target);

    std::vector<double> ms;
    ms.reserve(frames);
    const double start_pos = row.scroll_pos();
    const double cpu_start = process_cpu_ms();
    for (int i = 0; i < frames; ++i) {
        const auto t0 = Clock::now();
        now += 0.016;
        row.step();
        QPainter painter(&target);
        row.render(&painter);
        painter.end();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    const double cpu_mean = (process_cpu_ms() - cpu_start) / frames;
    const double mean = std::accumulate(ms.begin(), ms.end(), 0.0) / double(ms.size());
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    const double p99 = sorted[std::min(sorted.size() - 1, size_t(double(sorted.size()) * 0.99))];
    std::printf(
        "lane of 20 cards, %d x 410 px, %d frames: mean %.3f ms, p99 %.3f ms, max %.3f ms per frame "
        "(target < 2 ms); CPU %.3f ms per frame; moved %.1f px from %.1f\n",
        width, frames, mean, p99, sorted.back(), cpu_mean, row.scroll_pos() - start_pos, start_pos);
    return 0;
}
