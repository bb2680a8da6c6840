// Downloads one large model file from a local server through the setup
// run's download path (".part" file, progress reports every 256 KiB) and
// measures how far resident memory grows over the run, sampled at every
// progress report. Target: less than 64 MB of growth for 1 GiB.
//   bench_local_setup_download [--small] [--mib=N]

#include "bench/bench_args.h"
#include "bench/resident_memory.h"
#include "manager/workflows/local_workflow_setup.h"

#include <httplib.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

using namespace ostrevan;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    const BenchArgs args(argc, argv);
    const auto mib = size_t(args.integer("mib", args.small ? 16 : 1024));
    QCoreApplication app(argc, argv);
    const size_t size = mib << 20;
    static const std::string block(1 << 20, 'm');

    httplib::Server server;
    server.Get(R"(/(model|warmup)\.bin)", [&](const httplib::Request& req, httplib::Response& res) {
        const size_t total = req.matches[1] == "model" ? size : (size_t(4) << 20);
        res.set_content_provider(total, "application/octet-stream",
                                 [&](size_t offset, size_t length, httplib::DataSink& sink) {
                                     const size_t n = std::min(length, block.size() - offset % block.size());
                                     return sink.write(block.data() + offset % block.size(), n);
                                 });
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();

    QTemporaryDir dir;
    std::atomic<bool> cancel{false};
    LocalSetupJob job;
    job.comfyui_dir = dir.path();
    job.cancel = &cancel;
    auto model_for = [&](const QString& name) {
        Json m = Json::object();
        m["dest"] = "checkpoints";
        m["filename"] = u8(name);
        m["url"] = u8(QStringLiteral("http://127.0.0.1:%1/%2").arg(port).arg(name));
        return m;
    };

    long peak = 0;
    LocalSetupHooks hooks;
    hooks.progress = [&](const QString&, double) { peak = std::max(peak, resident_kib()); };

    // A first small run warms up the client (TLS, resolver, allocator) so
    // that only what grows with the file's size is measured.
    job.models = {model_for(QStringLiteral("warmup.bin"))};
    job.timings.report_bytes = 262'144;
    LocalSetupOutcome outcome = run_local_model_downloads(job, hooks);
    QFile::remove(dir.filePath(QStringLiteral("models/checkpoints/warmup.bin")));

    const long baseline = resident_kib();
    peak = baseline;
    job.models = {model_for(QStringLiteral("model.bin"))};
    const auto t0 = Clock::now();
    if (outcome.ok) outcome = run_local_model_downloads(job, hooks);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const qint64 written = QFileInfo(dir.filePath(QStringLiteral("models/checkpoints/model.bin"))).size();

    server.stop();
    thread.join();
    if (!outcome.ok || written != static_cast<qint64>(size)) {
        std::fprintf(stderr, "download failed: %s (%lld bytes)\n", outcome.error.toUtf8().constData(),
                     static_cast<long long>(written));
        return 1;
    }
    const double growth_mb = double(peak - baseline) / 1024.0;
    std::printf("setup download %zu MiB: %.2f s, resident memory growth %.1f MB (target < 64 MB)\n", mib,
                seconds, growth_mb);
    return 0;
}
