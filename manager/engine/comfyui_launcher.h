#pragma once

// Starts, adopts, watches and stops the managed ComfyUI. A plain object with
// no toolkit, settings or shared state of its own: it reports only through
// its five callbacks, and its status lines go to on_output like ComfyUI's own
// output. Callbacks arrive on the thread that runs start/stop or on the
// launcher's own threads (output reader, health poll); owners queue them to
// their own thread before touching widgets.
//
// The settings fields belong to the owner's thread. A start or stop that
// must not hold that thread is taken there as a job (start_job, stop_job),
// which copies the settings of that moment, and run on a worker; jobs of one
// launcher run one after the other, and is_running, pid and force_kill stay
// usable from the owner's thread meanwhile.

#include <QMap>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace ostrevan {

struct ComfyUILauncherTimings {
    std::chrono::milliseconds health_timeout{3000};     // one GET /system_stats
    std::chrono::milliseconds spawn_settle{1000};       // after the spawn, before the immediate-exit test
    std::chrono::milliseconds startup_line_wait{1000};  // after a start-up line, before a health check
    std::chrono::milliseconds poll_interval{1000};      // between health polls
    int health_polls = 90;                              // polls before giving up
    std::chrono::milliseconds port_tool_timeout{5000};  // lsof / netstat / taskkill
    std::chrono::milliseconds port_freed_wait{1000};    // after the port's holders were killed
    std::chrono::milliseconds stale_port_wait{500};     // more after a stale port was freed
    std::chrono::milliseconds stop_grace{10000};        // SIGTERM → SIGKILL
    std::chrono::milliseconds stop_kill_wait{5000};     // after SIGKILL
    // A child that closed its output is watched for its exit in waits of
    // this length, each ended early by its stop.
    std::chrono::milliseconds exit_watch_slice{500};
};

// What one output line may cost on its way to on_output: a longer line is
// read only up to a few times this, then passed on cut to this many
// characters, with a marker (cut_output_line).
struct ComfyUIOutputLimits {
    int max_line_chars = 4000;
};

// GET <url>/system_stats within the time-out; true on status 200.
using HealthCheck = std::function<bool(const QString& url, std::chrono::milliseconds timeout)>;

class ComfyUILauncher {
    struct Core;
    struct Run;
    std::shared_ptr<Core> core_;  // shared with the child's threads, which may outlive a stop

public:
    explicit ComfyUILauncher(QString comfyui_path, QString host = QStringLiteral("127.0.0.1"),
                             int port = 8288, QStringList extra_args = {});
    // Mutes the callbacks; does not stop the child (force_kill does that).
    ~ComfyUILauncher();
    ComfyUILauncher(const ComfyUILauncher&) = delete;
    ComfyUILauncher& operator=(const ComfyUILauncher&) = delete;

    // Set directly by the owner before each start.
    QString comfyui_path;
    QString host;
    int port;
    QStringList extra_args;
    std::function<void()> on_started;
    std::function<void()> on_ready;
    std::function<void()> on_stopped;
    std::function<void(const QString&)> on_error;
    std::function<void(const QString&)> on_output;

    // Asked at each start: true adds "--cpu". The answer comes from the GPU
    // probe, a process the owner starts on a worker long before, so that a
    // start finds it already known.
    std::function<bool()> use_cpu;

    ComfyUILauncherTimings timings;
    ComfyUIOutputLimits output_limits;
    HealthCheck health_check;                       // the real check unless a test replaces it
    QString lsof_program = QStringLiteral("lsof");  // the port tool on macOS and Linux
    // The record of the ComfyUI this launcher started (PID, process start
    // time, folder, port), kept while it runs; empty: none. One that
    // outlives the manager (a crash) tells the next run that the engine is
    // its own.
    QString record_path;

    // When the engine the record names still runs (same process start time)
    // for this folder and port, it is this launcher's own again: pid() gives
    // it, stop() and force_kill() end it. False otherwise.
    // One of this folder recorded on another port (the port was changed
    // while it ran unattended) is stopped instead and its record removed.
    bool reclaim_recorded_engine();
    // Stops, without waiting, the engine the record names when it is of
    // another folder (the user switched folders), or of this folder on
    // another port than `port`; true when there was one. For the start of a
    // run, whatever the new port answers.
    bool retire_stray_recorded_engine();

    // True when ComfyUI runs or answers afterwards; false after on_error.
    // Blocks at least spawn_settle after a spawn.
    bool start();
    // Ends the child, or the process that serves an adopted ComfyUI, then
    // on_stopped. Blocks up to stop_grace + stop_kill_wait.
    void stop();
    // start() and stop() with the settings and callbacks of this moment, to
    // be run on any thread, also after this launcher is gone (its callbacks
    // are muted then).
    std::function<bool()> start_job() const;
    std::function<void()> stop_job() const;
    // Kills the own child (or the reclaimed engine) at once; no wait, no
    // callbacks. An adopted ComfyUI keeps running. A start running
    // meanwhile on another thread ends the child it spawns, silently.
    void force_kill();

    QString url() const;
    bool is_running() const;
    qint64 pid() const;

    // Set through adopt_answering when the managed port answers, cleared by
    // the main window's status poll when an adopted ComfyUI stops answering.
    std::atomic<bool>& _adopted;
    // A check found the managed port answering: that ComfyUI is adopted,
    // unless it is this launcher's own child, which is never adopted (once
    // it ends, nothing would be left running). True when it was adopted.
    bool adopt_answering();

    static QMap<QString, QString> _load_env_file(const QString& path);

private:
    // A copy of the settings that shares the child, the flags and the
    // callbacks' gate with the launcher it was made from.
    explicit ComfyUILauncher(std::shared_ptr<Core> core);
    std::shared_ptr<ComfyUILauncher> _copy() const;
    bool _start();
    void _stop();
    bool owner_ = true;  // false for a job's copy, which mutes nothing when it ends

    void publish_callbacks();
    bool _check_health();
    bool _is_port_in_use();
    // Ends the listeners on the port that are a ComfyUI of comfyui_path;
    // returns the others, which keep running.
    QList<qint64> _kill_port();
    bool _may_free_port_from(qint64 pid) const;
    bool _reclaimed_alive() const;
    // The engine the record names, when it still runs (the same process
    // start time) and serves this folder; `ended` is set when the record
    // names one that has ended, `other_folder` to a running one of another
    // folder.
    struct RecordedEngine {
        qint64 pid = 0;
        qint64 started = 0;
        int port = 0;
    };
    std::optional<RecordedEngine> _recorded_engine(
        bool* ended, std::optional<RecordedEngine>* other_folder = nullptr) const;
    // Ends a recorded engine (on another port than `port` unless `any_port`);
    // true when there was one.
    bool _retire_recorded_engine(bool any_port);
    void _retire(const RecordedEngine& engine);
    void _end_reclaimed(bool graceful);
    std::optional<QStringList> _find_comfyui_cmd();
};

// The model-hub token environment: each of HF_TOKEN and
// HUGGINGFACE_HUB_TOKEN fills the other when only one is set; then
// PYTHONUNBUFFERED=1.
QMap<QString, QString> comfyui_environment(QMap<QString, QString> env, const QMap<QString, QString>& dotenv);

// Process ids in lsof -t output; other lines are ignored.
QList<qint64> parse_lsof_pids(const QString& output);
// The process id of a netstat -aon line that shows a listener on exactly
// `port` over TCP; nothing for any other line.
std::optional<qint64> netstat_listener(const QString& line, int port);

// What the system tells about a process that listens on a port.
struct ListenerProcess {
    qint64 pid = 0;
    qint64 parent_pid = 0;
    qint64 uid = -1;         // -1: unknown (Windows compares the owner itself)
    bool same_user = false;  // set by the platform part
    QString working_dir;     // empty: unknown
    QStringList arguments;   // the command line, program first
};

// A port is freed only from a ComfyUI of the configured folder: a process
// of this user, not the manager itself, whose working folder is the ComfyUI
// folder or whose command line names <folder>/main.py or <folder>/comfyui.
// The manager's children (the sidecars) inherit its working folder, so for
// them only the command line counts. Anything else is another program.
bool is_comfyui_of_folder(const ListenerProcess& process, const QString& comfyui_path, qint64 self_pid);

namespace detail {
// Per-platform parts of the launcher (comfyui_launcher_posix / _linux /
// _mac / _win).
bool port_in_use(const QString& host, int port);
struct PortKillResult {
    bool ok = true;
    QString error;         // why the tool could not run
    QList<qint64> killed;  // processes ended (reported one by one where the platform does)
    QList<qint64> spared;  // listeners `may_kill` refused
    bool report_each = true;
};
// Ends the listeners on the port that `may_kill` accepts.
PortKillResult kill_port_listeners(int port, const QString& lsof_program, std::chrono::milliseconds timeout,
                                   const std::function<bool(qint64 pid)>& may_kill);
// Nothing when the process is gone or cannot be inspected.
std::optional<ListenerProcess> describe_process(qint64 pid, std::chrono::milliseconds timeout);
qint64 current_pid();
// An opaque stamp of when the process started; nothing when it is gone.
std::optional<qint64> process_start_time(qint64 pid);
// SIGTERM (or SIGKILL when `hard`) to the process and its group.
void signal_process_tree(qint64 pid, bool hard);
QString fallback_python();
QString venv_python(const QString& comfyui_path);
}  // namespace detail

}  // namespace ostrevan
