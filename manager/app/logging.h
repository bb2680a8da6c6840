#pragma once

// The program log manager.log (rotating, one record per line in the form
// "<local time> [LEVEL] <logger>: <message>") and the diagnostics log
// manager_startup.log (append-only, "<UTC time> <text>"). Safe from any
// thread. The logger family "ostrevan" logs from DEBUG, every other logger
// from INFO.

#include <QString>

#include <exception>

namespace ostrevan {

enum class LogLevel { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

struct LogSettings {
    qint64 max_bytes = 2097152;
    int backup_count = 3;
};

// Opens `path` as the only destination of log records. Before this is
// called, records are dropped (nothing is logged to the console).
bool init_logging(const QString& path, const LogSettings& settings = {});
void shutdown_logging();

bool logger_enabled(const char* logger, LogLevel level);
// `detail` (a traceback) goes on the lines after the record.
void log_message(const char* logger, LogLevel level, const QString& message, const QString& detail = {});
inline void log_debug(const char* logger, const QString& m) {
    log_message(logger, LogLevel::Debug, m);
}
inline void log_info(const char* logger, const QString& m) {
    log_message(logger, LogLevel::Info, m);
}
inline void log_warning(const char* logger, const QString& m) {
    log_message(logger, LogLevel::Warning, m);
}
inline void log_error(const char* logger, const QString& m) {
    log_message(logger, LogLevel::Error, m);
}
inline void log_critical(const char* logger, const QString& m) {
    log_message(logger, LogLevel::Critical, m);
}

// The text of an exception: a backtrace where the system gives one, then
// "<type>: <message>", the way a traceback reads.
QString format_exception(std::exception_ptr error);
QString exception_message(std::exception_ptr error);  // the message alone
QString current_backtrace(int skip = 1);

QString _manager_diag_log_path();
// Appends one entry; the text is trimmed, an empty text writes nothing, and
// every failure is ignored.
void _append_manager_diag(const QString& text);

}  // namespace ostrevan
