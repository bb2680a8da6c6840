/*
 * Finds a usable ffmpeg on the machine or downloads one into the data folder's bin directory.
 * ensure_ostrevan_ffmpeg drives it: holding a lock, it searches first, then takes the download
 * sources in order, and each goes through address check, checksum lookup if built in, download to
 * a temporary folder and extraction of one member. A source's failure travels as SourceError up to
 * that loop, which notes it and moves on; a malformed address leaves as std::runtime_error
 * instead. The override of the usual paths is shared state with a mutex of its own.
 */
#include "manager/setup/ffmpeg_setup.h"

#include "manager/app/app_context.h"
#include "manager/app/config.h"
#include "manager/app/fs_path.h"
#include "manager/app/http_client.h"
#include "manager/app/key_lock.h"
#include "manager/app/native_path.h"
#include "manager/app/url_rules.h"

#include <archive.h>
#include <archive_entry.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QUrl>

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace ostrevan {

namespace {

namespace fs = std::filesystem;

std::mutex& usual_paths_mutex() {
    static std::mutex m;
    return m;
}
// Touch the list only while holding usual_paths_mutex. Empty means no override, so the built-in
// list applies.
QStringList& usual_paths_override() {
    static QStringList paths;
    return paths;
}

// Links are followed, so a link to a program counts and a dangling one does not. The error_code
// overload turns an unreadable path into "no" instead of an exception.
bool is_program_file(const QString& path) {
    if (path.isEmpty()) return false;
    std::error_code ec;
    if (!fs::is_regular_file(to_fs_path(path), ec) || ec) return false;
    return QFileInfo(path).isExecutable();
}

// Also "~\...", as a user of either system may write it.
QString expand_home_either_slash(const QString& path) {
    // Only the tilde is dropped: "~\tools\ffmpeg.exe" becomes the home folder followed by
    // "\tools\ffmpeg.exe".
    if (path.startsWith(QLatin1String("~\\"))) return app_context().home + path.mid(1);
    return expand_home(path);
}

// Not derived from std::exception, so the loop in ensure_ostrevan_ffmpeg needs a catch clause of
// its own for it.
struct SourceError {
    QString text;
};

HttpRequest ffmpeg_request(const QString& url, double timeout) {
    HttpRequest request;
    request.url = url;
    request.headers = {{QStringLiteral("User-Agent"), QStringLiteral("OstrevanManager/ffmpeg-setup")}};
    // Seconds with fractions become whole milliseconds: 2.5 gives 2500.
    const auto limit = std::chrono::milliseconds(static_cast<qint64>(timeout * 1000.0));
    // The time-out bounds the connection and each wait for bytes, not the
    // whole download.
    request.connect_timeout = limit;
    request.stall_timeout = limit;
    request.timeout = std::chrono::milliseconds(0);
    return request;
}

// Throws before any request goes out. Addresses given through the environment pass through here as
// well as the built-in ones.
void require_safe_address(const QString& url) {
    if (!url_is_https_or_loopback(url))
        throw SourceError{QStringLiteral("refusing to download over plain http")};
}

// The hash that the built-in source's release publishes for its archive.
QString published_sha256_for(const QString& source, const QString& file_name, double timeout) {
    const QString list_url =
        app_context().env.ffmpeg_base_url + QLatin1Char('/') + QLatin1String(FFMPEG_CHECKSUM_FILE);
    require_safe_address(list_url);
    const HttpResponse reply = http_request(ffmpeg_request(list_url, timeout));
    // A list that is not there (404) names no checksum; one that could not
    // be fetched says why.
    if (!reply.ok() && reply.status != 404) {
        // A reply with a bad status is reported by its number, a failure with its own text, such
        // as a broken connection, by that text.
        const QString why = reply.error_kind == HttpError::None || reply.error_kind == HttpError::Status ||
                                    reply.error.isEmpty()
                                ? QStringLiteral("HTTP Error %1").arg(reply.status)
                                : reply.error;
        throw SourceError{QStringLiteral("could not fetch the checksum list %1: %2").arg(list_url, why)};
    }
    // A 404 and a list without this file end in the same error, so a built-in archive is not even
    // requested without a hash to hold it to.
    const QString sha = reply.ok() ? _ffmpeg_published_sha256(reply.body, file_name) : QString();
    if (sha.isEmpty()) throw SourceError{QStringLiteral("no published checksum for ") + file_name};
    Q_UNUSED(source);
    return sha;
}

// Once the variable is set, no source counts as built in, even one under the base address. The
// slash added to the base keeps "/rel" from matching "/rel2/x.zip".
bool is_builtin_source(const QString& source) {
    const QString base = app_context().env.ffmpeg_base_url + QLatin1Char('/');
    return qEnvironmentVariable("OSTREVAN_FFMPEG_URLS").trimmed().isEmpty() && source.startsWith(base);
}

// Frees the reader on every way out, exceptions included. That closes the archive file before
// try_source removes its temporary folder, which Windows would refuse for an open file.
struct ReaderDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;

// The text belongs to the archive and may be null, so it is copied while the reader is still
// alive.
QString archive_error(archive* a) {
    const char* text = archive_error_string(a);
    return text ? QString::fromLocal8Bit(text) : QStringLiteral("unknown error");
}

// The member's own name, the part after its last separator.
QString last_component(archive_entry* entry) {
    // The UTF-8 name is null when it cannot be converted; the raw bytes then serve. With neither,
    // the name stays empty and matches no executable. "build\bin\ffmpeg.exe" yields "ffmpeg.exe".
    const char* utf8 = archive_entry_pathname_utf8(entry);
    const char* raw = archive_entry_pathname(entry);
    QString name = utf8 ? QString::fromUtf8(utf8) : (raw ? QString::fromLocal8Bit(raw) : QString());
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return name.section(QLatin1Char('/'), -1);
}

// Streams the archive's current member into a new file beside the target,
// then renames it over the target, so that a running ffmpeg or a reader
// never sees half a file and nothing at the target (a link) is followed.
void write_member(archive* reader, archive_entry* entry, const QString& target) {
    std::error_code ec;
    const fs::path target_path = to_fs_path(target);
    fs::create_directories(target_path.parent_path(), ec);
    if (ec) throw SourceError{QString::fromStdString(ec.message())};
    // The temporary file shares the target's folder so that the rename stays within one file
    // system.
    const QString temp =
        QFileInfo(target).path() + QStringLiteral("/.%1.tmp-%2")
                                       .arg(QFileInfo(target).fileName())
                                       .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
    QFile out(temp);
    // Always throws, so no code after a call to it runs. The file is closed first because Windows
    // does not delete an open one.
    const auto fail = [&](const QString& why) {
        out.close();
        QFile::remove(temp);
        throw SourceError{why};
    };
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly)) fail(out.errorString());
    QByteArray buffer(1 << 16, Qt::Uninitialized);
    for (;;) {
        const la_ssize_t got = archive_read_data(reader, buffer.data(), static_cast<size_t>(buffer.size()));
        // Zero marks the end of the member; libarchive's warnings are negative too, so they also
        // fail the write.
        if (got < 0) fail(QStringLiteral("cannot read the archive: ") + archive_error(reader));
        if (got == 0) break;
        if (out.write(buffer.constData(), got) != got) fail(out.errorString());
    }
    // Buffered bytes may meet a full disk only here. Unchecked, a shortened file would be renamed
    // over the target.
    if (!out.flush()) fail(out.errorString());
    // The time must be set while the file is open. Failing to set it does not fail the install.
    if (archive_entry_mtime_is_set(entry)) {
        out.setFileTime(QDateTime::fromSecsSinceEpoch(archive_entry_mtime(entry)),
                        QFileDevice::FileModificationTime);
    }
    out.close();
#ifndef Q_OS_WIN
    // Sets mode 0755 whatever the umask or the archive says; without the execute bit
    // is_program_file would reject the result. Done before the rename, so the target never appears
    // without it.
    fs::permissions(to_fs_path(temp),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace, ec);
    if (ec) fail(QString::fromStdString(ec.message()));
#endif
    // Replaces an existing target. If that fails, the old program stays and the temporary file is
    // removed.
    fs::rename(to_fs_path(temp), target_path, ec);
    if (ec) fail(QString::fromStdString(ec.message()));
}

// Installs the first regular member whose own name is the executable's
// (case ignored) as the target. A release holds many programs and
// documents, and hostile names or links among them do no harm: no other
// member is written, and no member's path is ever used on disk.
void install_from_archive(const QString& archive_path, bool zip, const QString& name, const QString& target) {
    Reader reader(archive_read_new());
    if (zip) {
        // The caller picks the format from the file name. The tar branch accepts whatever
        // compression libarchive supports, such as xz or gzip.
        archive_read_support_format_zip(reader.get());
    } else {
        archive_read_support_format_tar(reader.get());
        archive_read_support_filter_all(reader.get());
    }
    const QString kind = zip ? QStringLiteral("zip") : QStringLiteral("tar");
    if (archive_read_open_path(reader.get(), archive_path, 65536) != ARCHIVE_OK) {
        throw SourceError{
            QStringLiteral("cannot read the %1 archive: %2").arg(kind, archive_error(reader.get()))};
    }
    archive_entry* entry = nullptr;
    int rc = ARCHIVE_OK;
    // A warning still leaves a usable header, so the loop goes on. Asking for the next header
    // skips the data of members passed over.
    while ((rc = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
        // A tar hard link can report itself as a regular file yet carry no data, which would
        // install an empty program.
        if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry)) continue;
        if (last_component(entry).compare(name, Qt::CaseInsensitive) != 0) continue;
        write_member(reader.get(), entry, target);
        return;
    }
    // Separates a damaged archive from one read to its end without a match.
    if (rc != ARCHIVE_EOF) {
        throw SourceError{
            QStringLiteral("cannot read the %1 archive: %2").arg(kind, archive_error(reader.get()))};
    }
    throw SourceError{QStringLiteral("ffmpeg binary not found in %1 archive").arg(kind)};
}

// Returns only on success; every failure throws. The temporary folder and the archive in it go
// away either way.
FfmpegResult try_source(const QString& source, double timeout, const InstallLogCallback& on_log) {
    QTemporaryDir temp(QDir::tempPath() + QStringLiteral("/ov_ffmpeg_XXXXXX"));
    if (!temp.isValid())
        throw SourceError{QStringLiteral("cannot create a temporary folder: ") + temp.errorString()};
    const QString file_name = _ffmpeg_archive_file_name(source);
    const QString archive = temp.filePath(file_name);
    _emit_install_log(on_log, QStringLiteral("[RUN] ffmpeg: downloading ") + source);
    require_safe_address(source);
    DownloadOptions options;
    // The hash is fetched before the archive, so a missing checksum costs no large download.
    if (is_builtin_source(source)) options.expected_sha256 = published_sha256_for(source, file_name, timeout);
    const DownloadResult result = http_download(ffmpeg_request(source, timeout), archive, options);
    if (!result.ok()) {
        if (result.response.error_kind == HttpError::Status || result.response.error.isEmpty()) {
            throw SourceError{QStringLiteral("HTTP Error %1").arg(result.response.status)};
        }
        throw SourceError{result.response.error};
    }
    // Any other name, the fallback "ffmpeg_download" included, is opened as tar.
    const bool zip = file_name.endsWith(QLatin1String(".zip"), Qt::CaseInsensitive);
    const QString target = _ostrevan_ffmpeg_target();
    install_from_archive(archive, zip, _ffmpeg_executable_name(), target);
    return {true, QStringLiteral("Installed ffmpeg at ") + target};
}

}  // namespace

// Names both the installed file and the member looked for in the archive, so the two stay in step.
QString _ffmpeg_executable_name(HostSystem system) {
    return system == HostSystem::Windows ? QStringLiteral("ffmpeg.exe") : QStringLiteral("ffmpeg");
}

// Creates the bin folder even when the caller only searches. A failure to create it is not
// reported here; write_member tries again and throws.
QString _ostrevan_ffmpeg_target() {
    const QString bin = get_ostrevan_data_dir() + QStringLiteral("/bin");
    QDir().mkpath(bin);
    return bin + QLatin1Char('/') + _ffmpeg_executable_name();
}

// Order is preference, as the first program file wins. Entries for other systems are expected to
// fail is_program_file, so one list serves all.
const QStringList& FFMPEG_USUAL_PATHS() {
    static const QStringList paths{
        QStringLiteral("/opt/homebrew/bin/ffmpeg"),
        QStringLiteral("/usr/local/bin/ffmpeg"),
        QStringLiteral("/usr/bin/ffmpeg"),
        QStringLiteral("C:\\ffmpeg\\bin\\ffmpeg.exe"),
        QStringLiteral("C:\\Program Files\\ffmpeg\\bin\\ffmpeg.exe"),
        QStringLiteral("C:\\Program Files (x86)\\ffmpeg\\bin\\ffmpeg.exe"),
    };
    return paths;
}

// Replaces the whole override; an empty list brings the built-in paths back.
void _set_ffmpeg_usual_paths(const QStringList& paths) {
    std::lock_guard lock(usual_paths_mutex());
    usual_paths_override() = paths;
}

QString find_existing_ffmpeg() {
    QString named = qEnvironmentVariable("OSTREVAN_FFMPEG_PATH");
    // The second variable counts only when the first is unset or blank, not when the first names a
    // missing file. In that case the search moves on to the places below.
    if (named.trimmed().isEmpty()) named = qEnvironmentVariable("FFMPEG_PATH");
    named = expand_home_either_slash(named.trimmed());
    if (is_program_file(named)) return QFileInfo(named).absoluteFilePath();

    // An ffmpeg installed earlier by this code goes ahead of one on the PATH.
    const QString target = _ostrevan_ffmpeg_target();
    if (is_program_file(target)) return target;

    const QString on_path = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (is_program_file(on_path)) return on_path;

    QStringList usual;
    {
        // Copied under the lock so that the disk checks below run without holding it.
        std::lock_guard lock(usual_paths_mutex());
        usual = usual_paths_override();
    }
    if (usual.isEmpty()) usual = FFMPEG_USUAL_PATHS();
    for (const QString& candidate : usual) {
        if (is_program_file(candidate)) return candidate;
    }
    return {};
}

QStringList _builtin_ffmpeg_archives(HostSystem system, const QString& processor) {
    switch (system) {
        case HostSystem::Windows:
            return {QStringLiteral("ffmpeg-master-latest-win64-gpl.zip")};
        case HostSystem::MacOS: {
            const QString cpu = processor.toLower();
            // The ARM build comes first, with the general macOS build as second choice if it
            // fails.
            if (cpu == QLatin1String("arm64") || cpu == QLatin1String("aarch64")) {
                return {QStringLiteral("ffmpeg-master-latest-macosarm64-gpl.zip"),
                        QStringLiteral("ffmpeg-master-latest-macos64-gpl.zip")};
            }
            return {QStringLiteral("ffmpeg-master-latest-macos64-gpl.zip")};
        }
        case HostSystem::Linux:
            break;
    }
    return {QStringLiteral("ffmpeg-master-latest-linux64-gpl.tar.xz")};
}

QStringList _ffmpeg_download_sources() {
    const QString given = qEnvironmentVariable("OSTREVAN_FFMPEG_URLS").trimmed();
    QStringList sources;
    // A set variable replaces the built-in sources entirely. "a.zip, ,b.zip" gives two sources; a
    // lone comma gives none, which ends in "no candidate URLs configured".
    if (!given.isEmpty()) {
        for (const QString& piece : given.split(QLatin1Char(','))) {
            const QString source = piece.trimmed();
            if (!source.isEmpty()) sources << source;
        }
        return sources;
    }
    const QString base = app_context().env.ffmpeg_base_url;
    for (const QString& archive :
         _builtin_ffmpeg_archives(current_host_system(), QSysInfo::currentCpuArchitecture())) {
        sources << base + QLatin1Char('/') + archive;
    }
    return sources;
}

QString _ffmpeg_archive_file_name(const QString& source) {
    // The query is cut first, so a slash inside it is not taken for the last separator:
    // "dl/ffmpeg.zip?x=a/b" gives "ffmpeg.zip".
    QString path =
        source.left(source.indexOf(QLatin1Char('?')) < 0 ? source.size() : source.indexOf(QLatin1Char('?')));
    while (path.endsWith(QLatin1Char('/'))) path.chop(1);
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    QString name = slash < 0 ? path : path.mid(slash + 1);
    // A name from outside never climbs out of the temporary folder.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
        name.contains(QLatin1Char('\\'))) {
        name = QStringLiteral("ffmpeg_download");
    }
    return name;
}

QString _ffmpeg_published_sha256(const QByteArray& checksum_list, const QString& file_name) {
    for (const QByteArray& raw : checksum_list.split('\n')) {
        // Expects a hash and a name per line; simplified() also drops a carriage return. A leading
        // "*", the binary mark of sha256sum, is not part of the name. The first valid match wins,
        // and the name's case must agree.
        const QList<QByteArray> parts = raw.simplified().split(' ');
        if (parts.size() != 2) continue;
        QByteArray name = parts[1];
        if (name.startsWith('*')) name.remove(0, 1);
        const QByteArray hash = parts[0].toLower();
        if (QString::fromUtf8(name) != file_name || hash.size() != 64) continue;
        if (!std::all_of(hash.begin(), hash.end(),
                         [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
            continue;
        }
        return QString::fromLatin1(hash);
    }
    return {};
}

FfmpegResult ensure_ostrevan_ffmpeg(const InstallLogCallback& on_log, bool force_download, double timeout) {
    // The start-up check and an install may ask at once; one writes at a time.
    KeyLock lock(QStringLiteral("ffmpeg"));
    // Forcing skips only this first search, not the one after the downloads.
    if (!force_download) {
        const QString found = find_existing_ffmpeg();
        if (!found.isEmpty()) return {true, QStringLiteral("ffmpeg ready at ") + found};
    }
    QStringList errors;
    for (const QString& source : _ffmpeg_download_sources()) {
        // Checked outside the try block, so a malformed address ends the whole call and the
        // sources after it are not tried.
        const QUrl url(source, QUrl::StrictMode);
        if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) {
            throw std::runtime_error(("Invalid ffmpeg download address: " + source).toStdString());
        }
        try {
            return try_source(source, timeout, on_log);
        } catch (const SourceError& error) {
            errors << source + QStringLiteral(": ") + error.text;
        } catch (const std::exception& error) {
            errors << source + QStringLiteral(": ") + QString::fromUtf8(error.what());
        }
    }
    // With a forced download, a program already present still counts as success once all sources
    // have failed.
    const QString found = find_existing_ffmpeg();
    if (!found.isEmpty()) return {true, QStringLiteral("ffmpeg available at ") + found};
    // Reports the last two errors at most: of four, mid(2) keeps the third and fourth. The max
    // keeps the start at 0 when there is only one.
    const QString details =
        errors.isEmpty() ? QStringLiteral("no candidate URLs configured")
                         : errors.mid(std::max<qsizetype>(0, errors.size() - 2)).join(QStringLiteral("; "));
    return {false, QStringLiteral("Automatic ffmpeg install failed (%1)").arg(details)};
}

}  // namespace ostrevan
