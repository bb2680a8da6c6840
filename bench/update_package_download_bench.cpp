// Downloads one large plug-in package from a local stand-in of the update
// server through the update client's streamed, hashed download and measures
// how far resident memory grows, sampled at every progress report.
// Target: less than 20 MB of growth for a 200 MB package.
//   bench_update_package_download [--small] [--mib=N]

#include "bench/bench_args.h"
#include "bench/bench_home.h"
#include "bench/resident_memory.h"
#include "manager/updates/updater.h"

#include <httplib.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

using namespace ostrevan;
using Clock = std::chrono::steady_clock;

// Serves the packages from an httplib server on its own thread, while this thread runs the
// client's download twice: 4 MiB to warm up, then the measured size. The exit code tells whether
// the downloads worked; a missed memory target is only printed.
int main(int argc, char** argv) {
    const BenchArgs args(argc, argv);
    const auto mib = size_t(args.integer("mib", args.small ? 8 : 200));
    QCoreApplication app(argc, argv);
    BenchHome home;
    // Static, so the content provider, a lambda without captures, can still use it while the
    // server thread sends.
    static const std::string block(1 << 20, 'u');
    const size_t size = mib << 20;
    auto digest_of = [](size_t bytes) {
        QCryptographicHash hash(QCryptographicHash::Sha256);
        // Hashes whole blocks only, so the digest matches the served bytes because both sizes are
        // multiples of 1 MiB.
        for (size_t done = 0; done < bytes; done += block.size())
            hash.addData(QByteArrayView(block.data(), qsizetype(block.size())));
        return QString::fromLatin1(hash.result().toHex());
    };

    httplib::Server server;
    server.Get(R"(/api/updates/download/plugins/(big|warmup)\.zip)",
               [&](const httplib::Request& req, httplib::Response& res) {
                   const size_t total = req.matches[1] == "big" ? size : (size_t(4) << 20);
                   res.set_content_provider(
                       total, "application/zip", [](size_t offset, size_t length, httplib::DataSink& sink) {
                           // Sends no further than the end of the block: at offset 1,048,000 only
                           // 576 bytes are left in it, and the next call goes on from offset
                           // 1,048,576, which is the block's start again.
                           const size_t n = std::min(length, block.size() - offset % block.size());
                           return sink.write(block.data() + offset % block.size(), n);
                       });
               });
    // Binding comes before the thread starts, as the port picked here goes into the client's base
    // URL below.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
    AppContext context = app_context();
    context.env.update_base_url = QStringLiteral("http://127.0.0.1:%1/api/updates").arg(port);
    AppContext::install(context);

    long peak = 0;
    const DownloadProgress progress = [&peak](qint64, qint64) { peak = std::max(peak, resident_kib()); };
    const QString dest = home.path() + QStringLiteral("/package.zip");
    int status = 0;
    double seconds = 0;
    long baseline = 0;
    try {
        // A first small download warms up the client (resolver, allocator)
        // so that only what grows with the package's size is measured.
        _download_file(DOWNLOAD_BASE_URL() + QStringLiteral("/plugins/warmup.zip"), dest,
                       digest_of(size_t(4) << 20), progress);
        // Hashed before the baseline and the clock, so the bench's own hashing counts neither as
        // memory growth nor as download time.
        const QString expected = digest_of(size);
        baseline = resident_kib();
        // Drops the peak that the warm-up's progress reports left behind.
        peak = baseline;
        const auto t0 = Clock::now();
        _download_file(DOWNLOAD_BASE_URL() + QStringLiteral("/plugins/big.zip"), dest, expected, progress);
        seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        if (QFileInfo(dest).size() != qint64(size)) throw std::runtime_error("short file");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "download failed: %s\n", e.what());
        status = 1;
    }
    // Reached after a failed download too: destroying a thread that was not joined would end the
    // program.
    server.stop();
    thread.join();
    if (status != 0) return status;
    const double growth_mb = double(peak - baseline) / 1024.0;
    std::printf(
        "update package download %zu MiB (SHA-256 checked): %.2f s, resident memory growth %.1f MB (target < "
        "20 MB)%s\n",
        mib, seconds, growth_mb, growth_mb < 20.0 ? "" : " MISSED");
    return 0;
}
