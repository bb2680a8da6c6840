#pragma once

// The host plug-in installer module: the plug-in package cache with its
// markers, and the resolution of each host's plug-in source (the cache,
// refreshed from the update server while its markers disagree with the
// plug-ins manifest, else the bridge folder, else a fresh download). The
// finders and validators are in host_folders.h, the installers' shared
// helpers in install_helpers.h, ffmpeg in ffmpeg_setup.h.

#include "manager/app/json.h"
#include "manager/app/resources.h"
#include "manager/setup/ffmpeg_setup.h"
#include "manager/setup/install_helpers.h"
#include "manager/setup/release_states.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace ostrevan {

// plugins/<host id> in the data folder: where a host's plug-in package is kept.
QString _cached_plugin_dir(const QString& dcc_id);
// The folder inside a source that holds the host's files: the id itself.
QString _dcc_folder_name(const QString& dcc_id);

// ---- Source resolution ----

// The source folder for the host's installer (it holds <id>/ and, where
// the package has one, core/), or nothing when no source was found. Never
// fails: every step and failure becomes a line for `on_log`. Holds the
// host's package lock, so it never overlaps a plug-in update of that host.
std::optional<QString> get_plugin_bridge_dir(const QString& dcc_id, const QString& bridge_dir = BRIDGE_DIR(),
                                             const InstallLogCallback& on_log = {});

// The cache folder holding the manifest's current package of the host
// (reused when its markers match, else downloaded), or nothing.
std::optional<QString> _fetch_plugin_from_server(const QString& dcc_id, double manifest_timeout = 5.0,
                                                 const InstallLogCallback& on_log = {},
                                                 bool force_download = false);

// The plug-ins manifest, fetched once per process once a fetch gave an
// object; a failed fetch is not kept.
std::optional<Json> _get_plugin_manifest(double timeout = 5.0);
// Forgets that copy (tests start each case afresh).
void _reset_installer_plugin_manifest();
// The first object entry of "plugins" whose trimmed id is the host id.
std::optional<Json> _manifest_plugin_entry(const QString& dcc_id, const std::optional<Json>& manifest);

// ---- Cache markers ----

// .version and .package_sha256, written at the top of the cache folder and
// inside its <id>/ folder when that exists; an empty value is never
// written, a failed write is a warning line only.
void _write_plugin_version_markers(const QString& cache_dir, const QString& dcc_id, const QString& version,
                                   const InstallLogCallback& on_log = {});
void _write_plugin_hash_markers(const QString& cache_dir, const QString& dcc_id, const QString& sha256,
                                const InstallLogCallback& on_log = {});
// Copies the first readable value (top, then inner) to both places.
void _backfill_plugin_version_markers(const QString& cache_dir, const QString& dcc_id,
                                      const InstallLogCallback& on_log = {});
void _backfill_plugin_hash_markers(const QString& cache_dir, const QString& dcc_id,
                                   const InstallLogCallback& on_log = {});
// The marker's value (top copy first), trimmed, the hash in lower case; a
// byte-order mark and undecodable bytes are skipped; empty when absent.
QString _read_plugin_version(const QString& dcc_id, const QString& cache_dir);
QString _read_plugin_hash(const QString& dcc_id, const QString& cache_dir);

// The folder exists and holds its <id>/ folder.
bool _plugin_cache_looks_usable(const QString& dcc_id, const QString& cache_dir);
// "missing_dcc_root" alone when not usable; for Houdini also
// "missing:<path>" for core, workflows/manifest.json and
// houdini/python3.11libs.
QStringList _plugin_cache_integrity_issues(const QString& dcc_id, const QString& cache_dir);

}  // namespace ostrevan
