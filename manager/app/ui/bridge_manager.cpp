/*
 * Runs the start-up in the main window's constructor, and the stop when it closes. The stages go
 * through one guard that turns an exception into a log entry, a diagnostic record and a count, so
 * that construction goes on with whatever the failed stage left. Their order matters: the
 * configuration is loaded before the language and the key are read from it, and the state is
 * loaded, filled in and saved before the API server starts.
 */
#include "manager/app/ui/bridge_manager.h"

#include "manager/app/config.h"
#include "manager/app/logging.h"
#include "manager/app/translations.h"
#include "manager/app/ui/tray.h"
#include "manager/app/ui/window_chrome.h"
#include "manager/engine/comfyui_launcher.h"
#include "manager/engine/ui/engine_tab.h"
#include "manager/workflows/ui/workflows_tab.h"
#include "manager/service/manager_api.h"
#include "manager/service/manifest_sync.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QLabel>
#include <QStatusBar>
#include <QVBoxLayout>

namespace ostrevan {

namespace {
constexpr int kRecoveredMessageMs = 20000;
}

// The three-string arg() fills all places in one pass, so a "%1" inside the error text stays as it
// is.
QString startup_stage_error_entry(const QString& startup_id, const QString& stage, const QString& error) {
    return QStringLiteral("startup_id=%1 stage=%2 error=%3").arg(startup_id, stage, error);
}

BridgeManager::BridgeManager(QWidget* parent) : QMainWindow(parent) {
    // Start time in seconds and process id, e.g. "1700000000-4242": two processes started in the
    // same second still get different ids.
    startup_id_ = QStringLiteral("%1-%2").arg(QDateTime::currentSecsSinceEpoch()).arg(QCoreApplication::applicationPid());
    setWindowTitle(QString::fromLatin1(APP_NAME));
    resize(1100, 720);

    // Declared outside the stages and already an object, so that the later reads have something to
    // look in when load_config() throws.
    Json settings = Json::object();
    _run_startup_stage("service_state_load", [&] {
        // The load replaces the whole state, so this run's own values are set after it.
        state = ServiceState::load();
        state.running = true;
        state.pid = QCoreApplication::applicationPid();
        state.manager_version = QString::fromLatin1(APP_VERSION);
    });
    _run_startup_stage("load_config", [&] { settings = load_config(); });
    _run_startup_stage("init_language", [&] {
        init_language(config_string(settings, "language", QStringLiteral("en")));
    });
    state.comfyui_api_key = config_string(settings, "comfyui_api_key").trimmed();
    _run_startup_stage("sync_state_workflows", [&] { sync_state_workflows_from_manifest(state); });
    _run_startup_stage("service_state_save", [&] {
        const Status saved = state.save();
        // save() reports failure by its return value; thrown, it reaches the guard and is counted
        // like any other failed stage.
        if (!saved) throw std::runtime_error(saved.message.toStdString());
    });
    // Without the API the Figma plug-in cannot connect, but the window runs on.
    bool api_started = false;
    _run_startup_stage("manager_api_server_start", [&] { api_started = start_manager_api_server(); });
    // Reached by a plain false and by a throw. A false adds only this warning and does not count
    // as a start-up issue; a throw has been counted and recorded already.
    if (!api_started) {
        _append_manager_diag(
            QStringLiteral("startup_id=%1 stage=manager_api_server_start warning=server_not_started").arg(startup_id_));
    }
    _run_startup_stage("show_main_tabs", [&] { build_placeholder_page(); });

    if (startup_issues_ > 0) {
        statusBar()->showMessage(QStringLiteral("Startup recovered with %1 issue(s). Diagnostic ID: %2. Log: %3")
                                     .arg(startup_issues_)
                                     .arg(startup_id_, _manager_diag_log_path()),
                                 kRecoveredMessageMs);
    }
}

BridgeManager::~BridgeManager() = default;

void BridgeManager::_run_startup_stage(const char* stage, const std::function<void()>& step) {
    try {
        step();
    } catch (...) {
        const auto error = std::current_exception();
        ++startup_issues_;
        log_message("ostrevan.manager.gui", LogLevel::Error,
                    QStringLiteral("Startup stage %1 failed").arg(QLatin1String(stage)), format_exception(error));
        _append_manager_diag(startup_stage_error_entry(startup_id_, QLatin1String(stage), exception_message(error)));
    }
}

void BridgeManager::build_placeholder_page() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    auto* title = new QLabel(QString::fromLatin1(APP_NAME), page);
    title->setObjectName(QStringLiteral("placeholderTitle"));
    title->setAlignment(Qt::AlignCenter);
    auto* note = new QLabel(QStringLiteral("The manager's pages are not available in this build."), page);
    note->setAlignment(Qt::AlignCenter);
    layout->addStretch();
    layout->addWidget(title);
    layout->addWidget(note);
    layout->addStretch();
    setCentralWidget(page);
}

void BridgeManager::shutdown() {
    if (closed_) return;
    // Set before the rest: a second call returns at once, and _accept_async_callback() answers
    // false from here on.
    closed_ = true;
    stop_manager_api_server();
    state.running = false;
    state.comfyui_ready = false;
    state.comfyui_pid = 0;
    const Status saved = state.save();
    // A failed save is only logged, so that it cannot keep the application from quitting.
    if (!saved) log_warning("ostrevan.manager.gui", QStringLiteral("Could not save the state: ") + saved.message);
    QCoreApplication::quit();
}

void BridgeManager::closeEvent(QCloseEvent* event) {
    shutdown();
    event->accept();
}

}  // namespace ostrevan
