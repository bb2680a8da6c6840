#pragma once

// The one call that installs everything at once: the ComfyUI check and
// link, the Houdini package with ffmpeg, then every host whose folder is
// given, in a fixed order, each from its own plug-in source.

#include "manager/setup/install_helpers.h"

#include <QString>
#include <QVariant>

#include <map>
#include <optional>
#include <vector>

namespace ostrevan {

struct InstallStep {
    QString name;
    bool ok = false;
    QString message;
    bool operator==(const InstallStep&) const = default;
};

// Every folder may be missing; a text "none" or "null" (any case) or blank
// counts as missing.
struct FullInstallFolders {
    std::optional<QString> comfyui;
    // Host id to the host's plug-in folder (its setting's folder: Houdini's
    // preferences, Blender's add-ons, Unreal's project...); a host not named
    // has none, and an id no host in the whole install has is left alone.
    std::map<QString, QString> hosts;

    // The folder given for a host id, or nothing.
    std::optional<QString> host(const QString& id) const;
};

// The folder as the run takes it: trimmed, or nothing.
std::optional<QString> _normalize_install_folder(const std::optional<QString>& folder);

// Runs every step whose folder is given and returns them in the order they
// ran. A failed step, and an error inside a step, never stop the run: the
// step gets false and the error's text, and the next host follows.
std::vector<InstallStep> run_full_install(const QString& bridge_dir, const FullInstallFolders& folders,
                                          const InstallLogCallback& on_log = {});

}  // namespace ostrevan
