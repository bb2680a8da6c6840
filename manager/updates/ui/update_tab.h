#pragma once

// The Updates page: the versions of the manager, the workflow package and
// each host's plug-in, their checks and updates, and the restart countdowns
// that follow a manager update or a plug-in reinstall. Every check starts
// from a button; network and install work runs on workers owned by the page.
// The three sections are independent; within Plugins one run (one host's
// install or "Update All") goes on at a time.

#include "manager/app/background.h"
#include "manager/app/restart_countdown.h"
#include "manager/updates/updater.h"

#include <QMap>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

class QLabel;
class QPushButton;
class QTextEdit;

namespace ostrevan {

class LogView;
class PageHost;
class PluginVersionBox;

// "Downloading... <d> / <t> MB (<p>%)", "Downloading... <d> MB" without a
// length, or "Download complete (<t> MB) — applying update, please wait...",
// in the current language.
QString manager_download_progress_text(qint64 bytes, qint64 total);

class UpdateTab : public QWidget, public AsyncOwner {
    Q_OBJECT
public:
    explicit UpdateTab(PageHost* host);

    // Hosts with a row, in row order (3ds Max has none).
    static const QStringList& DCC_NAMES();

    // Read-only, at most 100 px high, hidden until an action shows it.
    QTextEdit* output() const { return update_output; }
    // A line from outside the page (the window's ffmpeg check): it reaches
    // the log with the next batch, after the lines before it.
    void append_output(const QString& line);
    // The whole log, the lines still waiting included.
    QString output_text();
    // The manager's check, as its button starts it (the update banner opens
    // the page with it).
    void _check_manager_update();
    // The version text follows the installed package (also after the
    // window's automatic update).
    void _show_installed_workflows_version();

protected:
    void showEvent(QShowEvent* event) override;

private:
    friend class UpdateTabTestFace;

    // The window that holds the page; null in a test that builds it alone.
    PageHost* host = nullptr;
    QTextEdit* update_output = nullptr;
    // Bounds the log; a worker's lines reach it through the feed.
    LogView* log_ = nullptr;
    LineFeed* log_feed_ = nullptr;

    // ---- Manager row ----
    QLabel* mgr_version_label = nullptr;
    QLabel* mgr_status = nullptr;
    QPushButton* mgr_check_btn = nullptr;
    QPushButton* mgr_update_btn = nullptr;
    void _download_manager_update();
    void _start_manager_update_restart_countdown(int seconds = 5);

    // ---- Workflows row ----
    QLabel* wf_version_label = nullptr;
    QLabel* wf_status = nullptr;
    QPushButton* wf_check_btn = nullptr;
    QPushButton* wf_update_btn = nullptr;
    void _check_workflow_updates();
    void _download_workflow_update();

    // ---- Plugins section ----
    QLabel* plugin_status = nullptr;
    QPushButton* plugin_check_btn = nullptr;
    QPushButton* plugin_update_all_btn = nullptr;
    QMap<QString, QPushButton*> plugin_name_buttons;
    QMap<QString, QLabel*> plugin_version_labels;
    QMap<QString, PluginVersionBox*> plugin_version_combos;
    QMap<QString, QPushButton*> plugin_install_buttons;
    void _check_plugin_updates();
    void _download_plugin_updates();
    void _download_selected_plugin_version(const QString& dcc_id);
    void _on_plugin_version_selected(const QString& dcc_id);
    void _refresh_plugin_release_controls();
    void _sync_plugin_install_button(const QString& dcc_id);
    // The name opens the version list while the host is enabled.
    void _sync_plugin_name_button(const QString& dcc_id);
    void _start_plugin_update_restart_countdown(int seconds = 5);

    // ---- State ----
    QString _download_url;
    QString _download_sha256;  // of the same manager check as the address
    std::vector<PluginUpdate> _plugin_updates;
    PluginReleaseCatalog _plugin_release_catalog;
    // Made by the first start: null while none has started.
    QPointer<RestartCountdown> _mgr_restart_countdown;
    QPointer<RestartCountdown> _plugin_restart_countdown;
    // Work that a restart must not cut off.
    bool _mgr_download_running = false;
    bool _mgr_update_applied = false;  // the new build is in place: exits are quits
    bool _wf_download_running = false;
    bool _plugin_run_running = false;

    enum class Look { Neutral, Good, Failure };
    static void set_status(QLabel* label, const QString& text, Look look);
    void show_log(const QString& first_line);
    void append_log(const QString& line);
    // For a worker: its lines reach the log on the GUI thread, dropped once
    // the page is gone.
    std::function<void(const QString&)> worker_log();
    // A plug-in run or its countdown holds Check, Update All and every
    // install button.
    bool plugin_section_held() const;
    void end_plugin_run();
    void set_plugin_section_after_run();
    // The countdown's end: now, or once the running work of another section
    // has ended.
    enum class Exit { None, Quit, Restart };
    void request_exit(Exit exit, QLabel* status);
    void finish_pending_exit();
    QString busy_row() const;
    std::chrono::milliseconds restart_tick() const;

    Exit pending_exit_ = Exit::None;
    QPointer<QLabel> pending_exit_status_;
    UICallbackBridge* bridge_ = nullptr;  // worker progress and log lines to the page
};

}  // namespace ostrevan
