#pragma once

// The manager's client of the update server: its addresses and request
// header, manifest fetches, the dotted-version rule, the manager update
// check, the plug-in release states and catalog, hashed package downloads,
// and the plug-in and workflow package updates. Every operation blocks its
// caller and may run on any thread. Checks never raise on an unreachable
// server; downloads raise std::runtime_error with the text the caller shows.

#include "manager/app/json.h"
#include "manager/app/status.h"

#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace ostrevan {

struct HttpRequest;

// The version the update client compares with; equal to APP_VERSION.
extern const char* const VERSION;
inline constexpr const char* UPDATER_USER_AGENT = "BridgeManager";

// The update area ("https://<host>/api/updates", OSTREVAN_UPDATE_BASE_URL)
// and the addresses below it.
QString UPDATE_BASE();
QString MANAGER_MANIFEST_URL();
QString LATEST_URL();
QString PLUGINS_MANIFEST_URL();
QString WORKFLOWS_MANIFEST_URL();
QString DOWNLOAD_BASE_URL();
// A request to the update server's host: its User-Agent, and plain http
// only to this machine.
HttpRequest _update_server_request(const QString& url);

// The host ids a plug-ins manifest may name (HOST_IDENTITIES, in its
// order); anything else is skipped.
const QStringList& KNOWN_HOST_IDS();

struct UpdaterTimings {
    // A package download: bound on connecting and on a stall between bytes,
    // never on the whole transfer.
    std::chrono::milliseconds download_connect{600'000};
    std::chrono::milliseconds download_stall{600'000};
    // The plug-in downloads' one fetch of the plug-ins manifest, and the
    // workflow download's fetch of its manifest (seconds).
    double package_manifest_timeout = 10.0;
    // The most of a manifest's answer that is read: a longer one fails its
    // fetch like an unreachable server.
    qint64 manifest_max_bytes = qint64(4) * 1024 * 1024;
};
UpdaterTimings updater_timings();
void set_updater_timings(const UpdaterTimings& timings);

struct ManagerUpdateCheck {
    bool available = false;
    QString latest;
    QString url;
    bool forced = false;  // the running version is below the manifest's minimum
    QString reason;
    QString sha256;  // of the platform package; empty when the manifest gives none
};

struct WorkflowUpdateCheck {
    bool available = false;
    QString remote_version;
    QString local_version;
};

struct PluginUpdate {
    QString id;
    QString name;
    QString installed_version;
    QString available_version;
    QString filename;
    QString sha256;  // of that release, from the same manifest
};

struct PluginRelease {
    QString version;
    QString filename;
    QString sha256;
    QString label;
};

struct PluginCatalogEntry {
    QString id;
    QString name;
    QString latest_version;
    std::vector<PluginRelease> releases;
};
// Keyed by host id, in manifest order.
using PluginReleaseCatalog = std::vector<PluginCatalogEntry>;

// bytes downloaded so far, total (-1 when the server gives no length)
using DownloadProgress = std::function<void(qint64 bytes, qint64 total)>;

// ---- Common layer ----
// The parsed document, or nothing (a warning is logged) on any failure.
std::optional<Json> _fetch_manifest(const QString& url, double timeout = 10.0);
// The number sequence of a dotted version; nothing when it does not read.
using VersionNumbers = std::vector<QString>;  // digits without leading zeros
std::optional<VersionNumbers> _parse_semver(const QString& version);
// -1, 0, 1 for two sequences that read.
int compare_versions(const VersionNumbers& a, const VersionNumbers& b);
bool _is_newer(const QString& remote, const QString& local);
QString _platform_key();
QString _hash_key();
bool _matches_manifest_version(const QString& latest, const QString& url);
// The platform hash of the last manager manifest read by this process.
QString _expected_sha256();

// Raises when the manager manifest parses but is no JSON object.
ManagerUpdateCheck check_for_update(const QString& current_version = QString::fromLatin1(VERSION),
                                    double timeout = 10.0);

// Host id -> release state of a plug-ins manifest (an object; nothing else
// gives an empty map).
Json _plugin_states_from_manifest(const std::optional<Json>& manifest);
// Fetches the plug-ins manifest, stores its states when it lists any and
// returns them.
Json refresh_plugin_release_states(double timeout = 10.0);

// Streams `url` into `dest`, hashing on the way; raises on failure.
void _download_file(const QString& url, const QString& dest, const QString& expected_sha256 = {},
                    const DownloadProgress& progress = {});

// Forgets the plug-ins manifest copy in which a download without a hash of
// its own looks one up (tests start each case afresh).
void _reset_plugin_manifest_cache();

// ---- Plug-in and workflow packages ----
std::vector<PluginUpdate> check_plugin_updates(double timeout = 10.0);
std::vector<PluginRelease> _plugin_release_entries(const Json& entry);
PluginReleaseCatalog get_plugin_release_catalog(double timeout = 10.0);
// Downloads a release into the host's plug-in package cache and returns
// that folder. Without a given SHA-256 it is looked up in a copy of the
// plug-ins manifest, taken again after every plug-in check; a package with
// none is refused: it runs as code in the host.
QString download_plugin_update(const QString& dcc_id, const QString& filename, const QString& version,
                               const QString& expected_sha256 = {}, const DownloadProgress& progress = {});
// Downloads plugins/<filename> checked against `sha256` (refused without
// one) into a temporary "ov_plugin_<id>_" folder, extracts it beside the
// host's cache folder and swaps it in (the old one stays on any failure);
// returns the cache folder. The caller holds the host's package lock.
QString _download_plugin_package(const QString& dcc_id, const QString& filename, const QString& sha256,
                                 const DownloadProgress& progress = {});
// A plug-in update runs from before its download until its outcome is
// settled; the download records the new version before the reinstall, so
// a kill in between would leave the host on the old plug-in with the new
// version recorded, and no check would offer the update again. The mark,
// a file in the data folder, keeps the version from before; the next
// start records it again (restore_interrupted_plugin_updates).
Status mark_plugin_update_started(const QString& dcc_id, const QString& previous_version);
void clear_plugin_update_mark(const QString& dcc_id);
// At start: the version from before of every update that a kill cut off
// is recorded again and its mark removed. Returns how many.
int restore_interrupted_plugin_updates();
// At start: the swap folders that a kill left beside the plug-in package
// caches, in the data folder's plugins folder when it is the program's own.
// Returns how many went.
int remove_plugin_cache_swap_leftovers();
bool _workflow_install_is_healthy();
WorkflowUpdateCheck check_workflow_updates(double timeout = 10.0);
// Replaces the workflow package and returns its folder; raises on failure.
QString download_workflow_update(const DownloadProgress& progress = {});

// Downloads and applies the manager update checked against `sha256`; raises
// on failure.
void download_and_apply_update(const QString& url, const QString& sha256,
                               const DownloadProgress& progress = {});

}  // namespace ostrevan
