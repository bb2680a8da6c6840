/*
 * Finds a folder from which a host's plug-in can be installed and keeps the downloaded package
 * cache in step with the server's manifest. get_plugin_bridge_dir tries the cache, a forced
 * refresh, the bundled folder and then a download, in that order; _fetch_plugin_from_server runs
 * the download step alone. Both take the host's package lock and then call fetch_locked, which
 * expects it to be held. Marker files in the cache record the version and hash it was filled from,
 * and comparing them with the manifest decides whether it is reused. The manifest itself is one
 * process-wide copy under its own mutex.
 */
#include "manager/setup/installer.h"

#include "manager/app/config.h"
#include "manager/app/files.h"
#include "manager/app/key_lock.h"
#include "manager/app/logging.h"
#include "manager/updates/updater.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <exception>
#include <mutex>

namespace ostrevan {

QString _cached_plugin_dir(const QString& dcc_id) {
    return get_ostrevan_data_dir() + QStringLiteral("/plugins/") + dcc_id;
}

QString _dcc_folder_name(const QString& dcc_id) {
    return dcc_id;
}

namespace {

constexpr const char* kLog = "ostrevan.installer";
constexpr const char* kVersionMarker = ".version";
constexpr const char* kHashMarker = ".package_sha256";

// Guards plugin_manifest_copy(), which is to be touched only while this is held. Both are
// function-local statics, so they are built on first use and do not depend on initialisation order
// between source files.
std::mutex& manifest_mutex() {
    static std::mutex m;
    return m;
}
std::optional<Json>& plugin_manifest_copy() {
    static std::optional<Json> copy;
    return copy;
}

QString host_folder(const QString& cache_dir, const QString& dcc_id) {
    return cache_dir + QLatin1Char('/') + _dcc_folder_name(dcc_id);
}

// Both places of a marker: the top of the cache folder, then inside <id>/.
QStringList marker_paths(const QString& cache_dir, const QString& dcc_id, const char* marker,
                         bool existing_inner_only) {
    // The order matters to read_marker, which takes the first value that is not empty: the top
    // copy wins when the two disagree.
    QStringList paths{cache_dir + QLatin1Char('/') + QLatin1String(marker)};
    const QString inner = host_folder(cache_dir, dcc_id);
    // Writers pass true, so no marker is aimed at an <id>/ folder that is not there. Readers pass
    // false, because a missing file simply reads as empty.
    if (!existing_inner_only || QFileInfo(inner).isDir())
        paths << inner + QLatin1Char('/') + QLatin1String(marker);
    return paths;
}

QString read_marker_file(const QString& path) {
    // The size limit keeps a marker path that holds something large from being loaded whole. A
    // file that gives no bytes ends as an empty string, the same as a marker with no text, so
    // callers need only one test.
    std::optional<QByteArray> bytes = read_regular_file(path, file_read_limits().settings_bytes);
    if (!bytes) return {};
    if (bytes->startsWith("\xEF\xBB\xBF")) bytes->remove(0, 3);
    QString text = QString::fromUtf8(*bytes);
    text.remove(QChar(QChar::ReplacementCharacter));  // undecodable bytes are skipped
    return text.trimmed();
}

QString read_marker(const QString& cache_dir, const QString& dcc_id, const char* marker) {
    for (const QString& path : marker_paths(cache_dir, dcc_id, marker, false)) {
        const QString value = read_marker_file(path);
        if (!value.isEmpty()) return value;
    }
    return {};
}

void write_marker(const QString& cache_dir, const QString& dcc_id, const char* marker, const QString& value,
                  const QString& kind, const InstallLogCallback& on_log) {
    // An unknown value leaves existing markers alone. This lets the backfill functions pass on
    // whatever they read, even nothing, without blanking a file.
    if (value.isEmpty()) return;
    for (const QString& path : marker_paths(cache_dir, dcc_id, marker, true)) {
        // Each copy is written independently: a failure on the top one is logged and the inner one
        // is still tried. The install goes on, since a missing marker costs at most a later
        // refresh.
        if (Status written = write_file_atomic(path, value.toUtf8()); !written) {
            _emit_install_log(on_log, QStringLiteral("[WARN] %1: could not write %2 marker at %3 (%4)")
                                          .arg(dcc_id, kind, path, written.message));
        }
    }
}

// Applied to manifest hashes and to those written as markers, so a plain string comparison is
// enough: " AB12 " and "ab12" both become "ab12".
QString normalized_hash(const QString& value) {
    return value.trimmed().toLower();
}

// Returns a pointer into the given manifest, so the manifest must outlive its use. The id has to
// match exactly, without the trimming that _manifest_plugin_entry does.
const Json* exact_plugin_entry(const Json& manifest, const QString& dcc_id) {
    const Json* list = manifest.is_object() ? json_find(manifest, "plugins") : nullptr;
    if (!list || !list->is_array()) return nullptr;
    for (const Json& entry : *list) {
        if (entry.is_object() && json_field_text(entry, "id") == dcc_id) return &entry;
    }
    return nullptr;
}

// The server fetch; the caller holds the host's package lock.
std::optional<QString> fetch_locked(const QString& dcc_id, double manifest_timeout,
                                    const InstallLogCallback& on_log, bool force_download) {
    // A local copy held for the whole call; the entry pointer taken below points into it.
    const std::optional<Json> manifest = _get_plugin_manifest(manifest_timeout);
    if (!manifest) {
        _emit_install_log(on_log,
                          QStringLiteral("[WARN] %1: plugin manifest unavailable — cannot download, will use "
                                         "local fallback if present")
                              .arg(dcc_id));
        log_warning(kLog, QStringLiteral("Could not fetch plugin manifest from server"));
        return std::nullopt;
    }
    const Json* entry = exact_plugin_entry(*manifest, dcc_id);
    if (!entry) {
        _emit_install_log(on_log,
                          QStringLiteral("[WARN] %1: plugin not listed in server manifest").arg(dcc_id));
        log_warning(kLog, QStringLiteral("Plugin %1 not found in server manifest").arg(dcc_id));
        return std::nullopt;
    }
    const QString filename = json_field_text(*entry, "filename").trimmed();
    const QString expected = normalized_hash(json_field_text(*entry, "sha256"));
    const QString version = json_field_text(*entry, "version").trimmed();
    if (filename.isEmpty()) return std::nullopt;

    const QString cache = _cached_plugin_dir(dcc_id);
    if (!force_download) {
        const QString cached_version = _read_plugin_version(dcc_id, cache);
        // When the manifest gives no hash, the version alone decides this part. When it gives one,
        // a cache without a hash marker reads as empty and does not match.
        const bool same_hash = expected.isEmpty() || _read_plugin_hash(dcc_id, cache) == expected;
        // Reuse needs a known version, equal versions, an agreeing hash and all required files.
        // With the manifest at 1.5.0, a cache marked 1.4.0 fails the second test and falls through
        // to the download. The first test keeps an unmarked cache from matching a manifest entry
        // that has no version either.
        if (!cached_version.isEmpty() && cached_version == version && same_hash &&
            _plugin_cache_integrity_issues(dcc_id, cache).isEmpty()) {
            // The values already match; writing them again fills in whichever of the two marker
            // places lacked its copy.
            _write_plugin_version_markers(cache, dcc_id, version, on_log);
            _write_plugin_hash_markers(cache, dcc_id, expected, on_log);
            _emit_install_log(on_log,
                              QStringLiteral("[OK] %1: using cached plugin v%2").arg(dcc_id, version));
            log_info(kLog, QStringLiteral("Plugin %1 v%2 already downloaded").arg(dcc_id, version));
            return cache;
        }
    }

    // Comes after the reuse check on purpose: a matching cache is still returned when the manifest
    // has no hash, and only a new download is refused.
    if (expected.isEmpty()) {
        // The package runs as code inside the host: never unchecked. Said
        // before any download starts, as none does.
        const QString reason =
            QStringLiteral("the update server gives no SHA-256 for %1, so it is not downloaded")
                .arg(filename);
        _emit_install_log(on_log,
                          QStringLiteral("[WARN] %1: plugin package refused: %2").arg(dcc_id, reason));
        log_error(kLog, QStringLiteral("Refused plugin %1: %2").arg(dcc_id, reason));
        return std::nullopt;
    }
    _emit_install_log(on_log, QStringLiteral("[RUN] %1: downloading plugin package").arg(dcc_id));
    try {
        // Extracts beside the cache and swaps it in, so a refused member
        // leaves the old cache as it was.
        _download_plugin_package(dcc_id, filename, expected);
    } catch (const std::exception& error) {
        const QString reason = QString::fromUtf8(error.what());
        _emit_install_log(on_log,
                          QStringLiteral("[WARN] %1: plugin download failed (%2)").arg(dcc_id, reason));
        log_error(kLog, QStringLiteral("Failed to download/extract plugin %1: %2").arg(dcc_id, reason));
        return std::nullopt;
    }
    // Written only once the new package is in place. Markers set earlier would sit in the folder
    // that the swap replaces, or would label the old files with the new version if the download
    // failed.
    _write_plugin_version_markers(cache, dcc_id, version, on_log);
    _write_plugin_hash_markers(cache, dcc_id, expected, on_log);
    _emit_install_log(on_log, QStringLiteral("[OK] %1: downloaded plugin v%2").arg(dcc_id, version));
    log_info(kLog, QStringLiteral("Downloaded plugin %1 v%2 to %3").arg(dcc_id, version, cache));
    return cache;
}

}  // namespace

// ---- Manifest copy ----

std::optional<Json> _get_plugin_manifest(double timeout) {
    {
        // Held only to look at the copy, not during the fetch below, so a slow server does not
        // block threads that merely need the mutex. Two first callers may therefore both fetch.
        std::lock_guard lock(manifest_mutex());
        if (plugin_manifest_copy()) return plugin_manifest_copy();
    }
    std::optional<Json> fetched = _fetch_manifest(PLUGINS_MANIFEST_URL(), timeout);
    // A reply that is not an object counts as a failure and is not stored, so the next call asks
    // the server again.
    if (!fetched || !fetched->is_object()) return std::nullopt;
    std::lock_guard lock(manifest_mutex());
    // The first stored manifest stays. A caller that lost the race drops its own result and
    // returns the stored one, so all callers work from the same data until a reset.
    if (!plugin_manifest_copy()) plugin_manifest_copy() = std::move(*fetched);
    return plugin_manifest_copy();
}

void _reset_installer_plugin_manifest() {
    std::lock_guard lock(manifest_mutex());
    plugin_manifest_copy().reset();
}

// Returns a copy of the entry, not a pointer: get_plugin_bridge_dir passes a temporary manifest
// that is gone once the call's statement ends.
std::optional<Json> _manifest_plugin_entry(const QString& dcc_id, const std::optional<Json>& manifest) {
    if (!manifest || !manifest->is_object()) return std::nullopt;
    const Json* list = json_find(*manifest, "plugins");
    if (!list || !list->is_array()) return std::nullopt;
    for (const Json& entry : *list) {
        if (entry.is_object() && json_field_text(entry, "id").trimmed() == dcc_id) return entry;
    }
    return std::nullopt;
}

// ---- Markers ----

void _write_plugin_version_markers(const QString& cache_dir, const QString& dcc_id, const QString& version,
                                   const InstallLogCallback& on_log) {
    write_marker(cache_dir, dcc_id, kVersionMarker, version.trimmed(), QStringLiteral("version"), on_log);
}

void _write_plugin_hash_markers(const QString& cache_dir, const QString& dcc_id, const QString& sha256,
                                const InstallLogCallback& on_log) {
    write_marker(cache_dir, dcc_id, kHashMarker, normalized_hash(sha256), QStringLiteral("hash"), on_log);
}

// Reads one value and writes it to both places. If the top says 1.4.0 and the inner copy 1.3.0,
// both say 1.4.0 afterwards; if neither exists, nothing is written.
void _backfill_plugin_version_markers(const QString& cache_dir, const QString& dcc_id,
                                      const InstallLogCallback& on_log) {
    _write_plugin_version_markers(cache_dir, dcc_id, _read_plugin_version(dcc_id, cache_dir), on_log);
}

void _backfill_plugin_hash_markers(const QString& cache_dir, const QString& dcc_id,
                                   const InstallLogCallback& on_log) {
    _write_plugin_hash_markers(cache_dir, dcc_id, _read_plugin_hash(dcc_id, cache_dir), on_log);
}

QString _read_plugin_version(const QString& dcc_id, const QString& cache_dir) {
    return read_marker(cache_dir, dcc_id, kVersionMarker);
}

QString _read_plugin_hash(const QString& dcc_id, const QString& cache_dir) {
    return read_marker(cache_dir, dcc_id, kHashMarker).toLower();
}

bool _plugin_cache_looks_usable(const QString& dcc_id, const QString& cache_dir) {
    return QFileInfo(cache_dir).isDir() && QFileInfo(host_folder(cache_dir, dcc_id)).isDir();
}

QStringList _plugin_cache_integrity_issues(const QString& dcc_id, const QString& cache_dir) {
    // Without the host's folder the finer checks would only add noise, so this issue is reported
    // alone.
    if (!_plugin_cache_looks_usable(dcc_id, cache_dir)) return {QStringLiteral("missing_dcc_root")};
    QStringList issues;
    if (dcc_id == QLatin1String("houdini")) {
        // These paths are relative to the cache folder, not to the <id>/ folder inside it: core
        // and workflows lie beside houdini.
        for (const char* relative : {"core", "workflows/manifest.json", "houdini/python3.11libs"}) {
            if (!QFileInfo::exists(cache_dir + QLatin1Char('/') + QLatin1String(relative))) {
                issues << QStringLiteral("missing:") + QDir::toNativeSeparators(QLatin1String(relative));
            }
        }
    }
    return issues;
}

// ---- Resolution ----

std::optional<QString> _fetch_plugin_from_server(const QString& dcc_id, double manifest_timeout,
                                                 const InstallLogCallback& on_log, bool force_download) {
    // Held until the return, so the reuse check, the swap of the folder and the marker writes
    // happen as one step for this host.
    const KeyLock package_lock(plugin_package_lock_key(dcc_id));
    return fetch_locked(dcc_id, manifest_timeout, on_log, force_download);
}

std::optional<QString> get_plugin_bridge_dir(const QString& dcc_id, const QString& bridge_dir,
                                             const InstallLogCallback& on_log) {
    // Checked before the lock, so a disabled host neither waits for another resolution nor touches
    // the server or its cache.
    if (!is_plugin_softlaunch_enabled(dcc_id)) {
        _emit_install_log(on_log,
                          QStringLiteral("[SKIP] %1: temporarily disabled for the soft launch").arg(dcc_id));
        return std::nullopt;
    }
    // One resolution or plug-in update of a host at a time: both replace its cache folder.
    const KeyLock package_lock(plugin_package_lock_key(dcc_id));
    constexpr double kManifestTimeout = 5.0;
    // With no manifest or no entry, both server values stay empty. The comparisons below are then
    // skipped and the cache can still serve offline.
    const std::optional<Json> entry = _manifest_plugin_entry(dcc_id, _get_plugin_manifest(kManifestTimeout));
    const QString server_version = entry ? json_field_text(*entry, "version").trimmed() : QString();
    const QString server_hash = entry ? normalized_hash(json_field_text(*entry, "sha256")) : QString();

    const QString cache = _cached_plugin_dir(dcc_id);
    if (_plugin_cache_looks_usable(dcc_id, cache)) {
        // Done before the reads so that a marker present in only one place is copied to the other
        // even when the cache is then used unchanged.
        _backfill_plugin_version_markers(cache, dcc_id, on_log);
        _backfill_plugin_hash_markers(cache, dcc_id, on_log);
        const QString cached_version = _read_plugin_version(dcc_id, cache);
        const QString cached_hash = _read_plugin_hash(dcc_id, cache);
        QStringList issues = _plugin_cache_integrity_issues(dcc_id, cache);
        if (!server_version.isEmpty()) {
            if (cached_version.isEmpty()) {
                issues << QStringLiteral("missing_version_marker");
            } else if (cached_version != server_version) {
                // Gives, for example, "version_mismatch:1.4.0->1.5.0". Any difference counts, so a
                // server that goes back to an older version also triggers a refresh.
                issues << QStringLiteral("version_mismatch:%1->%2").arg(cached_version, server_version);
            }
        }
        if (!server_hash.isEmpty()) {
            if (cached_hash.isEmpty()) {
                issues << QStringLiteral("missing_hash_marker");
            } else if (cached_hash != server_hash) {
                // Only the first 12 characters go into the log line; the comparison above used the
                // full hashes.
                issues
                    << QStringLiteral("hash_mismatch:%1->%2").arg(cached_hash.left(12), server_hash.left(12));
            }
        }
        // A refresh needs an entry to fetch. Without one, the cache is used even if issues were
        // found, as no better source is known at this point.
        if (!issues.isEmpty() && entry) {
            _emit_install_log(
                on_log,
                QStringLiteral("[RUN] %1: cached plugin invalid/outdated (%2); refreshing from server")
                    .arg(dcc_id, issues.join(QStringLiteral(", "))));
            // Calls fetch_locked directly because this function already holds the package lock.
            // The force flag skips the reuse check, since the cache was just judged unfit.
            const std::optional<QString> refreshed = fetch_locked(dcc_id, kManifestTimeout, on_log, true);
            if (refreshed && _plugin_cache_looks_usable(dcc_id, *refreshed)) {
                _emit_install_log(
                    on_log,
                    QStringLiteral("[OK] %1: refreshed cached plugin source %2").arg(dcc_id, *refreshed));
                return refreshed;
            }
            _emit_install_log(
                on_log, QStringLiteral("[WARN] %1: refresh failed; trying bundled fallback").arg(dcc_id));
        } else {
            _emit_install_log(on_log,
                              QStringLiteral("[OK] %1: using cached plugin source %2").arg(dcc_id, cache));
            return cache;
        }
    }

    if (!bridge_dir.isEmpty()) {
        // The host's own folder is tested, but bridge_dir is returned: callers expect the parent
        // that holds <id>/, the same shape as the cache folder.
        const QString bundled = host_folder(bridge_dir, dcc_id);
        if (QFileInfo::exists(bundled)) {
            _emit_install_log(on_log,
                              QStringLiteral("[OK] %1: using bundled plugin source %2").arg(dcc_id, bundled));
            return bridge_dir;
        }
    }

    _emit_install_log(
        on_log, QStringLiteral("[RUN] %1: no local plugin source found, checking update server").arg(dcc_id));
    // Reached when the cache was unusable or its refresh failed, and no bundled copy exists. After
    // a failed refresh this is a second attempt at the server.
    if (const std::optional<QString> fetched = fetch_locked(dcc_id, kManifestTimeout, on_log, false);
        fetched && QFileInfo::exists(*fetched)) {
        return fetched;
    }
    _emit_install_log(
        on_log,
        QStringLiteral("[FAIL] %1: no cached, bundled, or downloadable plugin source found").arg(dcc_id));
    log_warning(kLog, QStringLiteral("Plugin source for %1 not found (server or local)").arg(dcc_id));
    return std::nullopt;
}

}  // namespace ostrevan
