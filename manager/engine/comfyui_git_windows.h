#pragma once

// Installing Git for Windows for the managed ComfyUI install when Git is
// missing: download the pinned installer, check its SHA-256, run it
// silently, put its folders on PATH.

#include "manager/app/status.h"
#include "manager/engine/comfyui_setup.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

namespace ostrevan {

inline constexpr const char* GIT_WEB_SITE = "https://git-scm.com/downloads";
inline constexpr const char* GIT_WINDOWS_INSTALLER_FILE = "Git-installer.exe";

// The installer's silent-install arguments.
QStringList git_windows_installer_arguments();
// The folders the installer puts Git in, in the order they go on PATH.
QStringList git_windows_path_folders(const QString& local_app_data);

// What the install needs of the system; the Windows build fills it with the
// HTTP download, the process wrapper and the manager's own PATH.
struct GitInstallOps {
    std::function<Status(const QString& url, const QString& target, const QString& sha256)> download;
    std::function<Status(const QString& installer, const QStringList& arguments, int* exit_code)>
        run_installer;
    std::function<QString()> local_app_data;
    std::function<QString()> get_path;
    std::function<void(const QString&)> set_path;
};

// The steps of the Git install with the given system operations. Refuses
// (reports a failure, runs nothing) while no SHA-256 is pinned.
void auto_install_git_windows_with(const GitInstallOps& ops, const QString& installer_url,
                                   const QString& installer_sha256, const LineCallback& on_output);

// The Git install with the real system operations (Windows only; elsewhere
// it reports a failure).
void _auto_install_git_windows(const LineCallback& on_output, const InstallTimings& timings,
                               const std::atomic<bool>* cancel);

}  // namespace ostrevan
