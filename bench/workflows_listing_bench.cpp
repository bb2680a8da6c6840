// The Workflows page with a long list of user workflows while ComfyUI is
// down, half in graph form with a saved mapping, half in API form without.
// For each count (800, 5,000 and 20,000; --small: 20 and 60) it measures on
// a shown page with the user section open:
// - the worker's part of a listing (read, parse, mapping texts, cache);
// - over `runs` listings (15), the time from _load_workflows() to the first
//   new cards on screen, and the longest stretch the GUI thread goes without
//   a turn of a 1 ms timer;
// - scrolling from the top to the bottom in 2 s, a step every 16 ms, and the
//   longest stretch meanwhile;
// - the resident memory once the page has settled;
// - the first listing after the files were written: at the first count the
//   page's own, made with it, else the first of the `runs`.
// Beside the page, a thread of its own runs the same 1 ms timer with nothing
// else to do: its longest stretch over the same time is the machine's noise
// floor. Targets at each count: first cards within 300 ms, no stretch over
// 50 ms nor over the floor + 20 ms (the first listing included), scrolling
// without a stretch over 50 ms;
// the resident memory grows less than 20 MB from 800 to 5,000.
//   bench_workflows_listing [--small] [--counts=800,5000] [--runs=N] [--slice-ms=N] [--group=N]
//   [--first-rows-after-files=N]
//   [--verbose=1|2] [--event-ms=N] [--stretch-ms=N]

#include "bench/bench_args.h"
#include "bench/closed_port.h"
#include "bench/machine_load.h"
#include "bench/resident_memory.h"
#include "manager/app/app_context.h"
#include "manager/app/config.h"
#include "manager/app/files.h"
#include "manager/app/platform.h"
#include "manager/app/themes.h"
#include "manager/engine/comfyui_setup.h"
#include "manager/service/service_state.h"
#include "manager/workflows/ui/workflow_card.h"
#include "manager/workflows/ui/workflows_tab.h"
#include "manager/workflows/workflow_listing.h"
#include "manager/workflows/workflow_meta.h"
#include "tests/workflows/ui/workflows_tab_test_face.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

using namespace ostrevan;
using Clock = std::chrono::steady_clock;
// The page's cards and sections, as its tests see them.
using Face = WorkflowsTabTestFace;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

QByteArray fixture(const char* name) {
    QFile f(QStringLiteral(OSTREVAN_FIXTURES_DIR "/comfyui/") + QLatin1String(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

double worst(const std::vector<double>& values) {
    return values.empty() ? -1 : *std::max_element(values.begin(), values.end());
}

// A 1 ms timer on a thread of its own: the longest time between two of its
// turns since the last reset.
class TickReference {
public:
    TickReference() {
        thread_.start();
        timer_ = new QTimer;
        timer_->setInterval(1);
        timer_->setTimerType(Qt::PreciseTimer);
        timer_->moveToThread(&thread_);
        QObject::connect(timer_, &QTimer::timeout, timer_, [this] {
            const qint64 now = Clock::now().time_since_epoch().count();
            const qint64 last = last_.exchange(now);
            if (last != 0) {
                qint64 seen = longest_.load();
                while (now - last > seen && !longest_.compare_exchange_weak(seen, now - last)) {
                }
            }
        });
        QMetaObject::invokeMethod(
            timer_, [this] { timer_->start(); }, Qt::BlockingQueuedConnection);
    }
    ~TickReference() {
        QMetaObject::invokeMethod(
            timer_, [this] { delete timer_; }, Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }
    void reset() {
        last_ = 0;
        longest_ = 0;
    }
    double longest_ms() const {
        return std::chrono::duration<double, std::milli>(Clock::duration(longest_.load())).count();
    }

private:
    QThread thread_;
    QTimer* timer_ = nullptr;
    std::atomic<qint64> last_{0};
    std::atomic<qint64> longest_{0};
};

// The longest time between two turns of a 1 ms timer on the GUI thread.
class TickWatch {
public:
    TickWatch() {
        timer_.setInterval(1);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const auto now = Clock::now();
            const double gap = std::chrono::duration<double, std::milli>(now - last_).count();
            if (report_gaps_ms > 0 && gap > report_gaps_ms) {
                std::printf("    stretch of %.1f ms ending at %.1f ms\n", gap,
                            std::chrono::duration<double, std::milli>(now - began_).count());
                if (on_stretch) on_stretch();
            }
            if (on_each_tick) on_each_tick();
            longest_ = std::max(longest_, gap);
            if (on_tick) on_tick();
            last_ = Clock::now();
        });
    }
    void start() {
        longest_ = 0;
        last_ = Clock::now();
        timer_.start();
    }
    void stop() { timer_.stop(); }
    double longest_ms() const { return longest_; }
    std::function<void()> on_tick;
    // With report_gaps_ms: called on a stretch over it, and on every tick.
    std::function<void()> on_stretch;
    std::function<void()> on_each_tick;
    double report_gaps_ms = 0;

private:
    Clock::time_point began_ = Clock::now();
    QTimer timer_;
    Clock::time_point last_;
    double longest_ = 0;
};

void write_workflows(const QString& folder, int from, int to, const QByteArray& graph,
                     const QByteArray& api) {
    for (int i = from; i < to; ++i) {
        const bool graph_form = i % 2 == 0;
        const QString path = folder + QStringLiteral("/flow_%1.json").arg(i, 5, 10, QLatin1Char('0'));
        write_file_atomic(path, graph_form ? graph : api);
        if (graph_form) {
            Json mapping = Json::object();
            mapping["prompt"] = Json{{"node_key", "6"}, {"input_name", "text"}};
            mapping["seed"] = Json{{"node_key", "3"}, {"input_name", "seed"}};
            mapping["outputs"] = Json::array({Json{{"node_key", "9"}, {"role", "primary"}}});
            _save_workflow_mapping(path, mapping);
        }
    }
}

std::size_t built_cards(WorkflowsTab& page) {
    std::size_t built = 0;
    for (const WorkflowPageCard& card : Face(page).cards()) built += card.workflow_card ? 1 : 0;
    return built;
}

// With --verbose=2, names the events that made up each stretch over 30 ms
// (--stretch-ms=N) the GUI thread went without a tick, each that took over 2 ms (--event-ms=N),
// and any single event over 20 ms: where a long stretch comes from.
class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool report = false;
    double event_ms = 2;
    struct Seen {
        double at = 0;
        double ms = 0;
        int type = 0;
        QByteArray receiver;
    };
    // The events of the current stretch, since the last tick.
    std::vector<Seen> stretch;
    bool notify(QObject* receiver, QEvent* event) override {
        if (!report || depth_ > 0) return QApplication::notify(receiver, event);
        ++depth_;
        const auto start = Clock::now();
        const int type = event->type();
        QByteArray name = receiver->metaObject()->className();
        if (!receiver->objectName().isEmpty()) name += " '" + receiver->objectName().toUtf8() + "'";
        if (const auto* timer = qobject_cast<QTimer*>(receiver)) {
            name += " (" + QByteArray::number(timer->interval()) + " ms, of " +
                    (timer->parent() ? QByteArray(timer->parent()->metaObject()->className())
                                     : QByteArray("none")) +
                    ")";
        }
        const bool result = QApplication::notify(receiver, event);
        const double ms = ms_since(start);
        --depth_;
        if (ms > event_ms) {
            stretch.push_back(
                {std::chrono::duration<double, std::milli>(start - began_).count(), ms, type, name});
        }
        if (ms > 20) std::printf("    event %d to %s: %.1f ms\n", type, name.constData(), ms);
        return result;
    }
    void print_stretch() const {
        for (const Seen& seen : stretch) {
            std::printf("      at %.1f ms: event %d to %s, %.1f ms\n", seen.at, seen.type,
                        seen.receiver.constData(), seen.ms);
        }
    }

private:
    int depth_ = 0;
    Clock::time_point began_ = Clock::now();
};

}  // namespace

int main(int argc, char** argv) {
    // The heap as the program sets it up first thing at start.
    tune_heap_for_large_documents();
    const BenchArgs args(argc, argv);
    std::vector<int> counts;
    for (const QString& part :
         QString::fromStdString(args.text("counts", args.small ? "20,60" : "800,5000,20000"))
             .split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        counts.push_back(std::max(1, part.toInt()));
    }
    std::sort(counts.begin(), counts.end());
    const int runs = int(args.integer("runs", args.small ? 1 : 15));
    const bool verbose = args.integer("verbose", 0, 0) != 0;
    WorkflowsTab::page_timings().slice = std::chrono::milliseconds(
        args.integer("slice-ms", static_cast<long long>(WorkflowsTab::page_timings().slice.count())));
    WorkflowsTab::page_timings().cards_per_group =
        int(args.integer("group", WorkflowsTab::page_timings().cards_per_group));
    // A count above every listing's (say 1000000000) measures the page as it
    // was, the first rows of a listing of known files not handed over ahead.
    WorkflowsTab::page_timings().first_rows_after_files = static_cast<std::size_t>(
        args.integer("first-rows-after-files",
                     static_cast<long long>(WorkflowsTab::page_timings().first_rows_after_files)));
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    TimedApplication app(argc, argv);
    // Styled as the program styles its window, so the cards cost what they
    // cost there.
    app.setStyleSheet(get_theme(QStringLiteral("Dark")));
    app.report = args.integer("verbose", 0, 0) >= 2;
    app.event_ms = static_cast<double>(args.integer("event-ms", 2));

    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    AppContext::install(AppContext::for_home(home.path()));
    detail::reset_install_dir_state();

    const QByteArray graph = fixture("default_graph.json");
    const QByteArray api = fixture("workflow_api.json");
    if (graph.isEmpty() || api.isEmpty()) {
        std::fprintf(stderr, "fixtures not found in %s\n", OSTREVAN_FIXTURES_DIR);
        return 1;
    }
    const QString folder = home.path() + QStringLiteral("/workflows");
    QDir().mkpath(folder);
    Json settings = Json::object();
    settings["port"] = bench::closed_port();
    settings["local_comfyui_port"] = bench::closed_port();
    settings["comfyui_path"] = u8(home.path() + QStringLiteral("/no_comfyui"));
    settings["local_workflows_dir"] = u8(folder);
    save_config(settings);

    TickReference reference;
    TickWatch watch;
    if (app.report) {
        watch.report_gaps_ms = static_cast<double>(args.integer("stretch-ms", 30));
        watch.on_stretch = [&app] { app.print_stretch(); };
        watch.on_each_tick = [&app] { app.stretch.clear(); };
    }
    int written = 0;
    std::unique_ptr<WorkflowsTab> page;
    std::vector<double> resident_mb;
    bool all_met = true;
    const auto settle = [&page] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QApplication::processEvents();
        (void)page->grab();
    };
    // Until the cards near the visible part are built and old ones deleted.
    const auto wait_settled = [&page, &settle] {
        const auto start = Clock::now();
        int quiet = 0;
        while (ms_since(start) < 60000) {
            settle();
            // Twice in a row: a look at the scrolling may still be due.
            if (page->pending_user_cards() == 0 &&
                page->findChildren<WorkflowCard*>().size() == static_cast<qsizetype>(built_cards(*page))) {
                if (++quiet >= 2) return true;
            } else {
                quiet = 0;
            }
            QThread::msleep(1);
        }
        return false;
    };

    for (const int count : counts) {
        write_workflows(folder, written, count, graph, api);
        written = count;

        // The bench's own listing is dropped before the page is measured:
        // the resident memory below is the page's.
        double worker_ms = 0;
        {
            const auto worker_start = Clock::now();
            const WorkflowListing listing = collect_workflow_listing(settings, comfyui_dir());
            worker_ms = ms_since(worker_start);
            if (static_cast<int>(listing.user.size()) != count) {
                std::fprintf(stderr, "listed %zu of %d workflows\n", listing.user.size(), count);
                return 1;
            }
        }

        // The page's own first listing, of files just written: its first
        // cards and its longest stretch, from the page shown (the making of
        // the page, which starts the listing, is not counted).
        double own_first_ms = -1, own_gap_ms = -1, own_floor_ms = -1;
        if (!page) {
            // The page as the user sees it: shown, with the user section
            // open, so the cards are laid out and painted, not only built.
            page = std::make_unique<WorkflowsTab>(nullptr);
            page->resize(900, 700);
            page->show();
            // Open before the listing lands, as a user who opened it last time.
            if (!Face(page).user_section()->is_expanded()) Face(page).user_section()->header()->click();
            reference.reset();
            watch.start();
            const auto start = Clock::now();
            watch.on_tick = [&] {
                if (own_first_ms >= 0) return;
                for (const WorkflowPageCard& card : Face(page).cards()) {
                    if (card.workflow_card && card.workflow_card->isVisible()) {
                        settle();
                        own_first_ms = ms_since(start);
                        return;
                    }
                }
            };
            QSignalSpy first(page.get(), &WorkflowsTab::workflows_listed);
            if (!first.wait(60000)) {
                std::fprintf(stderr, "the first listing did not finish\n");
                return 1;
            }
            if (!wait_settled()) {
                std::fprintf(stderr, "the page did not settle\n");
                return 1;
            }
            watch.stop();
            watch.on_tick = nullptr;
            if (own_first_ms < 0) own_first_ms = ms_since(start);
            own_gap_ms = watch.longest_ms();
            own_floor_ms = reference.longest_ms();
        }

        std::vector<double> screen_ms, gap_ms, floor_ms;
        for (int r = 0; r < runs; ++r) {
            QSignalSpy listed(page.get(), &WorkflowsTab::workflows_listed);
            std::set<const QWidget*> old_cards;
            for (const WorkflowPageCard& card : Face(page).cards()) {
                if (card.widget) old_cards.insert(card.widget.data());
            }
            double on_screen = -1;
            // When the listing's result reached the page (its list of cards
            // is replaced then): the rest of the first cards' time is the
            // GUI thread's.
            double applied = -1;
            const WorkflowPageCard* old_list = Face(page).cards().data();
            const auto start = Clock::now();
            watch.on_tick = [&] {
                if (applied < 0 && Face(page).cards().data() != old_list) applied = ms_since(start);
                if (on_screen >= 0) return;
                for (const WorkflowPageCard& card : Face(page).cards()) {
                    if (card.workflow_card && !old_cards.count(card.widget.data()) &&
                        card.workflow_card->isVisible()) {
                        settle();
                        on_screen = ms_since(start);
                        return;
                    }
                }
            };
            reference.reset();
            watch.start();
            page->_load_workflows();
            if (!listed.wait(60000)) {
                std::fprintf(stderr, "a listing did not finish\n");
                return 1;
            }
            if (!wait_settled()) {
                std::fprintf(stderr, "the page did not settle after a listing\n");
                return 1;
            }
            watch.stop();
            watch.on_tick = nullptr;
            screen_ms.push_back(on_screen < 0 ? ms_since(start) : on_screen);
            gap_ms.push_back(watch.longest_ms());
            floor_ms.push_back(reference.longest_ms());
            if (verbose) {
                std::printf(
                    "  %d, listing %d: first cards %.1f ms (listing applied at %.1f ms), longest stretch "
                    "%.1f "
                    "ms (floor %.1f ms), %zu cards built\n",
                    count, r + 1, screen_ms.back(), applied, gap_ms.back(), floor_ms.back(),
                    built_cards(*page));
            }
        }
        if (static_cast<int>(Face(page).cards().size()) != count ||
            static_cast<int>(ServiceState::load().workflows.size()) != count) {
            std::fprintf(stderr, "the page lists %zu and the state holds %zu of %d workflows\n",
                         Face(page).cards().size(), ServiceState::load().workflows.size(), count);
            return 1;
        }
        const std::size_t built_after_listing = built_cards(*page);

        // Scrolling from the top to the bottom in 2 s, a step every 16 ms.
        QScrollBar* bar = Face(page).scroll_area()->verticalScrollBar();
        bar->setValue(0);
        if (!wait_settled()) return 1;
        const double scroll_ms = args.small ? 500 : 2000;
        reference.reset();
        watch.start();
        const auto scroll_start = Clock::now();
        QTimer stepper;
        stepper.setInterval(16);
        QObject::connect(&stepper, &QTimer::timeout, [&] {
            const double done = std::min(1.0, ms_since(scroll_start) / scroll_ms);
            bar->setValue(static_cast<int>(bar->maximum() * done));
        });
        stepper.start();
        while (ms_since(scroll_start) < scroll_ms + 32)
            QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        stepper.stop();
        if (verbose)
            std::printf("  %d, scrolling: longest stretch %.1f ms before the end was settled\n", count,
                        watch.longest_ms());
        bar->setValue(bar->maximum());
        if (!wait_settled()) return 1;
        watch.stop();
        const double scroll_gap = watch.longest_ms();
        const double scroll_floor = reference.longest_ms();
        const bool last_built =
            Face(page).cards().back().workflow_card && Face(page).cards().back().workflow_card->isVisible();
        bar->setValue(0);
        if (!wait_settled()) return 1;
        // Settled the same way at each count: the heap's free pages go back,
        // as the page has them go back after each listing (the scrolling
        // since has built and freed cards).
        _release_unused_heap();
        resident_mb.push_back(resident_kib() / 1024.0);

        const double first = median(screen_ms);
        const double longest = worst(gap_ms);
        const double floor = worst(floor_ms);
        // Each listing's stretch against the floor beside it.
        bool over_floor = own_gap_ms > own_floor_ms + 20;
        for (std::size_t i = 0; i < gap_ms.size(); ++i)
            over_floor = over_floor || gap_ms[i] > floor_ms[i] + 20;
        const bool met = first <= 300 && longest <= 50 && !over_floor && scroll_gap <= 50 && last_built;
        all_met = all_met && met;
        std::printf(
            "workflows listed: %d (half graph form with a mapping), ComfyUI down, %d listing(s), %s\n", count,
            runs, bench::machine_load().c_str());
        std::printf("  worker part (read, parse, mapping texts, cache): %.1f ms\n", worker_ms);
        std::printf("  listing to first cards on screen: median %.1f ms, worst %.1f ms (target <= 300 ms)\n",
                    first, worst(screen_ms));
        std::printf(
            "  longest GUI stretch over the listings: median %.1f ms, worst %.1f ms (target <= 50 ms); "
            "1 ms tick reference beside it: median %.1f ms, worst %.1f ms (floor < 30 ms)\n",
            median(gap_ms), longest, median(floor_ms), floor);
        std::printf(
            "  scrolling top to bottom in %.0f ms: longest GUI stretch %.1f ms (target <= 50 ms), reference "
            "%.1f ms, last card %s\n",
            scroll_ms, scroll_gap, scroll_floor, last_built ? "shown" : "NOT SHOWN");
        double heap_mb = -1;
#if defined(__GLIBC__)
        heap_mb = static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0);
#endif
        std::printf(
            "  cards built after a listing: %zu of %d; resident memory %.1f MB (heap in use %.1f MB)\n",
            built_after_listing, count, resident_mb.back(), heap_mb);
        // The first listing after the new files were written reads them all;
        // the others find most of them as the one before left them.
        if (own_first_ms >= 0) {
            std::printf(
                "  first listing after the files were written (the page's own, from the page shown): first "
                "cards %.1f ms, longest stretch %.1f ms (reference %.1f ms)\n",
                own_first_ms, own_gap_ms, own_floor_ms);
        } else if (runs > 1) {
            std::printf(
                "  first listing after the files were written: first cards %.1f ms, longest stretch %.1f ms "
                "(reference %.1f ms)\n",
                screen_ms.front(), gap_ms.front(), floor_ms.front());
        }
        std::printf("  every listing's longest stretch within its reference + 20 ms: %s\n",
                    over_floor ? "NO" : "yes");
        std::printf("  targets: %s\n", met ? "met" : "MISSED");
    }
    // The target is for the first two counts (800 -> 5,000); a larger count
    // is shown for what it costs.
    for (std::size_t i = 1; i < resident_mb.size(); ++i) {
        const double growth = resident_mb[i] - resident_mb[0];
        const bool judged = i == 1;
        std::printf("resident memory growth %d -> %d workflows: %.1f MB%s\n", counts.front(), counts[i],
                    growth,
                    judged ? (growth < 20 ? " (target < 20 MB): met" : " (target < 20 MB): MISSED") : "");
        if (judged) all_met = all_met && growth < 20;
    }
    std::printf("all page targets: %s\n", all_met ? "met" : "MISSED");
    return 0;
}
