#pragma once

// The install of one host's plug-in, as the Applications page's Install and
// Reinstall run it on a worker: the plug-in source, the host's installer
// (Houdini with ffmpeg), and the version the source carries.

#include "manager/setup/install_helpers.h"

#include <QString>

namespace ostrevan {

struct SingleInstallResult {
    bool ok = false;
    QString message;
    // The source's .version, read whether the install succeeded or not;
    // empty when it has none.
    QString version;
};

// `target` may start with "~"; `comfyui_dir` is what the Houdini package
// points at. Holds the host's install lock while it runs (waiting with a
// line for `on_log` when another install of the host holds it). Throws
// what an installer throws.
SingleInstallResult run_single_plugin_install(const QString& dcc_id, const QString& name,
                                              const QString& target, const QString& comfyui_dir,
                                              const QString& bridge_dir,
                                              const InstallLogCallback& on_log = {});

}  // namespace ostrevan
