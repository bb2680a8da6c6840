// Opening hostile Spotlight articles: a mix card made from a feed item with
// a 100,000-character title (with and without blanks), a 5,000-line title,
// a 5 MB body or a body of 10,000 nested list markers, a short ordinary
// article and one of about 200 KB of Markdown with pictures, each clicked on
// the real page (1400 x 900 px) and followed through its transition until
// the article stands with its body laid out; then the window is made
// narrower. A 5 ms timer on the GUI thread measures the longest stretch
// without a tick while the layout is rendered, while the article opens and
// while it is laid out at the new width, printed beside the same figure for
// the page at rest (the idle-loop reference) measured in the same run;
// target for the first two: the reference + 50 ms.
//
// Then the window's edge is dragged: the longest article the feed can bring
// (an item's body at its cap of 256 KiB, with the template around it) is
// opened at 1560 px and the page narrowed in steps of --step-px (80) to its
// width at the window's minimum (960 px less the 44 px sidebar), each step
// held --step-ms (400) and until the body stands laid out for that width;
// each step's longest stretch is printed beside the reference, with the load
// (target 50 ms); in the program's dark theme. The feed is dragged the same
// way first, with its demo lanes and with a card of a 100,000-character
// title. --only=narrowing runs this alone.
//   bench_spotlight_article [--small] [--idle-seconds=S] [--limit-seconds=S] [--only=NAME]
//                           [--step-px=PX] [--step-ms=MS]

#include "bench/bench_args.h"
#include "bench/bench_home.h"
#include "bench/machine_load.h"
#include "manager/app/ui/style_markers.h"
#include "manager/spotlight/ui/spotlight_article.h"
#include "manager/spotlight/ui/spotlight_card.h"
#include "manager/spotlight/ui/spotlight_tab.h"
#include "tests/spotlight/ui/spotlight_tab_test_face.h"
#include "tests/support/spotlight_feed_texts.h"

#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QStackedWidget>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <tuple>
#include <utility>

using namespace ostrevan;

namespace {

// The longest gap between two ticks of a 5 ms timer on the GUI thread.
class Stretch {
public:
    Stretch() {
        _tick.setTimerType(Qt::PreciseTimer);
        _tick.setInterval(5);
        QObject::connect(&_tick, &QTimer::timeout, [this] {
            const qint64 now = _clock.elapsed();
            _longest = std::max(_longest, now - _last);
            _last = now;
        });
    }
    void start() {
        _clock.start();
        _last = 0;
        _longest = 0;
        _tick.start();
    }
    qint64 stop() {
        _tick.stop();
        return std::max(_longest, _clock.elapsed() - _last);
    }

private:
    QTimer _tick;
    QElapsedTimer _clock;
    qint64 _last = 0;
    qint64 _longest = 0;
};

// Runs `work` inside the event loop and waits until `done`; the longest
// stretch meanwhile, or -1 when `done` never came within the limit, and
// the time until `done`.
std::pair<qint64, qint64> measured(const std::function<void()>& work, const std::function<bool()>& done,
                                   int limit_ms) {
    Stretch stretch;
    QElapsedTimer clock;
    clock.start();
    stretch.start();
    QTimer::singleShot(0, work);
    QTest::qWait(20);
    const bool ok = QTest::qWaitFor(done, limit_ms);
    const qint64 longest = stretch.stop();
    return {ok ? longest : -1, clock.elapsed()};
}

// The body stands whole and laid out for the width it has now.
bool body_settled(const detail::SpotlightArticleView* article) {
    return article->body_settled();
}

detail::SpotlightBentoCard* visible_mix_card(SpotlightTab& page) {
    for (detail::SpotlightBentoCard* card : tab_face(page).cards(tab_face(page).mixed_row()))
        if (card->isVisible() && card->x() >= tab_face(page).mixed_row()->scroll_pos()) return card;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const BenchArgs args(argc, argv);
    BenchHome home;
    const int idle_ms = int(1000 * args.number("idle-seconds", args.small ? 0.5 : 3.0, 0.1));
    const int limit_ms = int(1000 * args.number("limit-seconds", 120, 1));

    // A picture of the article and its card, on the disk.
    const QString picture = home.path() + QStringLiteral("/picture.png");
    {
        QImage image(900, 1200, QImage::Format_RGB32);
        image.fill(QColor(0x4a, 0x6a, 0x8a));
        image.save(picture, "PNG");
    }
    // And a photograph-sized one, which the article's hero must not decode
    // on the GUI thread.
    const QString large_picture = home.path() + QStringLiteral("/large.jpg");
    {
        QImage image(5000, 3000, QImage::Format_RGB32);
        for (int y = 0; y < image.height(); ++y) {
            QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x) line[x] = qRgb(x % 256, y % 256, (x + y) % 256);
        }
        image.save(large_picture, "JPG", 80);
    }

    SpotlightTab::Options options;
    // The quick run shortens every animation; the full one runs them as the program does.
    options.timings.scale = args.small ? 0.2 : 1.0;
    SpotlightTab page(nullptr, options);
    page.resize(1400, 900);
    QCursor::setPos(-1000, -1000);
    page.show();
    if (!QTest::qWaitFor([&] { return tab_face(page).render_count() >= 1; }, 60000)) {
        std::fprintf(stderr, "the page did not render its demo rows\n");
        return 1;
    }
    QTest::qWait(500);
    Stretch idle;
    idle.start();
    QTest::qWait(idle_ms);
    const qint64 idle_longest = idle.stop();
    std::printf("idle-loop reference: longest GUI-thread stretch %lld ms at rest over %d ms\n",
                (long long)idle_longest, idle_ms);

    // A short ordinary article first: what the transition itself costs.
    std::vector<test::SpotlightFeedCase> cases{
        {"ordinary 2 KB article", QStringLiteral("A short article"), test::spotlight_long_article(2 * 1024)}};
    for (const test::SpotlightFeedCase& c : test::spotlight_hostile_feed_cases()) cases.push_back(c);
    cases.push_back({"ordinary 200 KB article", QStringLiteral("A long article"),
                     test::spotlight_long_article(200 * 1024, QUrl::fromLocalFile(picture).toString())});
    const char* const large_case = "2 KB article, 5000 x 3000 picture";
    cases.push_back({large_case, QStringLiteral("A large picture"), test::spotlight_long_article(2 * 1024)});
    int failures = 0;
    const std::string only = args.text("only", {});
    for (const test::SpotlightFeedCase& c : cases) {
        if (!only.empty() && std::string(c.name).find(only) == std::string::npos) continue;
        const Json layout = test::spotlight_layout_with(
            c.title, c.body, std::string(c.name) == large_case ? large_picture : picture);
        const qint64 render = measured([&] { tab_face(page).render_layout(layout); },
                                       [&] { return visible_mix_card(page) != nullptr; }, limit_ms)
                                  .first;
        detail::SpotlightBentoCard* card = visible_mix_card(page);
        qint64 open = -1;
        qint64 whole_ms = 0;
        if (card) {
            std::tie(open, whole_ms) = measured(
                [&] { emit card->clicked(card->click_payload()); },
                [&] {
                    return tab_face(page).stack()->currentWidget() == tab_face(page).article() &&
                           !tab_face(page).transition_busy() && tab_face(page).article()->body_ready();
                },
                limit_ms);
        }
        const QString title = tab_face(page).article()->title_lbl->text();
        std::printf(
            "%-36s render %6lld ms, open %6lld ms longest GUI-thread stretch (target <= %lld ms); "
            "title shown %lld chars, body %lld chars, whole after %lld ms\n",
            c.name, (long long)render, (long long)open, (long long)idle_longest + 50, (long long)title.size(),
            (long long)tab_face(page).article()->body->document()->characterCount(), (long long)whole_ms);
        // A narrower window stacks the article's columns and lays its body out
        // again at the new width.
        const int wide = tab_face(page).article()->body->width();
        QElapsedTimer since;
        since.start();
        const qint64 narrower =
            open < 0 ? -1
                     : measured([&] { page.resize(1000, 900); },
                                [&] { return since.elapsed() > (args.small ? 200 : 500); }, limit_ms)
                           .first;
        const int narrow = tab_face(page).article()->body->width();
        page.resize(1400, 900);
        QTest::qWait(100);
        std::printf("%-36s narrower window (body %d to %d px wide): %lld ms longest GUI-thread stretch\n", "",
                    wide, narrow, (long long)narrower);
        if (render < 0 || open < 0) {
            ++failures;
            std::printf("  the article did not open within %d s\n", limit_ms / 1000);
            break;
        }
        // Back to the feed for the next one.
        tab_face(page).back_requested();
        if (!QTest::qWaitFor([&] { return !tab_face(page).transition_busy(); }, limit_ms)) {
            std::printf("  the way back did not end within %d s\n", limit_ms / 1000);
            ++failures;
            break;
        }
    }
    if (failures == 0 && (only.empty() || only == "narrowing")) {
        // The page's width at the window's minimum: 960 px less the sidebar.
        constexpr int kWidest = 1560;
        constexpr int kNarrowest = 960 - 44;
        const int step_px = int(args.number("step-px", 80, 1));
        const int step_ms = int(args.number("step-ms", args.small ? 150 : 400, 1));
        // In the program's theme, whose style sheet gives the body its font.
        apply_theme(QStringLiteral("Dark"));
        page.resize(kWidest, 900);
        QTest::qWait(200);
        // The feed's own long texts first: the demo lanes and a card with a
        // 100,000-character title, dragged the same way.
        const auto drag_feed = [&](const char* what) {
            // Once the render's cards, built a few per turn, all stand.
            QTest::qWait(2000);
            std::printf("\nnarrowing the window on the feed (%s), %s\n", what, bench::machine_load().c_str());
            qint64 feed_worst = 0;
            for (int width = kWidest - step_px;; width = std::max(kNarrowest, width - step_px)) {
                QElapsedTimer since;
                since.start();
                const qint64 longest = measured([&] { page.resize(width, 900); },
                                                [&] { return since.elapsed() >= step_ms; }, limit_ms)
                                           .first;
                feed_worst = std::max(feed_worst, longest);
                std::printf(
                    "  page %4d px: %4lld ms longest GUI-thread stretch (reference %lld ms, target 50 ms)\n",
                    width, (long long)longest, (long long)idle_longest);
                if (width == kNarrowest) break;
            }
            std::printf("  worst step %lld ms\n", (long long)feed_worst);
            page.resize(kWidest, 900);
            QTest::qWait(300);
        };
        measured([&] { tab_face(page).render_demo(); }, [&] { return visible_mix_card(page) != nullptr; },
                 limit_ms);
        drag_feed("demo lanes, 104 cards");
        measured(
            [&] {
                tab_face(page).render_layout(test::spotlight_layout_with(
                    test::spotlight_hostile_feed_cases().front().title, QStringLiteral("A body."), picture));
            },
            [&] { return visible_mix_card(page) != nullptr; }, limit_ms);
        drag_feed("a card with a 100,000-character title");

        const Json layout = test::spotlight_layout_with(QStringLiteral("The longest article"),
                                                        test::spotlight_long_article(300 * 1024), picture);
        measured([&] { tab_face(page).render_layout(layout); },
                 [&] { return visible_mix_card(page) != nullptr; }, limit_ms);
        detail::SpotlightBentoCard* card = visible_mix_card(page);
        detail::SpotlightArticleView* article = tab_face(page).article();
        const auto [open, whole_ms] =
            card ? measured([&] { emit card->clicked(card->click_payload()); },
                            [&] {
                                return tab_face(page).stack()->currentWidget() == article &&
                                       !tab_face(page).transition_busy() && body_settled(article);
                            },
                            limit_ms)
                 : std::pair<qint64, qint64>{-1, 0};
        const int characters = article->body->document()->characterCount();
        std::printf("\nnarrowing the window with the longest article open (%d characters), %s\n", characters,
                    bench::machine_load().c_str());
        std::printf("  opened at %d px: %lld ms longest GUI-thread stretch, whole after %lld ms\n", kWidest,
                    (long long)open, (long long)whole_ms);
        if (open < 0) {
            std::printf("  the article did not open within %d s\n", limit_ms / 1000);
            return 1;
        }
        qint64 worst = 0;
        const auto step_to = [&](int width) {
            QElapsedTimer since;
            since.start();
            const auto [longest, settled_ms] =
                measured([&] { page.resize(width, 900); },
                         [&] { return since.elapsed() >= step_ms && body_settled(article); }, limit_ms);
            worst = std::max(worst, longest < 0 ? qint64(limit_ms) : longest);
            std::printf(
                "  page %4d px, body %4d px wide: %4lld ms longest GUI-thread stretch "
                "(reference %lld ms, target 50 ms), laid out after %lld ms\n",
                width, article->body->width(), (long long)longest, (long long)idle_longest,
                (long long)settled_ms);
        };
        for (int width = kWidest - step_px;; width = std::max(kNarrowest, width - step_px)) {
            step_to(width);
            if (width == kNarrowest) break;
        }
        // The same article at the narrowest width first, as it must stand
        // at the end; then back to the widest and down again.
        const QString narrow_text = article->body->toPlainText();
        std::printf("  and back:\n");
        for (int width = kNarrowest + step_px;; width = std::min(kWidest, width + step_px)) {
            step_to(width);
            if (width == kWidest) break;
        }
        std::printf("  and narrower again:\n");
        for (int width = kWidest - step_px;; width = std::max(kNarrowest, width - step_px)) {
            step_to(width);
            if (width == kNarrowest) break;
        }
        if (article->body->toPlainText() != narrow_text) {
            std::printf("  the text changed on the way\n");
            ++failures;
        }
        const QTextDocument* document = article->body->document();
        const bool fits = document->textWidth() <= article->body->viewport()->width() &&
                          document->idealWidth() <= article->body->viewport()->width() + 0.5;
        std::printf(
            "  worst step %lld ms; at the end the text is %.0f px wide (%s the %d px body), "
            "%d characters (%s), %s\n",
            (long long)worst, document->idealWidth(), fits ? "fits" : "does NOT fit",
            article->body->viewport()->width(), document->characterCount(),
            document->characterCount() == characters ? "none lost" : "CHANGED",
            bench::machine_load().c_str());
        if (!fits || document->characterCount() != characters) ++failures;
    }
    return failures == 0 ? 0 : 1;
}
