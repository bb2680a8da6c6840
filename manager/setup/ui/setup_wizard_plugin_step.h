#pragma once

// The wizard's plug-in page: a folder row for each host of the host table
// that has one, the run that installs Ostrevan into ComfyUI and the hosts,
// and its log.

#include "manager/app/background.h"
#include "manager/setup/ui/setup_wizard_parts.h"
#include "manager/setup/ui/setup_wizard_services.h"

#include <vector>

class QPushButton;
class QTextEdit;

namespace ostrevan {

struct HostSpec;
class PathPicker;
class SetupWizardTestFace;
class StatusLabel;

namespace wizard {

class PluginStep : public StepScroll, public AsyncOwner {
    Q_OBJECT
public:
    // The services are the wizard's own and live as long as it.
    explicit PluginStep(const SetupWizardServices& services);

    // The last run installed everything.
    bool done() const { return done_; }
    bool busy() const { return busy_; }
    // Stores the folders, with ComfyUI's from `comfyui_path` as typed, and
    // runs the whole install.
    void run(const QString& comfyui_path);

signals:
    // A line for the wizard's status row; grey for progress, red otherwise.
    void status(const QString& text, bool grey);
    void busy_changed();
    void run_started();
    void run_failed();
    void installed();

private:
    friend class ostrevan::SetupWizardTestFace;

    // A refresh of the release states that ends while the wizard is open
    // unlocks or locks the rows that changed.
    void follow_release_states();
    void on_steps(const std::vector<InstallStep>& steps);
    void on_error(const QString& error);
    void copy_log();

    struct Row {
        const HostSpec* host;
        PathPicker* picker;
        bool shown_locked;
    };

    const SetupWizardServices& services_;
    bool done_ = false;
    bool busy_ = false;
    std::vector<Row> rows_;  // in the host table's order
    StatusLabel* status_ = nullptr;
    QTextEdit* log_ = nullptr;
    QPushButton* copy_btn_ = nullptr;
};

}  // namespace wizard
}  // namespace ostrevan
