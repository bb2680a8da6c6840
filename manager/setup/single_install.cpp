/*
 * Installs one host's plug-in while holding that host's install lock: the source folder is
 * resolved, the host's installer writes into the expanded target, and the version is read from the
 * source. A source that cannot be had, a host without an installer and an installer's own failure
 * all come back as ok = false, told apart by the message.
 */
#include "manager/setup/single_install.h"
#include "manager/app/app_context.h"

#include "manager/engine/comfyui_folder.h"
#include "manager/setup/ffmpeg_setup.h"
#include "manager/setup/host_spec.h"
#include "manager/setup/houdini_package.h"
#include "manager/setup/install_lock.h"
#include "manager/setup/installer.h"

#include <optional>

namespace ostrevan {

namespace {

// Nothing means that no installer exists for this host, which the caller reports differently from
// a Status that failed.
std::optional<Status> install_host(const QString& dcc_id, const QString& source, const QString& folder,
                                   const QString& comfyui_dir, const InstallLogCallback& on_log) {
    if (dcc_id == QLatin1String("houdini")) {
        Status written = write_houdini_package(source, folder, comfyui_dir);
        if (written.ok) {
            // ffmpeg is a warning at most: the package is installed.
            const FfmpegResult ffmpeg = ensure_ostrevan_ffmpeg(on_log);
            // With ffmpeg missing, "Installed" becomes "Installed | [WARN] ..." while `ok` stays
            // true.
            written.message +=
                (ffmpeg.ok ? QStringLiteral(" | ") : QStringLiteral(" | [WARN] ")) + ffmpeg.message;
        }
        return written;
    }
    // Only the hosts with a row have an Install button to run this.
    const HostSpec* spec = host_spec(dcc_id);
    if (spec && spec->has_row && spec->install) return spec->install(source, folder, on_log);
    return std::nullopt;
}

}  // namespace

SingleInstallResult run_single_plugin_install(const QString& dcc_id, const QString& name,
                                              const QString& target, const QString& comfyui_dir,
                                              const QString& bridge_dir, const InstallLogCallback& on_log) {
    const HostInstallLock lock(dcc_id, name, on_log);
    // Looked up only once the lock is held, so a wait for another install of this host comes
    // before the payload is fetched.
    const std::optional<QString> source = get_plugin_bridge_dir(dcc_id, bridge_dir, on_log);
    if (!source) return {false, QStringLiteral("Could not resolve/download plugin payload."), {}};
    const std::optional<Status> result =
        install_host(dcc_id, *source, expand_home(target), comfyui_dir, on_log);
    const QString version = _read_plugin_version(dcc_id, *source);
    if (!result) return {false, QStringLiteral("No installer mapping for this plugin."), version};
    return {result->ok, result->message, version};
}

}  // namespace ostrevan
