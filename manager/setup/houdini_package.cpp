/*
 * Hooks the bridge into Houdini through a package file and into ComfyUI through a symlink in
 * custom_nodes. The Houdini side builds the package once, then tries preference folders in order,
 * moving older bridge files aside in each before writing; it stops at the first success or at the
 * first failure that is not about permission. The ComfyUI side keeps a link that is already right,
 * replaces a wrong one, and renames a real file or folder to a backup that it tries to put back if
 * linking fails. Both tell the user the outcome through the Status message.
 */
#include "manager/setup/houdini_package.h"

#include "manager/app/app_context.h"
#include "manager/app/files.h"
#include "manager/app/fs_path.h"
#include "manager/setup/host_folders.h"
#include "manager/setup/install_helpers.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

namespace ostrevan {

namespace fs = std::filesystem;

namespace {

// The converted expression is anchored, so the whole name has to match: "Houdini*" takes "houdini
// 20.5" but not "MyHoudini". Case is ignored on every system.
bool wildcard_match(const QString& name, const QString& pattern) {
    return QRegularExpression(QRegularExpression::wildcardToRegularExpression(pattern),
                              QRegularExpression::CaseInsensitiveOption)
        .match(name)
        .hasMatch();
}

// A file that cannot be read gives empty text, which holds no marker, so the callers leave such a
// file where it is unless its name alone condemns it.
QString lowered_text(const fs::path& file) {
    // The user's Houdini folder may hold anything at that name.
    const std::optional<QByteArray> bytes =
        read_regular_file(from_fs_path(file), file_read_limits().settings_bytes);
    return bytes ? QString::fromUtf8(*bytes).toLower() : QString();
}

// The comparison is case-sensitive and the callers pass lowered text, so every needle has to be
// written in lower case.
bool contains_any(const QString& text, const QStringList& needles) {
    return std::any_of(needles.begin(), needles.end(), [&](const QString& n) { return text.contains(n); });
}

// Cleans the program folders, where the user often may not write. A failed move therefore becomes
// a "retained" note and the loop goes on, so it does not keep the package from being written to
// the preferences.
QStringList retire_houdini_installations(HostSystem system) {
    QStringList notes;
    if (system != HostSystem::Windows) return notes;
    const fs::path root("C:/Program Files/Side Effects Software");
    std::error_code ec;
    std::vector<fs::path> installs;
    // A missing or unreadable root sets ec and the loop ends with no installs. The is_directory
    // test has its own error code, so one bad entry is skipped without ending the walk.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code dir_ec;
        if (it->is_directory(dir_ec) &&
            wildcard_match(from_fs_path(it->path().filename()), QStringLiteral("Houdini*"))) {
            installs.push_back(it->path());
        }
    }
    // Directory order is unspecified; sorting gives the notes a stable order.
    std::sort(installs.begin(), installs.end());
    for (const fs::path& install : installs) {
        for (const char* name : {"houdini-comfyui", "ostrevan-comfyui-bridge", "kelvarro-comfyui-bridge"}) {
            const fs::path legacy = install / name;
            std::error_code exists_ec;
            if (!fs::exists(legacy, exists_ec)) continue;
            try {
                notes << _move_aside(legacy, install / "ostrevan_legacy_disabled" / "bridge_dirs",
                                     QStringLiteral("install bridge dir"));
            } catch (const fs::filesystem_error& error) {
                notes << QStringLiteral("legacy install bridge dir retained: %1 (%2)")
                             .arg(QDir::toNativeSeparators(from_fs_path(legacy)), _fs_error_text(error));
            }
        }
        // Packages here are judged by content alone: a .json file of any name that mentions one of
        // these is moved aside.
        const QStringList markers{
            QStringLiteral("houdini-comfyui"), QStringLiteral("ostrevan-comfyui-bridge"),
            QStringLiteral("kelvarro-comfyui-bridge"), QStringLiteral("rop_ostrevan.render"),
            QStringLiteral("sop_ostrevan.skyloom")};
        std::error_code list_ec;
        for (fs::directory_iterator it(install / "packages", list_ec), end; !list_ec && it != end;
             it.increment(list_ec)) {
            if (it->path().extension() != ".json" || !contains_any(lowered_text(it->path()), markers))
                continue;
            try {
                notes << _move_aside(it->path(), install / "ostrevan_legacy_disabled" / "packages",
                                     QStringLiteral("install package"));
            } catch (const fs::filesystem_error& error) {
                notes << QStringLiteral("legacy install package retained: %1 (%2)")
                             .arg(QDir::toNativeSeparators(from_fs_path(it->path())), _fs_error_text(error));
            }
        }
    }
    return notes;
}

}  // namespace

Json _houdini_package(const QString& source, const std::optional<QString>& comfyui_dir) {
    const std::string houdini = QDir::toNativeSeparators(source + QStringLiteral("/houdini")).toStdString();
    const std::string src = QDir::toNativeSeparators(source).toStdString();
    // Without a ComfyUI folder the variable is still written, with an empty value.
    const std::string comfy =
        comfyui_dir ? QDir::toNativeSeparators(*comfyui_dir).toStdString() : std::string();
    Json env = Json::array();
    // Each variable is its own one-key object in the array. "prepend" puts the bridge's folder
    // ahead of what the path already holds.
    env.push_back({{"HOUDINI_PATH", {{"value", houdini}, {"method", "prepend"}}}});
    env.push_back({{"PYTHONPATH", {{"value", src}, {"method", "prepend"}}}});
    env.push_back({{"COMFYUI_PATH", comfy}});
    // Both names carry the same folder, so a script that reads either one finds the bridge.
    env.push_back({{"OSTREVAN_BRIDGE_DIR", src}});
    env.push_back({{"KELVARRO_BRIDGE_DIR", src}});
    Json package = Json::object();
    package["env"] = env;
    package["path"] = houdini;
    return package;
}

// Uses the throwing filesystem calls on purpose of its caller: an error here counts against this
// preferences folder, and write_houdini_package then decides whether to try the next. Files moved
// before the error stay moved. The archive lies beside otls and packages, not inside them, so a
// later run does not find the same files again.
QStringList _retire_legacy_houdini_prefs(const QString& prefs) {
    QStringList notes;
    const fs::path root = to_fs_path(prefs);
    const fs::path otls = root / "otls";
    if (fs::exists(otls)) {
        const fs::path target = root / "ostrevan_legacy_disabled" / "otls";
        fs::create_directories(target);
        // Matches are collected first and moved afterwards, because it is unspecified what a
        // directory iterator still sees when entries vanish under it.
        std::vector<fs::path> matches;
        for (const fs::directory_entry& entry : fs::directory_iterator(otls)) {
            const QString name = from_fs_path(entry.path().filename());
            // The inner star covers a version and the last one a suffix:
            // "rop_ostrevan.render.1.0.hda_old" matches.
            if (entry.is_regular_file() &&
                (wildcard_match(name, QStringLiteral("rop_ostrevan.render*.hda*")) ||
                 wildcard_match(name, QStringLiteral("sop_ostrevan.skyloom*.hda*")))) {
                matches.push_back(entry.path());
            }
        }
        std::sort(matches.begin(), matches.end());
        for (const fs::path& file : matches) notes << _move_aside(file, target, QStringLiteral("OTL"));
    }
    const fs::path packages = root / "packages";
    if (fs::exists(packages)) {
        const fs::path target = root / "ostrevan_legacy_disabled" / "packages";
        fs::create_directories(target);
        const QStringList names{QStringLiteral("houdini-comfyui.json"),
                                QStringLiteral("houdini-comfyui-bridge.json"),
                                QStringLiteral("kelvarro-comfyui-bridge.json")};
        const QStringList markers{QStringLiteral("houdini-comfyui"), QStringLiteral("kelvarro"),
                                  QStringLiteral("rop_ostrevan.render"),
                                  QStringLiteral("sop_ostrevan.skyloom")};
        std::vector<fs::path> matches;
        for (const fs::directory_entry& entry : fs::directory_iterator(packages)) {
            const QString name = from_fs_path(entry.path().filename());
            // The current package has to be skipped by name: it sets KELVARRO_BRIDGE_DIR, so its
            // lowered text contains the marker "kelvarro" and each run would otherwise move it
            // aside.
            if (!entry.is_regular_file() || !name.endsWith(QLatin1String(".json")) ||
                name == QLatin1String(HOUDINI_PACKAGE_FILE)) {
                continue;
            }
            // A listed name is enough by itself; other files are read and searched for a marker.
            if (names.contains(name) || contains_any(lowered_text(entry.path()), markers))
                matches.push_back(entry.path());
        }
        std::sort(matches.begin(), matches.end());
        for (const fs::path& file : matches) notes << _move_aside(file, target, QStringLiteral("package"));
    }
    return notes;
}

// Candidates are tried in this order: the requested folder, the one the finder proposes, then the
// finder's remaining folders. Duplicates are left out by exact string comparison.
Status write_houdini_package(const QString& source, const QString& prefs_dir,
                             const std::optional<QString>& comfyui_dir, HostSystem system) {
    const Json package = _houdini_package(source, comfyui_dir);
    QString requested = prefs_dir;
    // The user may have picked the packages folder itself. ".../houdini20.5/packages" becomes
    // ".../houdini20.5", since "packages" is appended again below.
    if (QFileInfo(requested).fileName().compare(QLatin1String("packages"), Qt::CaseInsensitive) == 0) {
        requested = QFileInfo(requested).path();
    }
    QStringList candidates{requested};
    std::optional<QString> found;
    // A finder that fails only costs its proposal; the requested folder is still tried.
    try {
        found = find_houdini_pref_dir(system);
    } catch (const fs::filesystem_error&) {
    }
    if (found && !candidates.contains(*found)) candidates << *found;
    // The finder's own folders, by its own rules of case and order; a
    // listing that fails adds none.
    QStringList fallbacks;
    try {
        fallbacks = houdini_pref_dirs(system);
    } catch (const fs::filesystem_error&) {
    }
    for (const QString& folder : fallbacks) {
        if (!candidates.contains(folder)) candidates << folder;
    }
    // Writing under Program Files usually needs administrator rights, so the found preferences
    // folder goes first and the requested one stays as a later candidate. Removing it before
    // prepending keeps it from being tried twice.
    if (found && _is_windows_program_files_path(requested, system)) {
        candidates.removeAll(*found);
        candidates.prepend(*found);
    }

    QString last_error;
    for (const QString& candidate : candidates) {
        try {
            // Old files are retired before the new package is written, so a failure to move one in
            // the preferences stops the attempt while no new package has been added beside it.
            QStringList notes = _retire_legacy_houdini_prefs(candidate);
            notes << retire_houdini_installations(system);
            fs::create_directories(to_fs_path(candidate) / "packages");
            const QString file =
                candidate + QStringLiteral("/packages/") + QLatin1String(HOUDINI_PACKAGE_FILE);
            std::error_code ec;
            const Status written = write_json_file(file, package, JsonFormat{4, true, ",", ": ", false}, {});
            // The failed Status is turned into an exception so that the one handler below judges
            // all failures. The code is picked by asking whether the packages folder is writable:
            // if not, permission_denied leads on to the next candidate; if so, io_error ends the
            // search.
            if (!written) {
                throw fs::filesystem_error(
                    written.message.toStdString(), to_fs_path(file),
                    std::make_error_code(QFileInfo(candidate + QStringLiteral("/packages")).isWritable()
                                             ? std::errc::io_error
                                             : std::errc::permission_denied));
            }
            QString summary = QStringLiteral("Written Houdini package");
            if (!notes.isEmpty()) summary += QStringLiteral(" | ") + notes.join(QStringLiteral("; "));
            std::vector<std::pair<QString, std::optional<QString>>> extras{
                {QStringLiteral("bridge"), QDir::toNativeSeparators(source)}};
            // Also set when the Program Files rule put the found folder first, so the user learns
            // that the package went somewhere other than requested.
            if (candidate != requested)
                extras.emplace_back(QStringLiteral("fallback_from"), QDir::toNativeSeparators(requested));
            return Status::success(_format_install_result(
                summary, QDir::toNativeSeparators(file),
                {QStringLiteral("package_json=") + _path_status(file, QStringLiteral("file")),
                 QStringLiteral("houdini_dir=") +
                     _path_status(source + QStringLiteral("/houdini"), QStringLiteral("dir")),
                 QStringLiteral("pythonlibs=") +
                     _path_status(source + QStringLiteral("/houdini/python3.11libs"), QStringLiteral("dir")),
                 QStringLiteral("method=prepend")},
                extras));
        } catch (const fs::filesystem_error& error) {
            last_error = _fs_error_text(error);
            // Only a permission error is worth another folder. If the first candidate is denied
            // and the second accepts the file, the result is success; an I/O error on the first
            // ends the loop, and its text is the one reported.
            if (!_is_permission_error(error.code())) break;
        }
    }
    return Status::failure(QStringLiteral("Failed to write: ") + last_error);
}

Status create_comfyui_symlink(const QString& source, const QString& comfyui_root) {
    std::error_code ec;
    const fs::path nodes = to_fs_path(comfyui_root) / "custom_nodes";
    // An error is not tested here: the next call overwrites ec, and a missing custom_nodes folder
    // shows up as a failure to create the link.
    fs::create_directories(nodes, ec);
    const fs::path link = nodes / COMFYUI_LINK_NAME;
    // Resolving the source gives a path that can be compared with where an existing link leads.
    // The fallback still has to be absolute, because a relative target would be read from the
    // link's own folder.
    fs::path target = fs::weakly_canonical(to_fs_path(source), ec);
    if (ec) target = fs::absolute(to_fs_path(source));

    std::error_code status_ec;
    // Looks at the entry itself without following it, so a link whose target is gone still counts
    // as present.
    const fs::file_status own = fs::symlink_status(link, status_ec);
    // A failing test counts as something being there; not found is no failure.
    const bool present = (status_ec && status_ec != std::errc::no_such_file_or_directory) || fs::exists(own);
    std::optional<fs::path> backup;
    // What stood there, in the messages: a folder, or a file in its place.
    const QString kind =
        fs::exists(own) && !fs::is_directory(own) ? QStringLiteral("file") : QStringLiteral("directory");
    if (fs::is_symlink(own)) {
        std::error_code resolve_ec;
        // A link that already leads to the source is left untouched, so repeated calls change
        // nothing.
        const fs::path points = fs::weakly_canonical(link, resolve_ec);
        if (!resolve_ec && points == target) return Status::success(QStringLiteral("Symlink already exists"));
        std::error_code remove_ec;
        // Removes the link only, not the folder it leads to, which is why this branch makes no
        // backup.
        fs::remove(link, remove_ec);
        if (remove_ec) {
            return Status::failure(QStringLiteral("Failed to replace existing symlink: ") +
                                   QString::fromStdString(remove_ec.message()));
        }
    } else if (present) {
        // The backup stays in the same folder, so the move is a plain rename without copying. The
        // name ends in the seconds since 1970, for example ".backup_1700000000".
        const fs::path aside = nodes / (std::string(COMFYUI_LINK_NAME) + ".backup_" +
                                        std::to_string(QDateTime::currentSecsSinceEpoch()));
        std::error_code move_ec;
        fs::rename(link, aside, move_ec);
        if (move_ec) {
            return Status::failure(QStringLiteral("Failed to replace existing %1: %2")
                                       .arg(kind, QString::fromStdString(move_ec.message())));
        }
        // Set only once the rename has worked, so the rollback below runs only when something was
        // really moved.
        backup = aside;
    }
    std::error_code create_ec;
    fs::create_directory_symlink(target, link, create_ec);
    if (create_ec) {
        std::error_code ignored;
        // The backup goes back only if the link's place is still free, with symlink_status so that
        // even a broken link counts as taken. An error in this step is dropped, and the user sees
        // why the link itself failed.
        if (backup && fs::exists(*backup, ignored) && !fs::exists(fs::symlink_status(link, ignored))) {
            fs::rename(*backup, link, ignored);
        }
        return Status::failure(QStringLiteral("Failed to create symlink: ") +
                               QString::fromStdString(create_ec.message()));
    }
    if (backup) {
        return Status::success(QStringLiteral("Replaced existing %1 and created symlink: %2 (backup: %3)")
                                   .arg(kind == QLatin1String("file") ? kind : QStringLiteral("folder"),
                                        QDir::toNativeSeparators(from_fs_path(link)),
                                        QDir::toNativeSeparators(from_fs_path(*backup))));
    }
    return Status::success(QStringLiteral("Created symlink: ") +
                           QDir::toNativeSeparators(from_fs_path(link)));
}

}  // namespace ostrevan
