#pragma once

// The Engine page: which ComfyUI the bridge uses (the managed one or the
// user's own), its start, stop and check, and a live log of the launcher and
// of ComfyUI's output. It mirrors the active ComfyUI's URL, readiness and
// process id into the shared state for the host plug-ins and the local API.

#include "manager/app/background.h"
#include "manager/app/status.h"
#include "manager/engine/ui/engine_log.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
#include <vector>

class QCheckBox;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;

namespace ostrevan {

class PageHost;
class ComfySourceCard;
class StatusLabel;

struct EngineTabTimings {
    std::chrono::milliseconds startup_delay{1500};  // after the build, before auto-start or the silent check
    std::chrono::milliseconds restart_wait{1000};   // between stopping a running ComfyUI and starting again
    double check_timeout_s = 5.0;                   // one reachability check
    // ComfyUI's output reaches the log at most once per interval, as one
    // batch of lines.
    std::chrono::milliseconds log_batch_interval{100};
};

class EngineTab : public QWidget, public AsyncOwner {
    Q_OBJECT
public:
    explicit EngineTab(PageHost* host);
    ~EngineTab() override;

    // What a page built from now on uses; tests shorten it before the build.
    static EngineTabTimings& default_timings();
    static EngineLogLimits& default_log_limits();

    // "ostrevan" (the managed ComfyUI) or "local" (the user's own).
    QString _source() const { return source_; }
    // "http://127.0.0.1:<port>" of the active source.
    QString _get_comfyui_url() const;
    // Start (or restart) and stop run on a worker; the page follows their
    // reports, and its toggle button waits disabled until they end. A
    // request while one runs is kept for its end (the last one counts; a
    // start while a start runs is that start). `on_done`, on the GUI
    // thread, gets whether ComfyUI runs once the start has ended (false at
    // once when nothing is started); dropped with the page.
    void _start_comfy(std::function<void(bool started)> on_done = {});
    // As _start_comfy, but the ComfyUI that `on_done` hears of is always
    // spawned after this call: one whose start runs already may have read
    // its folder before the caller changed it (new custom nodes), so that
    // start is followed by another rather than taken for this one.
    void _restart_comfy(std::function<void(bool started)> on_done = {});
    void _stop_comfy();
    // True while a start or stop of the page runs.
    bool _engine_job_running() const { return job_ != EngineJob::none; }
    // Ready and stopped handling of the active source: status line, log,
    // controls, the state's engine fields, tray and sidebar. The main window
    // calls them after its own checks.
    void _on_ready();
    void _on_stopped();
    bool _accept_async_callback() override { return alive_; }

private:
    friend class EngineTabTestFace;

    void _toggle_comfy();
    void _set_comfy_source(const QString& source);
    void set_local_port(int value);
    void _check_connection();
    void _silent_check();
    void _on_startup();
    void _refresh_engine_controls();
    void _update_source_cards();
    // Appends after whatever output is still queued, so the log keeps the
    // order in which things happened.
    void _append_log(const QString& text);
    // ComfyUI's output on its way to the log (the batches asked for count
    // the queued calls it made).
    const LineBatch& _log_feed() const { return *log_->feed(); }

    enum class EngineJob { none, start, stop };
    void _request(EngineJob what, std::function<void(bool)> on_done);
    void _begin_start(const QString& folder, const Status& saved);
    void _engine_job_done(bool started);
    void _attach_launcher_callbacks();
    void _on_launcher_started();
    void _on_launcher_ready();
    void _on_launcher_stopped();
    void _on_error(const QString& message);
    void _on_autostart_changed(bool checked);
    void _style_autostart();
    // Reports its own failure unless `report` is false (the caller does).
    Status _save_source_settings(bool report = true);
    void _report_save_failure(const Status& failed);
    void _save_state();
    void _set_running_look();
    void _set_stopped_look();
    void _tell_chrome(bool running);
    void _run_check(bool silent);

    // The window that holds the page; null in a test that builds it alone.
    PageHost* host = nullptr;
    EngineTabTimings timings;
    int _ostrevan_port = 8288;
    int _local_port = 8188;

    StatusLabel* conn_status = nullptr;
    QPushButton* check_btn = nullptr;
    QPushButton* toggle_btn = nullptr;
    ComfySourceCard* ostrevan_card = nullptr;
    QCheckBox* autostart_chk = nullptr;
    ComfySourceCard* local_card = nullptr;
    QSpinBox* _local_port_spin = nullptr;
    QPlainTextEdit* log_output = nullptr;

    QString source_;
    bool alive_ = true;
    EngineJob job_ = EngineJob::none;
    EngineJob pending_ = EngineJob::none;
    // Told when the running or the pending start ends.
    std::vector<std::function<void(bool)>> start_waiters_;
    UICallbackBridge* bridge_ = nullptr;
    EngineLog* log_ = nullptr;  // over log_output
};

// The URL of the ComfyUI in use, without a trailing "/": the Engine page's
// when there is one, else the shared state's, else from the settings.
QString _get_local_comfyui_url(PageHost* host = nullptr);
// "Local ComfyUI" or "Ostrevan ComfyUI": the Engine page's source when there
// is one, else the setting comfyui_source.
QString _get_active_comfyui_source_label(PageHost* host = nullptr);

}  // namespace ostrevan
