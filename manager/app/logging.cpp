/*
 * Writes log records to one rotating file and turns exceptions into readable text. The log
 * functions share a single sink, whose mutex guards the file, path and settings; a record passes
 * the level filter, is formatted, and is written under that mutex, after a rotation if it would
 * reach the size limit. Records are dropped while the sink is closed, so init_logging() has to
 * succeed first. The diagnostics log bypasses the sink and opens its own file for each entry, so
 * it does not depend on that call.
 */
#include "manager/app/logging.h"

#include "manager/app/app_context.h"
#include "manager/app/files.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <typeinfo>

#if defined(__GLIBC__) || defined(__APPLE__)
#include <cxxabi.h>
#include <execinfo.h>
#define OSTREVAN_HAVE_BACKTRACE 1
#endif

namespace ostrevan {

namespace {

struct LogSink {
    std::mutex mutex;
    QFile file;
    QString path;
    LogSettings settings;
};

// Never destroyed: a background thread may still log while the process
// exits, after static objects are gone.
LogSink& sink() {
    static LogSink* s = new LogSink;
    return *s;
}

const char* level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return "DEBUG";
        case LogLevel::Info:
            return "INFO";
        case LogLevel::Warning:
            return "WARNING";
        case LogLevel::Error:
            return "ERROR";
        case LogLevel::Critical:
            return "CRITICAL";
    }
    return "INFO";
}

// Shifts manager.log → .1 → .2 → .3, dropping the oldest.
void rotate(LogSink& s) {
    // The caller holds s.mutex. The file is closed first because some systems refuse to rename an
    // open one.
    s.file.close();
    const int n = s.settings.backup_count;
    if (n > 0) {
        // QFile::rename does not overwrite, so each target name must be free: the oldest backup
        // goes first and the rest shift from the highest number down. With 3 backups, .3 is
        // removed, .2 becomes .3, .1 becomes .2, and the live file becomes .1.
        QFile::remove(s.path + QLatin1Char('.') + QString::number(n));
        for (int i = n - 1; i >= 1; --i) {
            const QString from = s.path + QLatin1Char('.') + QString::number(i);
            if (QFileInfo::exists(from))
                QFile::rename(from, s.path + QLatin1Char('.') + QString::number(i + 1));
        }
        QFile::rename(s.path, s.path + QStringLiteral(".1"));
    } else {
        QFile::remove(s.path);
    }
    s.file.setFileName(s.path);
    // Append mode means that if the live file could not be moved away, its records are kept and
    // writing goes on after them.
    s.file.open(QIODevice::WriteOnly | QIODevice::Append);
}

QString demangled(const char* name) {
#ifdef OSTREVAN_HAVE_BACKTRACE
    int status = 0;
    // The demangler allocates the result with malloc, so it is released with free once copied. If
    // it fails, the raw name is returned.
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status == 0 && d) {
        QString out = QString::fromUtf8(d);
        std::free(d);
        return out;
    }
#endif
    return QString::fromUtf8(name);
}

}  // namespace

bool init_logging(const QString& path, const LogSettings& settings) {
    LogSink& s = sink();
    std::lock_guard lock(s.mutex);
    // A repeated call switches the sink to the new path and settings. If the open fails, the sink
    // stays closed.
    s.file.close();
    s.path = path;
    s.settings = settings;
    s.file.setFileName(path);
    return s.file.open(QIODevice::WriteOnly | QIODevice::Append);
}

void shutdown_logging() {
    LogSink& s = sink();
    std::lock_guard lock(s.mutex);
    s.file.close();
}

bool logger_enabled(const char* logger, LogLevel level) {
    // The dot is part of the nine compared characters, so "ostrevan.net" belongs to the family but
    // "ostrevanx" does not.
    const bool family = std::strcmp(logger, "ostrevan") == 0 || std::strncmp(logger, "ostrevan.", 9) == 0;
    return level >= (family ? LogLevel::Debug : LogLevel::Info);
}

void log_message(const char* logger, LogLevel level, const QString& message, const QString& detail) {
    if (!logger_enabled(logger, level)) return;
    QString line = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
                   QStringLiteral(" [") + QLatin1String(level_name(level)) + QStringLiteral("] ") +
                   QString::fromUtf8(logger) + QStringLiteral(": ") + message + QLatin1Char('\n');
    if (!detail.isEmpty()) line += detail.endsWith(QLatin1Char('\n')) ? detail : detail + QLatin1Char('\n');
    // Formatting and encoding finish before the lock is taken, so other threads wait only for the
    // file work. The size check below also needs the encoded byte count.
    const QByteArray bytes = line.toUtf8();

    LogSink& s = sink();
    std::lock_guard lock(s.mutex);
    if (!s.file.isOpen()) return;
    const qint64 size = s.file.size();
    // With max_bytes 100 and 90 bytes in the file, a 9-byte record is appended but a 10-byte one
    // rotates first. An empty file is never rotated, so a record larger than the limit is still
    // written whole.
    if (size > 0 && size + bytes.size() >= s.settings.max_bytes) rotate(s);
    // rotate() may have failed to reopen the file.
    if (!s.file.isOpen()) return;
    s.file.write(bytes);
    s.file.flush();
}

QString current_backtrace(int skip) {
#ifdef OSTREVAN_HAVE_BACKTRACE
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    char** symbols = ::backtrace_symbols(frames, n);
    if (!symbols) return {};
    QStringList lines;
    // Walks from the outermost frame inwards, so the innermost comes last. Frames 0 to skip are
    // left out: with n = 5 and skip = 2, frames 4 and 3 are listed.
    for (int i = n - 1; i > skip; --i) lines << QStringLiteral("  ") + QString::fromUtf8(symbols[i]);
    // The strings live in one block, so a single free releases them all.
    std::free(symbols);
    return lines.join(QLatin1Char('\n'));
#else
    Q_UNUSED(skip);
    return {};
#endif
}

QString exception_message(std::exception_ptr error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return {};
    }
}

QString format_exception(std::exception_ptr error) {
    QString type = QStringLiteral("unknown exception");
    const QString message = exception_message(error);
#ifdef OSTREVAN_HAVE_BACKTRACE
    if (error) {
        // The runtime reports a current exception type only while one is being handled, hence the
        // rethrow. This also names types not derived from std::exception: a thrown int has no
        // message and ends up as just "int".
        try {
            std::rethrow_exception(error);
        } catch (...) {
            if (const std::type_info* t = abi::__cxa_current_exception_type()) type = demangled(t->name());
        }
    }
#endif
    QString out = QStringLiteral("Traceback (most recent call last):\n");
    const QString trace = current_backtrace(2);
    if (!trace.isEmpty()) out += trace + QLatin1Char('\n');
    out += message.isEmpty() ? type : type + QStringLiteral(": ") + message;
    return out;
}

QString _manager_diag_log_path() {
    const QString dir = app_context().data_dir;
    ensure_dir(dir);
    return dir + QStringLiteral("/manager_startup.log");
}

void _append_manager_diag(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return;
    const QString entry =
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'")) +
        QLatin1Char(' ') + trimmed + QLatin1Char('\n');
    QFile file(_manager_diag_log_path());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) return;
    file.write(entry.toUtf8());  // one write per entry, so entries never interleave
}

}  // namespace ostrevan
