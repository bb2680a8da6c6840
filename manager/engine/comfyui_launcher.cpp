#include "manager/engine/comfyui_launcher.h"

#include "manager/app/config.h"
#include "manager/app/files.h"
#include "manager/app/http_client.h"
#include "manager/app/json.h"
#include "manager/app/output_lines.h"
#include "manager/app/process.h"
#include "manager/app/translations.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringDecoder>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace ostrevan {

namespace {

const QString kHfToken = QStringLiteral("HF_TOKEN");
const QString kHubToken = QStringLiteral("HUGGINGFACE_HUB_TOKEN");

QString rstrip(QString text) {
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace()) --end;
    text.truncate(end);
    return text;
}

struct Callbacks {
    std::function<void()> on_started;
    std::function<void()> on_ready;
    std::function<void()> on_stopped;
    std::function<void(const QString&)> on_error;
    std::function<void(const QString&)> on_output;
};

// Unix stops reach ComfyUI's whole process group; Windows ends the child.
#if defined(Q_OS_WIN)
constexpr bool kSignalGroup = false;
#else
constexpr bool kSignalGroup = true;
#endif

// Set while this thread is inside one of our callbacks, so a callback that
// calls back into the launcher does not take the gate twice.
thread_local int t_callback_depth = 0;

bool default_health_check(const QString& url, std::chrono::milliseconds timeout);

QString clean_path(const QString& path) {
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

bool same_path(const QString& a, const QString& b) {
#if defined(Q_OS_WIN)
    return a.compare(b, Qt::CaseInsensitive) == 0;
#else
    return a == b;
#endif
}

void write_record(const QString& path, qint64 pid, const QString& folder, int port) {
    if (path.isEmpty()) return;
    const std::optional<qint64> started = detail::process_start_time(pid);
    if (!started) return;
    Json record = Json::object();
    record["pid"] = pid;
    record["started"] = *started;
    record["folder"] = u8(folder);
    record["port"] = port;
    ensure_dir(QFileInfo(path).absolutePath());
    write_json_file(path, record, kJsonPretty, {true, QFileInfo(path).fileName() + QStringLiteral(".tmp")});
}

// Removes the record unless it names another engine (a later start's).
void forget_record(const QString& path, qint64 pid) {
    if (path.isEmpty()) return;
    const std::optional<Json> record = read_json_file(path);
    if (record && record->is_object() && json_int(*record, "pid", 0) != pid) return;
    QFile::remove(path);
}

// Ends an engine that an earlier run left behind without holding the
// caller: SIGTERM now, SIGKILL after `grace` from a thread of its own, each
// only while the process is still the one recorded (same start time), so a
// reused number is never hit.
void retire_engine(qint64 pid, qint64 started, std::chrono::milliseconds grace) {
    const auto same = [pid, started] {
        const std::optional<qint64> now = detail::process_start_time(pid);
        return now && *now == started;
    };
    if (pid <= 0 || !same()) return;
    detail::signal_process_tree(pid, false);
    std::thread([same, pid, grace] {
        const auto deadline = std::chrono::steady_clock::now() + grace;
        while (same() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (same()) detail::signal_process_tree(pid, true);
    }).detach();
}

}  // namespace

// The child of one start with what its two threads need. A later start gets
// a Run of its own, so late threads of an earlier child neither report for
// nor forget the new one.
struct ComfyUILauncher::Run {
    std::unique_ptr<ChildProcess> child;
    QString url;
    ComfyUILauncherTimings timings;
    ComfyUIOutputLimits limits;
    HealthCheck health_check;
    QString record_path;
    std::atomic<bool> stopping{false};         // _stopping for this child
    std::atomic<bool> health_reported{false};  // changed by test-and-set only
    std::atomic<bool> stop_reported{false};    // one on_stopped per child

    std::mutex sleep_mutex;
    std::condition_variable sleep_cv;

    // False when the child is being stopped (the wait ends early then).
    bool sleep(std::chrono::milliseconds duration) {
        std::unique_lock lock(sleep_mutex);
        return !sleep_cv.wait_for(lock, duration, [this] { return stopping.load(); });
    }
    void halt() {
        {
            std::lock_guard lock(sleep_mutex);
            stopping = true;
        }
        sleep_cv.notify_all();
    }
    bool check_health() const { return health_check(url, timings.health_timeout); }
    // The child's next output line, trailing white space stripped (its
    // redraw mark kept), cut for passing on.
    bool read_line(QString& line) {
        qint64 dropped = 0;
        if (!child->read_line(line, &dropped)) return false;
        const bool redrawn = is_redrawn_line(line);
        line = rstrip(std::move(line));
        if (redrawn) line += QChar(kRedrawMark);
        line = cut_output_line(std::move(line), dropped, limits.max_line_chars);
        return true;
    }
};

struct ComfyUILauncher::Core {
    std::atomic<bool> adopted{false};
    // An engine an earlier run started, known again from its record.
    std::atomic<qint64> reclaimed_pid{0};
    std::atomic<qint64> reclaimed_started{0};
    mutable std::mutex mutex;  // current, callbacks, kills
    std::shared_ptr<Run> current;
    // Counts force_kill calls, so that a start running meanwhile on another
    // thread knows to end what it spawns instead of keeping it.
    std::uint64_t kills = 0;
    // Held by a start or stop from beginning to end: one at a time, whatever
    // thread runs it. Recursive for a callback that starts or stops again.
    std::recursive_mutex jobs;
    Callbacks callbacks;
    std::shared_mutex gate;  // held shared while a callback runs
    std::atomic<bool> muted{false};

    std::shared_ptr<Run> current_run() const {
        std::lock_guard lock(mutex);
        return current;
    }
    std::uint64_t kill_count() const {
        std::lock_guard lock(mutex);
        return kills;
    }
    void forget(const std::shared_ptr<Run>& run) {
        std::lock_guard lock(mutex);
        if (current == run) current.reset();
    }

    template <typename Pick, typename... Args>
    void call(Pick pick, Args&&... args) {
        // Only the callback called is copied: output lines come by the
        // million when ComfyUI floods.
        const auto fn = [&] {
            std::lock_guard lock(mutex);
            return pick(callbacks);
        }();
        if (!fn) return;
        if (t_callback_depth > 0) {
            if (!muted) fn(std::forward<Args>(args)...);
            return;
        }
        std::shared_lock lock(gate);
        if (muted) return;
        struct Depth {
            Depth() { ++t_callback_depth; }
            ~Depth() { --t_callback_depth; }
        } depth;
        fn(std::forward<Args>(args)...);
    }
    void output(const QString& line) {
        call(
            [](Callbacks & c) -> auto& { return c.on_output; }, line);
    }
    void error(const QString& message) {
        call(
            [](Callbacks & c) -> auto& { return c.on_error; }, message);
    }
    void started() {
        call([](Callbacks & c) -> auto& { return c.on_started; });
    }
    void ready() {
        call([](Callbacks & c) -> auto& { return c.on_ready; });
    }
    void stopped() {
        call([](Callbacks & c) -> auto& { return c.on_stopped; });
    }

    // Readiness at most once per child: only the thread whose test-and-set
    // changed the flag reports it.
    bool claim_ready(Run& run) { return !run.health_reported.exchange(true); }

    // Ends one child: SIGTERM to its group, the grace time, SIGKILL, a last
    // wait; then the child is forgotten and on_stopped called once.
    void stop_run(const std::shared_ptr<Run>& run) {
        run->halt();
        run->child->terminate(kSignalGroup);
        if (!run->child->wait(run->timings.stop_grace)) {
            run->child->kill(kSignalGroup);
            run->child->wait(run->timings.stop_kill_wait);
        }
        forget_record(run->record_path, run->child->pid());
        forget(run);
        adopted = false;
        if (!run->stop_reported.exchange(true)) stopped();
    }

    static void health_poll_loop(std::shared_ptr<Core> core, std::shared_ptr<Run> run);
    static void monitor_loop(std::shared_ptr<Core> core, std::shared_ptr<Run> run);
};

void ComfyUILauncher::Core::health_poll_loop(std::shared_ptr<Core> core, std::shared_ptr<Run> run) {
    for (int i = 0; i < run->timings.health_polls; ++i) {
        if (run->stopping || run->health_reported) return;
        // An exit is reported by the output reader.
        if (run->child->poll()) return;
        if (run->check_health()) {
            if (!run->stopping && core->claim_ready(*run)) {
                core->output(QStringLiteral("ComfyUI is ready (detected via health poll)."));
                core->ready();
            }
            return;
        }
        if (i == 30) core->output(QStringLiteral("Still waiting for ComfyUI to start (30s)..."));
        if (i == 60) core->output(QStringLiteral("Still waiting for ComfyUI to start (60s)..."));
        if (!run->sleep(run->timings.poll_interval)) return;
    }
    if (run->stopping || run->health_reported) return;
    core->output(QStringLiteral("ComfyUI failed to start within 90s \u2014 killing process."));
    core->stop_run(run);
    core->error(
        QStringLiteral("ComfyUI did not become ready within 90 seconds.\n"
                       "It may be stuck during startup (e.g. GPU initialization).\n"
                       "Try restarting your machine if this persists."));
}

void ComfyUILauncher::Core::monitor_loop(std::shared_ptr<Core> core, std::shared_ptr<Run> run) {
    std::thread(health_poll_loop, core, run).detach();
    QString line;
    while (run->read_line(line)) {
        if (run->stopping) break;
        core->output(line);
        if (!run->health_reported && (line.contains(QLatin1String("To see the GUI go to")) ||
                                      line.contains(QLatin1String("Starting server")))) {
            if (!run->sleep(run->timings.startup_line_wait)) continue;
            if (run->check_health() && !run->stopping && core->claim_ready(*run)) core->ready();
        }
    }
    // The end of output is not the end of ComfyUI: one that closed its
    // output and serves on is still running, and still ours to stop. Only
    // the process's own end counts. (A child that ends closes its output
    // a moment before it can be collected.)
    std::optional<int> code = run->child->wait(run->timings.exit_watch_slice);
    if (!code && !run->stopping)
        core->output(
            QStringLiteral("ComfyUI closed its output and keeps running (PID %1).").arg(run->child->pid()));
    while (!code && !run->stopping) code = run->child->wait(run->timings.exit_watch_slice);
    if (!run->stopping) {
        forget_record(run->record_path, run->child->pid());
        if (!run->stopping && !run->stop_reported.exchange(true)) {
            core->error(QStringLiteral("ComfyUI exited unexpectedly (code: %1)").arg(*code));
            core->stopped();
        }
    }
    core->forget(run);
}

ComfyUILauncher::ComfyUILauncher(QString comfyui_path_, QString host_, int port_, QStringList extra_args_)
    : core_(std::make_shared<Core>()),
      comfyui_path(std::move(comfyui_path_)),
      host(std::move(host_)),
      port(port_),
      extra_args(std::move(extra_args_)),
      _adopted(core_->adopted) {}

ComfyUILauncher::ComfyUILauncher(std::shared_ptr<Core> core)
    : core_(std::move(core)), port(0), _adopted(core_->adopted), owner_(false) {}

ComfyUILauncher::~ComfyUILauncher() {
    if (!owner_) return;
    // Waits for a callback in progress; afterwards the threads report nothing.
    std::unique_lock lock(core_->gate, std::defer_lock);
    if (t_callback_depth == 0) lock.lock();
    core_->muted = true;
}

void ComfyUILauncher::publish_callbacks() {
    std::lock_guard lock(core_->mutex);
    core_->callbacks = Callbacks{on_started, on_ready, on_stopped, on_error, on_output};
}

QString ComfyUILauncher::url() const {
    return QStringLiteral("http://%1:%2").arg(host, QString::number(port));
}

bool ComfyUILauncher::adopt_answering() {
    std::lock_guard lock(core_->mutex);
    if (core_->current && !core_->current->child->poll()) return false;
    core_->adopted = true;
    return true;
}

bool ComfyUILauncher::is_running() const {
    if (core_->adopted) return true;
    auto run = core_->current_run();
    return run && !run->child->poll();
}

qint64 ComfyUILauncher::pid() const {
    auto run = core_->current_run();
    return run ? run->child->pid() : core_->reclaimed_pid.load();
}

std::optional<ComfyUILauncher::RecordedEngine> ComfyUILauncher::_recorded_engine(
    bool* ended, std::optional<RecordedEngine>* other_folder) const {
    if (record_path.isEmpty() || core_->current_run()) return std::nullopt;
    const std::optional<Json> record = read_json_file(record_path);
    if (!record || !record->is_object()) return std::nullopt;
    const RecordedEngine engine{json_int(*record, "pid", 0), json_int(*record, "started", -1),
                                static_cast<int>(json_int(*record, "port", 0))};
    const std::optional<qint64> now = detail::process_start_time(engine.pid);
    if (engine.pid <= 0 || !now || *now != engine.started) {
        if (ended) *ended = true;
        return std::nullopt;
    }
    if (!same_path(clean_path(json_string(*record, "folder")), clean_path(comfyui_path))) {
        if (other_folder) *other_folder = engine;
        return std::nullopt;
    }
    return engine;
}

bool ComfyUILauncher::reclaim_recorded_engine() {
    publish_callbacks();
    bool ended = false;
    const std::optional<RecordedEngine> engine = _recorded_engine(&ended);
    // That engine has ended; its number may be another process's now.
    if (ended) QFile::remove(record_path);
    if (!engine) return false;
    if (engine->port != port) {
        // The port was changed while that engine ran unattended: nothing
        // would reach it, and the next start would overwrite its record.
        _retire(*engine);
        return false;
    }
    core_->reclaimed_started = engine->started;
    core_->reclaimed_pid = engine->pid;
    core_->adopted = true;
    return true;
}

bool ComfyUILauncher::_retire_recorded_engine(bool any_port) {
    const std::optional<RecordedEngine> engine = _recorded_engine(nullptr);
    if (!engine || (!any_port && engine->port == port)) return false;
    _retire(*engine);
    return true;
}

void ComfyUILauncher::_retire(const RecordedEngine& engine) {
    core_->output(QStringLiteral("Stopping the ComfyUI an earlier run left on port %1 (PID %2)...")
                      .arg(engine.port)
                      .arg(engine.pid));
    retire_engine(engine.pid, engine.started, timings.stop_grace);
    QFile::remove(record_path);
}

bool ComfyUILauncher::retire_stray_recorded_engine() {
    publish_callbacks();
    // The engine of the folder the user switched away from: nothing would
    // reach it any more, and the next start overwrites its record.
    std::optional<RecordedEngine> other;
    _recorded_engine(nullptr, &other);
    if (other) {
        _retire(*other);
        return true;
    }
    return _retire_recorded_engine(false);
}

bool ComfyUILauncher::_reclaimed_alive() const {
    const qint64 own = core_->reclaimed_pid;
    const std::optional<qint64> started = detail::process_start_time(own);
    return own > 0 && started && *started == core_->reclaimed_started;
}

void ComfyUILauncher::_end_reclaimed(bool graceful) {
    const qint64 own = core_->reclaimed_pid;
    if (own <= 0) return;
    const auto wait_gone = [this](std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (_reclaimed_alive() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    if (graceful && _reclaimed_alive()) {
        detail::signal_process_tree(own, false);
        wait_gone(timings.stop_grace);
    }
    if (_reclaimed_alive()) {
        detail::signal_process_tree(own, true);
        if (graceful) wait_gone(timings.stop_kill_wait);
    }
    forget_record(record_path, own);
    core_->reclaimed_pid = 0;
    core_->adopted = false;
}

bool ComfyUILauncher::_check_health() {
    return health_check ? health_check(url(), timings.health_timeout)
                        : default_health_check(url(), timings.health_timeout);
}

bool ComfyUILauncher::_is_port_in_use() {
    return detail::port_in_use(host, port);
}

bool ComfyUILauncher::_may_free_port_from(qint64 pid) const {
    const std::optional<ListenerProcess> process = detail::describe_process(pid, timings.port_tool_timeout);
    return process && is_comfyui_of_folder(*process, comfyui_path, detail::current_pid());
}

QList<qint64> ComfyUILauncher::_kill_port() {
    if (!_is_port_in_use()) return {};
    core_->output(QStringLiteral("Port %1 in use, killing existing process...").arg(port));
    const detail::PortKillResult result =
        detail::kill_port_listeners(port, lsof_program, timings.port_tool_timeout,
                                    [this](qint64 pid) { return _may_free_port_from(pid); });
    if (!result.ok) {
        core_->output(QStringLiteral("Failed to free port: %1").arg(result.error));
        return {};
    }
    if (result.report_each) {
        for (qint64 pid : result.killed)
            core_->output(QStringLiteral("Killed process %1 on port %2").arg(pid).arg(port));
    }
    for (qint64 pid : result.spared)
        core_->output(QStringLiteral("Port %1 is used by another program (PID %2); not stopping it.")
                          .arg(port)
                          .arg(pid));
    if (!result.killed.isEmpty()) std::this_thread::sleep_for(timings.port_freed_wait);
    return result.spared;
}

std::optional<QStringList> ComfyUILauncher::_find_comfyui_cmd() {
    const QDir dir(comfyui_path);
    const QString main_py = dir.filePath(QStringLiteral("main.py"));
    if (QFileInfo::exists(main_py)) {
        QString python = detail::venv_python(comfyui_path);
        if (!QFileInfo::exists(python)) python = detail::fallback_python();
        core_->output(QStringLiteral("Found main.py, using Python: %1").arg(python));
        return QStringList{python, main_py};
    }
    const QString binary = dir.filePath(QStringLiteral("comfyui"));
    if (QFileInfo::exists(binary)) {
        core_->output(QStringLiteral("Found comfyui binary: %1").arg(binary));
        return QStringList{binary};
    }
    // Plain code-point order, not the locale's.
    QStringList names =
        dir.exists() ? dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                     QDir::NoSort)
                     : QStringList{};
    std::sort(names.begin(), names.end());
    names = names.mid(0, 20);
    QStringList quoted;
    for (const QString& name : names) quoted << QLatin1Char('\'') + name + QLatin1Char('\'');
    core_->output(QStringLiteral("ComfyUI path: %1").arg(comfyui_path));
    core_->output(QStringLiteral("  main.py exists: False"));
    core_->output(QStringLiteral("  comfyui binary exists: False"));
    core_->output(QStringLiteral("  Directory contents: [%1]").arg(quoted.join(QStringLiteral(", "))));
    return std::nullopt;
}

std::shared_ptr<ComfyUILauncher> ComfyUILauncher::_copy() const {
    std::shared_ptr<ComfyUILauncher> copy(new ComfyUILauncher(core_));
    copy->comfyui_path = comfyui_path;
    copy->host = host;
    copy->port = port;
    copy->extra_args = extra_args;
    copy->on_started = on_started;
    copy->on_ready = on_ready;
    copy->on_stopped = on_stopped;
    copy->on_error = on_error;
    copy->on_output = on_output;
    copy->use_cpu = use_cpu;
    copy->timings = timings;
    copy->output_limits = output_limits;
    copy->health_check = health_check;
    copy->lsof_program = lsof_program;
    copy->record_path = record_path;
    return copy;
}

std::function<bool()> ComfyUILauncher::start_job() const {
    return [copy = _copy()] { return copy->start(); };
}

std::function<void()> ComfyUILauncher::stop_job() const {
    return [copy = _copy()] { copy->stop(); };
}

bool ComfyUILauncher::start() {
    std::lock_guard jobs(core_->jobs);
    return _start();
}

void ComfyUILauncher::stop() {
    std::lock_guard jobs(core_->jobs);
    _stop();
}

bool ComfyUILauncher::_start() {
    publish_callbacks();
    const std::uint64_t kills = core_->kill_count();
    if (is_running()) {
        core_->output(QStringLiteral("ComfyUI already running (PID %1)").arg(pid()));
        return true;
    }
    // A reclaimed engine that stopped answering is no longer looked after.
    if (core_->reclaimed_pid) core_->reclaimed_pid = 0;
    core_->output(QStringLiteral("Checking port %1...").arg(port));
    if (_check_health()) {
        core_->output(QStringLiteral("ComfyUI is already running on port %1 \u2014 adopting it.").arg(port));
        core_->adopted = true;
        core_->ready();
        return true;
    }
    // An engine of this folder that an earlier run left and nobody looks
    // after (on another port, or not answering) would be orphaned for good
    // once this start overwrites its record.
    _retire_recorded_engine(true);
    if (_is_port_in_use()) {
        core_->output(
            QStringLiteral("Port %1 in use but ComfyUI not responding \u2014 killing stale process...")
                .arg(port));
        if (!_kill_port().isEmpty()) {
            // The Engine page has no field for the managed port: say what
            // the user can do instead.
            core_->error(
                ostrevan::tr(QStringLiteral("engine.error.port_busy")).arg(port).arg(get_config_path()));
            return false;
        }
        std::this_thread::sleep_for(timings.stale_port_wait);
    }

    std::optional<QStringList> cmd = _find_comfyui_cmd();
    if (!cmd) {
        core_->error(QStringLiteral("Cannot find ComfyUI at: %1\n"
                                    "Expected either main.py or a comfyui binary.\n"
                                    "Check the ComfyUI path in the Setup tab.")
                         .arg(comfyui_path));
        return false;
    }
    *cmd << QStringLiteral("--listen") << host << QStringLiteral("--port") << QString::number(port)
         << extra_args;
    if (use_cpu && !extra_args.contains(QStringLiteral("--cpu")) && use_cpu())
        *cmd << QStringLiteral("--cpu");
    core_->output(QStringLiteral("Starting: %1").arg(cmd->join(QLatin1Char(' '))));

    const QString env_path = QDir(comfyui_path).filePath(QStringLiteral(".env"));
    const QMap<QString, QString> dotenv = _load_env_file(env_path);
    if (!dotenv.isEmpty())
        core_->output(QStringLiteral("Loaded %1 env var(s) from %2").arg(dotenv.size()).arg(env_path));

    ProcessOptions options;
    options.program = cmd->first();
    options.arguments = cmd->mid(1);
    options.working_dir = comfyui_path;
    options.environment = comfyui_environment(current_process_environment(), dotenv);
    options.null_stdin = true;
    options.merge_stderr = true;
    options.new_session = true;  // a stop reaches everything ComfyUI started
    // Enough bytes for max_line_chars characters of any script.
    options.max_line_bytes = qsizetype(std::max(1, output_limits.max_line_chars)) * 4;

    // A bare name (the fallback interpreter) is looked up in the PATH that
    // ComfyUI gets, which .env may have changed.
    const QString& program = options.program;
    const QStringList search_path =
        options.environment->value(QStringLiteral("PATH")).split(QDir::listSeparator(), Qt::SkipEmptyParts);
    const bool findable = program.contains(QLatin1Char('/')) || program.contains(QLatin1Char('\\'))
                              ? QFileInfo::exists(program)
                              : !QStandardPaths::findExecutable(program, search_path).isEmpty();
    if (!findable) {
        core_->error(QStringLiteral("Python/binary not found: No such file or directory: '%1'").arg(program));
        return false;
    }
    QString spawn_error;
    std::unique_ptr<ChildProcess> child = ChildProcess::start(options, &spawn_error);
    if (!child) {
        core_->error(QStringLiteral("Failed to start: %1").arg(spawn_error));
        return false;
    }

    auto run = std::make_shared<Run>();
    run->child = std::move(child);
    run->record_path = record_path;
    write_record(record_path, run->child->pid(), comfyui_path, port);
    run->url = url();
    run->timings = timings;
    run->limits = output_limits;
    run->health_check = health_check ? health_check : HealthCheck(default_health_check);
    bool killed = false;
    {
        std::lock_guard lock(core_->mutex);
        killed = core_->kills != kills;
        if (!killed) {
            core_->current = run;
            // What a check adopted while this start ran is this child
            // coming up, or one that keeps it from the port: not adopted.
            core_->adopted = false;
        }
    }
    if (killed) {
        // The manager is shutting down: nothing may outlive it.
        run->halt();
        run->child->kill(kSignalGroup);
        forget_record(run->record_path, run->child->pid());
        return false;
    }
    core_->output(QStringLiteral("Process started (PID %1), waiting for output...").arg(run->child->pid()));
    // force_kill ends the wait early; it has ended the child and says nothing.
    if (!run->sleep(timings.spawn_settle)) return false;

    if (const std::optional<int> code = run->child->poll()) {
        // Whatever the group left behind must not hold the output open.
        run->child->kill(true);
        // Only the last lines are told, so only they are kept, whatever
        // the child printed in its second.
        constexpr qsizetype kShownLines = 10;
        QStringList lines;
        qsizetype blanks = 0;  // empty lines not yet followed by text
        QString line;
        bool redrawn = false;  // the last line kept is a progress bar's state
        while (run->read_line(line)) {
            // Of a progress bar's states only the latest is told.
            if (std::exchange(redrawn, is_redrawn_line(line)) && !lines.isEmpty()) lines.removeLast();
            line = without_redraw_mark(std::move(line));
            if (line.isEmpty()) {
                blanks = std::min(blanks + 1, kShownLines);
                continue;
            }
            for (; blanks > 0; --blanks) lines << QString();
            lines << line;
            if (lines.size() > kShownLines) lines.remove(0, lines.size() - kShownLines);
        }
        forget_record(run->record_path, run->child->pid());
        core_->forget(run);
        QString message = QStringLiteral("ComfyUI exited immediately (code: %1)").arg(*code);
        if (!lines.isEmpty()) message += QLatin1Char('\n') + lines.join(QLatin1Char('\n'));
        core_->error(message);
        return false;
    }

    core_->started();
    std::thread(Core::monitor_loop, core_, run).detach();
    return true;
}

void ComfyUILauncher::_stop() {
    publish_callbacks();
    std::shared_ptr<Run> run = core_->current_run();
    if (!run && core_->reclaimed_pid) {
        _end_reclaimed(true);
        core_->stopped();
        return;
    }
    if (!run) {
        if (!core_->adopted) return;
        core_->output(QStringLiteral("Stopping adopted ComfyUI instance..."));
        if (!_kill_port().isEmpty()) {
            // Not ours to end: it still answers, so it stays what the
            // launcher stands for, and nothing reports it stopped.
            core_->output(ostrevan::tr(QStringLiteral("engine.log.not_ours_keeps_running")).arg(port));
            return;
        }
        core_->adopted = false;
        core_->stopped();
        return;
    }
    core_->stop_run(run);
}

void ComfyUILauncher::force_kill() {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(core_->mutex);
        ++core_->kills;
        run = core_->current;
    }
    if (!run) {
        _end_reclaimed(false);
        return;  // an adopted ComfyUI keeps running
    }
    run->halt();
    run->child->kill(kSignalGroup);
    forget_record(run->record_path, run->child->pid());
    core_->forget(run);
    core_->adopted = false;
}

QMap<QString, QString> ComfyUILauncher::_load_env_file(const QString& path) {
    QMap<QString, QString> pairs;
    // The user's own file: a FIFO or a device at its name must not hold the start.
    const std::optional<QByteArray> bytes = read_regular_file(path, file_read_limits().settings_bytes);
    if (!bytes) return pairs;
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder(*bytes);
    if (decoder.hasError()) return pairs;
    for (const QString& raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0) continue;
        const QString key = line.left(eq).trimmed();
        QString value = line.mid(eq + 1).trimmed();
        if (key.isEmpty()) continue;
        if (value.size() >= 1 &&
            ((value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"'))) ||
             (value.startsWith(QLatin1Char('\'')) && value.endsWith(QLatin1Char('\''))))) {
            value = value.size() >= 2 ? value.mid(1, value.size() - 2) : QString();
        }
        pairs.insert(key, value);
    }
    return pairs;
}

QMap<QString, QString> comfyui_environment(QMap<QString, QString> env, const QMap<QString, QString>& dotenv) {
    for (auto it = dotenv.cbegin(); it != dotenv.cend(); ++it) env.insert(it.key(), it.value());
    const QString hf = env.value(kHfToken).trimmed();
    const QString hub = env.value(kHubToken).trimmed();
    if (!hf.isEmpty() && hub.isEmpty()) {
        env.insert(kHubToken, hf);
    } else if (hf.isEmpty() && !hub.isEmpty()) {
        env.insert(kHfToken, hub);
    }
    env.insert(QStringLiteral("PYTHONUNBUFFERED"), QStringLiteral("1"));
    return env;
}

bool is_comfyui_of_folder(const ListenerProcess& process, const QString& comfyui_path, qint64 self_pid) {
    if (!process.same_user || process.pid <= 0 || process.pid == self_pid) return false;
    if (comfyui_path.trimmed().isEmpty()) return false;
    const QString folder = clean_path(comfyui_path);
    // The manager's own children (the sidecars) share its working folder:
    // for them only the command line counts.
    const bool child_of_manager = process.parent_pid == self_pid;
    if (!child_of_manager && !process.working_dir.isEmpty() &&
        same_path(clean_path(process.working_dir), folder))
        return true;
    const QString main_py = folder + QStringLiteral("/main.py");
    const QString binary = folder + QStringLiteral("/comfyui");
    for (const QString& arg : process.arguments) {
        if (arg.isEmpty()) continue;
        QString path = arg;
        if (QDir::isRelativePath(path)) {
            if (process.working_dir.isEmpty()) continue;
            path = QDir(process.working_dir).filePath(path);
        }
        path = clean_path(path);
#if defined(Q_OS_WIN)
        if (path.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive)) path.chop(4);
#endif
        if (same_path(path, main_py) || same_path(path, binary)) return true;
    }
    return false;
}

QList<qint64> parse_lsof_pids(const QString& output) {
    QList<qint64> pids;
    for (const QString& raw : output.split(QLatin1Char('\n'))) {
        bool ok = false;
        const qint64 pid = raw.trimmed().toLongLong(&ok);
        if (ok && pid > 0 && !pids.contains(pid)) pids << pid;
    }
    return pids;
}

std::optional<qint64> netstat_listener(const QString& line, int port) {
    const QStringList cols = line.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // Proto, local address, foreign address, state, PID (TCP lines only).
    if (cols.size() != 5 || cols[0].compare(QLatin1String("TCP"), Qt::CaseInsensitive) != 0)
        return std::nullopt;
    // The state word is translated on some systems; a listener has no peer.
    const bool listening = cols[3].compare(QLatin1String("LISTENING"), Qt::CaseInsensitive) == 0 ||
                           cols[2].endsWith(QLatin1String(":0"));
    if (!listening) return std::nullopt;
    // The whole port: 8288 is not 18288 or 82880.
    const QString local_port = cols[1].mid(cols[1].lastIndexOf(QLatin1Char(':')) + 1);
    if (local_port != QString::number(port)) return std::nullopt;
    bool ok = false;
    const qint64 pid = cols[4].toLongLong(&ok);
    if (!ok || pid <= 0) return std::nullopt;
    return pid;
}

namespace {

bool default_health_check(const QString& url, std::chrono::milliseconds timeout) {
    HttpRequest request;
    request.url = url + QStringLiteral("/system_stats");
    request.headers = {{QStringLiteral("User-Agent"), QStringLiteral("Halvex-Bridge/1.0")}};
    request.timeout = timeout;
    request.connect_timeout = timeout;
    return http_request(request).status == 200;
}

}  // namespace

}  // namespace ostrevan
