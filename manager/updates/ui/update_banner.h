#pragma once

// The manager's own update in the main window: the banner over the pages
// that offers a newer version, the overlay that covers the window when the
// server requires one, the download with its progress and the countdown to
// the restart. The workflow package is updated quietly at each page build.

#include "manager/app/restart_countdown.h"
#include "manager/updates/updater.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class QFrame;
class QLabel;
class QProgressDialog;
class QPushButton;
class QWidget;

namespace ostrevan {

struct UpdateBannerOptions {
    // Each empty function means the real one; tests replace them.
    std::function<ManagerUpdateCheck(const QString& version)> check_for_update;
    std::function<WorkflowUpdateCheck()> check_workflow_updates;
    std::function<QString(const DownloadProgress&)> download_workflow_update;
    std::function<void(const QString& url, const QString& sha256, const DownloadProgress&)>
        download_and_apply_update;
    // The start-up's diagnostic ID, for the diagnostics line of a check
    // that finds no banner.
    std::function<QString()> diagnostic_id;
    std::chrono::milliseconds restart_tick{1'000};
    // Program tests: the update that the check finds is applied at once
    // instead of being offered.
    bool apply_found_update = false;
};

class UpdateBanner : public QObject {
    Q_OBJECT
public:
    using Options = UpdateBannerOptions;

    // The overlay, the progress dialog and the failure box are `window`'s.
    UpdateBanner(QWidget* window, Options options);

    // A new banner for a new page area, hidden; the caller places it.
    QFrame* build();
    // Keeps a shown overlay over the whole window.
    void window_resized();

    void _check_for_app_update();
    // The check's answer, on the GUI thread.
    void _on_app_update_checked(const ManagerUpdateCheck& result);
    void _hide_update_banner();
    void _auto_update_workflows();
    void _show_force_update_overlay(const QString& latest, const QString& url, const QString& reason,
                                    const QString& sha256 = {});
    void _set_update_ui_state(const std::optional<QString>& text = std::nullopt,
                              const std::optional<QString>& button_text = std::nullopt,
                              std::optional<bool> button_enabled = std::nullopt, bool show = false);
    void _apply_app_update(const QString& url, const QString& sha256 = {});
    void _start_app_update_restart_countdown(QProgressDialog* dialog, int seconds = 5);
    void _update_download_progress(QProgressDialog* dialog, int percent, qint64 bytes, qint64 total);

    // Rebuilt by build(), guarded.
    QPointer<QFrame> _update_banner;
    QPointer<QLabel> _update_label;
    QPointer<QPushButton> _update_btn;
    QPointer<QPushButton> _update_dismiss_btn;

    QPointer<QFrame> _force_update_overlay;
    QPointer<QPushButton> _force_update_btn;
    // Made by the first start: null while none has started.
    QPointer<RestartCountdown> _app_restart_countdown;
    QPointer<QProgressDialog> _app_restart_dialog;  // the download's dialog, closed at the end

signals:
    // The banner's button: the Updates page is wanted.
    void open_updates_page();
    // The workflow package now installed has this version.
    void workflows_updated(const QString& version);
    // The countdown after an installed update has ended.
    void quit_requested();

private:
    QWidget* window_;
    Options options_;
};

}  // namespace ostrevan
