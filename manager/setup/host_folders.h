#pragma once

// Per host: the finder that proposes its plug-in folder on this machine and
// the validator that judges a folder the user typed or picked, plus the
// ComfyUI folder check. The system is a parameter (the running one by
// default) and ~ is the context's home, so every system's rules run
// anywhere. Nothing here writes or caches anything. A folder that is not
// there gives nothing; a listing that fails otherwise (access denied, a
// link loop) throws std::filesystem::filesystem_error for the caller to
// report.

#include "manager/app/status.h"
#include "manager/engine/comfyui_setup.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace ostrevan {

std::optional<QString> find_houdini_pref_dir(HostSystem system = current_host_system());
// Every folder that find_houdini_pref_dir looks at, in its order (it gives
// the first): the fallbacks of the Houdini package writer.
QStringList houdini_pref_dirs(HostSystem system = current_host_system());
std::optional<QString> find_blender_addons_dir(HostSystem system = current_host_system());
std::optional<QString> find_cinema4d_plugins_dir(HostSystem system = current_host_system());
std::optional<QString> find_unreal_engine_dir(HostSystem system = current_host_system());
std::optional<QString> find_maya_scripts_dir(HostSystem system = current_host_system());
std::optional<QString> find_nuke_plugin_dir(HostSystem system = current_host_system());
std::optional<QString> find_ae_extensions_dir(HostSystem system = current_host_system());
std::optional<QString> find_ps_uxp_plugins_dir(HostSystem system = current_host_system());

// Each gives the flag and the message shown to the user as it stands.
Status validate_houdini_prefs(const QString& path, HostSystem system = current_host_system());
Status validate_blender_addons(const QString& path);
Status validate_cinema4d_plugins(const QString& path);
Status validate_unreal_engine(const QString& path);
Status validate_maya_scripts(const QString& path, HostSystem system = current_host_system());
Status validate_nuke_plugin_dir(const QString& path);
Status validate_ae_extensions(const QString& path, HostSystem system = current_host_system());
Status validate_ps_uxp_plugins(const QString& path, HostSystem system = current_host_system());
Status validate_comfyui(const QString& path);

}  // namespace ostrevan
