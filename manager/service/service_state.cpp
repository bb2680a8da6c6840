#include "manager/service/service_state.h"

#include "manager/app/app_context.h"
#include "manager/app/files.h"
#include "manager/app/settings.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace ostrevan {

namespace {

// The writes of state.json, one at a time in the order they were queued,
// on a thread of their own (a dedicated thread: a pool's threads could all
// be waiting on earlier writes that have no thread left to run on).
class StateWriter {
public:
    ~StateWriter() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    quint64 queue(std::function<void()> job) {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        jobs_.push_back(std::move(job));
        wake_.notify_all();
        return ++queued_;
    }

    void wait_for(quint64 ticket) {
        std::unique_lock lock(mutex_);
        done_changed_.wait(lock, [&] { return done_ >= ticket; });
    }

    void wait_for_all() {
        std::unique_lock lock(mutex_);
        done_changed_.wait(lock, [&] { return done_ >= queued_; });
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;  // stopping, every write done
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
            ++done_;
            done_changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_changed_;
    std::deque<std::function<void()>> jobs_;
    quint64 queued_ = 0;
    quint64 done_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

// Called after STATE_FILE() has been asked once, so that the writer is
// destroyed (its last writes done) before the statics a write uses.
StateWriter& state_writer() {
    static StateWriter writer;
    return writer;
}

// The record's own fields that mirror a setting; every other mirrored
// setting is kept in other_settings.
template <typename State>
auto own_mirrored_field(State& state, std::string_view key) -> decltype(&state.comfyui_api_key) {
    if (key == settings::local_workflows_dir.key) return &state.local_workflows_dir;
    if (key == settings::comfyui_api_key.key) return &state.comfyui_api_key;
    return nullptr;
}

}  // namespace

void prepare_state_files() {
    const QString path = STATE_FILE();
    const QFileInfo info(path);
    if (info.exists() || info.isSymLink()) {
        QFile file(path);
        if (!info.isFile() || !file.open(QIODevice::ReadOnly)) move_aside(path, 3);
    }
    remove_leftover_temp_files(STATE_DIR());
    remove_leftover_temp_files(WORKFLOW_CACHE_DIR());
}

ServiceState ServiceState::from_json(const Json& o) {
    ServiceState s;
    if (!o.is_object()) return s;
    s.running = json_bool(o, "running", s.running);
    s.pid = json_int(o, "pid", s.pid);
    s.comfyui_url = json_string(o, "comfyui_url", s.comfyui_url);
    s.comfyui_ready = json_bool(o, "comfyui_ready", s.comfyui_ready);
    s.comfyui_pid = json_int(o, "comfyui_pid", s.comfyui_pid);
    if (const Json* w = json_find(o, "workflows"); w && w->is_array()) s.workflows = *w;
    s.local_workflows_dir = json_string(o, settings::local_workflows_dir.key, s.local_workflows_dir);
    s.last_updated = json_double(o, "last_updated", s.last_updated);
    s.manager_version = json_string(o, "manager_version", s.manager_version);
    s.comfyui_api_key = json_string(o, settings::comfyui_api_key.key, s.comfyui_api_key);
    for (const settings::MirroredSetting& mirrored : settings::mirrored_settings()) {
        if (!own_mirrored_field(s, mirrored.key))
            s.other_settings[std::string(mirrored.key)] = mirrored.value_in(o);
    }
    return s;
}

void ServiceState::take_mirrored_settings(const Json& settings) {
    for (const settings::MirroredSetting& mirrored : settings::mirrored_settings()) {
        Json value = mirrored.value_in(settings);
        if (QString* own = own_mirrored_field(*this, mirrored.key)) {
            *own = json_to_text(value);
        } else {
            other_settings[std::string(mirrored.key)] = std::move(value);
        }
    }
}

ServiceState ServiceState::load() {
    // This process reads what it has asked to be written.
    const QString file = STATE_FILE();
    state_writer().wait_for_all();
    auto value = read_json_file(file, nullptr, file_read_limits().state_bytes);
    if (!value) return ServiceState{};
    // Read for every API request: the workflow list is taken over, not copied.
    Json workflows;
    if (value->is_object()) {
        const auto it = value->find("workflows");
        if (it != value->end() && it->is_array()) {
            workflows = std::move(*it);
            *it = Json::array();
        }
    }
    ServiceState state = from_json(*value);
    if (workflows.is_array()) state.workflows = std::move(workflows);
    return state;
}

namespace {

// The last reading of the state file, for load_shared(), with the stamp of
// the file it came from.
struct StateReading {
    QString path;
    FileStamp stamp;
    std::shared_ptr<const ServiceState> state;

    static StateReading of(const QString& file) {
        const QString path = QFileInfo(file).absoluteFilePath();
        return {path, file_stamp(path), nullptr};
    }
    bool same_file(const StateReading& other) const { return path == other.path && stamp == other.stamp; }
};

std::mutex _state_reading_lock;
StateReading g_state_reading;
// Whether anybody reads through load_shared() (the local API, once asked).
std::atomic<bool> g_shared_readers{false};

void keep_reading(StateReading reading) {
    std::lock_guard lock(_state_reading_lock);
    g_state_reading = std::move(reading);
}

}  // namespace

std::shared_ptr<const ServiceState> ServiceState::load_shared() {
    // Stat before reading: a replacement in between leaves a stamp older
    // than the content, so the next call reads again.
    g_shared_readers = true;
    StateReading now = StateReading::of(STATE_FILE());
    if (!now.stamp.is_file) return std::make_shared<const ServiceState>(load());
    bool our_write = false;
    {
        std::lock_guard lock(_state_reading_lock);
        if (g_state_reading.same_file(now)) {
            if (g_state_reading.state) return g_state_reading.state;
            our_write = true;
        }
    }
    now.state = std::make_shared<const ServiceState>(load());
    // Two writes within the resolution of the file's time stamp can look
    // alike: a file written by someone else is kept only once it has stood
    // unchanged for longer than any file system's resolution.
    if (our_write || now.stamp.older_than(QDateTime::currentMSecsSinceEpoch() - 2000)) keep_reading(now);
    return now.state;
}

Json ServiceState::to_json() const {
    Json o = Json::object();
    o["running"] = running;
    o["pid"] = pid;
    o["comfyui_url"] = u8(comfyui_url);
    o["comfyui_ready"] = comfyui_ready;
    o["comfyui_pid"] = comfyui_pid;
    o["workflows"] = workflows.is_array() ? workflows : Json::array();
    o[std::string(settings::local_workflows_dir.key)] = u8(local_workflows_dir);
    o["last_updated"] = last_updated;
    o["manager_version"] = u8(manager_version);
    o[std::string(settings::comfyui_api_key.key)] = u8(comfyui_api_key);
    // A record made without one of them (from_json fills them all) writes its default.
    for (const settings::MirroredSetting& mirrored : settings::mirrored_settings()) {
        if (own_mirrored_field(*this, mirrored.key)) continue;
        const std::string key(mirrored.key);
        const Json* kept = other_settings.is_object() ? json_find(other_settings, key) : nullptr;
        o[key] = kept ? *kept : mirrored.value_in(Json::object());
    }
    return o;
}

namespace {

Status write_state(const QString& path, ServiceState state) {
    // The list of thousands of entries is written from where it is, not
    // from a copy in the record.
    Json list = std::move(state.workflows);
    state.workflows = Json::array();
    Json record = state.to_json();
    if (list.is_array()) record["workflows"] = std::move(list);
    const Status written = write_json_file(path, record, kJsonPretty, {true, {}});
    state.workflows = std::move(record["workflows"]);
    if (written) {
        // Our own write needs no waiting: the reading is what was written.
        // Until somebody reads through load_shared(), only its stamp is kept,
        // not a second copy of a list of thousands of workflows.
        StateReading reading = StateReading::of(path);
        if (g_shared_readers) reading.state = std::make_shared<const ServiceState>(std::move(state));
        keep_reading(std::move(reading));
    }
    return written;
}

}  // namespace

Status ServiceState::save() {
    const Status made = ensure_dir(STATE_DIR());
    if (!made) return made;
    last_updated = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    const QString path = STATE_FILE();
    // In turn with the queued writes, so that none lands after this one.
    Status written = Status::success();
    state_writer().wait_for(state_writer().queue([&] { written = write_state(path, *this); }));
    return written;
}

quint64 ServiceState::save_queued(std::function<void(const Status&)> written) {
    return save_queued(Json(workflows), std::move(written));
}

quint64 ServiceState::save_queued(Json workflows_copy, std::function<void(const Status&)> written) {
    last_updated = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    // The record is copied without its list, which the copy takes over.
    Json list = std::move(workflows);
    ServiceState copy = *this;
    workflows = std::move(list);
    copy.workflows = std::move(workflows_copy);
    const QString dir = STATE_DIR();
    const QString path = STATE_FILE();
    return state_writer().queue([dir, path, copy = std::move(copy), written = std::move(written)]() mutable {
        Status status = ensure_dir(dir);
        if (status) status = write_state(path, std::move(copy));
        if (written) written(status);
    });
}

void ServiceState::wait_for_save(quint64 ticket) {
    state_writer().wait_for(ticket);
}

void detail::forget_shared_state_readers() {
    g_shared_readers = false;
    keep_reading({});
}

}  // namespace ostrevan
