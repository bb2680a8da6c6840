/*
 * Puts the bridge's plug-in for each host application into that host's folder and, for some hosts,
 * hooks it into start-up. An installer checks that its source is there, works out the destination
 * from the folder it was given, creates it, copies the tree together with the shared core where
 * one is used, and reports a Status whose checks are read back from disk. Helpers signal failure
 * by throwing; guarded turns that into a failed Status, while Maya and Photoshop catch it
 * themselves because a permission error sends them down another route. A few failures of Cinema 4D
 * and Photoshop leave as exceptions, so callers must be ready for both forms. The timings are the
 * only state kept between calls, behind a mutex.
 */
#include "manager/setup/host_installers.h"

#include "manager/app/app_context.h"
#include "manager/app/config.h"
#include "manager/app/fs_path.h"
#include "manager/app/native_path.h"
#include "manager/app/process.h"
#include "manager/app/resources.h"
#include "manager/setup/host_folders.h"
#include "manager/setup/startup_scripts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace ostrevan {

namespace fs = std::filesystem;

namespace {

// Built on first use, which C++ guarantees happens once even with several threads, so the timings
// do not depend on the order in which static objects are set up.
std::mutex& timings_mutex() {
    static std::mutex m;
    return m;
}
// Hands out a bare reference: the caller must hold timings_mutex() for as long as it uses it, as
// the two accessors below do.
InstallerTimings& timings_slot() {
    static InstallerTimings t;
    return t;
}

// A file-system failure inside an installer, with its error code, which
// tells whether access was denied.
struct InstallFailure {
    // The reason alone; whoever catches the failure puts the installer's own prefix in front.
    QString text;
    // Decides what happens next: on a permission error Maya tries its next folder and Photoshop
    // turns to the administrator copy or advice, while other codes end the attempt.
    std::error_code code;
    bool permission() const { return _is_permission_error(code); }
};

// The plug-in with its parts goes in place as one tree, or not at all.
void copy_tree(const QString& from, const QString& to, const std::vector<PluginTreePart>& parts = {}) {
    // The copy reports through a Status; turning it into an exception lets an installer list its
    // steps in a row without testing each one.
    std::error_code code;
    const Status copied = _copy_plugin_tree(from, to, {}, &code, parts);
    // When the copy fails without setting a code, io_error stands in, so the failure never carries
    // a code that means success.
    if (!copied)
        throw InstallFailure{copied.message, code ? code : std::make_error_code(std::errc::io_error)};
}

// The source's shared `core`, when it has one, at `inside` of the plug-in.
std::vector<PluginTreePart> core_part(const QString& source, const QString& inside) {
    // Without a core folder the list is empty and the plug-in is copied alone; that is not an
    // error here, and the core check in the result shows what is at the destination.
    if (!QFileInfo(source + QStringLiteral("/core")).isDir()) return {};
    return {{source + QStringLiteral("/core"), inside}};
}

// Creates missing parents as well, and a folder that already exists is no error. The overload with
// an error code is used so that the code reaches InstallFailure.
void make_dirs(const QString& path) {
    std::error_code ec;
    fs::create_directories(to_fs_path(path), ec);
    if (ec) throw InstallFailure{_fs_error_text(fs::filesystem_error("create", to_fs_path(path), ec)), ec};
}

// Removes one entry of whatever kind. The status is taken without following links, so a link to a
// folder goes as a link and the folder it points at keeps its files. The removing calls throw
// filesystem_error, so call this inside guarded.
void remove_entry(const fs::path& path) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(path, ec)) || !fs::is_directory(fs::symlink_status(path, ec))) {
        fs::remove(path);
    } else {
        fs::remove_all(path);
    }
}

// Compares whole path components, not substrings: "startup" is found in /max/scripts/startup but
// not in /max/my_startup.
bool has_component(const QString& path, const QString& name, Qt::CaseSensitivity cs = Qt::CaseSensitive) {
    const QStringList parts = QDir::fromNativeSeparators(path).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return std::any_of(parts.begin(), parts.end(),
                       [&](const QString& p) { return p.compare(name, cs) == 0; });
}

// Builds one entry of the result's list of checks: "core" and "n/a" give core=n/a.
QString check(const char* key, const QString& value) {
    return QLatin1String(key) + QLatin1Char('=') + value;
}

// Runs the body and turns the two failure types used here into a failed Status with the prefix in
// front. Other exceptions pass through, and steps the body finished before the failure are not
// undone.
template <typename Body>
Status guarded(const QString& prefix, Body body) {
    try {
        return body();
    } catch (const InstallFailure& failure) {
        return Status::failure(prefix + failure.text);
    } catch (const fs::filesystem_error& error) {
        return Status::failure(prefix + _fs_error_text(error));
    }
}

// Whether two entries hold the same files with the same bytes (caches and
// Finder files left aside), so that a copy of our own start-up files is
// told from the user's.
bool same_tree(const fs::path& a, const fs::path& b) {
    // An entry that is missing counts as a non-folder, then fails to open below, so a missing side
    // makes the two differ.
    std::error_code ec;
    const bool a_dir = fs::is_directory(a, ec);
    if (a_dir != fs::is_directory(b, ec)) return false;
    if (!a_dir) {
        QFile fa(from_fs_path(a)), fb(from_fs_path(b));
        if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly)) return false;
        return fa.readAll() == fb.readAll();
    }
    // Sorted, because a directory iterator gives entries in no set order and the two lists are
    // compared as they stand.
    auto names = [](const fs::path& dir) {
        QStringList list;
        std::error_code list_ec;
        for (fs::directory_iterator it(dir, list_ec), end; !list_ec && it != end; it.increment(list_ec)) {
            const QString name = from_fs_path(it->path().filename());
            // Python writes these caches when the code is run; counting them would make a copy
            // that has been used look different from its source.
            if (name == QLatin1String("__pycache__") || name == QLatin1String(".DS_Store") ||
                name.endsWith(QLatin1String(".pyc")))
                continue;
            list << name;
        }
        list.sort();
        return list;
    };
    // The name lists must agree in full first, so one extra file on either side is enough to make
    // the trees differ. This keeps a folder to which the user added a file from being taken for a
    // plain copy.
    const QStringList left = names(a);
    if (left != names(b)) return false;
    // Goes down into subfolders through the same function and stops at the first difference.
    return std::all_of(left.begin(), left.end(),
                       [&](const QString& n) { return same_tree(a / to_fs_path(n), b / to_fs_path(n)); });
}

// An earlier install's link points into the installed plug-in.
bool is_our_link(const fs::path& entry, const fs::path& plugin_dir) {
    // Both paths are resolved before the comparison, so a plug-in folder that is itself reached
    // through a link still matches the link's target.
    std::error_code ec;
    const fs::path target = fs::weakly_canonical(entry, ec);
    const fs::path root = fs::weakly_canonical(plugin_dir, ec);
    if (ec) return false;
    return path_is_within(target, root);
}

QString home() {
    return app_context().home;
}

// The build script runs inside the user's session: only from the cache,
// which hash-checked downloads fill, or a bridge folder nobody else can
// write; and only when neither the script nor any folder between that root
// and the script can be changed by anyone else either.
bool build_script_trusted(const QString& source, const QString& script) {
    // cleanPath folds "..", "." and doubled slashes in the text, so that the prefix tests below
    // compare paths of the same form.
    const QString cache_root = QDir::cleanPath(get_ostrevan_data_dir() + QStringLiteral("/plugins"));
    const QString clean_script = QDir::cleanPath(QFileInfo(script).absoluteFilePath());
    const QString clean_source = QDir::cleanPath(QFileInfo(source).absoluteFilePath());
    // A source under the cache is checked from the cache root down, any other from the source
    // folder itself. The slash in the prefix keeps a sibling such as plugins2 from counting as
    // part of plugins.
    const QString root = clean_source.startsWith(cache_root + QLatin1Char('/')) ? cache_root : clean_source;
    if (!clean_script.startsWith(root + QLatin1Char('/'))) return false;
    // Walks from the root to the script and checks each step, the script file included. With root
    // /data/plugins and script /data/plugins/v1/cinema4d/build_renderer.sh, that is the root, v1,
    // cinema4d and the script: four checks, and the first that fails refuses the script.
    QString path = root;
    if (!folder_is_trusted(path)) return false;
    for (const QString& part :
         clean_script.mid(root.size() + 1).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        path += QLatin1Char('/') + part;
        if (!folder_is_trusted(path)) return false;
    }
    return true;
}

}  // namespace

// Returns a copy made under the lock, so an install that has read its timings is not touched by a
// later change.
InstallerTimings installer_timings() {
    std::lock_guard lock(timings_mutex());
    return timings_slot();
}

// Replaces the whole set at once; to change one value, read the current set first and pass it back
// altered.
void set_installer_timings(const InstallerTimings& timings) {
    std::lock_guard lock(timings_mutex());
    timings_slot() = timings;
}

// ---- Blender ----

QString _blender_addons_dir(const QString& folder) {
    // Accepts the folder at three depths: a path ending in addons is used as it is, one ending in
    // scripts gets /addons, and anything else, such as .../Blender/4.2, gets /scripts/addons. The
    // last component decides, so the path must not end in a slash.
    const QString name = QFileInfo(folder).fileName();
    if (name == QLatin1String("addons")) return folder;
    if (name == QLatin1String("scripts")) return folder + QStringLiteral("/addons");
    return folder + QStringLiteral("/scripts/addons");
}

// Tests the source before creating anything, so a wrong source leaves the Blender folder
// untouched. The shared core ends up inside the add-on, at ostrevan_bridge/core.
Status install_blender_addon(const QString& source, const QString& folder) {
    const QString addon = source + QStringLiteral("/blender/ostrevan_bridge");
    if (!QFileInfo(addon).isDir())
        return Status::failure(QStringLiteral("Blender addon source not found: ") +
                               QDir::toNativeSeparators(addon));
    return guarded(QStringLiteral("Failed to install Blender addon: "), [&] {
        const QString addons = _blender_addons_dir(folder);
        const QString dest = addons + QStringLiteral("/ostrevan_bridge");
        make_dirs(addons);
        copy_tree(addon, dest, core_part(source, QStringLiteral("core")));
        return Status::success(_format_install_result(
            QStringLiteral("Installed Blender addon"), QDir::toNativeSeparators(dest),
            {check("addon_dir", _path_status(dest, QStringLiteral("dir"))),
             check("init", _path_status(dest + QStringLiteral("/__init__.py"), QStringLiteral("file"))),
             check("core", _path_status(dest + QStringLiteral("/core"), QStringLiteral("dir")))}));
    });
}

// ---- Cinema 4D ----

Status install_cinema4d_plugin(const QString& source, const QString& folder) {
    // There are two variants: the renderer build, which is preferred, and the legacy bridge as the
    // fallback. The build script is considered only when no built renderer is present, so an
    // existing one is used without being rebuilt.
    const QString renderer = source + QStringLiteral("/cinema4d/ostrevan_c4d");
    const QString legacy = source + QStringLiteral("/cinema4d/ostrevan_bridge");
    const QString script = source + QStringLiteral("/cinema4d/build_renderer.sh");
    bool use_renderer = QFileInfo(renderer).isDir();
    if (!use_renderer && QFileInfo(script).isFile()) {
        // Why there is no usable build; left empty when the script ran to a clean exit. The choice
        // of variant below depends on it.
        QString detail;
        // A refused script is simply not run. The reason reaches the user only when there is no
        // legacy plug-in to install in its place.
        if (!build_script_trusted(source, script)) {
            detail = QStringLiteral("build script not run from an untrusted folder: ") +
                     QDir::toNativeSeparators(source);
        } else {
            if (QStandardPaths::findExecutable(QStringLiteral("bash")).isEmpty()) {
                // Thrown before guarded begins, so a missing bash reaches the caller as an
                // exception and not as a Status, even when the legacy plug-in is there.
                throw std::runtime_error("Failed to build Cinema 4D renderer: bash not found");
            }
            ProcessOptions options;
            options.program = QStringLiteral("bash");
            options.arguments = {script};
            options.working_dir = source;
            options.new_session = true;
            options.timeout = installer_timings().c4d_build_timeout;
            const ProcessResult result = run_process(options);
            if (!result.started) {
                throw std::runtime_error(
                    ("Failed to build Cinema 4D renderer: " +
                     (result.error.isEmpty() ? QStringLiteral("bash not found") : result.error))
                        .toStdString());
            }
            // The timeout is tested before the exit status, because a run that was cut short has
            // no meaningful one. The count is divided by 1000 for the text: 90000 reads "timed out
            // after 90 s".
            if (result.timed_out) {
                detail = QStringLiteral("timed out after %1 s").arg(options.timeout.count() / 1000);
            } else if (!result.ok()) {
                // The script's own output serves as the reason; a script that failed silently is
                // reported by its exit status, so detail is never empty after a failure.
                detail = result.output.trimmed();
                if (detail.isEmpty()) detail = QStringLiteral("exit status %1").arg(result.exit_code);
            }
        }
        // A failed build ends the install only when there is nothing to fall back on; otherwise
        // the legacy plug-in goes in and the reason is dropped.
        if (!detail.isEmpty() && !QFileInfo(legacy).isDir()) {
            return Status::failure(QStringLiteral("Failed to build Cinema 4D renderer: ") + detail);
        }
        // A clean exit is not enough: the renderer folder must now exist too, or the legacy
        // variant is chosen.
        use_renderer = detail.isEmpty() && QFileInfo(renderer).isDir();
    }
    // Reached without either variant when there was no script, or when it ended cleanly but left
    // no renderer folder.
    if (!use_renderer && !QFileInfo(legacy).isDir()) {
        return Status::failure(QStringLiteral("Cinema 4D plugin source not found: ") +
                               QDir::toNativeSeparators(legacy));
    }
    return guarded(QStringLiteral("Failed to install Cinema 4D plugin: "), [&] {
        const QString name =
            use_renderer ? QStringLiteral("ostrevan_c4d") : QStringLiteral("ostrevan_bridge");
        make_dirs(folder);
        // The other variant is cleared out so that the two do not sit side by side in the plug-ins
        // folder. Installing the renderer also removes a bridge that was set aside as .disabled.
        const QStringList others = use_renderer ? QStringList{QStringLiteral("ostrevan_bridge"),
                                                              QStringLiteral("ostrevan_bridge.disabled")}
                                                : QStringList{QStringLiteral("ostrevan_c4d")};
        for (const QString& other : others) {
            const fs::path path = to_fs_path(folder + QLatin1Char('/') + other);
            std::error_code ec;
            // The link's own status is asked for, so a link whose target is gone still counts as
            // present and is removed.
            if (fs::exists(fs::symlink_status(path, ec))) remove_entry(path);
        }
        const QString dest = folder + QLatin1Char('/') + name;
        // The shared core is added to the legacy bridge only; for the renderer the core check
        // below therefore reads n/a.
        copy_tree(use_renderer ? renderer : legacy, dest,
                  use_renderer ? std::vector<PluginTreePart>{} : core_part(source, QStringLiteral("core")));
        return Status::success(_format_install_result(
            QStringLiteral("Installed Cinema 4D plugin"), QDir::toNativeSeparators(dest),
            {check("plugin_dir", _path_status(dest, QStringLiteral("dir"))),
             check("core", use_renderer
                               ? QStringLiteral("n/a")
                               : _path_status(dest + QStringLiteral("/core"), QStringLiteral("dir")))},
            {{QStringLiteral("variant"), name}}));
    });
}

// ---- Unreal ----

Status install_unreal_plugin(const QString& source, const QString& folder) {
    const QString plugin = source + QStringLiteral("/unreal/OstrevanPlugin");
    if (!QFileInfo(plugin).isDir())
        return Status::failure(QStringLiteral("UE plugin source not found: ") +
                               QDir::toNativeSeparators(plugin));
    // Takes either the project folder or its Plugins folder: /Games/Demo/Plugins and /Games/Demo
    // both give /Games/Demo.
    const QString project =
        QFileInfo(folder).fileName() == QLatin1String("Plugins") ? QFileInfo(folder).path() : folder;
    // A project file must be there, so a wrong folder is refused before anything is created in it.
    // With several, the first by name only supplies the project name shown in the result.
    const QStringList uprojects =
        QDir(project).entryList({QStringLiteral("*.uproject")}, QDir::Files, QDir::Name);
    if (uprojects.isEmpty())
        return Status::failure(QStringLiteral("No .uproject file found in ") +
                               QDir::toNativeSeparators(project));
    // Drops the last suffix only: Demo.v2.uproject gives Demo.v2.
    const QString project_name = QFileInfo(uprojects.first()).completeBaseName();
    return guarded(QStringLiteral("Failed to install UE plugin: "), [&] {
        const QString dest = project + QStringLiteral("/Plugins/OstrevanPlugin");
        make_dirs(project + QStringLiteral("/Plugins"));
        // Must come before the loop below, which links to files inside this copy and compares the
        // project's entries with them.
        copy_tree(plugin, dest, core_part(source, QStringLiteral("Content/Python/ostrevan_bridge/core")));
        const QString python = project + QStringLiteral("/Content/Python");
        make_dirs(python);
        bool copied = false;
        QStringList retired;
        // Makes the plug-in's start-up file and its Python package appear in the project's own
        // Content/Python. For each name, what is there now is removed or moved aside, then a link
        // takes its place.
        for (const char* name : {"init_unreal.py", "ostrevan_bridge"}) {
            const fs::path entry = to_fs_path(python) / name;
            const fs::path target = to_fs_path(dest) / "Content" / "Python" / name;
            std::error_code ec;
            // Looks at the entry itself, so a link left dangling is noticed as well; it would
            // otherwise block the new link.
            const fs::file_status own = fs::symlink_status(entry, ec);
            if (fs::exists(own) || fs::is_symlink(own)) {
                // A link is ours when it leads into the plug-in, a real file or folder when its
                // content equals the copy just installed. An earlier copy with different content
                // therefore counts as the project's and is moved aside, not deleted.
                if (fs::is_symlink(own) ? is_our_link(entry, to_fs_path(dest)) : same_tree(entry, target)) {
                    remove_entry(entry);
                } else {
                    // The project's own file: kept aside, never deleted.
                    const fs::path aside_dir = to_fs_path(python) / "ostrevan_legacy_disabled";
                    // Receives the place where the entry ended up, which the result lists under
                    // "retired" so that the user can find it again.
                    fs::path moved;
                    _move_aside(entry, aside_dir, QStringLiteral("project file"), &moved);
                    retired << QDir::toNativeSeparators(from_fs_path(moved));
                }
            }
            std::error_code link_ec;
            // Windows has separate links for folders and files, so the kind must match the target,
            // which already exists at this point.
            if (fs::is_directory(target, link_ec)) {
                fs::create_directory_symlink(target, entry, link_ec);
            } else {
                fs::create_symlink(target, entry, link_ec);
            }
            if (!link_ec) continue;
#ifdef Q_OS_WIN
            // On these two error codes Windows gets a real copy in place of the link. Such a copy
            // does not follow later changes to the plug-in; the next install compares it by
            // content.
            if (link_ec.value() == 5 || link_ec.value() == 1314) {
                if (fs::is_directory(target)) {
                    fs::copy(target, entry, fs::copy_options::recursive);
                } else {
                    _install_file_copy(from_fs_path(target), from_fs_path(entry));
                }
                copied = true;
                continue;
            }
#endif
            // Other link errors end the install through guarded. An entry handled in an earlier
            // round keeps its new link.
            throw fs::filesystem_error("create link", entry, target, link_ec);
        }
        // One copied entry is enough for the mode to read "copied", even if the other could be
        // linked.
        std::vector<std::pair<QString, std::optional<QString>>> extras{
            {QStringLiteral("project"), project_name},
            {QStringLiteral("bootstrap_mode"),
             copied ? QStringLiteral("copied") : QStringLiteral("symlinked")}};
        for (const QString& path : retired) extras.emplace_back(QStringLiteral("retired"), path);
        return Status::success(_format_install_result(
            QStringLiteral("Installed Unreal plugin"), QDir::toNativeSeparators(dest),
            {check("plugin_dir", _path_status(dest, QStringLiteral("dir"))),
             check("uplugin",
                   _path_status(dest + QStringLiteral("/OstrevanPlugin.uplugin"), QStringLiteral("file"))),
             check("project_init",
                   _path_status(python + QStringLiteral("/init_unreal.py"), QStringLiteral("file"))),
             check("project_bridge",
                   _path_status(python + QStringLiteral("/ostrevan_bridge"), QStringLiteral("dir")))},
            extras));
    });
}

// ---- Maya ----

std::optional<QString> _infer_maya_scripts_dir(const QString& path, HostSystem system) {
    // Reads the version from the path on Windows alone. Between "maya" and the year there may be
    // one slash, backslash, underscore or hyphen, or nothing: C:/Program Files/Autodesk/Maya2025
    // gives <home>/Documents/maya/2025/scripts. A path without such a year gives nothing.
    if (system != HostSystem::Windows) return std::nullopt;
    static const QRegularExpression version(QStringLiteral("maya[\\\\/_-]?(20\\d\\d)"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = version.match(path);
    if (!match.hasMatch()) return std::nullopt;
    return home() + QStringLiteral("/Documents/maya/") + match.captured(1) + QStringLiteral("/scripts");
}

// Tries a list of scripts folders in turn and stops at the first where both the copy and the edit
// of userSetup.py succeed.
Status install_maya_plugin(const QString& source, const QString& folder, HostSystem system) {
    const QString maya = source + QStringLiteral("/maya");
    if (!QFileInfo(maya).isDir())
        return Status::failure(QStringLiteral("Maya plugin source not found: ") +
                               QDir::toNativeSeparators(maya));
    const QString requested = QFileInfo(folder).fileName() == QLatin1String("scripts")
                                  ? folder
                                  : folder + QStringLiteral("/scripts");
    // The order is the order of trial: the requested folder, the one the finder proposes, then the
    // one inferred from the path. Duplicates are left out, so no folder is tried twice.
    QStringList candidates{requested};
    std::optional<QString> found;
    try {
        // The finder only adds a fallback here, so when its listing fails the install goes on with
        // the remaining candidates.
        found = find_maya_scripts_dir(system);
    } catch (const fs::filesystem_error&) {
    }
    if (found) {
        const QString scripts = QFileInfo(*found).fileName() == QLatin1String("scripts")
                                    ? *found
                                    : *found + QStringLiteral("/scripts");
        if (!candidates.contains(scripts)) candidates << scripts;
    }
    if (const auto inferred = _infer_maya_scripts_dir(folder, system);
        inferred && !candidates.contains(*inferred)) {
        candidates << *inferred;
    }
    // When the request lies under Program Files, candidates elsewhere move to the front and those
    // inside stay as a last resort, each group in its old order. For C:/Program
    // Files/Autodesk/Maya2025 the user's Documents folder is thus tried before the requested one.
    if (_is_windows_program_files_path(requested, system)) {
        QStringList outside, inside;
        for (const QString& c : candidates)
            (_is_windows_program_files_path(c, system) ? inside : outside) << c;
        candidates = outside + inside;
    }
    QString last_error;
    // A permission error moves on to the next candidate; another error, such as a full disk, stops
    // the loop. Only the latest error is kept for the final message.
    for (const QString& candidate : candidates) {
        try {
            make_dirs(candidate);
            const QString dest = candidate + QStringLiteral("/ostrevan_bridge");
            copy_tree(maya + QStringLiteral("/ostrevan_bridge"), dest,
                      core_part(source, QStringLiteral("core")));
            const QString setup = candidate + QStringLiteral("/userSetup.py");
            // Edits the user's script instead of replacing it, and only after the copy, so no
            // start-up block is written for a plug-in that failed to copy. The lambda drops the
            // second argument, which the Maya block does not need.
            _edit_startup_script(
                setup, [](const QByteArray& script, const QString&) { return _with_maya_block(script); }, {});
            std::vector<std::pair<QString, std::optional<QString>>> extras;
            // Tells the user that the plug-in is not where they asked, whether the requested
            // folder failed or was moved down the list.
            if (candidate != requested)
                extras.emplace_back(QStringLiteral("fallback_from"), QDir::toNativeSeparators(requested));
            return Status::success(_format_install_result(
                QStringLiteral("Installed Maya plugin"), QDir::toNativeSeparators(dest),
                {check("plugin_dir", _path_status(dest, QStringLiteral("dir"))),
                 check("userSetup", _path_status(setup, QStringLiteral("file"))),
                 check("userSetup_block", _text_contains(setup, QLatin1String(MAYA_BLOCK_MARKER))),
                 check("core", _path_status(dest + QStringLiteral("/core"), QStringLiteral("dir")))},
                extras));
        } catch (const InstallFailure& failure) {
            last_error = failure.text;
            if (!failure.permission()) break;
        } catch (const fs::filesystem_error& error) {
            last_error = _fs_error_text(error);
            if (!_is_permission_error(error.code())) break;
        }
    }
    return Status::failure(QStringLiteral("Failed to install Maya plugin: ") + last_error);
}

// ---- 3ds Max ----

QString _max_startup_dir(const QString& folder) {
    // A path with a component named exactly startup is used as it is; otherwise scripts/startup is
    // added: .../ENU gives .../ENU/scripts/startup.
    return has_component(folder, QStringLiteral("startup")) ? folder
                                                            : folder + QStringLiteral("/scripts/startup");
}

Status install_max_plugin(const QString& source, const QString& folder) {
    const QString max = source + QStringLiteral("/max");
    if (!QFileInfo(max).isDir())
        return Status::failure(QStringLiteral("3ds Max plugin source not found: ") +
                               QDir::toNativeSeparators(max));
    return guarded(QStringLiteral("Failed to install 3ds Max plugin: "), [&] {
        const QString startup = _max_startup_dir(folder);
        // The package goes beside the startup folder, not into it: .../scripts/startup gives
        // .../scripts/ostrevan_bridge. cleanPath removes a trailing slash, with which path() would
        // return the startup folder itself.
        const QString dest = QFileInfo(QDir::cleanPath(startup)).path() + QStringLiteral("/ostrevan_bridge");
        make_dirs(startup);
        copy_tree(max + QStringLiteral("/ostrevan_bridge"), dest, core_part(source, QStringLiteral("core")));
        const QString script = max + QStringLiteral("/ostrevan_startup.ms");
        // The start-up script is optional in the source; without one nothing is copied and its
        // check reads n/a.
        const bool has_script = QFileInfo(script).isFile();
        const QString installed_script = startup + QStringLiteral("/ostrevan_startup.ms");
        if (has_script) _install_file_copy(script, installed_script);
        return Status::success(_format_install_result(
            QStringLiteral("Installed 3ds Max plugin"), QDir::toNativeSeparators(dest),
            {check("plugin_dir", _path_status(dest, QStringLiteral("dir"))),
             check("startup_ms", has_script ? _path_status(installed_script, QStringLiteral("file"))
                                            : QStringLiteral("n/a")),
             check("core", _path_status(dest + QStringLiteral("/core"), QStringLiteral("dir")))}));
    });
}

// ---- Nuke ----

Status install_nuke_plugin(const QString& source, const QString& folder) {
    const QString nuke = source + QStringLiteral("/nuke");
    if (!QFileInfo(nuke).isDir())
        return Status::failure(QStringLiteral("Nuke plugin source not found: ") +
                               QDir::toNativeSeparators(nuke));
    return guarded(QStringLiteral("Failed to install Nuke plugin: "), [&] {
        const QString dest = folder + QStringLiteral("/ostrevan");
        make_dirs(folder);
        // The whole nuke folder becomes folder/ostrevan, and the core goes into the Python package
        // inside it.
        copy_tree(nuke, dest, core_part(source, QStringLiteral("ostrevan_bridge/core")));
        // Nuke runs init.py in every session and menu.py only with its interface. Each of the
        // user's two files gets a block only if the plug-in just copied has a file of that name,
        // which is why this follows the copy.
        for (const QString& name : {QStringLiteral("init.py"), QStringLiteral("menu.py")}) {
            if (!QFileInfo(dest + QLatin1Char('/') + name).isFile()) continue;
            // The user's file stays and gains a block that is given the plug-in's path in the
            // system's own notation.
            _edit_startup_script(folder + QLatin1Char('/') + name, &_with_nuke_block,
                                 QDir::toNativeSeparators(dest));
        }
        return Status::success(_format_install_result(
            QStringLiteral("Installed Nuke plugin"), QDir::toNativeSeparators(dest),
            {check("plugin_dir", _path_status(dest, QStringLiteral("dir"))),
             check("bridge_dir",
                   _path_status(dest + QStringLiteral("/ostrevan_bridge"), QStringLiteral("dir"))),
             check("init_hook",
                   _text_contains(folder + QStringLiteral("/init.py"), QLatin1String(NUKE_BLOCK_START))),
             check("menu_hook",
                   _text_contains(folder + QStringLiteral("/menu.py"), QLatin1String(NUKE_BLOCK_START)))}));
    });
}

// ---- After Effects and Photoshop ----

namespace {

// A folder in the user's home on each system, so the After Effects install normally needs no
// administrator rights. Linux leaves the switch for the last line.
QString per_user_cep(HostSystem system) {
    switch (system) {
        case HostSystem::MacOS:
            return home() + QStringLiteral("/Library/Application Support/Adobe/CEP/extensions");
        case HostSystem::Windows:
            return home() + QStringLiteral("/AppData/Roaming/Adobe/CEP/extensions");
        case HostSystem::Linux:
            break;
    }
    return home() + QStringLiteral("/.adobe/CEP/extensions");
}

// On macOS and Windows this is a folder shared by all users, where writing can be refused; the
// Photoshop installer has its permission route for that case.
QString shared_uxp(HostSystem system) {
    switch (system) {
        case HostSystem::MacOS:
            return QStringLiteral("/Library/Application Support/Adobe/UXP/extensions");
        case HostSystem::Windows: {
            // The variable follows a system whose common files are not on drive C; the fixed path
            // serves only when it is unset or empty.
            QString common = qEnvironmentVariable("COMMONPROGRAMFILES");
            if (common.isEmpty()) common = QStringLiteral("C:/Program Files/Common Files");
            return common + QStringLiteral("/Adobe/UXP/extensions");
        }
        case HostSystem::Linux:
            break;
    }
    return home() + QStringLiteral("/.adobe/UXP/extensions");
}

// Turns the folder the user chose into the one that holds extensions. No folder gives the
// fallback.
QString adobe_target(const std::optional<QString>& folder, const QString& kind, const QString& app,
                     const QString& fallback) {
    if (!folder) return fallback;
    // Tested first, so a real extensions folder is kept even if its path also names the
    // application. Both components must be present, in the case given.
    if (has_component(*folder, kind) && has_component(*folder, QStringLiteral("extensions"))) return *folder;
    // A folder of the application itself, such as /Applications/Adobe After Effects 2024 or its
    // Plug-ins, is not where extensions are loaded from, so the fallback replaces it. Other
    // folders are taken as they are.
    if (folder->contains(app) || has_component(*folder, QStringLiteral("Plug-ins"))) return fallback;
    return *folder;
}

// Backslashes must be doubled before quotes are escaped; in the other order the backslashes added
// for the quotes would be doubled too and the string would end early.
QString applescript_literal(const QString& text) {
    QString escaped = text;
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    escaped.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

}  // namespace

// Expects the versions in ascending order without duplicates. The list 9, 10, 11 reads "9 to 11",
// the list 9, 11 reads "9, 11", a single 11 reads "11", and an empty list gives the warning.
QString _cep_debug_mode_line(const QList<int>& versions_set) {
    if (versions_set.isEmpty()) {
        return QStringLiteral(
            "[WARN] CEP debug mode: PlayerDebugMode could not be set "
            "(Adobe hosts may refuse the unsigned extension)");
    }
    bool contiguous = true;
    for (qsizetype i = 1; i < versions_set.size(); ++i)
        contiguous = contiguous && versions_set[i] == versions_set[i - 1] + 1;
    QString which;
    // The single version is handled first, because the loop leaves contiguous true for it and the
    // range form would read "11 to 11".
    if (versions_set.size() == 1) {
        which = QString::number(versions_set.front());
    } else if (contiguous) {
        which = QStringLiteral("%1 to %2").arg(versions_set.front()).arg(versions_set.back());
    } else {
        QStringList numbers;
        for (const int v : versions_set) numbers << QString::number(v);
        which = numbers.join(QStringLiteral(", "));
    }
    return QStringLiteral(
               "[OK] CEP debug mode: PlayerDebugMode=1 set for CSXS %1 "
               "(Adobe hosts now load unsigned CEP extensions)")
        .arg(which);
}

QString _ae_extensions_target(const std::optional<QString>& folder, HostSystem system) {
    return adobe_target(folder, QStringLiteral("CEP"), QStringLiteral("Adobe After Effects"),
                        per_user_cep(system));
}

// Differs from After Effects in its fallback: the shared UXP folder instead of the user's own CEP
// folder.
QString _ps_extensions_target(const std::optional<QString>& folder, HostSystem system) {
    return adobe_target(folder, QStringLiteral("UXP"), QStringLiteral("Adobe Photoshop"), shared_uxp(system));
}

Status install_aftereffects_plugin(const QString& source, const std::optional<QString>& folder,
                                   const InstallLogCallback& on_log) {
    const QString extension = source + QStringLiteral("/aftereffects/com.ostrevan.bridge");
    if (!QFileInfo(extension).isDir())
        return Status::failure(QStringLiteral("AE extension source not found: ") +
                               QDir::toNativeSeparators(extension));
    // The result is kept instead of returned at once, because the debug-mode step must follow a
    // successful copy.
    const Status installed = guarded(QStringLiteral("Failed to install AE extension: "), [&] {
        const QString target = _ae_extensions_target(folder);
        const QString dest = target + QStringLiteral("/com.ostrevan.bridge");
        make_dirs(target);
        copy_tree(extension, dest, core_part(source, QStringLiteral("sidecar/core")));
        return Status::success(_format_install_result(
            QStringLiteral("Installed After Effects extension"), QDir::toNativeSeparators(dest),
            {check("extension_dir", _path_status(dest, QStringLiteral("dir"))),
             check("manifest",
                   _path_status(dest + QStringLiteral("/CSXS/manifest.xml"), QStringLiteral("file"))),
             check("sidecar_core",
                   _path_status(dest + QStringLiteral("/sidecar/core"), QStringLiteral("dir")))}));
    });
    // Runs only once the extension is in place. Its outcome goes to the log and leaves the Status
    // alone, so a failure to set debug mode does not turn a finished copy into a failed install.
    if (installed) {
        if (const QString line = _enable_cep_debug_mode(); !line.isEmpty()) _emit_install_log(on_log, line);
    }
    return installed;
}

// Works in two stages: the complete plug-in is built in the Manager's data folder, then copied to
// the target, first as the current user and, if macOS refuses that, with administrator rights.
Status install_photoshop_plugin(const QString& source, const std::optional<QString>& folder) {
    const QString plugin = source + QStringLiteral("/photoshop/com.ostrevan.bridge.ps");
    if (!QFileInfo(plugin).isDir())
        return Status::failure(QStringLiteral("PS plugin source not found: ") +
                               QDir::toNativeSeparators(plugin));
    const QString target = _ps_extensions_target(folder);
    const QString dest = target + QStringLiteral("/com.ostrevan.bridge.ps");
    // Merging the core here gives one finished tree, which both the plain copy and the
    // administrator's shell command can take over without knowing about parts.
    const QString staging_root = get_ostrevan_data_dir() + QStringLiteral("/_ps_staging");
    const QString staged = staging_root + QStringLiteral("/com.ostrevan.bridge.ps");
    const Status stage = guarded(QStringLiteral("Failed to stage PS plugin: "), [&] {
        std::error_code ec;
        // A tree or dangling link left by an earlier run is cleared first, so that old files do
        // not end up in the new one.
        if (fs::exists(fs::symlink_status(to_fs_path(staged), ec))) remove_entry(to_fs_path(staged));
        make_dirs(staging_root);
        copy_tree(plugin, staged, core_part(source, QStringLiteral("sidecar/core")));
        return Status::success();
    });
    if (!stage) return stage;
    // The checks look at the disk at the moment of the call, so call this only after the copy has
    // finished.
    auto result_text = [&](bool admin) {
        std::vector<std::pair<QString, std::optional<QString>>> extras{
            {QStringLiteral("staging"), QDir::toNativeSeparators(staged)}};
        if (admin) extras.emplace_back(QStringLiteral("install_mode"), QStringLiteral("admin_copy"));
        return _format_install_result(
            QStringLiteral("Installed Photoshop UXP plugin"), QDir::toNativeSeparators(dest),
            {check("plugin_dir", _path_status(dest, QStringLiteral("dir"))),
             check("manifest", _path_status(dest + QStringLiteral("/manifest.json"), QStringLiteral("file"))),
             check("sidecar_core",
                   _path_status(dest + QStringLiteral("/sidecar/core"), QStringLiteral("dir")))},
            extras);
    };
    try {
        make_dirs(target);
        // The staged tree already holds the core, hence no parts here.
        copy_tree(staged, dest);
        return Status::success(result_text(false));
    } catch (const InstallFailure& failure) {
        // A failure that is not about permission leaves as filesystem_error with its code, so the
        // caller must catch it; guarded is not in use here.
        if (!failure.permission())
            throw fs::filesystem_error(failure.text.toStdString(), to_fs_path(dest), failure.code);
    }
    // Only macOS has the prompt used below; elsewhere the user is told to start the Manager with
    // more rights.
    if (current_host_system() != HostSystem::MacOS) {
        return Status::failure(QStringLiteral("Permission denied: %1 — run the Manager as administrator")
                                   .arg(QDir::toNativeSeparators(dest)));
    }
    // Staged beside and renamed into place there too: a copy cut short
    // leaves the installed plug-in whole.
    const QString command = _admin_tree_copy_command(staged, dest);
    ProcessOptions options;
    options.program = QStringLiteral("osascript");
    // The shell command travels as one AppleScript string, so its own quotes and backslashes are
    // escaped once more on top of the shell quoting.
    options.arguments = {
        QStringLiteral("-e"),
        QStringLiteral("do shell script %1 with administrator privileges").arg(applescript_literal(command))};
    // osascript writes its errors to standard error; merged into the output, they reach the
    // failure message below, for instance when the user cancels the prompt.
    options.merge_stderr = true;
    // Covers the wait for the password as well as the copy, since both happen inside this one
    // process.
    options.timeout = std::chrono::seconds(60);
    const ProcessResult result = run_process(options);
    // The three tests go in this order because the exit code means something only for a process
    // that started and ended by itself.
    if (!result.started)
        return Status::failure(QStringLiteral("Failed to install PS plugin with admin rights: ") +
                               result.error);
    if (result.timed_out) return Status::failure(QStringLiteral("Admin authorization timed out"));
    if (result.exit_code != 0)
        return Status::failure(QStringLiteral("Admin install failed: ") + result.output.trimmed());
    return Status::success(result_text(true));
}

}  // namespace ostrevan
