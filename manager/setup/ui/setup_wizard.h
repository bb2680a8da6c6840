#pragma once

// The set-up wizard: a dark translucent overlay over the main area with a
// centred card that walks through language, consent, the managed ComfyUI,
// the host plug-ins and the optional ComfyUI API key. Closing or skipping
// emits `finished`; finishing saves, shows a success dialog and restarts the
// manager after a countdown; declining the consent closes the main window.

#include "manager/app/background.h"
#include "manager/app/restart_countdown.h"
#include "manager/app/status.h"
#include "manager/engine/comfyui_setup.h"
#include "manager/setup/full_install.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QDialog;
class QFrame;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSpacerItem;
class QStackedWidget;
class QTextEdit;
class QTimer;
class QVBoxLayout;

namespace ostrevan {

class PageHost;
class PathPicker;
class StatusLabel;

namespace detail {

// The row of step dots (objectName "_StepDots"): one light dot for the
// current step, dark ones for the others.
class StepDots : public QWidget {
    Q_OBJECT
public:
    explicit StepDots(int total, QWidget* parent = nullptr);
    void set_current(int index);
    int total() const { return total_; }
    int current() const { return current_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int total_;
    int current_ = 0;
};

}  // namespace detail

struct SetupWizardTimings {
    std::chrono::milliseconds elapsed_tick{1000};  // the ComfyUI install's elapsed-time line
    std::chrono::milliseconds restart_tick{1000};  // the countdown before the restart
    std::chrono::milliseconds finish_guard{500};   // Finish ignored this long after its step shows
};

// What the wizard calls on the outside world; an empty function means the
// real one. Tests set them on default_services() before the wizard is made.
struct SetupWizardServices {
    std::function<std::shared_ptr<InstallRun>(InstallCallbacks)> install_comfyui;  // install()
    std::function<Status(const LineCallback&)> uninstall_comfyui;  // uninstall keeping the models
    std::function<std::vector<InstallStep>(const QString& bridge_dir, const FullInstallFolders&)>
        run_full_install;
    std::function<double()> monotonic_seconds;
    std::function<bool(const QUrl&)> open_url;  // QDesktopServices::openUrl
    std::function<std::optional<QString>(QWidget* parent, const QString& current)> prompt_comfyui_dir;
    // The decline warning (blocking); the real one is a warning box.
    std::function<void(QWidget* parent, const QString& title, const QString& text)> show_warning;
    // A yes/no question (blocking); the real one is a question box.
    std::function<bool(QWidget* parent, const QString& title, const QString& text)> ask;
    // The manager's restart; the main window sets it. Empty: nothing.
    std::function<void()> restart_manager;
};

class SetupWizard : public QWidget, public AsyncOwner {
    Q_OBJECT
public:
    static constexpr int TOTAL_STEPS = 3;

    SetupWizard(PageHost* host, QWidget* parent);
    ~SetupWizard() override;

    // What a wizard built from now on uses; tests replace them.
    static SetupWizardServices& default_services();
    static SetupWizardTimings& default_timings();

    // The window that holds the wizard; null in a test that builds it alone.
    PageHost* host = nullptr;
    SetupWizardServices services;
    SetupWizardTimings timings;

    int _current_step = 0;
    bool _verified[2] = {false, false};  // steps 2 and 3 done

    // Frame.
    QPushButton* close_btn() const { return close_btn_; }
    QPushButton* close_btn_ = nullptr;
    detail::StepDots* dots = nullptr;
    QLabel* title_label = nullptr;
    QLabel* subtitle_label = nullptr;
    QFrame* divider = nullptr;
    QStackedWidget* stack = nullptr;
    QLabel* status_line = nullptr;
    QPushButton* skip_btn = nullptr;
    QLabel* lang_caption = nullptr;
    QComboBox* lang_combo = nullptr;
    QPushButton* back_btn = nullptr;
    QPushButton* verify_btn = nullptr;
    QPushButton* next_btn = nullptr;

    // Welcome and consent.
    QLabel* welcome_desc = nullptr;
    QLabel* welcome_steps[3] = {nullptr, nullptr, nullptr};
    QLabel* docs_link = nullptr;
    QLabel* privacy_desc = nullptr;
    QFrame* privacy_card = nullptr;
    QCheckBox* privacy_check = nullptr;
    QPushButton* decline_btn = nullptr;

    // ComfyUI step.
    StatusLabel* comfy_status = nullptr;
    PathPicker* comfy_picker = nullptr;
    QPushButton* comfy_install_btn = nullptr;
    QPushButton* comfy_reinstall_btn = nullptr;
    QProgressBar* comfy_progress = nullptr;
    QLabel* comfy_stage = nullptr;
    QTextEdit* comfy_log = nullptr;
    QPushButton* comfy_copy_btn = nullptr;

    // Plug-in step: houdini, blender, cinema4d, unreal, maya, nuke,
    // aftereffects, photoshop, figma.
    std::vector<std::pair<QString, PathPicker*>> plugin_pickers;
    // Whether each of them is shown locked; a refresh of the release states
    // that ends while the wizard is open unlocks or locks those that changed.
    std::vector<bool> _shown_plugin_locks;
    void _follow_release_states();
    StatusLabel* plugin_status = nullptr;
    QTextEdit* install_log = nullptr;
    QPushButton* install_copy_btn = nullptr;

    // Account and key step.
    QFrame* account_card = nullptr;
    QLabel* account_note = nullptr;
    QLabel* optional_badge = nullptr;
    QLabel* api_status = nullptr;
    QLineEdit* api_key_edit = nullptr;
    QFrame* api_link_card = nullptr;

    // Finish.
    QPointer<QDialog> success_dialog;
    QLabel* countdown_label = nullptr;
    RestartCountdown* countdown = nullptr;

    // Busy while a ComfyUI install or removal, or a plug-in run, is under way.
    bool comfy_busy() const { return comfy_busy_; }
    bool plugins_busy() const { return plugins_busy_; }

    void _show_step(int index);
    void _on_next();
    void _on_back();
    void _on_skip();
    void _dismiss_wizard();
    void _on_verify();
    void _on_privacy_toggled(bool ticked);
    void _on_privacy_decline();
    void _on_lang_changed(int index);

    void _verify_comfyui();
    void _wiz_install_comfyui(bool keep_log = false);
    void _wiz_reinstall_comfyui();
    void _comfy_done();
    void _update_install_timer();
    void _stop_install_timer();
    void _choose_wizard_comfyui_dir();
    void _copy_comfy_log();
    void _copy_install_log();
    void _verify_plugins();
    void _update_wizard_api_status();
    void _complete_setup_with_restart();
    void _show_success_screen();

    // The maker's web page at `path` ("/docs", "/privacy", "/account").
    static QString site_url(const QString& path);

    // Page building blocks.
    std::pair<QWidget*, QVBoxLayout*> _page();
    QLabel* _info_label(const QString& text);
    QFrame* _link_card(const QString& title, const QString& url, const QString& detail = {});
    // Whether the install's elapsed line is being counted.
    bool elapsed_counting() const;

signals:
    // The user closed or skipped the wizard.
    void finished();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void _build_steps();
    QWidget* build_welcome();
    QWidget* build_consent();
    QWidget* build_comfyui();
    QWidget* build_plugins();
    QWidget* build_account();
    void retext_welcome_and_consent();
    void set_status(const QString& text, bool grey = false);
    void open(const QString& url);
    void on_comfy_failed(const QString& message);
    void set_busy_controls();
    double now_seconds() const;
    QWidget* main_window() const;

    QSpacerItem* dots_gap_ = nullptr;
    QSpacerItem* divider_gap_ = nullptr;
    QElapsedTimer step_shown_;
    bool comfy_busy_ = false;
    bool plugins_busy_ = false;
    double install_started_ = 0;
    QTimer* install_timer_ = nullptr;
    QPointer<WorkerSignals> install_signals_;
    std::shared_ptr<InstallRun> install_run_;
};

}  // namespace ostrevan
