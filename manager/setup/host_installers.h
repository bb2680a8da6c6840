#pragma once

// The installers that copy a host's bridge plug-in from its plug-in source
// into the host's folder and hook it into the host's start-up. Each takes
// (source folder, host folder) and returns the flag and the user's message;
// the few failures no installer foresees are thrown (see each).

#include "manager/app/status.h"
#include "manager/engine/comfyui_setup.h"
#include "manager/setup/install_helpers.h"

#include <QList>
#include <QString>

#include <chrono>
#include <optional>

namespace ostrevan {

struct InstallerTimings {
    // How long the Cinema 4D renderer build script may run before its
    // process group is killed.
    std::chrono::milliseconds c4d_build_timeout{600'000};
};
InstallerTimings installer_timings();
void set_installer_timings(const InstallerTimings& timings);

Status install_blender_addon(const QString& source, const QString& folder);
// Throws std::runtime_error when bash cannot be started for the build
// script ("Failed to build Cinema 4D renderer: <why>").
Status install_cinema4d_plugin(const QString& source, const QString& folder);
Status install_unreal_plugin(const QString& source, const QString& folder);
Status install_maya_plugin(const QString& source, const QString& folder,
                           HostSystem system = current_host_system());
Status install_max_plugin(const QString& source, const QString& folder);

Status install_nuke_plugin(const QString& source, const QString& folder);
Status install_aftereffects_plugin(const QString& source, const std::optional<QString>& folder = std::nullopt,
                                   const InstallLogCallback& on_log = {});
// Throws std::filesystem::filesystem_error when the copy into the shared
// folder fails for another reason than permission.
Status install_photoshop_plugin(const QString& source, const std::optional<QString>& folder = std::nullopt);

// The folder an install goes to for a given host folder.
QString _blender_addons_dir(const QString& folder);
QString _max_startup_dir(const QString& folder);
QString _ae_extensions_target(const std::optional<QString>& folder,
                              HostSystem system = current_host_system());
QString _ps_extensions_target(const std::optional<QString>& folder,
                              HostSystem system = current_host_system());
// Windows only: ~/Documents/maya/<version>/scripts for a path naming a Maya
// version ("Maya2025", "maya-2024").
std::optional<QString> _infer_maya_scripts_dir(const QString& path,
                                               HostSystem system = current_host_system());

// Switches on CEP's PlayerDebugMode for versions 9 to 14 where the system
// has it (macOS, Windows); never fails. Returns the log line saying so, or
// nothing on a system without the debug mode (Linux).
QString _enable_cep_debug_mode();
// The log line for the CEP versions whose debug mode was set, in order.
QString _cep_debug_mode_line(const QList<int>& versions_set);

}  // namespace ostrevan
