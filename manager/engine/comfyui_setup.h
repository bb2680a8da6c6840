#pragma once

// The managed ComfyUI: where it lives, whether it is installed, the install
// (clone, virtual environment, PyTorch, requirements, check) on a worker
// thread with its stages and progress lines, and the uninstall that can keep
// the downloaded models for the next install.

#include "manager/app/process.h"
#include "manager/app/status.h"
#include "manager/engine/comfyui_tree.h"

#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace ostrevan {

struct InstallStage {
    int step;
    const char* label;
};

inline constexpr int INSTALL_TOTAL_STAGES = 5;
inline constexpr std::array<InstallStage, INSTALL_TOTAL_STAGES> INSTALL_STAGES{{
    {1, "Cloning ComfyUI"},
    {2, "Creating virtual environment"},
    {3, "Installing PyTorch"},
    {4, "Installing requirements"},
    {5, "Verifying"},
}};
// Comes before (1, "Cloning ComfyUI") on Windows when Git is missing.
inline constexpr InstallStage INSTALL_GIT_STAGE{1, "Installing Git"};

enum class HostSystem { Linux, MacOS, Windows };
HostSystem current_host_system();

// The install module's folder (COMFYUI_DIR): read from the settings when
// first asked, again at every is_installed, install and uninstall, and
// replaced by _set_configured_comfyui_dir.
QString comfyui_dir();
void set_comfyui_dir(const QString& folder);
// The install module's reader of the folder settings: the first non-empty of
// comfyui_custom_path and comfyui_path, as written; else the default folder.
QString _read_configured_install_dir();
// Reads the settings into COMFYUI_DIR and returns it.
QString _resolve_install_dir();
// COMFYUI_DIR as first read in this run.
QString comfyui_dir_at_load();

// .venv/bin/python (Scripts/python.exe on Windows) and pip of a tree.
QString venv_python_path(const QString& folder, HostSystem system = current_host_system());
QString venv_pip_path(const QString& folder, HostSystem system = current_host_system());

// <folder>/.ostrevan-install-started: written when a managed install
// begins, removed as its last step. A folder that holds it is an install
// that never finished (it failed, or the manager was killed).
QString install_started_mark_path(const QString& folder);

// main.py and the environment's interpreter are both there, and no install
// that began in the folder is unfinished. Folders installed before the mark
// existed, or by other means, have none and count by the first two alone.
bool is_installed();

// The manager's environment with PATH extended by the usual program folders
// it lacks (in front) and PYTHONUNBUFFERED=1: for the install commands, the
// Python probe and the custom-node installs.
ProcessEnvironment install_command_environment();
ProcessEnvironment install_command_environment(const ProcessEnvironment& base, HostSystem system);

// A "--version" answer of 3.10 or later ("Python 3.12.1").
bool python_version_supported(const QString& version_text);

// The Part of PATH the Git for Windows install puts in front: each folder
// not already in `path`, one after the other, so the last ends up first.
QString prepend_git_windows_path(const QString& path, const QStringList& folders);

// Addresses the install downloads from; each has an environment override
// (OSTREVAN_COMFYUI_REPO_URL, OSTREVAN_PYTORCH_INDEX_URL,
// OSTREVAN_GIT_WINDOWS_INSTALLER_URL, OSTREVAN_GIT_WINDOWS_INSTALLER_SHA256)
// read once at start into the app context.
QString comfyui_repository_url();
QString pytorch_index_url();  // empty: pip's default index

struct InstallTimings {
    std::chrono::milliseconds probe_timeout{5000};
    std::chrono::milliseconds git_installer_timeout{300000};
    std::chrono::milliseconds git_download_timeout{600000};
};

struct InstallOptions {
    InstallTimings timings;
    HostSystem system = current_host_system();
    // The Python probe's candidates in order; empty: the built-in list.
    std::vector<QStringList> python_candidates;
};

std::vector<QStringList> default_python_candidates(HostSystem system = current_host_system());

// Runs a command for the install: each output line, trailing blanks
// stripped, goes to `on_output`; a failure carries the last line naming an
// error, else the last non-empty line, else the exit code.
Status _run_cmd(const QStringList& command, const QString& cwd, const ProcessEnvironment& extra_env,
                const LineCallback& on_output, const std::atomic<bool>* cancel = nullptr);

// The words of the first Python 3.10+ among the candidates, or nothing.
std::optional<QStringList> _find_system_python(const InstallOptions& options = {});
bool _has_git(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

struct InstallCallbacks {
    LineCallback on_output;
    std::function<void(const QString&)> on_error;
    std::function<void()> on_done;
    std::function<void(int step, const QString& label, int total)> on_stage;
};

// A running install. The worker is detached (it does not hold the manager
// at exit); the handle can wait for it or ask it to stop.
class InstallRun {
public:
    // Asks the install to stop: the running command is ended and the
    // install fails with "Install cancelled."; a clone not yet moved into
    // place is discarded, so the existing tree stays as it was.
    void cancel();
    bool wait(std::chrono::milliseconds timeout);
    bool finished() const;

private:
    friend std::shared_ptr<InstallRun> install(InstallCallbacks, InstallOptions);
    std::atomic<bool> cancel_{false};
    mutable std::mutex mutex_;
    std::condition_variable done_cv_;
    bool finished_ = false;
};

// Starts the install on its own worker thread and returns at once. The
// callbacks run on that thread; exactly one of on_done and on_error is
// called.
std::shared_ptr<InstallRun> install(InstallCallbacks callbacks = {}, InstallOptions options = {});

// Removes the install folder on the caller's thread; with preserve_models
// its models folder is kept for the next install. Fails when the folder
// can be neither removed nor moved aside, is not a ComfyUI folder, or its
// models could not be kept.
Status uninstall(const LineCallback& on_output = {}, bool preserve_models = false);

namespace detail {
// Forgets COMFYUI_DIR so that the next reader takes it from the settings
// again, as in a fresh run (tests).
void reset_install_dir_state();
}  // namespace detail

}  // namespace ostrevan
