#pragma once

// The card of one product-local workflow on the Workflows page: what the
// workflow needs on this machine, whether it is in place, one setup action
// (download, complete, verify or repair), the setup run's progress as a
// fill across the card with a live log window, and Delete for the
// downloaded model files.

#include "manager/app/background.h"
#include "manager/app/json.h"
#include "manager/app/ui/live_log_window.h"
#include "manager/workflows/local_workflow_setup.h"

#include <QFrame>
#include <QMap>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

namespace ostrevan {

class PageHost;
class StatusLabel;

class LocalWorkflowCard : public QFrame, public AsyncOwner {
    Q_OBJECT
public:
    // `host` is the window that holds the page, for the engine the card works
    // with; null outside a window (the card then reads the settings).
    LocalWorkflowCard(Json wf_info, QString bridge_dir, QString comfyui_dir, PageHost* host,
                      QWidget* parent = nullptr);
    ~LocalWorkflowCard() override;

    // Given by the page; never changed.
    const Json wf_info;
    const QString bridge_dir;
    const QString comfyui_dir;
    // The status line, which the page's node check also writes.
    StatusLabel* status_lbl = nullptr;

    // The workflow file the card's entry names (empty: none).
    QString _workflow_json_path() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    friend class LocalWorkflowCardTestFace;

    // What the workflow needs (the manifests are read again at each call;
    // the custom-node list is kept once it was found).
    Json _workflow_metadata() const;
    std::vector<Json> _resolve_models() const;
    std::vector<Json> _resolve_custom_nodes();
    QString workflow_key() const;

    void _update_button_state(bool set_status = true);
    void _handle_download_button();
    void _download_models();
    void _cancel_active_download();
    void _delete_models();
    void on_run_result();
    void on_run_error(const QString& error);

    QString _huggingface_token() const;
    QMap<QString, QString> _read_comfy_env() const;
    bool _upsert_comfy_env(const std::vector<std::pair<QString, QString>>& pairs) const;

    // The run's log window.
    void _show_nodes_live_log(bool clear, const QString& title);
    void _finish_nodes_live_log(bool success, const QString& message);
    void _append_nodes_live_log(const QString& text);
    void _set_nodes_live_log_status(const QString& text,
                                    LiveLogWindow::Tone tone = LiveLogWindow::Tone::Idle);

    void _set_download_progress(double fraction);
    void _apply_download_button_style(bool cancel_look = false, bool disabled = false);

    // Has the callable run on the GUI thread; dropped once the card is gone.
    void _post_ui(std::function<void()> callable) const;

    // On the GUI thread: the active ComfyUI, and the restart of the managed one.
    LocalSetupEngine _active_engine() const;
    LocalSetupRestart _restart_managed_comfyui();

    const QString models_dir;
    const QString custom_nodes_dir;
    // The window that holds the page; null outside one.
    PageHost* const host;

    // Run state (GUI thread only, except the cancel flag).
    bool _downloading = false;
    std::shared_ptr<std::atomic<bool>> _cancel_download = std::make_shared<std::atomic<bool>>(false);
    double _download_progress = 0.0;
    bool _force_setup_required = false;
    QString _gpu_platform;

    // Seams for tests: the run's timings and download routing, the engine
    // the run talks to (empty: the main window's Engine page), the Delete
    // question (empty: a question box).
    LocalSetupTimings _setup_timings;
    QString _download_ca_bundle;
    QStringList _download_connect_to;
    std::function<LocalSetupEngine()> _engine_override;
    std::function<LocalSetupRestart()> _restart_override;
    std::function<bool(const QString& title, const QString& text)> _confirm;

    QLabel* _title_lbl = nullptr;
    QLabel* _version_lbl = nullptr;
    QLabel* _desc_lbl = nullptr;
    QLabel* _models_lbl = nullptr;
    QLabel* _nodes_lbl = nullptr;
    QWidget* _progress_row = nullptr;
    QProgressBar* _progress_bar = nullptr;
    QLabel* _progress_pct = nullptr;
    QPushButton* _download_btn = nullptr;
    QPushButton* _delete_btn = nullptr;
    // The run's log window, made at the first run. It belongs to the card's
    // top-level window, so it outlives the card.
    LiveLogWindow _nodes_log{this, WORKFLOW_SETUP_LOG};

    UICallbackBridge* _ui_bridge = nullptr;
    // A run's output on its way to the log window, in batches.
    LineFeed* _nodes_feed = nullptr;
    std::optional<std::vector<Json>> custom_nodes_;
};

}  // namespace ostrevan
