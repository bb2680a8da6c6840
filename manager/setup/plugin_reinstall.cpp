#include "manager/setup/plugin_reinstall.h"
#include "manager/app/app_context.h"

#include "manager/app/config.h"
#include "manager/app/settings.h"
#include "manager/engine/comfyui_folder.h"
#include "manager/engine/comfyui_root.h"
#include "manager/setup/ffmpeg_setup.h"
#include "manager/setup/host_spec.h"
#include "manager/setup/houdini_package.h"
#include "manager/setup/install_lock.h"
#include "manager/setup/release_states.h"
#include "manager/updates/updater.h"

#include <exception>

namespace ostrevan {

namespace {

// The host folder of a settings key: trimmed, "~" expanded; empty when unset.
QString configured_folder(const Json& settings, const char* key) {
    const QString value = settings::host_folder(key).read(settings).trimmed();
    return value.isEmpty() ? QString() : expand_home(value);
}

PluginReinstall reinstall_houdini(const QString& package_dir, const Json& settings,
                                  const InstallLogCallback& on_log) {
    // ffmpeg comes first, so that a missing preferences folder still leaves
    // the video workflows working.
    const FfmpegResult ffmpeg = ensure_ostrevan_ffmpeg();
    const QString note =
        ffmpeg.ok ? QStringLiteral(" | ") + ffmpeg.message : QStringLiteral(" | [WARN] ") + ffmpeg.message;
    const QString prefs = configured_folder(settings, known_host("houdini")->setting);
    if (prefs.isEmpty())
        return {std::nullopt, QString::fromUtf8(host_spec(QStringLiteral("houdini"))->missing_folder) + note};
    const QString comfyui = _get_configured_comfyui_dir();
    const std::optional<QString> root =
        comfyui.isEmpty() ? std::nullopt : resolve_comfyui_root(std::optional<QString>(comfyui));
    // A single or whole install of the host may be writing the same folder.
    const HostInstallLock writing(QStringLiteral("houdini"), plugin_display_name(QStringLiteral("houdini")),
                                  on_log);
    const Status written = write_houdini_package(package_dir, prefs, root);
    return {written.ok, written.message + note};
}

}  // namespace

PluginReinstall _apply_plugin_update_to_configured_path(const QString& dcc_id, const QString& package_dir,
                                                        const Json& settings,
                                                        const InstallLogCallback& on_log) {
    try {
        if (dcc_id == QLatin1String("houdini")) return reinstall_houdini(package_dir, settings, on_log);
        if (const HostSpec* spec = host_spec(dcc_id); spec && spec->install) {
            const QString given = host_folder_of(*spec, settings);
            const QString folder = given.isEmpty() ? QString() : expand_home(given);
            if (folder.isEmpty()) return {std::nullopt, QString::fromUtf8(spec->missing_folder)};
            const HostInstallLock writing(dcc_id, plugin_display_name(dcc_id), on_log);
            // The update's log is not the installer's: an install here says
            // only its outcome.
            const Status installed = spec->install(package_dir, folder, {});
            return {installed.ok, installed.message};
        }
        return {std::nullopt, QStringLiteral("No installer mapping for this plugin type")};
    } catch (const std::exception& e) {
        return {false, QString::fromUtf8(e.what())};
    } catch (...) {
        return {false, QStringLiteral("unknown error")};
    }
}

PluginUpdateStep run_plugin_update_step(const QString& id, const QString& name, const QString& filename,
                                        const QString& version, const QString& sha256,
                                        const QString& installed_before, const Json& settings,
                                        const InstallLogCallback& on_log) {
    PluginUpdateStep step{id, name, version, false, {}, {}, installed_before, {}};
    // Until the outcome is settled: a kill in between is mended at the next start.
    mark_plugin_update_started(id, installed_before);
    struct ClearMark {
        QString id;
        bool keep = false;  // the next start records the earlier version again
        ~ClearMark() {
            if (!keep) clear_plugin_update_mark(id);
        }
    } settled{id};
    const QString folder = download_plugin_update(id, filename, version, sha256);
    step.downloaded = true;
    // A reinstall that waits for an install of the same host says so in the log.
    step.reinstall = _apply_plugin_update_to_configured_path(id, folder, settings, on_log);
    // A failed reinstall leaves the host on its earlier version, so the next
    // check offers the update again.
    if (step.reinstall.outcome == std::optional<bool>(false)) {
        if (const Status back = set_installed_version(QStringLiteral("plugins"), installed_before, id);
            !back) {
            step.version_error = back.message;
            settled.keep = true;
        }
    }
    return step;
}

}  // namespace ostrevan
