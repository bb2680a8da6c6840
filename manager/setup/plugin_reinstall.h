#pragma once

// Putting a freshly downloaded plug-in package into the host folder that the
// user configured on the Applications page, with that host's installer.

#include "manager/app/json.h"
#include "manager/setup/install_helpers.h"

#include <QString>

#include <optional>

namespace ostrevan {

// outcome: true reinstalled, false a reinstall was tried and failed,
// nothing when there is nowhere to reinstall into (no folder configured, or
// no installer for the host).
struct PluginReinstall {
    std::optional<bool> outcome;
    QString message;
};

// Runs on a worker with the settings read at the start of the action; any
// exception becomes (false, its text). While an install of the same host
// writes its folder, the reinstall waits and first tells `on_log` so.
PluginReinstall _apply_plugin_update_to_configured_path(const QString& dcc_id, const QString& package_dir,
                                                        const Json& settings,
                                                        const InstallLogCallback& on_log = {});

// One plug-in's update as the Updates page runs it: the download, the
// reinstall and, after a failed reinstall, the earlier version recorded
// back. While it runs, a mark keeps the earlier version for the start
// after a kill (mark_plugin_update_started). Download failures raise.
struct PluginUpdateStep {
    QString id;
    QString name;
    QString version;
    bool downloaded = false;
    QString error;
    PluginReinstall reinstall;
    QString installed_before;
    QString version_error;  // why the earlier version could not be recorded again
};
PluginUpdateStep run_plugin_update_step(const QString& id, const QString& name, const QString& filename,
                                        const QString& version, const QString& sha256,
                                        const QString& installed_before, const Json& settings,
                                        const InstallLogCallback& on_log = {});

}  // namespace ostrevan
