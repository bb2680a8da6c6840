#include "manager/app/config.h"

#include "manager/app/app_context.h"
#include "manager/app/background.h"
#include "manager/app/files.h"
#include "manager/app/fs_path.h"
#include "manager/app/host_ids.h"
#include "manager/app/logging.h"
#include "manager/app/settings.h"
#include "manager/app/settings_folder.h"
#include "manager/app/translations.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

namespace ostrevan {

namespace {

// Held across every load-change-save of the process; recursive so that a
// change function may call the store's own getters.
std::recursive_mutex& store_mutex() {
    static std::recursive_mutex m;
    return m;
}

constexpr int kUnreadableCopiesKept = 3;

QString config_base_dir() {
    const QString home = app_context().home;
#if defined(Q_OS_MACOS)
    return home + QStringLiteral("/Library/Application Support");
#elif defined(Q_OS_WIN)
    return home + QStringLiteral("/AppData/Roaming");
#else
    return home + QStringLiteral("/.config");
#endif
}

QString normalized_host_id(const QString& id) {
    return id.trimmed().toLower();
}

enum class FileReading { Missing, Object, Unreadable };

FileReading read_config_file(const QString& path, Json* out) {
    // Only a regular file of a sane size is read: a FIFO put at this name
    // would hold the start (and every later read) until some writer came,
    // and a huge file would be held whole for every setting read. Either is
    // kept aside by the next save, never written over.
    FileReadFault fault = FileReadFault::None;
    const std::optional<QByteArray> bytes =
        read_regular_file(path, file_read_limits().settings_bytes, nullptr, &fault);
    if (!bytes) return fault == FileReadFault::Missing ? FileReading::Missing : FileReading::Unreadable;
    auto value = parse_json(std::string_view(bytes->constData(), static_cast<std::size_t>(bytes->size())));
    if (!value || !value->is_object()) return FileReading::Unreadable;
    if (out) *out = std::move(*value);
    return FileReading::Object;
}

// A settings file that cannot be read is kept aside before it is replaced,
// so a hand-edited file with one typo is not silently lost.
void keep_unreadable_copy(const QString& path) {
    if (!QFileInfo(path).isFile() || read_config_file(path, nullptr) != FileReading::Unreadable) return;
    move_aside(path, kUnreadableCopiesKept);
}

// The file a save replaces. A link that the user made to a file of their
// own (a dotfiles folder) is written through, so the link stays; a link
// that leads nowhere usable, and anything at the name that is no regular
// file (a FIFO, a folder), is kept aside like an unreadable file.
QString settings_write_target(const QString& path) {
    namespace fs = std::filesystem;
    const fs::path own = to_fs_path(path);
    std::error_code ec;
    const fs::file_status here = fs::symlink_status(own, ec);
    if (ec || !fs::exists(here)) return path;
    if (!fs::is_symlink(here)) {
        if (!fs::is_regular_file(here)) move_aside(path, kUnreadableCopiesKept);
        return path;
    }
    // Followed by hand: a link to a file not made yet stays unresolved in
    // weakly_canonical, and its target is where the save belongs.
    // (A missing name sets the error code of symlink_status: that is no
    // failure here, only the end of the chain.)
    const auto is_link = [](const fs::path& p) {
        std::error_code none;
        return fs::is_symlink(fs::symlink_status(p, none));
    };
    fs::path target = own;
    for (int hops = 0; hops < 40 && !ec && is_link(target); ++hops) {
        const fs::path next = fs::read_symlink(target, ec);
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    if (!ec && is_link(target)) ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
    if (!ec) target = fs::weakly_canonical(target, ec);
    bool usable = false;
    if (!ec) {
        std::error_code st_ec;
        const fs::file_status there = fs::status(target, st_ec);
        usable = fs::is_regular_file(there) ||
                 (!fs::exists(there) && fs::is_directory(target.parent_path(), st_ec));
    }
    if (!usable) {
        move_aside(path, kUnreadableCopiesKept);
        return path;
    }
    return from_fs_path(target);
}

const Json& object_member(const Json& settings, std::string_view key) {
    static const Json empty = Json::object();
    const Json* v = json_find(settings, key);
    return v && v->is_object() ? *v : empty;
}

}  // namespace

const std::vector<std::pair<QString, QString>>& PLUGIN_VERSIONS() {
    static const std::vector<std::pair<QString, QString>> table = [] {
        std::vector<std::pair<QString, QString>> versions;
        for_each_versioned_host([&](const HostIdentity& host) {
            versions.emplace_back(QString::fromLatin1(host.id), QString::fromLatin1(host.builtin_version));
        });
        return versions;
    }();
    return table;
}

const std::vector<std::pair<QString, QString>>& DEFAULT_PLUGIN_RELEASE_STATES() {
    static const std::vector<std::pair<QString, QString>> table = [] {
        std::vector<std::pair<QString, QString>> states;
        for_each_versioned_host([&](const HostIdentity& host) {
            if (host.default_release_state)
                states.emplace_back(QString::fromLatin1(host.id),
                                    QString::fromLatin1(host.default_release_state));
        });
        return states;
    }();
    return table;
}

QString get_config_dir() {
    const QString base = config_base_dir();
    const QString current = base + QStringLiteral("/ostrevan-comfyui-bridge");
    const QString legacy = base + QStringLiteral("/kelvarro-comfyui-bridge");
    if (!QFileInfo::exists(current) && QFileInfo(legacy).isDir()) return legacy;
    ensure_dir(current);
    return current;
}

QString get_config_path() {
    return get_config_dir() + QStringLiteral("/config.json");
}

int remove_leftover_settings_temp_files() {
    std::lock_guard lock(store_mutex());
    const QString dir = get_config_dir();
    int removed = remove_leftover_temp_files(dir);
    // The settings' own temporary has a fixed name: a kill between its
    // write and its rename leaves it whole or cut.
    const QFileInfo temp(dir + QStringLiteral("/config.tmp"));
    if (temp.isFile() && !temp.isSymLink() && QFile::remove(temp.absoluteFilePath())) ++removed;
    return removed;
}

QString get_ostrevan_data_dir() {
    const QString dir = app_context().data_dir;
    ensure_dir(dir);
    return dir;
}

namespace {

// The last parse of the settings file, with the stamp of the file it came
// from. A read whose file still shows that stamp takes the parse instead of
// reading again, so each read still sees the file as it is on the disk.
struct SettingsReading {
    QString path;
    FileStamp stamp;
    Json settings;
};

std::mutex& settings_reading_mutex() {
    static std::mutex m;
    return m;
}

SettingsReading& settings_reading() {
    static SettingsReading reading;
    return reading;
}

std::atomic<quint64> g_settings_parses{0};
// Two writes within one tick of the file system's clock (2 s on FAT) can
// leave the same stamp: a parse is kept only once the file has stood
// unchanged for longer than that before it was read. The program's own
// saves are no exception: another copy of it may write in the same tick.
std::atomic<qint64> g_settings_settle_ms{2000};

// A stamp that lies ahead of the clock (the clock was set back after the
// write) never looks settled by its times. It counts as settled once reads
// have seen it unchanged for the settling time on the steady clock.
struct StampSighting {
    QString path;
    FileStamp stamp;
    std::chrono::steady_clock::time_point first;
};

StampSighting& stamp_sighting() {
    static StampSighting sighting;
    return sighting;
}

// The last settings this run read or wrote whole, and the file they came
// from: what a change is applied to when the file cannot be read at a save.
struct WholeSettings {
    QString path;
    Json settings;
};

WholeSettings& last_whole_settings() {
    static WholeSettings whole;
    return whole;
}

void remember_whole_settings(const QString& path, const Json& settings) {
    std::lock_guard lock(settings_reading_mutex());
    last_whole_settings() = {path, settings};
}

std::function<void()>& settings_reread_wait() {
    static std::function<void()> wait = [] { std::this_thread::sleep_for(std::chrono::milliseconds(250)); };
    return wait;
}

FileReading read_settings(const QString& path, Json* settings) {
    // Stamp before reading: a replacement in between leaves a stamp older
    // than the content, and the next read parses again.
    const qint64 started_ms = QDateTime::currentMSecsSinceEpoch();
    const auto started = std::chrono::steady_clock::now();
    const FileStamp stamp = file_stamp(path);
    if (stamp.is_file) {
        std::lock_guard lock(settings_reading_mutex());
        const SettingsReading& kept = settings_reading();
        if (kept.path == path && kept.stamp == stamp) {
            *settings = kept.settings;
            return FileReading::Object;
        }
    }
    *settings = Json::object();
    if (stamp.exists()) ++g_settings_parses;
    const FileReading reading = read_config_file(path, settings);
    if (reading != FileReading::Object) return reading;
    std::lock_guard lock(settings_reading_mutex());
    last_whole_settings() = {path, *settings};
    if (!stamp.is_file) return reading;
    const qint64 settle_ms = g_settings_settle_ms.load();
    bool settled = stamp.older_than(started_ms - settle_ms);
    if (!settled) {
        StampSighting& seen = stamp_sighting();
        if (seen.path != path || !(seen.stamp == stamp)) seen = {path, stamp, started};
        settled = started - seen.first >= std::chrono::milliseconds(settle_ms);
    }
    if (settled) settings_reading() = {path, stamp, *settings};
    return reading;
}

// The settings a change is applied to. A file that does not parse is most
// often one that an editor is rewriting in place at this moment: it is read
// again after a short wait, and when it still does not parse it is kept
// aside and the change goes onto the last whole settings of this run, so a
// save never writes a file without the keys it did not change.
Json settings_to_change() {
    const QString path = get_config_path();
    Json settings;
    if (read_settings(path, &settings) != FileReading::Unreadable) return settings;
    settings_reread_wait()();
    if (read_settings(path, &settings) != FileReading::Unreadable) return settings;
    const QString target = settings_write_target(path);
    if (QFileInfo::exists(target) && read_config_file(target, nullptr) == FileReading::Unreadable)
        move_aside(target, kUnreadableCopiesKept);
    std::lock_guard lock(settings_reading_mutex());
    const WholeSettings& whole = last_whole_settings();
    const bool have_whole = whole.path == path;
    log_warning(
        "ostrevan.settings",
        QStringLiteral("%1 could not be read at a save; it is kept as %1.unreadable-<seconds>, and the "
                       "change is applied to %2")
            .arg(QDir::toNativeSeparators(target),
                 have_whole ? QStringLiteral("the settings this run read last")
                            : QStringLiteral("empty settings, since this run read none")));
    return have_whole ? whole.settings : Json::object();
}

}  // namespace

Json load_config() {
    Json settings;
    read_settings(get_config_path(), &settings);
    return settings;
}

quint64 detail::settings_file_parses() {
    return g_settings_parses.load();
}

void detail::set_settings_settle_ms(qint64 ms) {
    g_settings_settle_ms = ms;
}

void detail::set_settings_reread_wait(std::function<void()> wait) {
    std::lock_guard lock(store_mutex());
    settings_reread_wait() = std::move(wait);
}

Status save_config(const Json& settings) {
    std::lock_guard lock(store_mutex());
    const QString dir = get_config_dir();
    const QString path = dir + QStringLiteral("/config.json");
    const Status made = ensure_dir(dir);
    if (!made) return made;
    const QString target = settings_write_target(path);
    keep_unreadable_copy(target);
    // The fixed temporary name belongs to the settings folder, which the
    // start-up sweep and this lock cover; beside a linked file elsewhere a
    // unique one is used, so nothing of the user's is overwritten.
    AtomicWriteOptions options;
    options.owner_only = true;
    if (target == path) options.temp_name = QStringLiteral("config.tmp");
    const Status written = write_json_file(target, settings, kJsonPretty, options);
    if (written) remember_whole_settings(path, settings);
    return written;
}

Status update_config(const std::function<void(Json&)>& change) {
    std::lock_guard lock(store_mutex());
    Json settings = settings_to_change();
    change(settings);
    return save_config(settings);
}

namespace {

struct QueuedWrite {
    QString name;
    std::function<Status()> write;
    std::function<void(const Status&)> failed;
};

struct WriteQueue {
    std::mutex mutex;
    std::condition_variable drained;
    std::deque<QueuedWrite> waiting;
    bool draining = false;
};

// Never destroyed: a worker may still be draining it while the program's
// statics go.
WriteQueue& write_queue() {
    static WriteQueue* queue = new WriteQueue;
    return *queue;
}

void run_queued_write(QueuedWrite& next) {
    Status status;
    try {
        status = next.write();
    } catch (const std::exception& e) {
        status = Status::failure(QString::fromUtf8(e.what()));
    }
    if (!status.ok && next.failed) next.failed(status);
}

void drain_queued_writes() {
    WriteQueue& queue = write_queue();
    std::unique_lock lock(queue.mutex);
    while (!queue.waiting.empty()) {
        QueuedWrite next = std::move(queue.waiting.front());
        queue.waiting.pop_front();
        lock.unlock();
        run_queued_write(next);
        next = {};  // what the write holds goes before the queue may count as drained
        lock.lock();
    }
    queue.draining = false;
    queue.drained.notify_all();
}

}  // namespace

void queue_config_write(const QString& name, std::function<Status()> write,
                        std::function<void(const Status&)> failed) {
    WriteQueue& queue = write_queue();
    {
        std::lock_guard lock(queue.mutex);
        if (!name.isEmpty()) {
            std::erase_if(queue.waiting, [&](const QueuedWrite& w) { return w.name == name; });
        }
        queue.waiting.push_back({name, std::move(write), std::move(failed)});
        if (queue.draining) return;
        queue.draining = true;
    }
    try {
        start_counted_thread(drain_queued_writes);
    } catch (const std::system_error&) {
        drain_queued_writes();  // no thread to be had: made here rather than lost
    }
}

bool wait_for_config_writes(int timeout_ms) {
    WriteQueue& queue = write_queue();
    std::unique_lock lock(queue.mutex);
    return queue.drained.wait_for(lock, std::chrono::milliseconds(std::max(0, timeout_ms)),
                                  [&] { return !queue.draining; });
}

QString normalize_plugin_release_state(const QString& value) {
    const QString v = value.trimmed().toLower();
    if (v == QLatin1String(PLUGIN_STATE_ENABLED) || v == QLatin1String(PLUGIN_STATE_HIDDEN) ||
        v == QLatin1String(PLUGIN_STATE_COMING_SOON)) {
        return v;
    }
    return QString::fromLatin1(PLUGIN_STATE_COMING_SOON);
}

QString normalize_plugin_release_state(const Json& value) {
    if (value.is_boolean() && !value.get<bool>()) return QString::fromLatin1(PLUGIN_STATE_COMING_SOON);
    return normalize_plugin_release_state(json_to_text(value));
}

std::vector<std::pair<QString, QString>> get_plugin_release_states() {
    std::vector<std::pair<QString, QString>> states = DEFAULT_PLUGIN_RELEASE_STATES();
    const Json settings = load_config();
    const Json& stored = object_member(settings, "plugin_release_states");
    for (auto it = stored.begin(); it != stored.end(); ++it) {
        const QString id = normalized_host_id(qstr(it.key()));
        if (id.isEmpty()) continue;
        const QString state = normalize_plugin_release_state(it.value());
        auto found = std::find_if(states.begin(), states.end(), [&](const auto& p) { return p.first == id; });
        if (found != states.end()) {
            found->second = state;
        } else {
            states.emplace_back(id, state);
        }
    }
    return states;
}

Status set_plugin_release_states(const Json& states) {
    Json cleaned = Json::object();
    if (states.is_object()) {
        for (auto it = states.begin(); it != states.end(); ++it) {
            const QString id = normalized_host_id(qstr(it.key()));
            if (id.isEmpty()) continue;
            cleaned[u8(id)] = u8(normalize_plugin_release_state(it.value()));
        }
    }
    return update_config([&](Json& settings) { settings["plugin_release_states"] = cleaned; });
}

QString get_plugin_release_state(const QString& dcc_id) {
    const QString id = normalized_host_id(dcc_id);
    for (const auto& [host, state] : get_plugin_release_states()) {
        if (host == id) return state;
    }
    return QString::fromLatin1(PLUGIN_STATE_COMING_SOON);
}

bool is_plugin_softlaunch_enabled(const QString& dcc_id) {
    return get_plugin_release_state(dcc_id) == QLatin1String(PLUGIN_STATE_ENABLED);
}

QSet<QString> get_softlaunch_disabled_plugin_ids(const QStringList& plugin_ids) {
    const auto states = get_plugin_release_states();
    QSet<QString> disabled;
    for (const QString& raw : plugin_ids) {
        const QString id = normalized_host_id(raw);
        if (id.isEmpty()) continue;
        const auto found =
            std::find_if(states.begin(), states.end(), [&](const auto& p) { return p.first == id; });
        if (found == states.end() || found->second != QLatin1String(PLUGIN_STATE_ENABLED))
            disabled.insert(id);
    }
    return disabled;
}

QSet<QString> get_softlaunch_disabled_plugin_ids() {
    QStringList ids;
    for (const auto& p : PLUGIN_VERSIONS()) ids << p.first;
    return get_softlaunch_disabled_plugin_ids(ids);
}

QString InstalledVersions::plugin(const QString& id) const {
    for (const auto& [host, version] : plugins) {
        if (host == id) return version;
    }
    return {};
}

InstalledVersions get_installed_versions() {
    const Json settings = load_config();
    const Json stored = settings::installed_versions.read(settings);
    const Json& plugins = object_member(stored, "plugins");
    InstalledVersions out;
    const Json* manager = json_find(stored, "manager");
    out.manager = manager ? json_to_text(*manager) : QString::fromLatin1(APP_VERSION);
    for (const auto& [id, builtin] : PLUGIN_VERSIONS()) {
        const Json* v = json_find(plugins, u8(id));
        out.plugins.emplace_back(id, v ? json_to_text(*v) : builtin);
    }
    const Json* workflows = json_find(stored, "workflows");
    out.workflows = workflows ? json_to_text(*workflows) : QString::fromLatin1(WORKFLOW_VERSION);
    return out;
}

Status set_installed_version(const QString& channel, const QString& version, const QString& dcc_id) {
    return update_config([&](Json& settings) {
        Json& record = settings["installed_versions"];
        if (!record.is_object()) record = Json::object();
        if (channel == QLatin1String("plugins") && !dcc_id.isEmpty()) {
            Json& plugins = record["plugins"];
            if (!plugins.is_object()) plugins = Json::object();
            plugins[u8(dcc_id)] = u8(version);
        } else {
            record[u8(channel)] = u8(version);
        }
    });
}

QString get_selected_plugin_version(const QString& dcc_id) {
    const Json settings = load_config();
    const Json* selected = json_find(settings, "selected_plugin_versions");
    if (!selected || !selected->is_object()) return {};
    const Json* v = json_find(*selected, u8(dcc_id));
    return v ? json_to_text(*v).trimmed() : QString();
}

Status set_selected_plugin_version(const QString& dcc_id, const QString& version) {
    const QString trimmed = version.trimmed();
    return update_config([&](Json& settings) {
        Json& selected = settings["selected_plugin_versions"];
        if (!selected.is_object()) selected = Json::object();
        if (trimmed.isEmpty()) {
            selected.erase(u8(dcc_id));
        } else {
            selected[u8(dcc_id)] = u8(trimmed);
        }
    });
}

QString save_failed_text(const Status& failed) {
    return tr(QStringLiteral("common.status.save_failed")).arg(failed.message);
}

}  // namespace ostrevan
