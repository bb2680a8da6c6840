#pragma once

// The Houdini package file that makes Houdini load the bridge from its
// plug-in source, with the retirement of earlier installs' files, and the
// link of that source into ComfyUI's custom_nodes.

#include "manager/app/json.h"
#include "manager/app/status.h"
#include "manager/engine/comfyui_setup.h"

#include <QString>
#include <QStringList>

#include <filesystem>
#include <optional>

namespace ostrevan {

inline constexpr const char* HOUDINI_PACKAGE_FILE = "ostrevan-comfyui-bridge.json";
inline constexpr const char* COMFYUI_LINK_NAME = "houdini-comfyui-connection";

// The package object: env (HOUDINI_PATH, PYTHONPATH, COMFYUI_PATH,
// OSTREVAN_BRIDGE_DIR, KELVARRO_BRIDGE_DIR) and path. Without a ComfyUI
// folder COMFYUI_PATH is the empty text.
Json _houdini_package(const QString& source, const std::optional<QString>& comfyui_dir);

// Retires the earlier installs' digital assets and package files of a
// preferences folder; returns the notes. Throws on a file-system failure.
QStringList _retire_legacy_houdini_prefs(const QString& prefs);

// Writes <prefs>/packages/ostrevan-comfyui-bridge.json, falling back to the
// other preference folders while access is denied.
Status write_houdini_package(const QString& source, const QString& prefs_dir,
                             const std::optional<QString>& comfyui_dir,
                             HostSystem system = current_host_system());

// Creates or repairs <ComfyUI>/custom_nodes/houdini-comfyui-connection as a
// link to the source; a real folder there is kept as a backup beside it.
Status create_comfyui_symlink(const QString& source, const QString& comfyui_root);

}  // namespace ostrevan
