#pragma once

// The one call that installs everything at once: the ComfyUI check and
// link, the Houdini package with ffmpeg, then every host whose folder is
// given, in a fixed order, each from its own plug-in source.

#include "manager/setup/install_helpers.h"

#include <QString>
#include <QVariant>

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
    std::optional<QString> houdini;   // preferences
    std::optional<QString> blender;   // add-ons
    std::optional<QString> cinema4d;  // plugins
    std::optional<QString> unreal;    // project
    std::optional<QString> maya;      // scripts
    std::optional<QString> max;       // scripts
    std::optional<QString> nuke;
    std::optional<QString> aftereffects;  // CEP extensions
    std::optional<QString> photoshop;     // UXP extensions
};

// The folder as the run takes it: trimmed, or nothing.
std::optional<QString> _normalize_install_folder(const std::optional<QString>& folder);

// Runs every step whose folder is given and returns them in the order they
// ran. A failed step, and an error inside a step, never stop the run: the
// step gets false and the error's text, and the next host follows.
std::vector<InstallStep> run_full_install(const QString& bridge_dir, const FullInstallFolders& folders,
                                          const InstallLogCallback& on_log = {});

}  // namespace ostrevan
