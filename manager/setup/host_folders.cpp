/*
 * Locates the folder where each host application takes its plug-ins, and judges folders that a
 * user picked. The finders build a base path for the given system, mostly under the home folder,
 * list it and choose a candidate, usually the newest by name; they give nothing when no candidate
 * fits. The validators work the other way round, from a path to a Status, by looking at its last
 * components or at marker files. Both sides rest on the small listing, matching and sorting
 * helpers at the top and keep no state between calls. A success from a validator may only mean
 * that the path exists, as its message then says.
 */
#include "manager/setup/host_folders.h"

#include "manager/app/app_context.h"
#include "manager/app/fs_path.h"
#include "manager/engine/comfyui_root.h"
#include "manager/setup/install_helpers.h"

#include <QDateTime>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace ostrevan {

namespace {

QString home_path(const QString& relative) {
    return app_context().home + QLatin1Char('/') + relative;
}

// A shell pattern with * and ? for one entry name; a leading dot is only
// matched by a pattern that starts with one, as in the shell.
bool name_matches(const QString& name, const QString& pattern, Qt::CaseSensitivity cs) {
    // With this test "*.*" does not pick up hidden entries such as ".cache.d".
    if (name.startsWith(QLatin1Char('.')) && !pattern.startsWith(QLatin1Char('.'))) return false;
    QString expression;
    for (const QChar c : pattern) {
        if (c == QLatin1Char('*')) {
            expression += QStringLiteral(".*");
        } else if (c == QLatin1Char('?')) {
            expression += QLatin1Char('.');
        } else {
            // Everything else is escaped, so a dot stands for itself: "houdini*.*" matches
            // "houdini20.5" but not "houdini".
            expression += QRegularExpression::escape(QString(c));
        }
    }
    // The pattern is anchored at both ends, so "Cinema 4D*" does not match "Maxon Cinema 4D 2024".
    QRegularExpression re(QRegularExpression::anchoredPattern(expression),
                          cs == Qt::CaseInsensitive ? QRegularExpression::CaseInsensitiveOption
                                                    : QRegularExpression::NoPatternOption);
    return re.match(name).hasMatch();
}

// macOS is treated as case-sensitive here, like Linux.
Qt::CaseSensitivity name_case(HostSystem system) {
    return system == HostSystem::Windows ? Qt::CaseInsensitive : Qt::CaseSensitive;
}

// The entry names directly inside `dir`, as the file system lists them; a
// folder that is not there has none, any other failure reaches the caller.
QStringList entry_names(const QString& dir) {
    namespace fs = std::filesystem;
    QStringList names;
    std::error_code ec;
    // The error code form is used so that a missing folder can be told apart from a real failure
    // without an exception.
    fs::directory_iterator it(to_fs_path(dir), ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return names;
        throw fs::filesystem_error("Could not list the folder", to_fs_path(dir), ec);
    }
    // A plain ++ would throw by itself. On an error increment() also turns the iterator into the
    // end iterator, so the loop may stop by its own condition with the code set; the test after
    // the loop catches that case.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        names << from_fs_path(it->path().filename());
    }
    if (ec) throw fs::filesystem_error("Could not list the folder", to_fs_path(dir), ec);
    return names;
}

// Full paths of the entries directly inside `dir` whose names match.
QStringList matching_entries(const QString& dir, const QString& pattern, Qt::CaseSensitivity cs) {
    QStringList found;
    for (const QString& name : entry_names(dir)) {
        if (name_matches(name, pattern, cs)) found << dir + QLatin1Char('/') + name;
    }
    return found;
}

// Full paths of the folders directly inside `dir`.
QStringList sub_folders(const QString& dir) {
    QStringList found;
    for (const QString& name : entry_names(dir)) {
        const QString path = dir + QLatin1Char('/') + name;
        // QFileInfo follows symbolic links, so a link to a folder counts as a folder.
        if (QFileInfo(path).isDir()) found << path;
    }
    return found;
}

// Newest name first: descending plain character order of the full paths,
// without regard to case on Windows only.
QStringList newest_name_first(QStringList paths, HostSystem system) {
    const Qt::CaseSensitivity cs = name_case(system);
    // With names of equal length this puts "houdini20.5" before "houdini20.0" and "houdini19.5".
    // Paths that compare equal keep the order of the listing.
    std::stable_sort(paths.begin(), paths.end(),
                     [cs](const QString& a, const QString& b) { return QString::compare(a, b, cs) > 0; });
    return paths;
}

QStringList sorted_matches(const QString& dir, const QString& pattern, HostSystem system) {
    return newest_name_first(matching_entries(dir, pattern, name_case(system)), system);
}

// Plain files can match a version pattern too, so the candidates are tested here and the first
// real folder wins.
std::optional<QString> first_folder(const QStringList& paths) {
    for (const QString& p : paths) {
        if (QFileInfo(p).isDir()) return p;
    }
    return std::nullopt;
}

// True for a file as well as for a folder.
bool exists(const QString& path) {
    return !path.isEmpty() && QFileInfo::exists(path);
}

// Tells whether an application is installed on macOS, for finders whose plug-in folder may not
// have been made yet.
bool any_application_folder(const QString& pattern) {
    return first_folder(matching_entries(QStringLiteral("/Applications"), pattern, Qt::CaseSensitive))
        .has_value();
}

// The path's components; on Windows a backslash separates too.
QStringList components(const QString& path, HostSystem system) {
    // Only Windows gets this replacement, as a backslash is an ordinary name character elsewhere.
    // Empty parts are skipped, so "C:\Users\x\.nuke\" still ends in ".nuke" in spite of its last
    // separator.
    QString text = path;
    if (system == HostSystem::Windows) text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return text.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

QString name_of(const QStringList& parts) {
    return parts.isEmpty() ? QString() : parts.last();
}
// Empty when the path has fewer than two components, so comparing it with a name simply fails.
QString parent_name_of(const QStringList& parts) {
    return parts.size() < 2 ? QString() : parts.at(parts.size() - 2);
}

// The first ".uproject" file in the listing of `dir`, as the file system lists it.
std::optional<QString> first_uproject(const QString& dir) {
    for (const QString& p : matching_entries(dir, QStringLiteral("*.uproject"), Qt::CaseSensitive)) {
        // A folder whose name ends in ".uproject" is passed over.
        if (QFileInfo(p).isFile()) return p;
    }
    return std::nullopt;
}

Status missing_path() {
    return Status::failure(QStringLiteral("Path does not exist"));
}
// The answer for a path that exists but shows no known name or marker: it is accepted, and the
// message says that this is an assumption.
Status assumed_valid() {
    return Status::success(QStringLiteral("Directory exists (assuming valid)"));
}

}  // namespace

// ---- Finders ----

QStringList houdini_pref_dirs(HostSystem system) {
    QStringList matches;
    switch (system) {
        case HostSystem::MacOS:
            // On macOS the versions are folders inside one "houdini" folder, so any name with a
            // dot will do. On the other systems they lie among unrelated entries and need the
            // "houdini" prefix.
            matches = sorted_matches(home_path(QStringLiteral("Library/Preferences/houdini")),
                                     QStringLiteral("*.*"), system);
            break;
        case HostSystem::Windows:
            matches =
                sorted_matches(home_path(QStringLiteral("Documents")), QStringLiteral("houdini*.*"), system);
            break;
        case HostSystem::Linux:
            matches = sorted_matches(app_context().home, QStringLiteral("houdini*.*"), system);
            break;
    }
    QStringList folders;
    // Dropping the plain files keeps the order, so the newest folder stays in front, where
    // find_houdini_pref_dir takes it.
    for (const QString& p : matches) {
        if (QFileInfo(p).isDir()) folders << p;
    }
    return folders;
}

std::optional<QString> find_houdini_pref_dir(HostSystem system) {
    const QStringList folders = houdini_pref_dirs(system);
    if (folders.isEmpty()) return std::nullopt;
    return folders.front();
}

std::optional<QString> find_blender_addons_dir(HostSystem system) {
    QString base;
    switch (system) {
        case HostSystem::MacOS:
            base = home_path(QStringLiteral("Library/Application Support/Blender"));
            break;
        case HostSystem::Windows:
            base = home_path(QStringLiteral("AppData/Roaming/Blender Foundation/Blender"));
            break;
        case HostSystem::Linux:
            base = home_path(QStringLiteral(".config/blender"));
            break;
    }
    if (!QFileInfo(base).isDir()) return std::nullopt;
    const std::optional<QString> version = first_folder(sorted_matches(base, QStringLiteral("*.*"), system));
    if (!version) return std::nullopt;
    // Only the version folder was checked; the part added here may not exist yet.
    return *version + QStringLiteral("/scripts/addons");
}

std::optional<QString> find_cinema4d_plugins_dir(HostSystem system) {
    QString base;
    QString program_folder;
    QString program_pattern;
    switch (system) {
        case HostSystem::MacOS:
            base = home_path(QStringLiteral("Library/Preferences/Maxon"));
            program_folder = QStringLiteral("/Applications");
            program_pattern = QStringLiteral("Maxon Cinema 4D*");
            break;
        case HostSystem::Windows:
            base = home_path(QStringLiteral("AppData/Roaming/Maxon"));
            program_folder = QStringLiteral("C:/Program Files/Maxon");
            program_pattern = QStringLiteral("Cinema 4D*");
            break;
        case HostSystem::Linux:
            return std::nullopt;
    }
    // Without the preferences base the search ends here. The program folders further down are
    // reached only when the base exists but holds no matching folder.
    if (!QFileInfo(base).isDir()) return std::nullopt;
    // The two lists are sorted apart and then joined, so any "Cinema 4D*" folder comes before
    // every "Maxon Cinema 4D*" one, whatever their versions.
    QStringList candidates = sorted_matches(base, QStringLiteral("Cinema 4D*"), system);
    candidates += sorted_matches(base, QStringLiteral("Maxon Cinema 4D*"), system);
    if (const std::optional<QString> prefs = first_folder(candidates))
        return *prefs + QStringLiteral("/plugins");
    // Here "plugins" must exist already, unlike in the preferences case above, where it is added
    // unchecked.
    for (const QString& app : sorted_matches(program_folder, program_pattern, system)) {
        const QString plugins = app + QStringLiteral("/plugins");
        if (QFileInfo(plugins).isDir()) return plugins;
    }
    return std::nullopt;
}

// What it returns is a project folder, the one changed last that holds a .uproject file, and not a
// folder of the engine.
std::optional<QString> find_unreal_engine_dir(HostSystem system) {
    if (system == HostSystem::Linux) return std::nullopt;
    const QString base = home_path(QStringLiteral("Documents/Unreal Projects"));
    std::vector<std::pair<QDateTime, QString>> projects;
    for (const QString& folder : sub_folders(base)) {
        // The times are stored with the folders because the sort needs keys that stay the same; a
        // folder changed during the sort could otherwise give contradictory comparisons.
        projects.emplace_back(QFileInfo(folder).lastModified(), folder);  // read once per folder
    }
    std::stable_sort(projects.begin(), projects.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    // The .uproject test lists a folder, so it runs after the sort and stops at the first hit.
    for (const auto& [modified, folder] : projects) {
        if (first_uproject(folder)) return folder;
    }
    return std::nullopt;
}

std::optional<QString> find_maya_scripts_dir(HostSystem system) {
    QString base;
    switch (system) {
        case HostSystem::MacOS:
            base = home_path(QStringLiteral("Library/Preferences/Autodesk/maya"));
            break;
        case HostSystem::Windows:
            base = home_path(QStringLiteral("Documents/maya"));
            break;
        case HostSystem::Linux:
            base = home_path(QStringLiteral("maya"));
            break;
    }
    QStringList versions;
    for (const QString& folder : sub_folders(base)) {
        const QString name = QFileInfo(folder).fileName();
        // Version folders start with a digit: "2025" is kept, while "projects" or "scripts" beside
        // it is not.
        if (!name.isEmpty() && name.front().isDigit()) versions << folder;
    }
    if (versions.isEmpty()) return std::nullopt;
    // Only the newest version counts; older ones are never looked at.
    const QString newest = newest_name_first(versions, system).front();
    const QString scripts = newest + QStringLiteral("/scripts");
    // Without a "scripts" folder the version folder itself is returned; validate_maya_scripts
    // accepts that form too, as in "maya/2025".
    return exists(scripts) ? scripts : newest;
}

// The folder has the same place under home on every system, so the argument is not used.
std::optional<QString> find_nuke_plugin_dir(HostSystem) {
    const QString folder = home_path(QStringLiteral(".nuke"));
    if (exists(folder)) return folder;
    return std::nullopt;
}

std::optional<QString> find_ae_extensions_dir(HostSystem system) {
    QString folder;
    switch (system) {
        case HostSystem::MacOS:
            folder = home_path(QStringLiteral("Library/Application Support/Adobe/CEP/extensions"));
            break;
        case HostSystem::Windows:
            folder = home_path(QStringLiteral("AppData/Roaming/Adobe/CEP/extensions"));
            break;
        case HostSystem::Linux:
            folder = home_path(QStringLiteral(".adobe/CEP/extensions"));
            break;
    }
    if (exists(folder)) return folder;
    // On macOS an installed application is enough: the path is returned although the folder does
    // not exist yet.
    if (system == HostSystem::MacOS && any_application_folder(QStringLiteral("Adobe After Effects*")))
        return folder;
    return std::nullopt;
}

std::optional<QString> find_ps_uxp_plugins_dir(HostSystem system) {
    QString folder;
    switch (system) {
        case HostSystem::MacOS:
            folder = QStringLiteral("/Library/Application Support/Adobe/UXP/extensions");
            break;
        case HostSystem::Windows: {
            // The variable can hold backslashes and a trailing separator. "D:\Common\" becomes
            // "D:/Common", and the folder then "D:/Common/Adobe/UXP/extensions".
            QString common = qEnvironmentVariable("COMMONPROGRAMFILES");
            if (common.isEmpty()) common = QStringLiteral("C:/Program Files/Common Files");
            common.replace(QLatin1Char('\\'), QLatin1Char('/'));
            while (common.endsWith(QLatin1Char('/'))) common.chop(1);
            folder = common + QStringLiteral("/Adobe/UXP/extensions");
            break;
        }
        case HostSystem::Linux:
            folder = home_path(QStringLiteral(".adobe/UXP/extensions"));
            break;
    }
    if (exists(folder)) return folder;
    // As with After Effects, an installed application on macOS makes a folder that does not exist
    // yet a valid answer.
    if (system == HostSystem::MacOS && any_application_folder(QStringLiteral("Adobe Photoshop*")))
        return folder;
    return std::nullopt;
}

// ---- Validators ----

Status validate_houdini_prefs(const QString& path, HostSystem system) {
    if (!exists(path)) return missing_path();
    // Tested before the markers, so an install folder is refused even if it contains something
    // like "otls".
    if (_is_windows_program_files_path(path, system)) {
        return Status::failure(
            QStringLiteral("This looks like the Houdini install directory. Select your user prefs folder "
                           "(Documents/houdini20.x)."));
    }
    // One marker is enough, and the message names the first one found in this order.
    for (const char* marker : {"houdini.env", "houdini.pref", "otls"}) {
        if (exists(path + QLatin1Char('/') + QLatin1String(marker))) {
            return Status::success(QStringLiteral("Houdini prefs found (%1)").arg(QLatin1String(marker)));
        }
    }
    return assumed_valid();
}

Status validate_blender_addons(const QString& path) {
    if (!exists(path)) return missing_path();
    const QStringList parts = components(path, current_host_system());
    // Only the last two names are compared, so ".../4.2/scripts/addons" is recognised and the
    // version in front of them is not checked.
    if (name_of(parts) == QLatin1String("addons") && parent_name_of(parts) == QLatin1String("scripts")) {
        return Status::success(QStringLiteral("Blender addons directory found"));
    }
    return assumed_valid();
}

Status validate_cinema4d_plugins(const QString& path) {
    if (!exists(path)) return missing_path();
    if (name_of(components(path, current_host_system())) == QLatin1String("plugins")) {
        return Status::success(QStringLiteral("Cinema 4D plugins directory found"));
    }
    return assumed_valid();
}

// Accepts a project folder or the "Plugins" folder directly inside one. Unlike most validators
// here it fails when it recognises nothing, since a project file is required.
Status validate_unreal_engine(const QString& path) {
    if (!exists(path)) return missing_path();
    const QStringList parts = components(path, current_host_system());
    const auto project = [](const QString& file) {
        return Status::success(QStringLiteral("UE Project: ") + QFileInfo(file).completeBaseName());
    };
    // Comes before the engine test, so a project is accepted even when a folder above it is called
    // "Engine".
    if (const std::optional<QString> file = first_uproject(path)) return project(*file);
    const bool plugins = name_of(parts) == QLatin1String("Plugins");
    if (plugins) {
        // For "Game/Plugins" this looks in "Game", the folder above.
        if (const std::optional<QString> file = first_uproject(QFileInfo(path).absolutePath()))
            return project(*file);
    }
    // By now no project was found and the answer is a failure either way; this only chooses the
    // more helpful message.
    if (parts.contains(QLatin1String("Engine")) || (plugins && exists(path + QStringLiteral("/Developer")))) {
        return Status::failure(
            QStringLiteral("This is the Engine path — please select your UE project folder instead (the "
                           "folder with the .uproject file)"));
    }
    return Status::failure(QStringLiteral(
        "No .uproject file found — select the UE project folder (containing the .uproject file)"));
}

Status validate_maya_scripts(const QString& path, HostSystem system) {
    if (!exists(path)) return missing_path();
    if (_is_windows_program_files_path(path, system)) {
        return Status::failure(
            QStringLiteral("This looks like the Maya install directory. Select your user scripts folder "
                           "(Documents/maya/<version>/scripts)."));
    }
    const QStringList parts = components(path, system);
    const QString name = name_of(parts);
    // Two forms pass by name alone: a folder called "scripts", and a version folder directly under
    // "maya", such as "maya/2025". A folder with another name needs a "scripts" entry inside it,
    // tested below.
    if (name == QLatin1String("scripts") ||
        (parent_name_of(parts) == QLatin1String("maya") && !name.isEmpty() && name.front().isDigit())) {
        return Status::success(QStringLiteral("Maya scripts dir (%1)").arg(path));
    }
    if (exists(path + QStringLiteral("/scripts")))
        return Status::success(QStringLiteral("Maya prefs (%1)").arg(name));
    return Status::failure(QStringLiteral("Not a valid Maya scripts directory"));
}

Status validate_nuke_plugin_dir(const QString& path) {
    if (!exists(path)) return missing_path();
    if (name_of(components(path, current_host_system())) == QLatin1String(".nuke")) {
        return Status::success(QStringLiteral("Nuke plugin directory found"));
    }
    return assumed_valid();
}

Status validate_ae_extensions(const QString& path, HostSystem system) {
    if (!exists(path)) return missing_path();
    const QStringList parts = components(path, system);
    // Both names may stand anywhere in the path, so a folder below "CEP/extensions" passes as
    // well.
    if (parts.contains(QLatin1String("CEP")) && parts.contains(QLatin1String("extensions"))) {
        return Status::success(QStringLiteral("CEP extensions directory found"));
    }
    // The application name is searched as part of the text because the folder name may go on after
    // it, for instance with a year; "Plug-ins" must be a whole component.
    if (path.contains(QLatin1String("Adobe After Effects")) || parts.contains(QLatin1String("Plug-ins"))) {
        return Status::success(QStringLiteral(
            "After Effects app path detected — Ostrevan will install into the CEP extensions directory"));
    }
    return assumed_valid();
}

Status validate_ps_uxp_plugins(const QString& path, HostSystem system) {
    // A missing folder is a success here, unlike in the other validators, and the message says it
    // will be created. No path makes this function fail.
    if (!exists(path)) return Status::success(QStringLiteral("UXP extensions directory will be created"));
    if (path.contains(QLatin1String("Adobe Photoshop")) ||
        components(path, system).contains(QLatin1String("Plug-ins"))) {
        return Status::success(QStringLiteral(
            "Photoshop app path detected — Ostrevan will install into the shared UXP extensions directory"));
    }
    return Status::success(QStringLiteral("UXP extensions directory found"));
}

Status validate_comfyui(const QString& path) {
    if (!exists(path)) return missing_path();
    const std::optional<QString> root = resolve_comfyui_root(path);
    if (!root) return Status::failure(QStringLiteral("Not a valid ComfyUI directory (no main.py found)"));
    // The comparison is by text. When the root is another folder than the one picked, or is only
    // spelled differently, the message gives the root that was found.
    if (*root == path) return Status::success(QStringLiteral("ComfyUI found"));
    return Status::success(QStringLiteral("ComfyUI found at: ") + *root);
}

}  // namespace ostrevan
