// The Balance page taking a credits-balance reply of 100,000 transactions.
// As a load does, a worker parses the reply's text and takes its list (the
// first 500 normalised); then the page's part on the GUI thread is timed:
// the ledger, the settings and the history cache written, the balance and
// history cards redrawn, and the delivered result freed. Printed beside two
// references from the same run: the same for a reply of 500 transactions
// (what the page keeps: the floor), and the former way, in which the GUI
// thread copied, normalised and freed the whole received list. Target: at
// most 100 ms for 100,000.
//   bench_balance_apply [--small] [--transactions=N] [--runs=R]

#include "bench/bench_args.h"
#include "bench/bench_home.h"
#include "manager/account/balance_ledger.h"
#include "manager/account/credential_store.h"
#include "manager/account/credits_backend.h"
#include "manager/account/ui/cloud_tab.h"
#include "manager/app/config.h"
#include "manager/app/json.h"
#include "tests/window/cloud_tab_test_face.h"

#include <QApplication>
#include <QEvent>
#include <QFile>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace ostrevan;
using Clock = std::chrono::steady_clock;

namespace {

// A reply as the backend sends it: runs reserved, captured or released, and top-ups.
std::string reply_text(int transactions) {
    static const char* const kTypes[] = {"reservation", "capture", "release", "purchase"};
    Json reply = Json::object();
    reply["balanceCents"] = 123456;
    reply["currency"] = "EUR";
    Json list = Json::array();
    for (int i = 0; i < transactions; ++i) {
        const std::string n = std::to_string(i);
        Json t = Json::object();
        t["id"] = "tx-" + n;
        t["type"] = kTypes[i % 4];
        t["amount"] = i % 4 == 3 ? 1000 : -(i % 97);
        t["balance_after"] = 123456 - i;
        t["job_id"] = "job-" + std::to_string(i / 3);
        t["provider"] = "fal";
        t["model_key"] = "nova-image-to-video";
        t["workflow_key"] = "nova_image_to_video";
        t["metadata"] = Json{{"captured_credits", i % 97}, {"reserved_credits", 120}, {"program", "houdini"}};
        t["created_at"] = "2026-03-14T08:00:00Z";
        list.push_back(std::move(t));
    }
    reply["transactions"] = std::move(list);
    return dump_json(reply, kJsonCompact);
}

// The worker's part of a load: the text parsed, the list taken or not.
BalanceLoadResult received(const std::string& text, bool take) {
    BalanceLoadResult result;
    std::thread worker([&] {
        result.ok = true;
        result.reply = parse_json(text).value_or(Json::object());
        if (take) take_balance_transactions(result);
    });
    worker.join();
    return result;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The GUI thread's part as the page runs it now, the result freed with it.
double apply_now(CloudTab& page, BalanceLoadResult result) {
    const Clock::time_point start = Clock::now();
    {
        const BalanceLoadResult delivered = std::move(result);
        face(&page).apply_result(delivered, false);
    }
    const double ms = ms_since(start);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return ms;
}

// The former way: the whole list copied and normalised on the GUI thread,
// the received reply freed there, then the same page work.
double apply_formerly(CloudTab& page, BalanceLoadResult result) {
    const Clock::time_point start = Clock::now();
    {
        const BalanceLoadResult delivered = std::move(result);
        const Json* list = json_find(delivered.reply, "transactions");
        BalanceLoadResult normalised;
        normalised.ok = true;
        normalised.reply = Json::object();
        normalised.reply["balanceCents"] = delivered.reply.value("balanceCents", 0);
        normalised.reply["currency"] = delivered.reply.value("currency", "");
        normalised.transactions = _normalize_cloud_balance_transactions(list ? *list : Json::array());
        face(&page).apply_result(normalised, false);
    }
    const double ms = ms_since(start);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return ms;
}

// The two parts of an apply on their own: the settings and the history
// cache written, and the balance and history cards redrawn.
double save_only(CloudTab& page) {
    const Clock::time_point start = Clock::now();
    (void)update_config([&](Json& s) { s["cloud_balance_cents"] = face(&page).ledger().balance_cents; });
    (void)_save_cached_cloud_balance_transactions(face(&page).ledger());
    return ms_since(start);
}

double redraw_only(CloudTab& page) {
    const Clock::time_point start = Clock::now();
    face(&page).refresh_balance_card();
    const double ms = ms_since(start);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return ms;
}

struct Figure {
    double median = 0;
    double worst = 0;
};

Figure figure(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times.back()};
}

std::string load_average() {
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly)) return "unknown";
    return file.readAll().trimmed().toStdString();
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const BenchArgs args(argc, argv);
    BenchHome home;
    install_credential_store(
        make_memory_credential_store(false));  // no session: the page loads nothing itself
    const int count =
        int(args.integer("transactions", args.small ? 5000 : 100000, CLOUD_BALANCE_TRANSACTIONS_LIMIT));
    const int runs = int(args.integer("runs", args.small ? 2 : 7));

    CloudTab page(nullptr);
    page.resize(900, 1200);
    page.show();
    QCoreApplication::processEvents();

    const std::string many = reply_text(count);
    const std::string kept = reply_text(CLOUD_BALANCE_TRANSACTIONS_LIMIT);
    // One untimed round, so that every run finds the settings file and the styles in place.
    apply_now(page, received(kept, true));

    std::vector<double> now_many, now_kept, former, saves, redraws;
    for (int run = 0; run < runs; ++run) {
        now_many.push_back(apply_now(page, received(many, true)));
        now_kept.push_back(apply_now(page, received(kept, true)));
        former.push_back(apply_formerly(page, received(many, false)));
        saves.push_back(save_only(page));
        redraws.push_back(redraw_only(page));
    }
    if (face(&page).ledger().transactions.size() != std::size_t(CLOUD_BALANCE_TRANSACTIONS_LIMIT)) {
        std::fprintf(stderr, "the page kept %zu transactions\n", face(&page).ledger().transactions.size());
        return 1;
    }
    const Figure a = figure(now_many), b = figure(now_kept), c = figure(former), d = figure(saves),
                 e = figure(redraws);
    std::printf(
        "GUI-thread time to apply %d transactions: median %.1f ms, worst %.1f ms (target <= 100 ms)\n", count,
        a.median, a.worst);
    std::printf("  reference, a reply of %d (what the page keeps): median %.1f ms, worst %.1f ms\n",
                CLOUD_BALANCE_TRANSACTIONS_LIMIT, b.median, b.worst);
    std::printf(
        "  reference, the whole list copied and normalised on the GUI thread: median %.1f ms, worst %.1f "
        "ms\n",
        c.median, c.worst);
    std::printf(
        "  of an apply: settings and history cache written, median %.1f ms; cards redrawn, median %.1f ms\n",
        d.median, e.median);
    std::printf("  %d runs; reply of %.1f MB; load average %s\n", runs, double(many.size()) / 1e6,
                load_average().c_str());
    return 0;
}
