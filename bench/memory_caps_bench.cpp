// The peak memory of what the manager takes in from outside, each case in a
// child process of its own (the peak of its resident set, VmHWM, less its
// resident set as the work begins), beside a reference that reads the same
// bytes and keeps nothing:
//  (a) an install step's 400 MB of output through run_process, its lines
//      taken by a callback that keeps none; reference: the same command's
//      output read and dropped. Target: at most about 100 MB.
//  (b) the decode through the feed's decoder of picture bombs made here: an
//      animated GIF of 62 bytes and a WebP of a few KB whose headers claim
//      8000 x 8000, and the same at 4096 x 4096, the largest the feed
//      shows; reference: a real 4096 x 4096 picture decoded. Target: no
//      decode above twice what that picture needs (128 MiB).
//  (c) the largest accepted file of each kind (settings, mapping sidecar,
//      workflow, state.json), dense JSON at its cap, read and parsed;
//      reference: the same bytes read without parsing.
//   bench_memory_caps [--small]

#include "bench/bench_args.h"
#include "bench/machine_load.h"
#include "manager/app/files.h"
#include "manager/app/json.h"
#include "manager/app/process.h"
#include "manager/spotlight/spotlight_images.h"
#include "tests/support/picture_bombs.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QTemporaryDir>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

using namespace ostrevan;

namespace {

long status_kib(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    return 0;
}

// The growth of a child's resident set while it runs `work`, in MB; -1 when
// the child failed. `work` returns false when what it did went wrong.
double peak_growth_mb(const std::function<bool()>& work) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const long base = status_kib("VmRSS");
        const bool ok = work();
        const long peak = status_kib("VmHWM");
        const long growth = ok ? peak - base : -1;
        ssize_t n = ::write(fds[1], &growth, sizeof growth);
        (void)n;
        ::_exit(0);
    }
    ::close(fds[1]);
    long growth = -1;
    if (::read(fds[0], &growth, sizeof growth) != ssize_t(sizeof growth)) growth = -1;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return growth < 0 ? -1 : growth / 1024.0;
}

void row(const char* what, double mb, const char* reference, double reference_mb) {
    std::printf("  %-44s %9.1f MB   (%s: %.1f MB)\n", what, mb, reference, reference_mb);
}

// A WebP of one colour, lossless, w x h: a few KB that claim the whole size.
QByteArray webp_bomb(int w, int h) {
    QByteArray bytes;
    {
        QImage image(w, h, QImage::Format_RGB32);
        image.fill(Qt::white);
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "webp");
        writer.setQuality(100);
        if (!writer.write(image)) return {};
    }
    return bytes;
}

QByteArray png_picture(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) line[x] = qRgb(x * 7, y * 3, (x ^ y) & 0xff);
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A dense JSON array of small numbers, `bytes` long: the costliest parse per
// byte read.
bool write_dense_json(const QString& path, qint64 bytes) {
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    QByteArray chunk;
    chunk.reserve(1 << 20);
    qint64 left = bytes - 2;
    out.write("[", 1);
    bool first = true;
    while (left > 0) {
        chunk.clear();
        while (chunk.size() < (1 << 20) - 2 && left > 2) {
            if (!first) {
                chunk.append(',');
                --left;
            }
            chunk.append('7');
            --left;
            first = false;
        }
        out.write(chunk);
        if (left <= 2) break;
    }
    out.write("]", 1);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const BenchArgs args(argc, argv);
    QCoreApplication app(argc, argv);
    const bool small = args.small;
    std::printf("Memory caps (%s)\n", bench::machine_load().c_str());

    // (a) an install step's output.
    const qint64 output_bytes = small ? qint64(8) << 20 : qint64(400) << 20;
    ProcessOptions flood;
    flood.program = QStringLiteral("/bin/sh");
    flood.arguments = {
        QStringLiteral("-c"),
        QStringLiteral("yes \"$(head -c 199 /dev/zero | tr '\\0' 'p')\" | head -c %1").arg(output_bytes)};
    const double run_mb = peak_growth_mb([&] {
        qint64 lines = 0;
        const ProcessResult result = run_process(flood, [&lines](const QString&) { ++lines; });
        return result.ok() && lines > 0;
    });
    const double drop_mb = peak_growth_mb([&] {
        ProcessOptions plain = flood;
        plain.merge_stderr = true;
        auto child = ChildProcess::start(plain);
        if (!child) return false;
        QString line;
        while (child->read_line(line)) {
        }
        return child->wait(std::chrono::seconds(60)).has_value();
    });
    std::printf("(a) install output of %lld MB\n", static_cast<long long>(output_bytes >> 20));
    row("run_process, lines to a callback", run_mb, "read and dropped", drop_mb);

    // (b) picture bombs.
    const int big = small ? 2000 : 8000;
    const int largest = small ? 1024 : 4096;
    const QByteArray real = png_picture(largest, largest);
    const double real_mb = peak_growth_mb([&] { return !spotlight_decode_image(real).isNull(); });
    struct Bomb {
        const char* what;
        QByteArray bytes;
    };
    const Bomb bombs[] = {
        {"GIF claiming the big size", test::gif_claiming(big, big)},
        {"GIF claiming the largest shown", test::gif_claiming(largest, largest)},
        {"WebP claiming the big size", webp_bomb(big, big)},
        {"WebP claiming the largest shown", webp_bomb(largest, largest)},
    };
    std::printf("(b) picture decodes (big %dx%d, largest shown %dx%d)\n", big, big, largest, largest);
    for (const Bomb& bomb : bombs) {
        // -1: refused (nothing decoded).
        const double mb = peak_growth_mb([&] { return !spotlight_decode_image(bomb.bytes).isNull(); });
        char what[96];
        std::snprintf(what, sizeof what, "%s (%lld bytes)%s", bomb.what,
                      static_cast<long long>(bomb.bytes.size()), mb < 0 ? ", refused" : "");
        row(what, mb < 0 ? 0.0 : mb, "a real picture", real_mb);
    }

    // (c) the largest accepted file of each kind.
    QTemporaryDir dir;
    const FileReadLimits limits = file_read_limits();
    struct Kind {
        const char* what;
        qint64 cap;
    };
    const Kind kinds[] = {
        {"settings (config.json and the like)", limits.settings_bytes},
        {"mapping sidecar", limits.sidecar_bytes},
        {"workflow file", limits.workflow_bytes},
        {"state.json", limits.state_bytes},
    };
    std::printf("(c) the largest accepted file of each kind, dense JSON at its cap\n");
    for (const Kind& kind : kinds) {
        const qint64 bytes = small ? std::min<qint64>(kind.cap, 1 << 20) : kind.cap;
        const QString path = dir.filePath(QStringLiteral("file.json"));
        if (!write_dense_json(path, bytes)) return 1;
        const double parse_mb =
            peak_growth_mb([&] { return read_json_file(path, nullptr, kind.cap).has_value(); });
        const double read_mb = peak_growth_mb([&] { return read_regular_file(path, kind.cap).has_value(); });
        char what[96];
        std::snprintf(what, sizeof what, "%s, %.1f MB", kind.what, double(bytes) / (1 << 20));
        row(what, parse_mb, "read only", read_mb);
    }
    return 0;
}
