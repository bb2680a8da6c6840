#include "manager/service/sidecars.h"

#include "manager/app/app_context.h"
#include "manager/app/process.h"
#include "manager/app/resources.h"
#include "manager/service/service_state.h"
#include "manager/setup/installer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace ostrevan {

namespace {

struct SidecarSpec {
    const char* short_name;
    int port;
    const char* host_folder;
    const char* plugin_folder;
    const char* installed_copy_folder;
    const char* log_file;
    const char* port_file;
};

const SidecarSpec kPhotoshop{"PS",
                             PS_SIDECAR_PORT,
                             "photoshop",
                             "com.ostrevan.bridge.ps",
                             "ps_uxp_plugin",
                             "ps_sidecar.log",
                             "ps_sidecar_port"};
const SidecarSpec kAfterEffects{"AE",
                                AE_SIDECAR_PORT,
                                "aftereffects",
                                "com.ostrevan.bridge",
                                "ae_cep_plugin",
                                "ae_sidecar.log",
                                "ae_sidecar_port"};

const SidecarSpec& spec_of(Sidecar which) {
    return which == Sidecar::Photoshop ? kPhotoshop : kAfterEffects;
}

// One process handle per sidecar, guarded by that sidecar's lock.
struct SidecarSlot {
    std::mutex lock;
    std::unique_ptr<ChildProcess> process;
};
SidecarSlot _ps_sidecar_lock;
SidecarSlot _ae_sidecar_lock;
SidecarSlot& slot_of(Sidecar which) {
    return which == Sidecar::Photoshop ? _ps_sidecar_lock : _ae_sidecar_lock;
}

// The background stop. Declared after the slots, so that at the end of the
// program it is joined before they go.
class BackgroundStop {
public:
    ~BackgroundStop() { wait(); }
    void start(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        if (running_.load()) return;
        if (thread_.joinable()) thread_.join();
        running_.store(true);
        try {
            thread_ = std::thread([this, work] {
                work();
                running_.store(false);
            });
        } catch (const std::system_error&) {
            // No thread to be had: the stops still happen, here.
            work();
            running_.store(false);
        }
    }
    void wait() {
        std::lock_guard lock(mutex_);
        if (thread_.joinable()) thread_.join();
    }

private:
    std::mutex mutex_;
    std::thread thread_;
    std::atomic<bool> running_{false};
};
BackgroundStop g_background_stop;

std::mutex g_timings_mutex;
SidecarTimings g_timings;

void say(const QString& line) {
    std::fputs((line + QLatin1Char('\n')).toLocal8Bit().constData(), stdout);
    std::fflush(stdout);
}

QString script_below(const QString& folder, const SidecarSpec& spec) {
    return QDir(folder).filePath(
        QStringLiteral("%1/%2/sidecar/server.py")
            .arg(QLatin1String(spec.host_folder), QLatin1String(spec.plugin_folder)));
}

bool is_file(const QString& path) {
    return QFileInfo(path).isFile();
}

// A found script runs at every start: it counts only when nobody but this
// user (or root) can have placed or changed it, i.e. the base folder, each
// folder below it on the way and the script itself are owned by us or root
// and writable by neither group nor others.
// Gives the first of them that fails (empty when none does).
QString first_untrusted(const QString& base, const QStringList& parts) {
    QString path = base;
    if (!folder_is_trusted(path)) return path;
    for (const QString& part : parts) {
        path = QDir(path).filePath(part);
        if (!folder_is_trusted(path)) return path;
    }
    return {};
}

// Why a script that is there is not run, for the log: the first refusal
// of a search is kept.
void note_refusal(QString* refused, const QString& script, const QString& untrusted) {
    if (!refused || !refused->isEmpty()) return;
    *refused = QStringLiteral("%1 refused: other users can change %2").arg(script, untrusted);
}

QStringList parts_below_plugin(const SidecarSpec& spec) {
    return {QString::fromLatin1(spec.plugin_folder), QStringLiteral("sidecar"), QStringLiteral("server.py")};
}

QStringList parts_below_host(const SidecarSpec& spec) {
    return QStringList{QString::fromLatin1(spec.host_folder)} + parts_below_plugin(spec);
}

// The script below `folder` (host/plugin/sidecar/server.py), when trusted.
QString trusted_script_below(const QString& folder, const SidecarSpec& spec, QString* refused) {
    const QString candidate = script_below(folder, spec);
    if (!is_file(candidate)) return {};
    const QString untrusted = first_untrusted(folder, parts_below_host(spec));
    if (untrusted.isEmpty()) return candidate;
    note_refusal(refused, candidate, untrusted);
    return {};
}

QString walk_start() {
    const QString own = app_context().own_files_dir;
    if (!own.isEmpty()) return own;
    return QFileInfo(running_executable_path()).absolutePath();
}

bool start_sidecar(Sidecar which) {
    const SidecarSpec& spec = spec_of(which);
    SidecarSlot& slot = slot_of(which);
    const QString name = QString::fromLatin1(spec.short_name);
    std::lock_guard lock(slot.lock);
    if (slot.process && !slot.process->poll()) return true;

    QString refused;
    const QString script = find_sidecar_script(which, &refused);
    if (script.isEmpty()) {
        say(refused.isEmpty() ? QStringLiteral("[Ostrevan] %1 sidecar script not found").arg(name)
                              : QStringLiteral("[Ostrevan] %1 sidecar script %2").arg(name, refused));
        return false;
    }
    const QString interpreter = choose_sidecar_interpreter(default_sidecar_interpreters());
    QString output = sidecar_log_path(which);
    {
        QFile probe(output);
        if (!probe.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
            output = QProcess::nullDevice();
    }
    say(QStringLiteral("[Ostrevan] Starting %1 sidecar: %2 %3 --port %4")
            .arg(name, interpreter, script, QString::number(spec.port)));

    ProcessOptions options;
    options.program = interpreter;
    options.arguments = {script, QStringLiteral("--port"), QString::number(spec.port)};
    options.null_stdin = true;
    options.merge_stderr = true;
    options.new_session = true;
    // A sidecar serves its plug-in for the manager's run only: one left by a
    // killed manager would hold its port and answer for nobody.
    options.end_with_manager = true;
    options.output_file = output;
    QString error;
    std::unique_ptr<ChildProcess> child = ChildProcess::start(options, &error);
    if (!child) {
        say(QStringLiteral("[Ostrevan] %1 sidecar failed to start: %2").arg(name, error));
        slot.process.reset();
        return false;
    }
    say(QStringLiteral("[Ostrevan] %1 sidecar started (pid %2)").arg(name).arg(child->pid()));
    slot.process = std::move(child);
    return true;
}

// Stops the given sidecars together: each is asked to terminate first, then
// they share one wait, and whichever still runs at its end is killed. One
// after the other, two that ignore the request would hold the quit for
// twice the wait. Then each port file goes.
void stop_sidecars(std::initializer_list<Sidecar> which) {
    using Clock = std::chrono::steady_clock;
    {
        // Taken in one order (Photoshop first) wherever both are held.
        std::vector<std::unique_lock<std::mutex>> locks;
        std::vector<ChildProcess*> running;
        for (Sidecar sidecar : which) {
            SidecarSlot& slot = slot_of(sidecar);
            locks.emplace_back(slot.lock);
            if (!slot.process) continue;
            // The sidecar itself, not its group: it may have children of
            // its own that it stops in its own way.
            slot.process->terminate(false);
            running.push_back(slot.process.get());
        }
        const auto remaining = [](Clock::time_point deadline) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                std::max(Clock::duration::zero(), deadline - Clock::now()));
        };
        const Clock::time_point stop_deadline = Clock::now() + sidecar_timings().stop_wait;
        std::vector<ChildProcess*> stubborn;
        for (ChildProcess* process : running) {
            if (!process->wait(remaining(stop_deadline))) stubborn.push_back(process);
        }
        for (ChildProcess* process : stubborn) process->kill(false);
        const Clock::time_point kill_deadline = Clock::now() + std::chrono::milliseconds(1000);
        for (ChildProcess* process : stubborn) process->wait(remaining(kill_deadline));
        for (Sidecar sidecar : which) slot_of(sidecar).process.reset();
    }
    for (Sidecar sidecar : which) {
        const QString port_file = sidecar_port_file(sidecar);
        if (QFileInfo::exists(port_file)) QFile::remove(port_file);
    }
}

}  // namespace

SidecarTimings sidecar_timings() {
    std::lock_guard lock(g_timings_mutex);
    return g_timings;
}

void set_sidecar_timings(const SidecarTimings& timings) {
    std::lock_guard lock(g_timings_mutex);
    g_timings = timings;
}

QString sidecar_log_path(Sidecar which) {
    return QDir(app_context().data_dir).filePath(QString::fromLatin1(spec_of(which).log_file));
}

QString sidecar_port_file(Sidecar which) {
    return QDir(app_context().data_dir).filePath(QString::fromLatin1(spec_of(which).port_file));
}

QString find_sidecar_script(Sidecar which, QString* refused) {
    const SidecarSpec& spec = spec_of(which);
    const AppContext& context = app_context();
    if (!context.resource_dir.isEmpty()) {
        if (QString packaged = trusted_script_below(context.resource_dir, spec, refused); !packaged.isEmpty())
            return packaged;
    }
    QString folder = QDir::cleanPath(QDir(walk_start()).absolutePath());
    for (int i = 0; i < 10; ++i) {
        if (QString candidate = trusted_script_below(folder, spec, refused); !candidate.isEmpty())
            return candidate;
        const QString parent = QFileInfo(folder).path();
        if (parent == folder) break;  // the root
        folder = parent;
    }
    const QString copies = QDir(context.data_dir).filePath(QString::fromLatin1(spec.installed_copy_folder));
    const QString installed = QDir(copies).filePath(parts_below_plugin(spec).join(QLatin1Char('/')));
    if (is_file(installed)) {
        const QString untrusted = first_untrusted(copies, parts_below_plugin(spec));
        if (untrusted.isEmpty()) return installed;
        note_refusal(refused, installed, untrusted);
    }
    return trusted_script_below(_cached_plugin_dir(QString::fromLatin1(spec.host_folder)), spec, refused);
}

QString choose_sidecar_interpreter(const QStringList& candidates) {
    for (const QString& candidate : candidates) {
        if (is_file(candidate)) return candidate;
    }
    return QStringLiteral("python3");
}

QStringList default_sidecar_interpreters() {
    QStringList candidates = {QStringLiteral("/usr/bin/python3"), QStringLiteral("/usr/local/bin/python3"),
                              QStringLiteral("/opt/homebrew/bin/python3")};
#ifdef Q_OS_WIN
    const auto matches = [](const QString& parent, const QString& pattern, const QString& tail) {
        QStringList found;
        for (const QString& dir :
             QDir(parent).entryList({pattern}, QDir::Dirs | QDir::NoDotAndDotDot, QDir::NoSort))
            found << QDir(parent).filePath(dir + QLatin1Char('/') + tail);
        return found;
    };
    candidates << matches(QStringLiteral("C:/"), QStringLiteral("Python3*"), QStringLiteral("python.exe"));
    for (const QString& user :
         QDir(QStringLiteral("C:/Users")).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::NoSort))
        candidates << matches(QStringLiteral("C:/Users/%1/AppData/Local/Programs/Python").arg(user),
                              QStringLiteral("Python3*"), QStringLiteral("python.exe"));
    const QString local = qEnvironmentVariable("LOCALAPPDATA");
    if (!local.isEmpty())
        candidates << matches(QDir(local).filePath(QStringLiteral("Programs/Python")),
                              QStringLiteral("Python3*"), QStringLiteral("python.exe"));
#endif
    return candidates;
}

qint64 sidecar_pid(Sidecar which) {
    SidecarSlot& slot = slot_of(which);
    std::lock_guard lock(slot.lock);
    return slot.process && !slot.process->poll() ? slot.process->pid() : 0;
}

bool start_ps_sidecar() {
    return start_sidecar(Sidecar::Photoshop);
}
bool start_ae_sidecar() {
    return start_sidecar(Sidecar::AfterEffects);
}
void stop_ps_sidecar() {
    stop_sidecars({Sidecar::Photoshop});
}
void stop_ae_sidecar() {
    stop_sidecars({Sidecar::AfterEffects});
}

void stop_sidecars_in_background() {
    g_background_stop.start([] {
        // Both asked at once and waited for together. A stop that throws
        // still leaves the second try, one by one, to end both.
        try {
            stop_sidecars({Sidecar::Photoshop, Sidecar::AfterEffects});
        } catch (...) {
            for (Sidecar sidecar : {Sidecar::Photoshop, Sidecar::AfterEffects}) {
                try {
                    stop_sidecars({sidecar});
                } catch (...) {
                }
            }
        }
    });
}

void wait_for_sidecars_stopped() {
    g_background_stop.wait();
}

}  // namespace ostrevan
