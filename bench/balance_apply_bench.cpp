// The Balance page taking a credits-balance reply of 100,000 transactions,
// with another program writing to the same disk and flushing as it goes. As
// a load does, a worker parses the reply's text and takes its list (the
// first 500 normalised); then the page's part on the GUI thread is timed:
// the ledger, the settings and history cache writes queued, the balance and
// history cards redrawn, and the delivered result freed. Printed beside
// references from the same run: the same for a reply of 500 transactions
// (what the page keeps: the floor); the same apply with the two settings
// writes made on the GUI thread, as the page once did; and the way before
// that, in which the GUI thread also copied, normalised and freed the whole
// received list. Target: at most 100 ms for 100,000, worst of the runs.
//   bench_balance_apply [--small] [--transactions=N] [--runs=R] [--quiet-disk]

#include "bench/bench_args.h"
#include "bench/bench_home.h"
#include "bench/machine_load.h"
#include "manager/account/balance_ledger.h"
#include "manager/account/credential_store.h"
#include "manager/account/credits_backend.h"
#include "manager/account/ui/cloud_tab.h"
#include "manager/app/config.h"
#include "manager/app/json.h"
#include "tests/window/cloud_tab_test_face.h"

#include <QApplication>
#include <QEvent>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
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

// The two settings writes as the page once made them, on the GUI thread.
double save_in_place(const CloudLedgerState& ledger) {
    const Clock::time_point start = Clock::now();
    (void)update_config([&](Json& s) {
        s["cloud_balance_currency"] = u8(ledger.currency);
        s["cloud_balance_cents"] = ledger.balance_cents;
        s["cloud_balance_updated_at"] = u8(ledger.last_updated);
    });
    (void)_save_cached_cloud_balance_transactions(ledger);
    return ms_since(start);
}

// The apply with its writes made in place, the way the page once did.
double apply_writing_in_place(CloudTab& page, BalanceLoadResult result) {
    const double apply = apply_now(page, std::move(result));
    (void)wait_for_config_writes(60000);
    return apply + save_in_place(face(&page).ledger());
}

// Another program on the same disk: 1 MB written and flushed, again and
// again (at most about 200 MB a second), in a file of up to 256 MB beside
// the settings.
class DiskWriter {
public:
    explicit DiskWriter(const QString& folder)
        : path_((folder + QStringLiteral("/disk-writer.bin")).toStdString()) {
        thread_ = std::thread([this] { run(); });
    }
    ~DiskWriter() {
        stop_ = true;
        thread_.join();
        ::unlink(path_.c_str());
    }
    double megabytes() const { return double(written_) / 1e6; }

private:
    void run() {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return;
        const std::string block(1 << 20, 'x');
        off_t at = 0;
        while (!stop_) {
            const Clock::time_point start = Clock::now();
            if (::pwrite(fd, block.data(), block.size(), at) != ssize_t(block.size())) break;
            ::fdatasync(fd);
            written_ += block.size();
            std::this_thread::sleep_until(start + std::chrono::milliseconds(5));
            at = at + off_t(block.size()) >= off_t(256) << 20 ? 0 : at + off_t(block.size());
        }
        ::close(fd);
    }

    std::string path_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned long long> written_{0};
    std::thread thread_;
};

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

    const Clock::time_point writer_start = Clock::now();
    std::unique_ptr<DiskWriter> disk;
    if (!args.small && args.text("quiet-disk", "no") == "no")
        disk = std::make_unique<DiskWriter>(home.path());

    // Each run waits for the queued writes of the one before, so that every
    // apply meets the same queue.
    std::vector<double> now_many, now_kept, in_place, former, saves, redraws;
    for (int run = 0; run < runs; ++run) {
        BalanceLoadResult result = received(many, true);
        const Clock::time_point applied = Clock::now();
        now_many.push_back(apply_now(page, std::move(result)));
        (void)wait_for_config_writes(60000);
        saves.push_back(ms_since(applied));
        now_kept.push_back(apply_now(page, received(kept, true)));
        (void)wait_for_config_writes(60000);
        in_place.push_back(apply_writing_in_place(page, received(many, true)));
        former.push_back(apply_formerly(page, received(many, false)));
        (void)wait_for_config_writes(60000);
        redraws.push_back(redraw_only(page));
    }
    const bool had_writer = disk != nullptr;
    const double writer_mb = disk ? disk->megabytes() : 0;
    const double writer_s = ms_since(writer_start) / 1000;
    disk.reset();
    if (face(&page).ledger().transactions.size() != std::size_t(CLOUD_BALANCE_TRANSACTIONS_LIMIT)) {
        std::fprintf(stderr, "the page kept %zu transactions\n", face(&page).ledger().transactions.size());
        return 1;
    }
    const Figure a = figure(now_many), b = figure(now_kept), c = figure(in_place), d = figure(former),
                 e = figure(saves), f = figure(redraws);
    std::printf(
        "GUI-thread time to apply %d transactions: median %.1f ms, worst %.1f ms (target worst <= 100 ms)\n",
        count, a.median, a.worst);
    std::printf("  reference, a reply of %d (what the page keeps): median %.1f ms, worst %.1f ms\n",
                CLOUD_BALANCE_TRANSACTIONS_LIMIT, b.median, b.worst);
    std::printf(
        "  reference, the settings and history cache written on the GUI thread: median %.1f ms, worst %.1f "
        "ms\n",
        c.median, c.worst);
    std::printf(
        "  reference, that and the whole list copied and normalised on the GUI thread: median %.1f ms, worst "
        "%.1f ms\n",
        d.median, d.worst);
    std::printf(
        "  the balance and its history on disk after the apply began (on their worker): median %.1f ms, "
        "worst %.1f ms; cards redrawn, median %.1f ms\n",
        e.median, e.worst, f.median);
    if (!had_writer)
        std::printf("  no disk writer beside it\n");
    else
        std::printf("  beside a disk writer flushing 1 MB blocks: %.0f MB in %.1f s\n", writer_mb, writer_s);
    std::printf("  %d runs; reply of %.1f MB; %s\n", runs, double(many.size()) / 1e6,
                bench::machine_load().c_str());
    return 0;
}
