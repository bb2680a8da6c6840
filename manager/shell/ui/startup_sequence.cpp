/*
 * Keeps a record of what went wrong while the application starts. A guarded step that throws
 * becomes one text entry carrying the current diagnostic ID, kept for the recovery hint, logged
 * and added to the manager diagnostics. begin() has to run before the first step, because an entry
 * takes the ID that is set when it is recorded.
 */
#include "manager/shell/ui/startup_sequence.h"

#include "manager/app/logging.h"

#include <QCoreApplication>
#include <QDateTime>

namespace ostrevan {

QString startup_stage_error_entry(const QString& startup_id, const QString& stage, const QString& error) {
    // The three-string arg() fills the markers in one pass, so a "%1" inside an error text stays
    // as it is.
    return QStringLiteral("startup_id=%1 stage=%2 error=%3").arg(startup_id, stage, error);
}

void StartupSequence::begin() {
    issues_.clear();
    diagnostic_id_ = QStringLiteral("%1-%2")
                         .arg(QDateTime::currentSecsSinceEpoch())
                         .arg(QCoreApplication::applicationPid());
}

void StartupSequence::run_step(const char* stage, const std::function<void()>& step) {
    try {
        step();
    } catch (...) {
        record_issue(stage, std::current_exception());
    }
}

void StartupSequence::record_issue(const char* stage, std::exception_ptr error) {
    const QString entry =
        startup_stage_error_entry(diagnostic_id_, QLatin1String(stage), exception_message(error));
    issues_.append(entry);
    log_message("ostrevan.manager.gui", LogLevel::Error,
                QStringLiteral("Startup step failed: %1").arg(QLatin1String(stage)), format_exception(error));
    _append_manager_diag(entry);
}

QString StartupSequence::recovery_hint() const {
    if (issues_.isEmpty()) return {};
    return QStringLiteral("Startup recovered with %1 issue(s). Diagnostic ID: %2. Log: %3")
        .arg(issues_.size())
        .arg(diagnostic_id_, _manager_diag_log_path());
}

}  // namespace ostrevan
