#include "manager/setup/installer.h"

#include "manager/app/config.h"
#include "manager/updates/updater.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace ostrevan {

void _refresh_plugin_release_states_for_ui() {
    try {
        refresh_plugin_release_states(5.0);
    } catch (...) {
        // The stored states stay; the pages read them as they are.
    }
}

namespace {

bool is_program(const QString& path) {
    const QFileInfo info(path);
    return !path.isEmpty() && info.isFile() && info.isExecutable();
}

QString ffmpeg_name() {
#ifdef Q_OS_WIN
    return QStringLiteral("ffmpeg.exe");
#else
    return QStringLiteral("ffmpeg");
#endif
}

}  // namespace

QString find_existing_ffmpeg() {
    for (const char* var : {"OSTREVAN_FFMPEG_PATH", "FFMPEG_PATH"}) {
        const QString value = qEnvironmentVariable(var).trimmed();
        if (is_program(value)) return QFileInfo(value).absoluteFilePath();
    }
    const QString own = get_ostrevan_data_dir() + QStringLiteral("/bin/") + ffmpeg_name();
    if (is_program(own)) return own;
    const QString on_path = QStandardPaths::findExecutable(ffmpeg_name());
    if (!on_path.isEmpty()) return on_path;
    QStringList usual;
#if defined(Q_OS_MACOS)
    usual = {QStringLiteral("/opt/homebrew/bin"), QStringLiteral("/usr/local/bin")};
#elif defined(Q_OS_WIN)
    usual = {QStringLiteral("C:/ffmpeg/bin"), QStringLiteral("C:/Program Files/ffmpeg/bin")};
#else
    usual = {QStringLiteral("/usr/local/bin"), QStringLiteral("/usr/bin"), QStringLiteral("/snap/bin")};
#endif
    for (const QString& dir : usual) {
        const QString candidate = dir + QLatin1Char('/') + ffmpeg_name();
        if (is_program(candidate)) return candidate;
    }
    return {};
}

FfmpegResult ensure_ostrevan_ffmpeg(const std::function<void(const QString&)>&, bool, double) {
    const QString found = find_existing_ffmpeg();
    if (!found.isEmpty()) return {true, QStringLiteral("ffmpeg ready at ") + found};
    // No download sources in this build.
    return {false, QStringLiteral("Automatic ffmpeg install failed (no candidate URLs configured)")};
}

QString _cached_plugin_dir(const QString& dcc_id) {
    return get_ostrevan_data_dir() + QStringLiteral("/plugins/") + dcc_id;
}

}  // namespace ostrevan
