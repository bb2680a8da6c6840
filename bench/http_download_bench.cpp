// Streams a large body from a local server into a file through the HTTP
// client, with SHA-256 computed on the way, and compares the time with its
// streaming floor in the same run: curl writing the body through tee into
// the same kind of file while OpenSSL's digest hashes the same stream, one
// pass over the bytes as the client makes (`curl -s -f URL | tee FILE |
// openssl dgst -sha256`). The two alternate, round by round, each round
// printed with the machine's load. Target: the client within 1.1 times the
// floor (best of the rounds).
//   bench_http_download [--small] [--mb=N] [--runs=N]

#include "bench/bench_args.h"
#include "bench/machine_load.h"
#include "manager/app/http_client.h"
#include "manager/app/process.h"

#include <httplib.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace ostrevan;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    const BenchArgs args(argc, argv);
    const auto mb = size_t(args.integer("mb", args.small ? 8 : 200));
    const int runs = int(args.integer("runs", args.small ? 1 : 3));
    const size_t size = mb * 1024 * 1024;
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + i / 977) & 0xff);

    httplib::Server server;
    server.Get("/big.bin", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(size, "application/octet-stream",
                                 [&](size_t offset, size_t length, httplib::DataSink& sink) {
                                     const size_t n = std::min(length, block.size() - offset % block.size());
                                     return sink.write(block.data() + offset % block.size(), n);
                                 });
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
    const QString url = QStringLiteral("http://127.0.0.1:%1/big.bin").arg(port);

    QTemporaryDir dir;
    const QString ours = dir.filePath(QStringLiteral("ours.bin"));
    const QString theirs = dir.filePath(QStringLiteral("curl.bin"));
    double best_ours = 1e9, best_theirs = 1e9;
    QString sha_ours, sha_theirs;
    bool ok = true;
    for (int r = 0; r < runs && ok; ++r) {
        auto t0 = Clock::now();
        HttpRequest req;
        req.url = url;
        req.timeout = std::chrono::minutes(5);
        const DownloadResult d = http_download(req, ours);
        const double ours_s = std::chrono::duration<double>(Clock::now() - t0).count();
        best_ours = std::min(best_ours, ours_s);
        if (!d.ok() || d.bytes != static_cast<qint64>(size)) {
            std::fprintf(stderr, "client download failed: %s\n", d.response.error.toUtf8().constData());
            ok = false;
        }
        sha_ours = d.sha256;

        t0 = Clock::now();
        ProcessOptions streaming;
        streaming.program = QStringLiteral("sh");
        streaming.arguments = {QStringLiteral("-c"),
                               QStringLiteral("curl -s -f \"$1\" | tee \"$2\" | openssl dgst -sha256"),
                               QStringLiteral("floor"), url, theirs};
        streaming.merge_stderr = false;
        const ProcessResult c = run_process(streaming);
        const double theirs_s = std::chrono::duration<double>(Clock::now() - t0).count();
        best_theirs = std::min(best_theirs, theirs_s);
        if (!c.ok() || QFileInfo(theirs).size() != static_cast<qint64>(size)) {
            std::fprintf(stderr, "curl | tee | openssl failed: %s\n", c.output.toUtf8().constData());
            ok = false;
        }
        // "SHA2-256(stdin)= <hex>", or "(stdin)= <hex>" from older releases.
        sha_theirs = c.output.trimmed().section(QStringLiteral("= "), -1);
        std::printf("  round %d: client+sha256 %.3f s, curl|tee|openssl %.3f s, %.2fx (%s)\n", r + 1, ours_s,
                    theirs_s, ours_s / theirs_s, bench::machine_load().c_str());
        QFile::remove(ours);
        QFile::remove(theirs);
    }
    server.stop();
    thread.join();
    if (!ok) return 1;
    if (sha_ours != sha_theirs) {
        std::fprintf(stderr, "SHA-256 differs: %s vs %s\n", sha_ours.toUtf8().constData(),
                     sha_theirs.toUtf8().constData());
        return 1;
    }
    const double ratio = best_ours / best_theirs;
    std::printf(
        "download %zu MB (best of %d): client+sha256 %.3f s, curl|tee|openssl dgst %.3f s, ratio %.2f "
        "(target <= 1.1): %s (%s)\n",
        mb, runs, best_ours, best_theirs, ratio, ratio <= 1.1 ? "met" : "MISSED",
        bench::machine_load().c_str());
    return 0;
}
