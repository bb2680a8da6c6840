#pragma once

// Where the program's own files and the product's bridge folder are. All of
// it is found once at start (AppContext::from_environment) and kept in the
// context for the whole run; the functions here compute it.

#include "manager/app/app_context.h"

#include <QHash>
#include <QString>

namespace ostrevan {

struct ProgramPlaces {
    QString program_file;   // the running executable, links resolved
    QString resource_dir;   // data folder of the packaged application; empty when unpackaged
    QString own_files_dir;  // the folder of the program's own files (images, icons)
};

// The running executable with links resolved (per platform).
QString running_executable_path();

// The places for a program file, by the packaged layouts:
//   <X>.app/Contents/MacOS/<exe>       -> <X>.app/Contents/Resources
//   <prefix>/bin/<exe>                 -> <prefix>/share/ostrevan-manager (when it exists)
//   <dir>/<exe> beside <dir>/resources -> <dir>/resources (when it exists)
// The own files are `manager` in the resource folder; unpackaged (the build
// tree) they are `manager` beside the program, where the build copies them.
ProgramPlaces places_for_program(const QString& program_file);
ProgramPlaces program_places();

// Whether a folder found by walking up may supply the bridge folder: owned
// by the user running the manager or by root, and writable by neither group
// nor others (plug-in sources from it end up running inside the hosts).
bool folder_is_trusted(const QString& path);

struct BridgeSearch {
    QString ostrevan_env;  // OSTREVAN_BRIDGE_DIR (empty when unset)
    QString kelvarro_env;  // KELVARRO_BRIDGE_DIR
    QString home;          // for a leading "~"
    ProgramPlaces places;
};

// The bridge folder: always a path, which need not exist. A folder
// qualifies when it holds a folder `workflows`.
QString _find_bridge_dir(const BridgeSearch& search);
// The search inputs of this process: its environment and executable.
BridgeSearch bridge_search_from_environment(const QString& home);

// The application icon file, or empty.
QString _find_app_icon_path(const ProgramPlaces& places, const QString& bridge_dir);
// icon-splash.svg of the bridge folder when it exists, else the app icon.
QString splash_icon_path_for(const QString& bridge_dir, const QString& app_icon_path);
// `icons` beside the own files when a folder; else manager/icons in the
// resource folder when there is one; else empty.
QString host_icons_dir_for(const ProgramPlaces& places);

// Fills the context's bridge folder and image places, in the order the
// values depend on each other.
void fill_resource_places(AppContext& context, const ProgramPlaces& places, const BridgeSearch& search);

// The context's values.
inline QString BRIDGE_DIR() {
    return app_context().bridge_dir;
}
QString WORKFLOWS_DIR();
QString MANIFEST_PATH();

// An application image (logo, tray images): beside the program's own
// files first, then in `manager` under the resource folder; empty when
// neither holds it.
QString find_app_image(const QString& name);

// The workflow ids and names of a manifest's `workflows` then
// `local_workflows` sections (a later id wins); empty on any failure.
QHash<QString, QString> workflow_names_from_manifest(const QString& manifest_path);
// The same for MANIFEST_PATH, read once per run and kept.
const QHash<QString, QString>& _load_workflow_name_cache();

}  // namespace ostrevan
