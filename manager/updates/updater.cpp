/*
 * Reads the update server's JSON manifests, compares the versions offered with the installed ones,
 * and downloads and installs packages for the manager, the plug-ins and the workflows. Manifests
 * come through _fetch_manifest, which logs a failed fetch and returns nothing, while the download
 * functions report failure by throwing through fail_update. A plug-in or workflow install keeps a
 * fixed order: package lock, download into a temporary folder, replacement of the target folder,
 * and only then the record of the new version. Process-wide state sits in function-local statics
 * guarded by updater_mutex; the marks of running plug-in updates sit in a JSON file guarded by
 * pending_mutex.
 */
#include "manager/updates/updater.h"

#include "manager/app/app_context.h"
#include "manager/app/archive.h"
#include "manager/app/config.h"
#include "manager/app/files.h"
#include "manager/app/host_ids.h"
#include "manager/app/http_client.h"
#include "manager/app/key_lock.h"
#include "manager/app/logging.h"
#include "manager/app/url_rules.h"
#include "manager/updates/download_folders.h"
#include "manager/updates/self_update.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <stdexcept>

namespace ostrevan {

const char* const VERSION = APP_VERSION;

namespace {

constexpr const char* kUpdaterLog = "ostrevan.updater";

// Guards the timings, the last manager hash, the manifest copy and the check count. It is not
// recursive, so code that holds it must not call updater_timings() or note_plugin_check(), which
// lock it themselves.
std::mutex& updater_mutex() {
    static std::mutex m;
    return m;
}
// Like the other slot functions here, it hands out a bare reference without locking; the caller
// has to hold updater_mutex for as long as it uses the reference.
UpdaterTimings& updater_timings_slot() {
    static UpdaterTimings t;
    return t;
}
QString& expected_sha256_slot() {
    static QString hash;
    return hash;
}
// The plug-ins manifest that a download without a hash of its own looks the
// hash up in. It is taken again when a plug-in check has read the manifest
// since (the offers of that check may be newer releases), and a failed fetch
// is not kept: the manager runs for days, and one bad moment must not refuse
// every later download.
struct PluginManifestCopy {
    std::optional<Json> manifest;
    // The copy counts as current while this equals the running count: one taken at count 3 serves
    // downloads until a check raises the count to 4.
    std::uint64_t taken_after_check = 0;  // the check count when it was taken
};
PluginManifestCopy& plugin_manifest_cache() {
    static PluginManifestCopy copy;
    return copy;
}
// Counts the plug-in checks and catalogs that read the manifest.
std::uint64_t& plugin_checks_slot() {
    static std::uint64_t checks = 0;
    return checks;
}
// Called only once a manifest has been read, so a failed check leaves an existing manifest copy in
// use.
void note_plugin_check() {
    std::lock_guard lock(updater_mutex());
    ++plugin_checks_slot();
}

[[noreturn]] void fail_update(const QString& message) {
    throw std::runtime_error(message.toStdString());
}

HttpRequest update_request(const QString& url) {
    HttpRequest req;
    req.url = url;
    req.headers = {{QStringLiteral("User-Agent"), QString::fromLatin1(UPDATER_USER_AGENT)}};
    // Plain http only to this machine (a local stand-in); an https address
    // may not be redirected to plain http.
    req.https_only = url.startsWith(QLatin1String("https:"), Qt::CaseInsensitive);
    // A plain http request follows no redirect at all, so a local server cannot send the request
    // on to another address.
    req.follow_redirects = req.https_only;
    return req;
}

// The floor of 1 ms keeps a tiny or negative value from becoming 0, which the requests here use to
// mean no limit. So 2.5 gives 2500, and 0.0004 gives 1 instead of 0.
std::chrono::milliseconds seconds_ms(double seconds) {
    return std::chrono::milliseconds(std::max<qint64>(1, qint64(seconds * 1000.0)));
}

QString trimmed_text(const Json& object, std::string_view key) {
    return json_field_text(object, key).trimmed();
}

// The match is exact and case-sensitive, so an id with a stray space or another case counts as
// unknown.
bool is_known_host_id(const QString& id) {
    return KNOWN_HOST_IDS().contains(id);
}

void warn_unknown_host(const QString& id) {
    log_warning(kUpdaterLog, QStringLiteral("Skipping plug-in entry with unknown host id %1").arg(id));
}

// The result points into the manifest passed in, which must outlive it. Null covers a manifest
// that is not an object, one without the list, and a list that is not an array.
const Json* plugin_entries(const Json& manifest) {
    const Json* list = manifest.is_object() ? json_find(manifest, "plugins") : nullptr;
    return list && list->is_array() ? list : nullptr;
}

// An empty object is what a failed fetch leads to; skipping it keeps the states stored earlier. A
// failed save is only logged, so the check that called this still gives its result.
void store_states(const Json& states) {
    if (states.empty()) return;
    if (Status saved = set_plugin_release_states(states); !saved) {
        log_warning(kUpdaterLog,
                    QStringLiteral("Could not store plug-in release states: %1").arg(saved.message));
    }
}

// The states just read win over the stored ones, so a check acts on the current manifest even when
// saving the states failed.
QString state_of(const Json& states, const QString& id) {
    const Json* found = json_find(states, u8(id));
    if (found && found->is_string()) return qstr(found->get<std::string>());
    return get_plugin_release_state(id);
}

QString installed_plugin_version(const InstalledVersions& installed, const QString& id) {
    for (const auto& [host, version] : installed.plugins) {
        if (host == id) return version;
    }
    // A host without a record counts as 0.0.0, so a first release such as 0.0.1 is already newer
    // and gets offered.
    return QStringLiteral("0.0.0");
}

// The local name of a package file: its last path component.
QString package_file_name(const QString& filename) {
    QString name = filename;
    // Backslashes are turned first so that the split works for both separators: "rel\2.1\pack.zip"
    // gives "pack.zip" on every platform.
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    name = name.section(QLatin1Char('/'), -1);
    // A name that ends in a slash leaves an empty component, and the dot names would mean the
    // temporary folder or its parent instead of a file in it.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) {
        fail_update(QStringLiteral("Invalid package file name: ") + filename);
    }
    return name;
}

// Slashes stay unescaped so that a file in a subfolder keeps its path, while other special
// characters are encoded: "a/pack 1.zip" becomes "a/pack%201.zip".
QString download_url(const QString& kind, const QString& filename) {
    return DOWNLOAD_BASE_URL() + QLatin1Char('/') + kind + QLatin1Char('/') +
           QString::fromLatin1(QUrl::toPercentEncoding(filename, "/"));
}

// The folder was already made by the constructor of dir_out, which also owns it: the returned path
// is good only while that object lives. The prefix serves the error message alone.
QString make_temp_dir(const QString& prefix, QTemporaryDir& dir_out) {
    if (!dir_out.isValid()) fail_update(QStringLiteral("Could not create a temporary folder ") + prefix);
    return dir_out.path();
}

// QTemporaryDir replaces the six trailing X characters with random ones, so parallel downloads get
// folders of their own.
QString temp_template(const QString& prefix) {
    return QDir::tempPath() + QLatin1Char('/') + prefix + QStringLiteral("XXXXXX");
}

// The archive is unpacked into the staging folder that replace_dir_atomically supplies, not
// straight into the target. A failed replacement comes out as an exception, so callers do not go
// on to record a version.
void replace_with_archive(const QString& archive, const QString& target) {
    const Status replaced = replace_dir_atomically(
        target, [&archive](const QString& staging) { return extract_archive(archive, staging); });
    if (!replaced) fail_update(replaced.message);
}

}  // namespace

// ---- Addresses ----

QString UPDATE_BASE() {
    // Trailing slashes are cut because each address below adds its own; a base ending in "/" would
    // otherwise give "//latest.json".
    QString base = app_context().env.update_base_url.trimmed();
    while (base.endsWith(QLatin1Char('/'))) base.chop(1);
    return base;
}
QString MANAGER_MANIFEST_URL() {
    return UPDATE_BASE() + QStringLiteral("/manager/manifest.json");
}
QString LATEST_URL() {
    return UPDATE_BASE() + QStringLiteral("/latest.json");
}
QString PLUGINS_MANIFEST_URL() {
    return UPDATE_BASE() + QStringLiteral("/plugins/manifest.json");
}
QString WORKFLOWS_MANIFEST_URL() {
    return UPDATE_BASE() + QStringLiteral("/workflows/manifest.json");
}
QString DOWNLOAD_BASE_URL() {
    return UPDATE_BASE() + QStringLiteral("/download");
}

HttpRequest _update_server_request(const QString& url) {
    return update_request(url);
}

const QStringList& KNOWN_HOST_IDS() {
    // Built once, on first use, in the order of HOST_IDENTITIES.
    static const QStringList ids = [] {
        QStringList all;
        for (const HostIdentity& host : HOST_IDENTITIES) all << QString::fromLatin1(host.id);
        return all;
    }();
    return ids;
}

// Returns a copy made under the lock, so a caller keeps one consistent set of values even if
// set_updater_timings runs in the meantime.
UpdaterTimings updater_timings() {
    std::lock_guard lock(updater_mutex());
    return updater_timings_slot();
}

void set_updater_timings(const UpdaterTimings& timings) {
    std::lock_guard lock(updater_mutex());
    updater_timings_slot() = timings;
}

// Empty until a manager check has read a manifest, and again after one whose manifest had no hash
// for this platform.
QString _expected_sha256() {
    std::lock_guard lock(updater_mutex());
    return expected_sha256_slot();
}

// ---- Common layer ----

std::optional<Json> _fetch_manifest(const QString& url, double timeout) {
    // A refused address ends like a network failure, with a warning and no value, so callers need
    // no separate path for it.
    if (!url_is_https_or_loopback(url)) {
        log_warning(kUpdaterLog, QStringLiteral("Failed to fetch manifest %1: %2")
                                     .arg(url, QStringLiteral("not an https address")));
        return std::nullopt;
    }
    HttpRequest req = update_request(url);
    // The given time bounds the connecting and each silence separately. An answer that arrives
    // slowly but steadily may therefore take longer in total than the timeout.
    req.connect_timeout = seconds_ms(timeout);
    req.stall_timeout = seconds_ms(timeout);
    req.timeout = std::chrono::milliseconds(0);
    // Only the stall time-out bounds the fetch: an answer that never stops
    // is ended by its length instead.
    req.max_body_bytes = updater_timings().manifest_max_bytes;
    const HttpResponse resp = http_request(req);
    QString error;
    // A transport error, a status outside 200 to 299 and a body that is not JSON all end in the
    // one warning below. Valid JSON of another kind, such as an array, is still returned, so
    // callers check is_object() themselves.
    if (!resp.error.isEmpty()) {
        error = resp.error;
    } else if (resp.status < 200 || resp.status >= 300) {
        error = QStringLiteral("HTTP Error %1").arg(resp.status);
    } else {
        std::string parse_error;
        if (auto parsed =
                parse_json(std::string_view(resp.body.constData(), size_t(resp.body.size())), &parse_error)) {
            return parsed;
        }
        error = QStringLiteral("invalid JSON: ") + qstr(parse_error);
    }
    log_warning(kUpdaterLog, QStringLiteral("Failed to fetch manifest %1: %2").arg(url, error));
    return std::nullopt;
}

// Splits a version into its numbers, kept as digit strings so that no length can overflow:
// "v1.02.0" gives "1", "2", "0". The count of parts is free. An empty text, "1..2" or "1.2-beta"
// gives no value, because each part must be made of ASCII digits.
std::optional<VersionNumbers> _parse_semver(const QString& version) {
    QString text = version;
    while (text.startsWith(QLatin1Char('v'))) text.remove(0, 1);
    VersionNumbers numbers;
    for (const QString& piece : text.split(QLatin1Char('.'))) {
        if (piece.isEmpty()) return std::nullopt;
        for (const QChar c : piece) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
        }
        // Leading zeros go because compare_versions takes the longer string for the larger number.
        // The last digit always stays, so "000" becomes "0" and not an empty part.
        qsizetype first = 0;
        while (first + 1 < piece.size() && piece[first] == QLatin1Char('0')) ++first;
        numbers.push_back(piece.mid(first));
    }
    return numbers;
}

// Returns -1, 0 or 1. Both lists must come from _parse_semver, since the comparison relies on
// parts without leading zeros.
int compare_versions(const VersionNumbers& a, const VersionNumbers& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        // Without leading zeros the longer part is the larger number, so "10" beats "9"; a plain
        // text comparison would order them the other way round. Parts of equal length compare
        // correctly as text.
        if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
        if (const int c = a[i].compare(b[i]); c != 0) return c < 0 ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    // With all shared parts equal, the longer list is the greater one: 1.2.0 counts as newer than
    // 1.2.
    return a.size() < b.size() ? -1 : 1;
}

// An unreadable version on either side gives false, so a malformed manifest value cannot produce
// an offer by comparison. Equal versions are not newer either.
bool _is_newer(const QString& remote, const QString& local) {
    const auto r = _parse_semver(remote);
    const auto l = _parse_semver(local);
    return r && l && compare_versions(*r, *l) > 0;
}

// Fixed when the program is built. It must name the same platform as _hash_key, because
// check_for_update pairs the address under one key with the hash under the other.
QString _platform_key() {
#if defined(Q_OS_MACOS)
    return QStringLiteral("mac_url");
#elif defined(Q_OS_WIN)
    return QStringLiteral("win_url");
#else
    return QStringLiteral("linux_url");
#endif
}

QString _hash_key() {
#if defined(Q_OS_MACOS)
    return QStringLiteral("mac_sha256");
#elif defined(Q_OS_WIN)
    return QStringLiteral("win_sha256");
#else
    return QStringLiteral("linux_sha256");
#endif
}

// Checks that the package address belongs to the announced version by reading the version out of
// the file name. "manager-2.3.1.zip" fits "v2.3.1" but not "2.4.0", and not "2.3" either, because
// compare_versions also counts the parts.
bool _matches_manifest_version(const QString& latest, const QString& url) {
    const QString name = url.section(QLatin1Char('/'), -1);
    static const QRegularExpression run(QStringLiteral("(\\d+)\\.(\\d+)\\.(\\d+)"));
    QString last;
    // The last run of three numbers in the name wins, so an earlier dotted number in it does not
    // decide.
    for (auto it = run.globalMatch(name); it.hasNext();) last = it.next().captured(0);
    // A name without such a run gives nothing to compare, and the address is accepted.
    if (last.isEmpty()) return true;
    const auto in_name = _parse_semver(last);
    const auto wanted = _parse_semver(latest);
    return in_name && wanted && compare_versions(*in_name, *wanted) == 0;
}

ManagerUpdateCheck check_for_update(const QString& given_version, double timeout) {
    const QString current = given_version.isEmpty() ? QString::fromLatin1(VERSION) : given_version;
    ManagerUpdateCheck none;
    // A check that finds nothing to offer reports the running version as the latest one.
    none.latest = current;
    std::optional<Json> manifest = _fetch_manifest(MANAGER_MANIFEST_URL(), timeout);
    // The second address is asked only when the first fetch gave no value. A first answer that is
    // JSON but not an object is not replaced by it and ends in the exception below.
    if (!manifest) manifest = _fetch_manifest(LATEST_URL(), timeout);
    if (!manifest) return none;
    if (!manifest->is_object()) fail_update(QStringLiteral("Update manifest is not a JSON object"));

    const QString latest = json_field_text(*manifest, "version");
    const QString url = json_field_text(*manifest, u8(_platform_key()).c_str());
    const QString minimum = json_field_text(*manifest, "minimum_version");
    // The default sentence applies only when the key is absent; a value that is present is turned
    // into text whatever its JSON type.
    const Json* reason_value = json_find(*manifest, "force_update_reason");
    const QString reason =
        reason_value ? json_to_text(*reason_value) : QStringLiteral("A required update is available.");
    const QString sha256 = json_field_text(*manifest, u8(_hash_key()).c_str());
    {
        // Stored before the early returns below, so the slot follows the last manifest read even
        // when that check offers nothing. The result carries its own copy, which ties the hash to
        // the address of the same check.
        std::lock_guard lock(updater_mutex());
        expected_sha256_slot() = sha256;
    }
    if (latest.isEmpty() || url.isEmpty()) return none;
    if (!_matches_manifest_version(latest, url)) {
        log_warning(
            kUpdaterLog,
            QStringLiteral("Ignoring mismatched update manifest for platform package: latest=%1, url=%2")
                .arg(latest, url));
        return none;
    }
    // Version, address and reason are filled in even when the running build is current; available
    // is what tells a caller whether there is an update.
    ManagerUpdateCheck result;
    result.latest = latest;
    result.url = url;
    result.reason = reason;
    result.sha256 = sha256;
    // A minimum above the running version forces the update only if the latest build is newer too.
    // Running 1.4.0 with minimum 1.5.0 and latest 1.6.0 gives a forced offer; with latest 1.4.0
    // there is no offer, only the warning.
    const bool required = !minimum.isEmpty() && _is_newer(minimum, current);
    if (_is_newer(latest, current)) {
        result.available = true;
        result.forced = required;
    } else if (required) {
        // Updating to a build that is not newer would only start the same
        // demand again: the user would be stuck in a loop of forced updates.
        log_warning(kUpdaterLog,
                    QStringLiteral("Ignoring minimum version %1: latest %2 is not newer than the running %3")
                        .arg(minimum, latest, current));
    }
    return result;
}

// Gives an object from host id to normalized state, and an empty one when there is no manifest or
// no plug-in list. Blank ids are skipped silently, unknown ones with a warning.
Json _plugin_states_from_manifest(const std::optional<Json>& manifest) {
    Json states = Json::object();
    if (!manifest) return states;
    const Json* list = plugin_entries(*manifest);
    if (!list) return states;
    for (const Json& entry : *list) {
        if (!entry.is_object()) continue;
        const QString id = json_field_text(entry, "id");
        if (id.trimmed().isEmpty()) continue;
        if (!is_known_host_id(id)) {
            warn_unknown_host(id);
            continue;
        }
        // An entry without a state passes a null value on, leaving the choice of a default to
        // normalize_plugin_release_state. When an id occurs twice, the later entry overwrites the
        // earlier one.
        const Json* state = json_find(entry, "state");
        states[u8(id)] = u8(normalize_plugin_release_state(state ? *state : Json()));
    }
    return states;
}

Json refresh_plugin_release_states(double timeout) {
    // A failed fetch yields an empty object, which store_states ignores, so the states stored last
    // stay in force.
    const Json states = _plugin_states_from_manifest(_fetch_manifest(PLUGINS_MANIFEST_URL(), timeout));
    store_states(states);
    return states;
}

// Returns only after a complete download; a refused address, a transport error or a bad status
// throws. An empty expected hash means that the file is not compared with anything, so callers
// that need the check must refuse an empty hash beforehand.
void _download_file(const QString& url, const QString& dest, const QString& expected_sha256,
                    const DownloadProgress& progress) {
    if (!url_is_https_or_loopback(url))
        fail_update(QStringLiteral("Refusing to download over plain http: ") + url);
    const UpdaterTimings timings = updater_timings();
    HttpRequest req = update_request(url);
    req.connect_timeout = timings.download_connect;
    req.stall_timeout = timings.download_stall;
    // No limit on the total time: a large package on a slow line may take as long as it needs
    // while data keeps coming, and the stall time-out ends a silent one.
    req.timeout = std::chrono::milliseconds(0);
    DownloadOptions options;
    options.expected_sha256 = expected_sha256.trimmed();
    if (progress) {
        // Reports before the first byte are held back, so the caller's progress starts with a real
        // amount. The capture by reference holds because http_download returns its result before
        // progress goes out of scope.
        options.progress = [&progress](qint64 received, qint64 total) {
            if (received > 0) progress(received, total);
        };
    }
    const DownloadResult result = http_download(req, dest, options);
    if (!result.ok()) {
        // The transport's own message goes first, since it says more than a status does; the
        // status is used when there is no such message.
        if (!result.response.error.isEmpty()) fail_update(result.response.error);
        fail_update(QStringLiteral("HTTP Error %1 for %2").arg(result.response.status).arg(url));
    }
    if (!options.expected_sha256.isEmpty()) {
        log_info(kUpdaterLog, QStringLiteral("SHA-256 verified: %1").arg(result.sha256.left(16)));
    }
}

// ---- Plug-in packages ----

void _reset_plugin_manifest_cache() {
    std::lock_guard lock(updater_mutex());
    // The next download without a hash of its own then fetches the manifest again, whatever the
    // check count says.
    plugin_manifest_cache() = {};
}

// Lists the enabled hosts whose manifest version is newer than the recorded one. An empty list
// stands for a failed fetch as well as for nothing new; the two differ only in the log.
std::vector<PluginUpdate> check_plugin_updates(double timeout) {
    const std::optional<Json> manifest = _fetch_manifest(PLUGINS_MANIFEST_URL(), timeout);
    if (!manifest || !manifest->is_object() || manifest->empty()) return {};
    note_plugin_check();
    const Json states = _plugin_states_from_manifest(manifest);
    store_states(states);
    const InstalledVersions installed = get_installed_versions();
    std::vector<PluginUpdate> updates;
    const Json* list = plugin_entries(*manifest);
    if (!list) return updates;
    for (const Json& entry : *list) {
        if (!entry.is_object()) continue;
        const QString id = json_field_text(entry, "id");
        if (!is_known_host_id(id)) continue;  // warned while building the states
        // The state from this manifest decides, so a host switched off on the server gets no offer
        // even if its version is newer.
        if (state_of(states, id) != QLatin1String(PLUGIN_STATE_ENABLED)) continue;
        const QString server = json_field_text(entry, "version");
        const QString local = installed_plugin_version(installed, id);
        if (!_is_newer(server, local)) continue;
        const QString name = json_field_text(entry, "name");
        // The hash travels with the offer, so download_plugin_update normally has no need to look
        // it up in the manifest copy.
        updates.push_back({id, name.isEmpty() ? id : name, local, server, json_field_text(entry, "filename"),
                           trimmed_text(entry, "sha256")});
    }
    return updates;
}

// Collects the releases of one host: the entry itself first, then the objects in its "versions"
// list. Releases without a version or a file name are dropped, as they could not be downloaded or
// recorded.
std::vector<PluginRelease> _plugin_release_entries(const Json& entry) {
    std::vector<const Json*> offered{&entry};
    if (const Json* more = json_find(entry, "versions"); more && more->is_array()) {
        for (const Json& item : *more) {
            if (item.is_object()) offered.push_back(&item);
        }
    }
    std::vector<PluginRelease> releases;
    for (const Json* item : offered) {
        PluginRelease r{trimmed_text(*item, "version"), trimmed_text(*item, "filename"),
                        trimmed_text(*item, "sha256"), trimmed_text(*item, "label")};
        if (r.version.isEmpty() || r.filename.isEmpty()) continue;
        // Version and file name together identify a release, and the first one stays. Since the
        // entry itself comes first, its hash and label win over a repetition in the list.
        const bool seen = std::any_of(releases.begin(), releases.end(), [&r](const PluginRelease& o) {
            return o.version == r.version && o.filename == r.filename;
        });
        if (!seen) releases.push_back(std::move(r));
    }
    // Descending by (0, numbers) for versions that read and (1, text) for
    // the others, so the unreadable ones come first; stable for equal keys.
    std::stable_sort(releases.begin(), releases.end(), [](const PluginRelease& a, const PluginRelease& b) {
        const auto va = _parse_semver(a.version);
        const auto vb = _parse_semver(b.version);
        // If only one of the two reads as numbers, the other goes first. For example "1.9.0",
        // "nightly" and "1.10.0" end up as "nightly", "1.10.0", "1.9.0".
        if (bool(va) != bool(vb)) return !va;
        if (!va) return a.version > b.version;
        return compare_versions(*va, *vb) > 0;
    });
    return releases;
}

// Unlike check_plugin_updates, this ignores what is installed: every enabled host in the manifest
// appears with all its releases, so older versions can be chosen too.
PluginReleaseCatalog get_plugin_release_catalog(double timeout) {
    const std::optional<Json> manifest = _fetch_manifest(PLUGINS_MANIFEST_URL(), timeout);
    if (!manifest || !manifest->is_object()) return {};
    note_plugin_check();
    const Json states = _plugin_states_from_manifest(manifest);
    store_states(states);
    PluginReleaseCatalog catalog;
    const Json* list = plugin_entries(*manifest);
    if (!list) return catalog;
    for (const Json& entry : *list) {
        if (!entry.is_object()) continue;
        const QString id = trimmed_text(entry, "id");
        if (id.isEmpty() || !is_known_host_id(id)) continue;
        if (state_of(states, id) != QLatin1String(PLUGIN_STATE_ENABLED)) continue;
        const QString name = json_field_text(entry, "name");
        PluginCatalogEntry value{id, name.isEmpty() ? id : name, trimmed_text(entry, "version"),
                                 _plugin_release_entries(entry)};
        // A repeated id replaces the earlier entry but keeps its place in the order, so the
        // catalog holds each host once and the last entry counts.
        auto same = std::find_if(catalog.begin(), catalog.end(),
                                 [&id](const PluginCatalogEntry& e) { return e.id == id; });
        if (same != catalog.end()) {
            *same = std::move(value);
        } else {
            catalog.push_back(std::move(value));
        }
    }
    return catalog;
}

// Downloads, unpacks and returns the cache folder, but takes no package lock and records no
// version; download_plugin_update does both around this call.
QString _download_plugin_package(const QString& dcc_id, const QString& filename, const QString& sha256,
                                 const DownloadProgress& progress) {
    // The package runs as code inside the host: never unchecked.
    if (sha256.trimmed().isEmpty()) fail_update(QStringLiteral("no SHA-256 in manifest"));
    // The full name goes into the address, while only its last component names the local file, so
    // the archive lands directly in the temporary folder.
    const QString local_name = package_file_name(filename);
    QTemporaryDir temp(temp_template(QStringLiteral("ov_plugin_%1_").arg(dcc_id)));
    const QString temp_dir = make_temp_dir(QStringLiteral("ov_plugin_"), temp);
    // Tells the start of another copy that this folder is in use; declared
    // after `temp`, so it lets go before the folder is removed.
    const DownloadFolderHold in_use(temp_dir);
    const QString archive = temp_dir + QLatin1Char('/') + local_name;
    _download_file(download_url(QStringLiteral("plugins"), filename), archive, sha256, progress);
    const QString cache = get_ostrevan_data_dir() + QStringLiteral("/plugins/") + dcc_id;
    // Reached only when the download did not throw, so a failed or mismatching package leaves the
    // present cache folder as it was.
    replace_with_archive(archive, cache);
    return cache;
}

namespace {

// The plug-ins manifest copy, taken now when there is none or a plug-in check
// has read the manifest since it was taken; an empty object when the fetch
// fails (and nothing kept, so the next download asks again).
Json plugin_manifest_copy() {
    std::unique_lock lock(updater_mutex());
    PluginManifestCopy& copy = plugin_manifest_cache();
    if (copy.manifest && copy.taken_after_check == plugin_checks_slot()) return *copy.manifest;
    const std::uint64_t checks = plugin_checks_slot();
    const double timeout = updater_timings_slot().package_manifest_timeout;
    // The mutex is released for the fetch, as a slow server would otherwise block everyone who
    // needs the timings or the check count. Two downloads may then fetch at the same time; the
    // later one to finish leaves its copy.
    lock.unlock();
    std::optional<Json> fetched = _fetch_manifest(PLUGINS_MANIFEST_URL(), timeout);
    if (!fetched || !fetched->is_object()) return Json::object();
    lock.lock();
    // A check that ended during the fetch leaves the copy due again.
    copy.manifest = *fetched;
    // Stores the count read before the fetch, not the present one. If it was 5 then and a check
    // raised it to 6 meanwhile, 5 no longer matches and the next download fetches again.
    copy.taken_after_check = checks;
    return std::move(*fetched);
}

}  // namespace

// Installs one release of a host into its cache folder and returns that folder. Unknown or
// disabled hosts and packages without a hash are refused before the lock is taken or any package
// data is fetched.
QString download_plugin_update(const QString& dcc_id, const QString& filename, const QString& version,
                               const QString& expected_sha256, const DownloadProgress& progress) {
    if (!is_known_host_id(dcc_id)) fail_update(QStringLiteral("Unknown plug-in host id: ") + dcc_id);
    if (!is_plugin_softlaunch_enabled(dcc_id))
        fail_update(QStringLiteral("%1 is temporarily disabled for the soft launch.").arg(dcc_id));

    // The offer's own hash comes from the same manifest as the offer; the
    // copy is only asked when a caller has none.
    QString sha256 = expected_sha256.trimmed();
    if (sha256.isEmpty()) {
        const Json hash_copy = plugin_manifest_copy();
        if (const Json* list = plugin_entries(hash_copy)) {
            for (const Json& entry : *list) {
                if (!entry.is_object() || json_field_text(entry, "id") != dcc_id) continue;
                for (const PluginRelease& r : _plugin_release_entries(entry)) {
                    // Both must match, because one version may be offered under several file
                    // names, each with its own hash.
                    if (r.version == version && r.filename == filename) {
                        sha256 = r.sha256;
                        break;
                    }
                }
                // A matching release without a hash does not end the search: a later entry with
                // the same id may still supply one.
                if (!sha256.isEmpty()) break;
            }
        }
    }
    if (sha256.isEmpty()) {
        // The package runs as code inside the host: never unchecked.
        fail_update(
            QStringLiteral("Refusing the %1 plug-in package %2: the update server gives no SHA-256 for it.")
                .arg(dcc_id, filename));
    }

    // Held until the return, so the download, the folder replacement and the version record of one
    // host form a single step for anyone who takes the same lock.
    const KeyLock package_lock(plugin_package_lock_key(dcc_id));
    const QString cache = _download_plugin_package(dcc_id, filename, sha256, progress);
    // Recorded only after the cache holds the new package; a download that fails earlier leaves
    // the old version on record, and the update is offered again.
    if (Status recorded = set_installed_version(QStringLiteral("plugins"), version, dcc_id); !recorded)
        fail_update(recorded.message);
    log_info(kUpdaterLog, QStringLiteral("Plugin %1 updated to %2 at %3").arg(dcc_id, version, cache));
    return cache;
}

// ---- Plug-in updates cut off by a kill ----

namespace {

// Held over the whole read, change and write of the marks file; otherwise two hosts that start
// together could each write back a set without the other's mark.
std::mutex& pending_mutex() {
    static std::mutex m;
    return m;
}

QString pending_updates_file() {
    return get_ostrevan_data_dir() + QStringLiteral("/plugin_updates_pending.json");
}

// A file that is missing, unreadable or not an object counts as no marks.
Json read_pending_updates() {
    std::optional<Json> pending = read_json_file(pending_updates_file());
    return pending && pending->is_object() ? std::move(*pending) : Json::object();
}

Status write_pending_updates(const Json& pending) {
    if (pending.empty()) {
        // An empty set removes the file instead of writing an empty object. The result of remove()
        // is not used, because it is also false when there was no file; what counts is whether one
        // still exists afterwards.
        QFile::remove(pending_updates_file());
        return QFileInfo::exists(pending_updates_file())
                   ? Status::failure(QStringLiteral("Could not remove ") + pending_updates_file())
                   : Status::success();
    }
    return write_json_file(pending_updates_file(), pending, kJsonPretty);
}

}  // namespace

// Notes the version to record again should the update be cut off, and belongs before the install.
// The previous version must not be empty, since restore_interrupted_plugin_updates treats an empty
// one as foreign. A second mark for the same host replaces the first.
Status mark_plugin_update_started(const QString& dcc_id, const QString& previous_version) {
    std::lock_guard lock(pending_mutex());
    Json pending = read_pending_updates();
    pending[u8(dcc_id)] = u8(previous_version);
    return write_pending_updates(pending);
}

void clear_plugin_update_mark(const QString& dcc_id) {
    std::lock_guard lock(pending_mutex());
    Json pending = read_pending_updates();
    // Without a mark for this host the file is not touched.
    if (!pending.contains(u8(dcc_id))) return;
    pending.erase(u8(dcc_id));
    if (const Status written = write_pending_updates(pending); !written) {
        log_warning(kUpdaterLog,
                    QStringLiteral("Could not clear the update mark of %1: %2").arg(dcc_id, written.message));
    }
}

// Goes through the marks that no clear_plugin_update_mark removed and records each previous
// version again, so the next check compares against it. Only the version record changes, not the
// plug-in files. Returns how many hosts were recorded again.
int restore_interrupted_plugin_updates() {
    std::lock_guard lock(pending_mutex());
    Json pending = read_pending_updates();
    int restored = 0;
    QStringList not_ours;
    // The loop header does not advance the iterator: erase returns the next position, and only an
    // entry that is kept is stepped over by hand.
    for (auto it = pending.begin(); it != pending.end();) {
        const QString id = qstr(it.key());
        const QString previous = it->is_string() ? qstr(it->get<std::string>()) : QString();
        if (!is_known_host_id(id) || previous.isEmpty()) {
            not_ours << id;
            it = pending.erase(it);
            continue;
        }
        if (const Status recorded = set_installed_version(QStringLiteral("plugins"), previous, id);
            !recorded) {
            log_warning(kUpdaterLog,
                        QStringLiteral("Could not record %1 %2 again after an interrupted update: %3")
                            .arg(id, previous, recorded.message));
            ++it;  // tried again at the next start
            continue;
        }
        log_info(kUpdaterLog,
                 QStringLiteral("An update of %1 was interrupted; recorded %2 again").arg(id, previous));
        ++restored;
        it = pending.erase(it);
    }
    if (!not_ours.isEmpty()) {
        // Entries this program never writes: the file is kept as it was,
        // aside, and only what is ours of it is acted on.
        log_warning(
            kUpdaterLog,
            QStringLiteral("%1 names what no update of this program wrote (%2): kept aside")
                .arg(QDir::toNativeSeparators(pending_updates_file()), not_ours.join(QStringLiteral(", "))));
        // This has to come before the write below, which replaces or removes the file at the same
        // path and would lose the foreign entries.
        move_aside(pending_updates_file(), 3);
    }
    // What is left are the hosts whose version could not be recorded; with none left, this removes
    // the file.
    write_pending_updates(pending);
    return restored;
}

int remove_plugin_cache_swap_leftovers() {
    const QString root = get_ostrevan_data_dir() + QStringLiteral("/plugins");
    const QFileInfo folder(root);
    // A plug-ins folder that is a symbolic link is left alone, so the cleanup does not delete
    // inside a folder elsewhere.
    if (!folder.isDir() || folder.isSymLink()) return 0;
    int removed = 0;
    // Only the known hosts' cache folders are looked at; other content of the folder stays.
    for (const QString& id : KNOWN_HOST_IDS()) removed += remove_swap_leftovers(root + QLatin1Char('/') + id);
    return removed;
}

// ---- Workflow package ----

bool _workflow_install_is_healthy() {
    // The package may lie in an inner folder or directly in the root, and both places are tried.
    // One listed workflow with its file present is enough: an entry with the id "a" needs "a.json"
    // beside the manifest.
    const QString root = get_ostrevan_data_dir() + QStringLiteral("/workflows");
    for (const QString& dir : {root + QStringLiteral("/workflows"), root}) {
        const std::optional<Json> manifest = read_json_file(dir + QStringLiteral("/manifest.json"));
        if (!manifest || !manifest->is_object()) continue;
        const Json* list = json_find(*manifest, "workflows");
        if (!list || !list->is_array()) continue;
        for (const Json& entry : *list) {
            if (!entry.is_object()) continue;
            const QString id = json_field_text(entry, "id").trimmed();
            if (id.isEmpty()) continue;
            // The id comes from a file on disk, so the path is built through safe_child_path; an
            // id it gives no path for is passed over.
            const auto file = safe_child_path(dir, id + QStringLiteral(".json"));
            if (file && QFileInfo(*file).isFile()) return true;
        }
    }
    return false;
}

WorkflowUpdateCheck check_workflow_updates(double timeout) {
    const std::optional<Json> manifest = _fetch_manifest(WORKFLOWS_MANIFEST_URL(), timeout);
    if (!manifest || !manifest->is_object() || manifest->empty()) return {};
    WorkflowUpdateCheck result;
    result.remote_version = json_field_text(*manifest, "version");
    result.local_version = get_installed_versions().workflows;
    const bool healthy = _workflow_install_is_healthy();
    // A damaged or missing install is offered again even at the same version: local 1.3.0 and
    // remote 1.3.0 with no workflow files still gives an offer, provided the manifest names a
    // version.
    result.available = _is_newer(result.remote_version, result.local_version) ||
                       (!healthy && !result.remote_version.isEmpty());
    if (!healthy) {
        log_warning(
            kUpdaterLog,
            QStringLiteral("Local workflow install missing or incomplete; forcing workflow update offer "
                           "(local=%1, remote=%2)")
                .arg(result.local_version, result.remote_version));
    }
    return result;
}

QString download_workflow_update(const DownloadProgress& progress) {
    // The manifest is fetched afresh instead of taken from the check, so the file name, hash and
    // recorded version all come from one answer, even if a new release appeared since.
    const std::optional<Json> manifest =
        _fetch_manifest(WORKFLOWS_MANIFEST_URL(), updater_timings().package_manifest_timeout);
    if (!manifest || !manifest->is_object() || manifest->empty())
        fail_update(QStringLiteral("Could not fetch workflow manifest"));
    const QString filename = json_field_text(*manifest, "filename");
    const QString sha256 = trimmed_text(*manifest, "sha256");
    const QString version = json_field_text(*manifest, "version");
    if (filename.trimmed().isEmpty())
        fail_update(QStringLiteral("The workflow manifest names no package file"));

    // An unusable name throws here, before the lock is taken or a folder is made.
    const QString local_name = package_file_name(filename);
    const KeyLock package_lock(workflow_package_lock_key());
    QTemporaryDir temp(temp_template(QStringLiteral("ov_workflows_")));
    const QString temp_dir = make_temp_dir(QStringLiteral("ov_workflows_"), temp);
    const DownloadFolderHold in_use(temp_dir);  // see the plug-in download
    const QString archive = temp_dir + QLatin1Char('/') + local_name;
    // Data, not code: checked whenever the manifest gives a hash.
    _download_file(download_url(QStringLiteral("workflows"), filename), archive, sha256, progress);
    const QString target = get_ostrevan_data_dir() + QStringLiteral("/workflows");
    replace_with_archive(archive, target);
    // As with the plug-ins, the version is recorded last, so a failed download or unpacking does
    // not pass for an installed package.
    if (Status recorded = set_installed_version(QStringLiteral("workflows"), version); !recorded)
        fail_update(recorded.message);
    log_info(kUpdaterLog, QStringLiteral("Workflows updated to %1 at %2").arg(version, target));
    return target;
}

// ---- Manager ----

void download_and_apply_update(const QString& url, const QString& sha256, const DownloadProgress& progress) {
    if (url.isEmpty()) fail_update(QStringLiteral("No download URL provided."));
    // The hash must come from the caller, normally with the address from check_for_update; this
    // function does not fall back to the stored one.
    if (sha256.trimmed().isEmpty()) {
        fail_update(
            QStringLiteral("Refusing the manager update: the update server gives no SHA-256 for it."));
    }
    QTemporaryDir temp(temp_template(QStringLiteral("bridge_manager_update_")));
    const QString package = make_temp_dir(QStringLiteral("bridge_manager_update_"), temp) + QLatin1Char('/') +
                            update_package_name(url);
    // The hash is checked before anything of the running build is touched.
    _download_file(url, package, sha256, progress);
    // A whole download is kept: the Windows replacer runs from it.
    temp.setAutoRemove(false);
    // The temporary folder now outlives this function, whatever the outcome here. A download that
    // failed earlier threw before that switch, so its folder was still removed.
    apply_update_package(package);
}

}  // namespace ostrevan
