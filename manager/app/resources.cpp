/*
 * Works out where the program's images and the bridge folder lie and hands the results to the rest
 * of the program through AppContext. places_for_program turns the executable's path into a
 * resource folder and an own-files folder, and _find_bridge_dir combines these with two
 * environment variables. fill_resource_places stores the results; WORKFLOWS_DIR, MANIFEST_PATH and
 * find_app_image read them back, so the context must be filled before they are of use. The
 * workflow names are parsed from the manifest on the first request and kept.
 */
#include "manager/app/resources.h"

#include "manager/app/app_context.h"
#include "manager/app/json.h"

#include <QDir>
#include <QFileInfo>

namespace ostrevan {

namespace {

// Folders the walks upwards test: the start and its nine nearest ancestors.
constexpr int kWalkFolders = 10;

bool is_dir(const QString& path) {
    return !path.isEmpty() && QFileInfo(path).isDir();
}
bool is_file(const QString& path) {
    return !path.isEmpty() && QFileInfo(path).isFile();
}

bool qualifies(const QString& folder) {
    return is_dir(folder + QStringLiteral("/workflows"));
}

QString parent_of(const QString& folder) {
    // At the root the walk stays at the root.
    QDir d(folder);
    if (!d.cdUp()) return folder;
    return d.absolutePath();
}

// A folder that fails either test is passed over and the walk goes on above it. From /opt/a/b it
// tests /opt/a/b, /opt/a, /opt and /, then / again until the ten rounds are used up.
QString walk_up(const QString& start) {
    QString folder = QDir::cleanPath(start);
    for (int i = 0; i < kWalkFolders; ++i) {
        if (qualifies(folder) && folder_is_trusted(folder)) return folder;
        folder = parent_of(folder);
    }
    return {};
}

}  // namespace

// The layouts are tried in order, a later one only while resource_dir is still empty. /usr/bin/x
// gives /usr/share/ostrevan-manager, with the own files in its `manager`; own_files_dir is filled
// even when no resource folder is found.
ProgramPlaces places_for_program(const QString& program_file) {
    ProgramPlaces p;
    p.program_file = program_file;
    const QFileInfo exe(program_file);
    const QString exe_dir = exe.absolutePath();
    const QDir dir(exe_dir);

    if (dir.dirName() == QLatin1String("MacOS") &&
        QFileInfo(exe_dir).dir().dirName() == QLatin1String("Contents")) {
        const QString res = QDir::cleanPath(exe_dir + QStringLiteral("/../Resources"));
        if (is_dir(res)) p.resource_dir = res;
    }
    if (p.resource_dir.isEmpty() && dir.dirName() == QLatin1String("bin")) {
        const QString res = QDir::cleanPath(exe_dir + QStringLiteral("/../share/ostrevan-manager"));
        if (is_dir(res)) p.resource_dir = res;
    }
    if (p.resource_dir.isEmpty()) {
        const QString res = exe_dir + QStringLiteral("/resources");
        if (is_dir(res)) p.resource_dir = res;
    }
    p.own_files_dir = p.resource_dir.isEmpty() ? exe_dir + QStringLiteral("/manager")
                                               : p.resource_dir + QStringLiteral("/manager");
    return p;
}

ProgramPlaces program_places() {
    return places_for_program(running_executable_path());
}

// A step that yields nothing falls through to the next, so a chosen variable whose folder lacks
// `workflows` does not end the search. The last step tests for no `workflows`: own files in
// /home/u/build/manager give /home/u.
QString _find_bridge_dir(const BridgeSearch& search) {
    // 1. The environment: OSTREVAN_BRIDGE_DIR, or KELVARRO_BRIDGE_DIR when the
    //    first is unset or empty. The chosen one is the only one tried.
    const QString chosen = !search.ostrevan_env.isEmpty() ? search.ostrevan_env : search.kelvarro_env;
    if (!chosen.isEmpty()) {
        const QString folder = QDir::cleanPath(expand_home(chosen, search.home));
        if (qualifies(folder)) return folder;
    }
    const ProgramPlaces& places = search.places;
    // 2. The program file's folder and its ancestors.
    if (!places.program_file.isEmpty()) {
        const QString found = walk_up(QFileInfo(places.program_file).absolutePath());
        if (!found.isEmpty()) return found;
    }
    // 3. The resource folder.
    if (!places.resource_dir.isEmpty() && qualifies(places.resource_dir))
        return QDir::cleanPath(places.resource_dir);
    // 4. The own files' folder and its ancestors.
    if (!places.own_files_dir.isEmpty()) {
        const QString found = walk_up(places.own_files_dir);
        if (!found.isEmpty()) return found;
    }
    // 5. The own files' grandparent, whatever it holds.
    return parent_of(parent_of(QDir::cleanPath(places.own_files_dir)));
}

BridgeSearch bridge_search_from_environment(const QString& home) {
    BridgeSearch search;
    search.ostrevan_env = qEnvironmentVariable("OSTREVAN_BRIDGE_DIR");
    search.kelvarro_env = qEnvironmentVariable("KELVARRO_BRIDGE_DIR");
    search.home = home;
    search.places = program_places();
    return search;
}

QString _find_app_icon_path(const ProgramPlaces& places, const QString& bridge_dir) {
    const QString beside = places.own_files_dir + QStringLiteral("/icon_rounded.png");
    if (is_file(beside)) return beside;
    if (!places.resource_dir.isEmpty()) {
        const QString packaged = places.resource_dir + QStringLiteral("/manager/icon_rounded.png");
        if (is_file(packaged)) return packaged;
    }
    if (!bridge_dir.isEmpty()) {
        // The first name that exists wins, so the SVG is preferred to the PNG.
        for (const char* name : {"icon.svg", "icon.png", "Readme_assets/vavorov_idazez.png"}) {
            const QString path = bridge_dir + QLatin1Char('/') + QLatin1String(name);
            if (is_file(path)) return path;
        }
    }
    return {};
}

QString splash_icon_path_for(const QString& bridge_dir, const QString& app_icon_path) {
    const QString splash = bridge_dir + QStringLiteral("/icon-splash.svg");
    // Without the empty check, an empty bridge_dir would look for /icon-splash.svg at the root of
    // the file system.
    if (!bridge_dir.isEmpty() && is_file(splash)) return splash;
    return app_icon_path;
}

// The packaged folder is returned without a look at the disk, so a caller may get a path that does
// not exist.
QString host_icons_dir_for(const ProgramPlaces& places) {
    const QString beside = places.own_files_dir + QStringLiteral("/icons");
    if (!places.own_files_dir.isEmpty() && is_dir(beside)) return beside;
    if (!places.resource_dir.isEmpty()) return places.resource_dir + QStringLiteral("/manager/icons");
    return {};
}

// bridge_dir comes first because both icon searches look in it, and the splash icon falls back to
// app_icon_path, so that is set before it. `search` carries its own copy of the places, which
// should match `places`.
void fill_resource_places(AppContext& context, const ProgramPlaces& places, const BridgeSearch& search) {
    context.resource_dir = places.resource_dir;
    context.own_files_dir = places.own_files_dir;
    context.bridge_dir = _find_bridge_dir(search);
    context.app_icon_path = _find_app_icon_path(places, context.bridge_dir);
    context.splash_icon_path = splash_icon_path_for(context.bridge_dir, context.app_icon_path);
    context.host_icons_dir = host_icons_dir_for(places);
}

// Empty stays empty here and in MANIFEST_PATH, so neither turns into /workflows at the root.
QString WORKFLOWS_DIR() {
    const QString bridge = BRIDGE_DIR();
    return bridge.isEmpty() ? QString() : bridge + QStringLiteral("/workflows");
}

QString MANIFEST_PATH() {
    const QString workflows = WORKFLOWS_DIR();
    return workflows.isEmpty() ? QString() : workflows + QStringLiteral("/manifest.json");
}

QString find_app_image(const QString& name) {
    const AppContext& c = app_context();
    if (!c.own_files_dir.isEmpty()) {
        const QString beside = c.own_files_dir + QLatin1Char('/') + name;
        if (is_file(beside)) return beside;
    }
    if (!c.resource_dir.isEmpty()) {
        const QString packaged = c.resource_dir + QStringLiteral("/manager/") + name;
        if (is_file(packaged)) return packaged;
    }
    return {};
}

// An entry without an id or a name is skipped and the rest still count. Ids are trimmed before
// they become keys and insert replaces: " 7" named A in `workflows` and "7" named B in
// `local_workflows` leave only 7 with B.
QHash<QString, QString> workflow_names_from_manifest(const QString& manifest_path) {
    QHash<QString, QString> names;
    if (manifest_path.isEmpty()) return names;
    const std::optional<Json> manifest = read_json_file(manifest_path);
    if (!manifest || !manifest->is_object()) return names;
    for (const char* section : {"workflows", "local_workflows"}) {
        const Json* list = json_find(*manifest, section);
        if (!list || !list->is_array()) continue;
        for (const Json& entry : *list) {
            if (!entry.is_object()) continue;
            const Json* id = json_find(entry, "id");
            const Json* name = json_find(entry, "name");
            if (!id || !name) continue;
            const QString id_text = json_to_text(*id).trimmed();
            const QString name_text = json_to_text(*name).trimmed();
            if (!id_text.isEmpty() && !name_text.isEmpty()) names.insert(id_text, name_text);
        }
    }
    return names;
}

// The first call fixes the result, so it must come after fill_resource_places: with bridge_dir
// still empty, the map would stay empty for the whole run.
const QHash<QString, QString>& _load_workflow_name_cache() {
    // Built once per run, also when empty; a later change of the manifest
    // takes effect at the next start.
    static const QHash<QString, QString> cache = workflow_names_from_manifest(MANIFEST_PATH());
    return cache;
}

}  // namespace ostrevan
