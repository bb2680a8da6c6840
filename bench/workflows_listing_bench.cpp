// The Workflows page listing 200 user workflows while ComfyUI is down: from
// _load_workflows() until the shown page has laid out and painted the
// cards (files read and parsed, mapping texts worked out, state and cache
// written, cards built), and the worker's part alone. Half the workflows are in graph form with a saved
// mapping, half in API form without one. Also the time until the first cards
// are on screen with the page answering, and the longest stretch the GUI
// thread goes without turning. Target at --count=800: on screen within 1 s,
// each further 100 workflows under 100 ms more, no stretch over 50 ms.
//   bench_workflows_listing [--small] [--count=N] [--runs=N] [--first-cards=N] [--slice-ms=N] [--group=N] [--verbose=1]

#include "bench/bench_args.h"
#include "manager/app/app_context.h"
#include "manager/app/config.h"
#include "manager/app/files.h"
#include "manager/engine/comfyui_setup.h"
#include "manager/service/service_state.h"
#include "manager/workflows/ui/workflows_tab.h"
#include "manager/workflows/workflow_listing.h"
#include "manager/workflows/workflow_meta.h"

#include <QApplication>
#include <QDir>
#include <QPushButton>
#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace ostrevan;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

QByteArray fixture(const char* name) {
    QFile f(QStringLiteral(OSTREVAN_FIXTURES_DIR "/comfyui/") + QLatin1String(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A port on 127.0.0.1 that nothing listens on.
int closed_port() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const BenchArgs args(argc, argv);
    const int count = int(args.integer("count", args.small ? 20 : 200));
    const int runs = int(args.integer("runs", args.small ? 1 : 5));
    // --first-cards=N builds N cards with the listing before slicing (a
    // large N: the whole list at once, for comparison).
    WorkflowsTab::page_timings().first_cards =
        static_cast<std::size_t>(args.integer("first-cards", static_cast<long long>(WorkflowsTab::page_timings().first_cards)));
    WorkflowsTab::page_timings().slice = std::chrono::milliseconds(
        args.integer("slice-ms", static_cast<long long>(WorkflowsTab::page_timings().slice.count())));
    WorkflowsTab::page_timings().cards_per_group =
        int(args.integer("group", WorkflowsTab::page_timings().cards_per_group));
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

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
    for (int i = 0; i < count; ++i) {
        const bool graph_form = i % 2 == 0;
        const QString path = folder + QStringLiteral("/flow_%1.json").arg(i, 3, 10, QLatin1Char('0'));
        write_file_atomic(path, graph_form ? graph : api);
        if (graph_form) {
            Json mapping = Json::object();
            mapping["prompt"] = Json{{"node_key", "6"}, {"input_name", "text"}};
            mapping["seed"] = Json{{"node_key", "3"}, {"input_name", "seed"}};
            mapping["outputs"] = Json::array({Json{{"node_key", "9"}, {"role", "primary"}}});
            _save_workflow_mapping(path, mapping);
        }
    }
    Json settings = Json::object();
    settings["port"] = closed_port();
    settings["local_comfyui_port"] = closed_port();
    settings["comfyui_path"] = u8(home.path() + QStringLiteral("/no_comfyui"));
    settings["local_workflows_dir"] = u8(folder);
    save_config(settings);

    std::vector<double> worker_ms;
    for (int r = 0; r < runs; ++r) {
        const auto start = Clock::now();
        const WorkflowListing listing = collect_workflow_listing(settings, comfyui_dir());
        worker_ms.push_back(ms_since(start));
        if (static_cast<int>(listing.user.size()) != count) {
            std::fprintf(stderr, "listed %zu of %d workflows\n", listing.user.size(), count);
            return 1;
        }
    }

    // The page as the user sees it: shown, with the user section open, so
    // the cards are laid out and painted, not only built.
    WorkflowsTab page(nullptr);
    page.resize(900, 700);
    page.show();
    QSignalSpy first(&page, &WorkflowsTab::workflows_listed);
    if (!first.wait(60000)) {
        std::fprintf(stderr, "the first listing did not finish\n");
        return 1;
    }
    if (!page.user_section->is_expanded()) page.user_section->header()->click();
    const auto settle = [&page] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QApplication::processEvents();
        (void)page.grab();
    };
    settle();
    // A 1 ms timer measures how long the GUI thread goes without turning;
    // the first turn that finds user cards on the page lays out and paints
    // it: the page is on screen and answering.
    std::vector<double> page_ms, screen_ms, gap_ms;
    for (int r = 0; r < runs; ++r) {
        QSignalSpy listed(&page, &WorkflowsTab::workflows_listed);
        double on_screen = -1;
        double longest_gap = 0;
        double longest_at = 0;           // when the longest stretch ended
        std::size_t longest_cards = 0;   // and how many cards were built by then
        auto last_tick = Clock::now();
        const auto start = Clock::now();
        // The cards of the previous listing go when this one is applied.
        const QPointer<QWidget> previous = page.cards.empty() ? nullptr : page.cards.front().widget;
        QTimer ticker;
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            const auto now = Clock::now();
            const double gap = std::chrono::duration<double, std::milli>(now - last_tick).count();
            if (gap > longest_gap) {
                longest_gap = gap;
                longest_at = ms_since(start);
                longest_cards = page.cards.size();
            }
            if (on_screen < 0 && !previous && !page.cards.empty() && page.user_section->content()->isVisible()) {
                settle();
                on_screen = ms_since(start);
            }
            last_tick = Clock::now();
        });
        ticker.start();
        page._load_workflows();
        if (!listed.wait(60000)) {
            std::fprintf(stderr, "a listing did not finish\n");
            return 1;
        }
        settle();
        page_ms.push_back(ms_since(start));
        ticker.stop();
        screen_ms.push_back(on_screen < 0 ? page_ms.back() : on_screen);
        gap_ms.push_back(longest_gap);
        if (args.integer("verbose", 0, 0) != 0) {
            std::printf("run %d: longest stretch %.1f ms, ended %.1f ms into the listing, %zu cards built\n", r,
                        longest_gap, longest_at, longest_cards);
        }
    }
    if (!ServiceState::load().workflows.is_array() ||
        static_cast<int>(ServiceState::load().workflows.size()) != count) {
        std::fprintf(stderr, "the state does not hold the %d workflows\n", count);
        return 1;
    }
    if (static_cast<int>(page.cards.size()) != count) {
        std::fprintf(stderr, "the page shows %zu of %d cards\n", page.cards.size(), count);
        return 1;
    }
    std::printf("workflows listed: %d (half graph form with a mapping), ComfyUI down, %d run(s)\n", count, runs);
    std::printf("worker part (read, parse, mapping texts, cache): median %.1f ms\n", median(worker_ms));
    std::printf("page listing to first cards on screen and answering: median %.1f ms (target < 1000 ms at 800)\n",
                median(screen_ms));
    std::printf("page listing to every card built, laid out, painted: median %.1f ms\n", median(page_ms));
    std::printf("longest GUI thread stretch without a timer turn: median %.1f ms, worst %.1f ms (target <= 50 ms)\n",
                median(gap_ms), *std::max_element(gap_ms.begin(), gap_ms.end()));
    return 0;
}
