/*
 * Carries out a whole install as one run and returns a list of step results. The folders are first
 * made usable, then ComfyUI is checked and linked, then the Houdini package is written, with
 * ffmpeg after it, and last come the hosts from the host table. One run object passes through
 * these stages and collects the log lines and steps, so the order of the calls is the order of the
 * result. Exceptions thrown while a host is being installed are caught close to where they arise
 * and turned into failed steps, which lets the next host follow.
 */
#include "manager/setup/full_install.h"

#include "manager/app/config.h"
#include "manager/app/files.h"
#include "manager/engine/comfyui_root.h"
#include "manager/setup/ffmpeg_setup.h"
#include "manager/setup/host_folders.h"
#include "manager/setup/host_installers.h"
#include "manager/setup/host_spec.h"
#include "manager/setup/houdini_package.h"
#include "manager/setup/install_lock.h"
#include "manager/setup/installer.h"

#include <QFileInfo>

#include <exception>
#include <functional>
#include <stdexcept>

namespace ostrevan {

std::optional<QString> FullInstallFolders::host(const QString& id) const {
    const auto found = hosts.find(id);
    if (found == hosts.end()) return std::nullopt;
    return found->second;
}

namespace {

const QString kSkipped = QStringLiteral("Skipped — temporarily disabled for the soft launch");

// Takes the version text from the plug-in source just installed and stores it under the host's id.
// If the marker is missing or cannot be read, it returns without a word, and the version stored
// earlier stays as it was.
void record_version(const QString& source, const QString& dcc_id) {
    const QString marker = source + QStringLiteral("/.version");
    if (!QFileInfo(marker).isFile()) return;
    std::optional<QByteArray> bytes = read_regular_file(marker, file_read_limits().settings_bytes);
    if (!bytes) return;
    // These three bytes are the UTF-8 byte order mark, which is no part of the version.
    if (bytes->startsWith("\xEF\xBB\xBF")) bytes->remove(0, 3);
    QString text = QString::fromUtf8(*bytes);
    // Bytes that are not valid UTF-8 decode to the replacement character. Dropping it keeps the
    // rest: "1.2", a stray byte and a newline are stored as "1.2".
    text.remove(QChar::ReplacementCharacter);
    set_installed_version(QStringLiteral("plugins"), text.trimmed(), dcc_id);
}

// Rethrows the stored exception to get its type back. The pointer must not be null; the callers
// here pass std::current_exception() from inside a catch block.
QString error_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

}  // namespace

std::optional<QString> _normalize_install_folder(const std::optional<QString>& folder) {
    if (!folder) return std::nullopt;
    const QString text = folder->trimmed();
    // The whole trimmed text must match, so " None " counts as missing while "/data/none" remains
    // a folder.
    if (text.isEmpty() || text.compare(QLatin1String("none"), Qt::CaseInsensitive) == 0 ||
        text.compare(QLatin1String("null"), Qt::CaseInsensitive) == 0) {
        return std::nullopt;
    }
    return text;
}

namespace {

// A full install as it goes: the log, and the steps so far. An error
// inside a step becomes its failed result, so the run goes on with the
// next host and keeps every step.
struct FullInstallRun {
    // This and the callback are borrowed from the arguments of run_full_install, so a run must not
    // outlive that call.
    const QString& bridge_dir;
    const InstallLogCallback& on_log;
    std::vector<InstallStep> steps;

    void log(const QString& line) const { _emit_install_log(on_log, line); }
    // Runs the body, then logs and stores exactly one result, whether the body returned or threw.
    // The returned flag lets a caller make later work depend on this step.
    bool step(const QString& name, const std::function<Status()>& body) {
        Status result;
        try {
            result = body();
        } catch (...) {
            result = Status::failure(error_text(std::current_exception()));
        }
        // The three values go in with a single arg() call, so a "%1" inside an error message is
        // left as text and not filled in.
        log(QStringLiteral("[%1] %2: %3")
                .arg(result.ok ? QStringLiteral("OK") : QStringLiteral("FAIL"), name, result.message));
        steps.push_back({name, result.ok, result.message});
        return result.ok;
    }
};

// The folders given, each made usable ("none" and blanks are none), the
// ComfyUI one as its root.
FullInstallFolders usable_folders(const FullInstallFolders& given) {
    FullInstallFolders folders;
    folders.comfyui = _normalize_install_folder(given.comfyui);
    for (const HostSpec& host : host_specs()) {
        // A host outside the full install is dropped even when a folder was given for it.
        if (!host.in_full_install) continue;
        if (auto folder = _normalize_install_folder(given.host(host.host_id())))
            folders.hosts[host.host_id()] = *folder;
    }
    // When no root is found the given folder is kept, so that the validation step can still report
    // it as a failure.
    if (folders.comfyui) {
        if (const auto root = resolve_comfyui_root(folders.comfyui)) folders.comfyui = *root;
    }
    return folders;
}

// A valid ComfyUI gets the bridge plug-in linked into it.
void link_comfyui_bridge(FullInstallRun& run, const FullInstallFolders& folders) {
    // A folder that is not there produces no step at all, not a failed one.
    if (!folders.comfyui || !QFileInfo::exists(*folders.comfyui)) return;
    run.log(QStringLiteral("[RUN] Validate ComfyUI"));
    const bool valid =
        run.step(QStringLiteral("Validate ComfyUI"), [&] { return validate_comfyui(*folders.comfyui); });
    if (valid) {
        const QString name = QStringLiteral("ComfyUI Bridge Plugin");
        run.step(name, [&] {
            // The link uses the plug-in source of the "houdini" id and falls back to the bridge
            // folder itself. The lookup sits inside the step body, so an error in it becomes a
            // failed step.
            const QString source =
                get_plugin_bridge_dir(QStringLiteral("houdini"), run.bridge_dir).value_or(run.bridge_dir);
            run.log(QStringLiteral("[RUN] %1: linking into %2").arg(name, *folders.comfyui));
            return create_comfyui_symlink(source, *folders.comfyui);
        });
    }
}

// Houdini's package, then the ffmpeg the local video workflows need.
void install_houdini(FullInstallRun& run, const FullInstallFolders& folders, const QString& houdini) {
    const QString name = QStringLiteral("Houdini Package");
    bool written = false;
    bool no_source = false;
    Status result;
    try {
        // The lock object lives until the end of the try block and so spans fetching the source,
        // writing the package and recording the version.
        const HostInstallLock host_lock(QStringLiteral("houdini"), name, run.on_log);
        run.log(QStringLiteral("[RUN] %1: preparing plugin source").arg(name));
        const auto source = get_plugin_bridge_dir(QStringLiteral("houdini"), run.bridge_dir, run.on_log);
        if (!source) {
            no_source = true;
        } else {
            run.log(QStringLiteral("[RUN] %1: installing to %2").arg(name, houdini));
            result = write_houdini_package(*source, houdini, folders.comfyui);
            if (result.ok) record_version(*source, QStringLiteral("houdini"));
        }
    } catch (...) {
        result = Status::failure(error_text(std::current_exception()));
    }
    if (no_source) {
        run.log(QStringLiteral("[FAIL] %1: plugin download/source not available").arg(name));
        run.steps.push_back(
            {name, false, QStringLiteral("Could not download Houdini plugin — check connection")});
    } else {
        // The work is already done here; step() only logs and stores the result that was carried
        // out of the locked block.
        written = run.step(name, [&] { return result; });
    }
    if (written) {
        const QString ffmpeg = QStringLiteral("ffmpeg Runtime");
        run.log(QStringLiteral("[RUN] %1: ensuring local video dependency").arg(ffmpeg));
        FfmpegResult got;
        // This does not go through step(), which would store an error as a failed step.
        try {
            got = ensure_ostrevan_ffmpeg(run.on_log);
        } catch (...) {
            got = {false, error_text(std::current_exception())};
        }
        // ffmpeg is a warning at most, never a failed install.
        run.log(QStringLiteral("[%1] %2: %3")
                    .arg(got.ok ? QStringLiteral("OK") : QStringLiteral("WARN"), ffmpeg, got.message));
        // Stored as ok even after a warning; only the message tells the caller that ffmpeg is not
        // there.
        run.steps.push_back({ffmpeg, true, got.message});
    }
}

void install_hosts(FullInstallRun& run, const FullInstallFolders& folders) {
    // Houdini's package came first; then each host with an installer.
    for (const HostSpec& host : host_specs()) {
        // An entry without a step name or an install function gives no step here, even if its
        // folder was given.
        if (!host.install_step || !host.install || !host.in_full_install) continue;
        const std::optional<QString> folder = folders.host(host.host_id());
        if (!folder) continue;
        const QString name = QString::fromUtf8(host.install_step);
        const QString id = host.host_id();
        // Checked before the lock and the source lookup, so a disabled host costs no download. The
        // skip is stored as ok and does not count as a failure.
        if (!is_plugin_softlaunch_enabled(id)) {
            run.log(QStringLiteral("[SKIP] %1: %2").arg(name, kSkipped));
            run.steps.push_back({name, true, kSkipped});
            continue;
        }
        std::optional<QString> source;
        Status result;
        bool no_source = false;
        try {
            const HostInstallLock host_lock(id, name, run.on_log);
            run.log(QStringLiteral("[RUN] %1: preparing plugin source").arg(name));
            source = get_plugin_bridge_dir(id, run.bridge_dir, run.on_log);
            if (!source) {
                no_source = true;
            } else {
                run.log(QStringLiteral("[RUN] %1: installing to %2").arg(name, *folder));
                result = host.install(*source, *folder, run.on_log);
                // Recorded only after success, so an install that reports failure leaves the
                // stored version alone.
                if (result.ok) record_version(*source, id);
            }
        } catch (...) {
            result = Status::failure(error_text(std::current_exception()));
        }
        if (no_source) {
            run.log(QStringLiteral("[FAIL] %1: plugin download/source not available").arg(name));
            run.steps.push_back(
                {name, false,
                 QStringLiteral("Could not download %1 plugin — check your internet connection").arg(name)});
            // The failed step is already stored; going on to step() would add a second one for the
            // same host.
            continue;
        }
        run.step(name, [&] { return result; });
    }
}

}  // namespace

std::vector<InstallStep> run_full_install(const QString& bridge_dir, const FullInstallFolders& given,
                                          const InstallLogCallback& on_log) {
    FullInstallRun run{bridge_dir, on_log, {}};
    const FullInstallFolders folders = usable_folders(given);
    link_comfyui_bridge(run, folders);
    if (const std::optional<QString> houdini = folders.host(QStringLiteral("houdini")))
        install_houdini(run, folders, *houdini);
    install_hosts(run, folders);
    // The steps are a member of a local object, which a plain return would copy, hence the
    // explicit move.
    return std::move(run.steps);
}

}  // namespace ostrevan
