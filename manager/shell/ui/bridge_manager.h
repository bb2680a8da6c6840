#pragma once

// The main window and the hub that the pages reach the shared objects
// through. Its construction runs the manager's start-up: every step that can
// fail is guarded, recorded with a diagnostic ID, and replaced by its
// default, so the window opens even when a part of the system is broken.
// Its parts: the start-up record, the page area, the update banner and the
// background checks; the window keeps the shared objects and the close.

#include "manager/app/background.h"
#include "manager/app/json.h"
#include "manager/app/ui/page_host.h"
#include "manager/service/manager_api.h"
#include "manager/service/service_state.h"
#include "manager/setup/installer.h"
#include "manager/shell/ui/background_checks.h"
#include "manager/shell/ui/caller_approval_prompt.h"
#include "manager/shell/ui/page_area.h"
#include "manager/shell/ui/startup_sequence.h"
#include "manager/updates/ui/update_banner.h"
#include "manager/updates/updater.h"

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QVBoxLayout;

namespace ostrevan {

class ComfyUILauncher;
class OstrevanTray;
class SpotlightApiClient;

// The main window's timings, its background checks' among them; tests
// shorten them.
struct BridgeManagerTimings : BackgroundCheckTimings {
    std::chrono::milliseconds page_fade{500};
    std::chrono::milliseconds restart_tick{1'000};
    int recovery_hint_ms = 20'000;
    // The manager API's question: Allow is disabled this long once it shows.
    std::chrono::milliseconds caller_allow_after{1'000};
};

// What the window calls on the outside world. Each empty function means the
// real one; tests replace the ones whose peers they cannot run.
struct BridgeManagerServices {
    std::function<bool()> force_cpu;                       // _should_force_comfyui_cpu: the GPU probe
    std::function<bool(const QString& url)> check_server;  // check_server with 5 s
    std::function<ManagerUpdateCheck(const QString& version)> check_for_update;
    std::function<WorkflowUpdateCheck()> check_workflow_updates;
    std::function<QString(const DownloadProgress&)> download_workflow_update;
    std::function<void(const QString& url, const QString& sha256, const DownloadProgress&)>
        download_and_apply_update;
    std::function<FfmpegResult()> ensure_ffmpeg;
    std::function<void()> quit_application;  // QCoreApplication::quit
    std::function<void()> restart_manager;   // _restart_manager
};

struct BridgeManagerOptions {
    ManagerApiOptions api;  // the manager API server; tests give port 0
    BridgeManagerTimings timings;
    BridgeManagerServices services;
    // Program tests: the update that the start-up check finds is applied at
    // once instead of being offered.
    bool apply_found_update = false;
};

class BridgeManager : public QMainWindow, public AsyncOwner, public PageHost {
    Q_OBJECT
public:
    using Options = BridgeManagerOptions;
    using Timings = BridgeManagerTimings;

    BridgeManager();
    explicit BridgeManager(Options options, QWidget* parent = nullptr);
    ~BridgeManager() override;

    // ---- Shared objects, held for the whole run ----
    ServiceState state;
    std::unique_ptr<ComfyUILauncher> launcher;
    std::unique_ptr<SpotlightApiClient> spotlight_api;  // null unless the live feed is on
    bool _spotlight_enabled = false;
    QPointer<OstrevanTray> _tray;

    // ---- Start-up and page area ----
    // The start-up's steps, issues and diagnostic ID.
    const StartupSequence& startup() const { return startup_; }
    // The sidebar, the pages and the wizard over them; rebuilt by _show_main_tabs.
    PageArea& page_area() { return page_area_; }
    const PageArea& page_area() const { return page_area_; }
    // The banner over the pages, the forced update and the manager's download.
    UpdateBanner& update_banner() { return update_banner_; }
    // The engine's status poll, the notices, the device's registration and ffmpeg.
    BackgroundChecks& background_checks() { return background_checks_; }
    // Asks the user about manager API callers that may be web pages.
    CallerApprovalPrompt* caller_approval() const { return caller_approval_; }
    bool _show_main_tabs(const Json& settings);
    void _show_startup_recovery_hint();
    bool _accept_async_callback() override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // ---- What the pages ask of the window ----
    QWidget* page_parent() override { return this; }
    ServiceState& service_state() override { return state; }
    ComfyUILauncher* comfyui_launcher() override { return launcher.get(); }
    std::function<bool(const QString& url)> server_check() const override {
        return options_.services.check_server;
    }
    std::optional<QString> engine_source() const override;
    std::optional<QString> engine_url() const override;
    bool start_engine(std::function<void(bool started)> on_done = {}) override;
    QString comfyui_url() override;
    QString comfyui_source_label() override;
    void show_engine_running(bool running) override;
    void show_setup_wizard() override { page_area_._show_setup_wizard(); }
    void reload_workflows() override;
    void align_sidebar_with_spotlight() override { page_area_._queue_sidebar_spotlight_alignment(); }
    void restart_manager() override;
    std::chrono::milliseconds restart_tick() const override { return options_.timings.restart_tick; }
    const SpotlightApiClient* spotlight_client() const override { return spotlight_api.get(); }
    void set_balance_label(const QString& text) override;
    void after_window_shown(QObject* context, std::function<void()> load) override;

    void _clear_root_layout();

    void construct();
    void _set_up_window();
    Json _read_startup_settings();
    void _publish_state(const Json& settings);
    void _start_launcher(const Json& settings);
    void build_status_bar();
    void quit_application() override;

    Options options_;
    StartupSequence startup_;
    PageArea page_area_;
    UpdateBanner update_banner_;
    BackgroundChecks background_checks_;
    bool destroyed_ = false;
    QPointer<QWidget> _root;
    QPointer<QVBoxLayout> _root_layout;
    QPointer<CallerApprovalPrompt> caller_approval_;
    // The pages' first loads, waiting for the window's first show.
    bool shown_once_ = false;
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> loads_after_show_;
};

// The extra ComfyUI arguments the launcher is created with.
QStringList comfyui_launch_args(const Json& settings, bool force_cpu);

}  // namespace ostrevan
