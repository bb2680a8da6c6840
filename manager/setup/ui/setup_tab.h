#pragma once

// The Applications page: the managed ComfyUI's folder with its install and
// reinstall, the plug-in folder of each host application with its own
// Install and Reinstall, the detection and validation of all folders on a
// worker under time limits, the whole install of every configured host, and
// the countdown after which the manager restarts.

#include "manager/app/background.h"
#include "manager/app/json.h"
#include "manager/app/restart_countdown.h"
#include "manager/app/status.h"
#include "manager/app/ui/live_log_window.h"
#include "manager/engine/comfyui_setup.h"
#include "manager/setup/full_install.h"
#include "manager/setup/path_validation.h"
#include "manager/setup/single_install.h"

#include <QHash>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QDialog;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTextEdit;
class QTimer;

namespace ostrevan {

class ComfyUIRow;
class HostRows;
class PageHost;
class PathPicker;
class StatusLabel;

struct SetupTabTimings {
    std::chrono::milliseconds finder_timeout{1250};        // one host finder in a validation run
    std::chrono::milliseconds validator_timeout{2000};     // one validator in a validation run
    std::chrono::milliseconds validation_watchdog{15000};  // buttons handed back while a run still goes
};

// What the page calls on the outside world; an empty member means the real
// one. Tests replace the ones whose peers they cannot run.
struct SetupTabServices {
    // The finders and validators, by validation key.
    PathValidationCalls paths;
    // Starts the ComfyUI install on its own thread and returns at once.
    std::function<void(InstallCallbacks callbacks)> install_comfyui;
    std::function<Status(const LineCallback& on_output, bool preserve_models)> uninstall_comfyui;
    std::function<bool()> comfyui_is_installed;
    std::function<std::vector<InstallStep>(const QString& bridge_dir, const FullInstallFolders& folders,
                                           const InstallLogCallback& on_log)>
        full_install;
    // Yes or no to a question; empty: a question box over the page.
    std::function<bool(const QString& question)> confirm;
    // The ComfyUI folder prompt; empty: the folder dialog.
    std::function<std::optional<QString>(QWidget* parent, const QString& current)> prompt_comfyui_dir;
};

class SetupTab : public QWidget, public AsyncOwner {
    Q_OBJECT
public:
    explicit SetupTab(PageHost* host);
    ~SetupTab() override;

    // What a page built from now on uses; tests set them before the build.
    static SetupTabTimings& default_timings();
    static SetupTabServices& default_services();

    // The page's install log, where the window adds lines of its own.
    QTextEdit* install_log_view() const;
    // Adds a line as plain text to the install log, after those before it.
    void append_install_log(const QString& line);
    // An install's batch, after a count of the lines dropped before it.
    void append_install_lines(const QStringList& lines, qint64 left_out);

public Q_SLOTS:
    // Shows the ComfyUI folder and the folders of the rows the wizard saves
    // as `settings` has them (after the wizard closed).
    void show_saved_folders(const Json& settings);

private:
    friend class SetupTabTestFace;

    // Host id to display name, for the install messages.
    static QString dcc_name(const QString& dcc_id);

    // The window that holds the page; null in a test that builds it alone.
    PageHost* host = nullptr;
    SetupTabTimings timings;
    SetupTabServices services;

    // ---- Folders, detection and validation ----
    void _validate_paths();
    // Writes the rows to the settings; the settings as saved.
    Json _save_setup_paths();

    int _validation_request_id = 0;
    bool _validation_running = false;
    QPointer<QTimer> _validation_watchdog;

    // ---- Installs ----
    void _append_plugin_install_log(const QString& text);
    void _append_plugin_install_lines(const QStringList& lines, qint64 left_out);

    void _run_single_dcc_install(const QString& dcc_id, bool reinstall = false);
    void _run_install();

    void _start_single_dcc_restart_countdown(int seconds = 5);
    void _start_setup_restart_countdown(int seconds = 5);

    // ---- Widgets ----
    // The managed ComfyUI's folder, install and reinstall.
    std::unique_ptr<ComfyUIRow> comfy_;

    // A row for each host of the host table that has one.
    std::unique_ptr<HostRows> hosts_;

    QPushButton* validate_btn = nullptr;
    QPushButton* install_btn = nullptr;
    QString install_all_label;
    StatusLabel* validation_summary = nullptr;
    // The reasons of the rows that failed the last validation; hidden when none.
    StatusLabel* validation_reasons = nullptr;
    // Read-only, at most 180 px high, hidden until a run shows it.
    QTextEdit* install_log = nullptr;
    LogView* install_lines_ = nullptr;  // over install_log
    // The run's last line, shown at once after the lines before it.
    void append_last_install_log(const QString& line);

    // The plug-ins' live-log window, made when first used.
    LiveLogWindow plugin_live_log_;

    // Made by the first start: null while none has started.
    QPointer<RestartCountdown> _single_dcc_restart_countdown;
    QPointer<RestartCountdown> _setup_restart_countdown;

    void build_install_group(QWidget* body, QLayout* layout);
    void apply_validation_result(const ValidationResult& result);
    void on_validation_error(int request_id, const QString& message);
    void on_validation_watchdog(int request_id);
    void set_run_buttons_enabled(bool enabled);
    void on_single_install_reported(const QString& dcc_id, bool reinstall, const SingleInstallResult& result);
    void on_single_install_error(const QString& dcc_id, const QString& error);
    std::chrono::milliseconds restart_tick() const;
    // The countdown of one kind, made and connected on first use.
    RestartCountdown* restart_countdown(QPointer<RestartCountdown>& countdown,
                                        std::function<void(int)> on_tick);
    void restart_manager();

    // The current run's id as the workers see it: a worker saves only while
    // its id is still this one.
    std::shared_ptr<std::atomic<int>> current_validation_id_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace ostrevan
