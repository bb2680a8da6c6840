#pragma once

// The main window's start-up record: each step that can fail runs guarded,
// a failure is logged and kept with the start-up's diagnostic ID, and the
// step's default is used, so that the window opens even when a part of the
// system is broken.

#include <QString>
#include <QStringList>

#include <exception>
#include <functional>

namespace ostrevan {

class StartupSequence {
public:
    // A new start-up: no issues, a new diagnostic ID ("<Unix seconds>-<pid>").
    void begin();

    // Runs one start-up stage; a failure is logged and recorded, and the
    // stage's default is used.
    template <class T>
    T run_step(const char* stage, const std::function<T()>& step, T fallback) {
        try {
            return step();
        } catch (...) {
            record_issue(stage, std::current_exception());
            return fallback;
        }
    }
    void run_step(const char* stage, const std::function<void()>& step);
    void record_issue(const char* stage, std::exception_ptr error);

    // One entry per failed step (startup_stage_error_entry).
    const QStringList& issues() const { return issues_; }
    const QString& diagnostic_id() const { return diagnostic_id_; }
    // "Startup recovered with <n> issue(s). Diagnostic ID: <id>. Log: <path>",
    // empty without issues.
    QString recovery_hint() const;

private:
    QStringList issues_;
    QString diagnostic_id_;
};

// "startup_id=<id> stage=<stage> error=<error>".
QString startup_stage_error_entry(const QString& startup_id, const QString& stage, const QString& error);

}  // namespace ostrevan
