#pragma once

// The wizard's ComfyUI page: the folder, Install and Reinstall, the
// install's stages, elapsed time and log. The wizard's navigation follows
// it through its signals.

#include "manager/app/background.h"
#include "manager/setup/ui/setup_wizard_parts.h"
#include "manager/setup/ui/setup_wizard_services.h"

#include <QPointer>

#include <memory>

class QLabel;
class QProgressBar;
class QPushButton;
class QTextEdit;
class QTimer;

namespace ostrevan {

class LogView;
class PathPicker;
class SetupWizardTestFace;
class StatusLabel;

namespace wizard {

class ComfyUIStep : public StepScroll, public AsyncOwner {
    Q_OBJECT
public:
    // Both are the wizard's own and live as long as it.
    ComfyUIStep(const SetupWizardServices& services, const SetupWizardTimings& timings);
    ~ComfyUIStep() override;

    // Installed, now or before the wizard opened.
    bool done() const { return done_; }
    // An install or removal is under way.
    bool busy() const { return busy_; }
    // The folder the field names, as typed.
    QString picked_path() const;

    // The step's action: done at once when ComfyUI is installed already.
    void verify();
    // Keeps Install off while a run is under way.
    void hold_while_busy();

signals:
    // A line for the wizard's status row; grey for progress, red otherwise.
    void status(const QString& text, bool grey);
    void busy_changed();
    void install_started();
    void install_failed();
    void installed();
    void removal_failed();

private:
    friend class ostrevan::SetupWizardTestFace;

    void install(bool keep_log = false);
    void reinstall();
    void choose_folder();
    // Makes `folder` the configured ComfyUI folder and shows it in the
    // picker; false, with the reason in the wizard's status, when the
    // settings could not be saved.
    bool save_folder(const QString& folder);
    // Adds a line as plain text; `last` shows it at once, after the lines
    // before it (a run's end).
    void log_line(const QString& line, bool last = false);
    void on_failed(const QString& message);
    void on_installed();
    void update_elapsed();
    bool elapsed_counting() const;
    void copy_log();
    double now_seconds() const;

    const SetupWizardServices& services_;
    const SetupWizardTimings& timings_;
    bool done_ = false;
    bool busy_ = false;
    double install_started_ = 0;
    QTimer* install_timer_ = nullptr;
    QPointer<WorkerSignals> install_signals_;
    std::shared_ptr<InstallRun> install_run_;

    StatusLabel* status_ = nullptr;
    PathPicker* picker_ = nullptr;
    QPushButton* install_btn_ = nullptr;
    QPushButton* reinstall_btn_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* stage_ = nullptr;
    QTextEdit* log_ = nullptr;
    LogView* log_lines_ = nullptr;  // over log_
    QPushButton* copy_btn_ = nullptr;
};

}  // namespace wizard
}  // namespace ostrevan
