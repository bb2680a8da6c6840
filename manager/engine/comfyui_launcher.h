#pragma once

// Starts, adopts, watches and stops the managed ComfyUI. A plain object with
// no toolkit, settings or shared state of its own: it reports only through
// its five callbacks, and its status lines go to on_output like ComfyUI's own
// output. Callbacks arrive on the thread that called start/stop or on the
// launcher's own threads (output reader, health poll); owners queue them to
// their own thread before touching widgets.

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
    std::chrono::milliseconds exit_code_wait{5000};     // collecting the code once output ended
};

// GET <url>/system_stats within the time-out; true on status 200.
using HealthCheck = std::function<bool(const QString& url, std::chrono::milliseconds timeout)>;

class ComfyUILauncher {
    struct Core;
    struct Run;
    std::shared_ptr<Core> core_;  // shared with the child's threads, which may outlive a stop

public:
    explicit ComfyUILauncher(QString comfyui_path, QString host = QStringLiteral("127.0.0.1"), int port = 8288,
                             QStringList extra_args = {});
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

    ComfyUILauncherTimings timings;
    HealthCheck health_check;                     // the real check unless a test replaces it
    QString lsof_program = QStringLiteral("lsof"); // the port tool on macOS and Linux

    // True when ComfyUI runs or answers afterwards; false after on_error.
    // Blocks at least spawn_settle after a spawn.
    bool start();
    // Ends the child, or the process that serves an adopted ComfyUI, then
    // on_stopped. Blocks up to stop_grace + stop_kill_wait.
    void stop();
    // Kills the own child at once; no wait, no callbacks. An adopted ComfyUI
    // keeps running.
    void force_kill();

    QString url() const;
    bool is_running() const;
    qint64 pid() const;

    // Set by the Engine page when the managed port answers, cleared by the
    // main window's status poll when an adopted ComfyUI stops answering.
    std::atomic<bool>& _adopted;

    static QMap<QString, QString> _load_env_file(const QString& path);

private:
    void publish_callbacks();
    bool _check_health();
    bool _is_port_in_use();
    void _kill_port();
    std::optional<QStringList> _find_comfyui_cmd();
};

// The model-hub token environment: each of HF_TOKEN and
// HUGGINGFACE_HUB_TOKEN fills the other when only one is set; then
// PYTHONUNBUFFERED=1.
QMap<QString, QString> comfyui_environment(QMap<QString, QString> env, const QMap<QString, QString>& dotenv);

// Process ids in lsof -t output; other lines are ignored.
QList<qint64> parse_lsof_pids(const QString& output);
// Process ids that netstat -aon shows listening on exactly `port` over TCP.
QList<qint64> parse_netstat_listeners(const QString& output, int port);

namespace detail {
// Per-platform parts of the launcher (comfyui_launcher_posix / _win).
bool port_in_use(const QString& host, int port);
struct PortKillResult {
    bool ok = true;
    QString error;               // why the tool could not run
    QList<qint64> killed;        // processes ended (reported one by one where the platform does)
    bool report_each = true;
};
PortKillResult kill_port_listeners(int port, const QString& lsof_program, std::chrono::milliseconds timeout);
QString fallback_python();
QString venv_python(const QString& comfyui_path);
}  // namespace detail

}  // namespace ostrevan
