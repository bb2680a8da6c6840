#pragma once

// What the set-up wizard and its steps call on the outside world, and the
// timings tests shorten.

#include "manager/app/background.h"
#include "manager/app/status.h"
#include "manager/engine/comfyui_setup.h"
#include "manager/setup/full_install.h"

#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWidget;

namespace ostrevan {

struct SetupWizardTimings {
    std::chrono::milliseconds elapsed_tick{1000};  // the ComfyUI install's elapsed-time line
    std::chrono::milliseconds restart_tick{1000};  // the countdown before the restart
    std::chrono::milliseconds finish_guard{500};   // Finish ignored this long after its step shows
};

// An empty function means the real one. Tests set them on
// SetupWizard::default_services() before the wizard is made.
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

}  // namespace ostrevan
