// Managed ComfyUI install killed at random moments: the manager (this
// program run again as a process of its own) starts the install and is
// killed outright with SIGKILL; then the harness counts what still runs of
// it, what it left beside the folder, whether the folder counts as
// installed, and runs the next install to its end. Everything is real but
// the sources: git clones a local repository, "python3 -m venv" makes the
// environment with ensurepip, pip installs stand-in torch wheels from a
// local index, and the check imports them.
//
//   bench_install_kills [--kills=15] [--seed=N]   (--small: one kill)

#include "bench/bench_args.h"
#include "bench/bench_home.h"

#include "manager/app/process.h"
#include "manager/engine/comfyui_setup.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>

#include <chrono>
#include <cstdio>
#include <thread>

#include <signal.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using ostrevan::InstallCallbacks;
using ostrevan::InstallOptions;

// main tests only whether this is set, and that alone turns a start of the program into the
// manager to be killed. The value carries the repository URL and the index URL joined by a
// newline, which runner splits again.
constexpr char kRunnerEnv[] = "OSTREVAN_BENCH_INSTALL_RUNNER";
// Child processes inherit the environment, so this marks the commands below the manager too, and
// still does once the manager's death has given them another parent.
constexpr char kTagEnv[] = "OSTREVAN_BENCH_INSTALL_TAG";

// True only for a normal exit with code 0 within 120 seconds. A program that could not be started
// also gives false, and an empty `cwd` leaves the child in this process's own directory.
bool run(const QString& program, const QStringList& args, const QString& cwd = {}) {
    QProcess p;
    p.setWorkingDirectory(cwd);
    p.start(program, args);
    return p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Opening a file does not create its directories, so the parent path is made first. An existing
// file is replaced.
void write(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(bytes);
}

// A local ComfyUI repository and a package index with stand-in wheels.
struct Sources {
    QString repo_url;
    QString index_url;
};

Sources make_sources(const QString& root) {
    const QString work = root + QStringLiteral("/work");
    write(work + QStringLiteral("/main.py"), "print('ComfyUI')\n");
    // Git tracks no empty directories; this empty file is what makes models/checkpoints appear in
    // a clone.
    write(work + QStringLiteral("/models/checkpoints/put_checkpoints_here"), "");
    run(QStringLiteral("git"),
        {QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("master")}, work);
    run(QStringLiteral("git"), {QStringLiteral("add"), QStringLiteral(".")}, work);
    // The identity is given on the command line, so the commit does not depend on the machine's
    // git configuration.
    run(QStringLiteral("git"),
        {QStringLiteral("-c"), QStringLiteral("user.name=b"), QStringLiteral("-c"),
         QStringLiteral("user.email=b@b"), QStringLiteral("commit"), QStringLiteral("-q"),
         QStringLiteral("-m"), QStringLiteral("first")},
        work);
    run(QStringLiteral("git"), {QStringLiteral("clone"), QStringLiteral("-q"), QStringLiteral("--bare"), work,
                                root + QStringLiteral("/ComfyUI.git")});
    const QString index = root + QStringLiteral("/simple");
    // RECORD lists each file with its SHA-256 in URL-safe base64 without padding and its size; its
    // own entry leaves both blank, since it cannot contain its own hash. The link in index.html is
    // relative, so it resolves inside the package's directory, as in
    // simple/torch/torch-2.5.1-py3-none-any.whl.
    const QByteArray make_wheels = R"(import base64, hashlib, os, sys, zipfile
for name in ("torch", "torchvision", "torchaudio"):
    d = os.path.join(sys.argv[1], name); os.makedirs(d, exist_ok=True)
    fn = name + "-2.5.1-py3-none-any.whl"
    info = name + "-2.5.1.dist-info/"
    files = {name + "/__init__.py": "__version__ = '2.5.1'\n",
             info + "METADATA": "Metadata-Version: 2.1\nName: %s\nVersion: 2.5.1\n" % name,
             info + "WHEEL": "Wheel-Version: 1.0\nGenerator: bench\nRoot-Is-Purelib: true\nTag: py3-none-any\n"}
    rec = [p + ",sha256=" + base64.urlsafe_b64encode(hashlib.sha256(c.encode()).digest()).rstrip(b"=").decode() + ",%d" % len(c.encode()) for p, c in files.items()]
    files[info + "RECORD"] = "\n".join(rec + [info + "RECORD,,"]) + "\n"
    with zipfile.ZipFile(os.path.join(d, fn), "w") as z:
        for p, c in files.items(): z.writestr(p, c)
    open(os.path.join(d, "index.html"), "w").write('<a href="%s">%s</a>' % (fn, fn))
)";
    write(root + QStringLiteral("/make_wheels.py"), make_wheels);
    run(QStringLiteral("python3"), {root + QStringLiteral("/make_wheels.py"), index});
    return {QStringLiteral("file://") + root + QStringLiteral("/ComfyUI.git"),
            QStringLiteral("file://") + index};
}

// Starts from a copy of the current context, so everything but the two URLs is kept. The context
// for the right home must therefore be in place before this is called, as runner does it.
void point_install_at(const Sources& sources) {
    ostrevan::AppContext context = ostrevan::app_context();
    context.env.comfyui_repo_url = sources.repo_url;
    context.env.pytorch_index_url = sources.index_url;
    ostrevan::AppContext::install(context);
}

InstallOptions real_python() {
    InstallOptions options;
    options.python_candidates = {{QStringLiteral("python3")}};
    return options;
}

// Processes whose environment carries `tag`: what a killed manager left.
QList<qint64> tagged_processes(const QByteArray& tag) {
    QList<qint64> found;
    // The needle is a whole NAME=value entry compared with whole entries, so the tag 4242-1 does
    // not match a process tagged 4242-12.
    const QByteArray needle = QByteArray(kTagEnv) + '=' + tag;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number || pid == ::getpid()) continue;
        QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
        // A process may have ended since the listing, or belong to another user; neither can be
        // read, and both are passed over.
        if (!environ.open(QIODevice::ReadOnly)) continue;
        if (environ.readAll().split('\0').contains(needle)) found << pid;
    }
    return found;
}

// What the folder holds: "clone-tmp" for each clone beside it, then what
// of the tree is there.
QString folder_state(const QString& folder) {
    const QFileInfo info(folder);
    QStringList parts;
    const int clones = QDir(info.path())
                           .entryList({info.fileName() + QStringLiteral(".clone-tmp-*")},
                                      QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                           .size();
    if (clones > 0) parts << QStringLiteral("%1 clone-tmp").arg(clones);
    if (QFileInfo::exists(folder + QStringLiteral("/main.py"))) parts << QStringLiteral("main.py");
    if (QFileInfo::exists(ostrevan::venv_python_path(folder))) parts << QStringLiteral("python");
    if (QFileInfo::exists(ostrevan::venv_pip_path(folder))) parts << QStringLiteral("pip");
    if (QFileInfo::exists(folder + QStringLiteral("/.ostrevan-install-started")))
        parts << QStringLiteral("mark");
    return parts.isEmpty() ? QStringLiteral("nothing") : parts.join(QLatin1Char(' '));
}

// Left beside the folder or in it: clones, an environment without pip.
int debris(const QString& folder) {
    // A virtual environment gets its python before ensurepip adds pip, so python without pip means
    // the step was cut halfway. Two clones beside such an environment count as 3.
    const QFileInfo info(folder);
    int count = QDir(info.path())
                    .entryList({info.fileName() + QStringLiteral(".clone-tmp-*")},
                               QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                    .size();
    if (QFileInfo::exists(ostrevan::venv_python_path(folder)) &&
        !QFileInfo::exists(ostrevan::venv_pip_path(folder)))
        ++count;
    return count;
}

// False covers both a reported error and a wait that ran out after 600 seconds; `error` is written
// only when the install reports one.
bool install_to_end(QString* error) {
    std::atomic<bool> ok{false};
    InstallCallbacks callbacks;
    callbacks.on_done = [&] { ok = true; };
    callbacks.on_error = [error](const QString& message) { *error = message; };
    const auto run = ostrevan::install(callbacks, real_python());
    run->wait(600s);
    return ok;
}

// The kernel's line ends in a newline and so does the fallback, which is why the formats printing
// it end without one.
QByteArray loadavg() {
    QFile load(QStringLiteral("/proc/loadavg"));
    return load.open(QIODevice::ReadOnly) ? load.readAll() : QByteArray("?\n");
}

// Never returns: the process stays alive even after its install has ended, so SIGKILL always finds
// it. HOME comes from main and names the bench's home, so both processes work on the same folder.
int runner() {
    ostrevan::AppContext::install(ostrevan::AppContext::for_home(qEnvironmentVariable("HOME")));
    const QStringList args = qEnvironmentVariable(kRunnerEnv).split(QLatin1Char('\n'));
    point_install_at({args.value(0), args.value(1)});
    ostrevan::install({}, real_python());
    for (;;) std::this_thread::sleep_for(1s);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    qunsetenv("PIP_FIND_LINKS");  // the machine's wheel folder has no place here
    // Comes before BenchHome, so the manager process uses the home it was handed and makes none of
    // its own.
    if (qEnvironmentVariableIsSet(kRunnerEnv)) return runner();
    const BenchArgs args(argc, argv);
    const int kills = args.small ? 1 : static_cast<int>(args.number("kills", 15, 1));
    // The fixed default seed repeats the same sequence of draws, but the moments also scale with
    // the span measured in this run.
    QRandomGenerator random(static_cast<quint32>(args.number("seed", 64, 0)));
    BenchHome home;
    const Sources sources = make_sources(home.path() + QStringLiteral("/upstream"));
    point_install_at(sources);
    const QString folder = ostrevan::comfyui_dir();

    // One install undisturbed gives the span the kills fall in.
    QElapsedTimer clock;
    clock.start();
    QString error;
    if (!install_to_end(&error)) {
        std::printf("the undisturbed install failed: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
    const qint64 span = clock.elapsed();
    std::printf("undisturbed install: %lld ms; load %s", static_cast<long long>(span), loadavg().constData());

    int left_running = 0, left_debris = 0, counted_installed = 0, next_ok = 0, debris_after = 0;
    for (int round = 0; round < kills; ++round) {
        ostrevan::_remove_path_hard(folder, {});
        // Process id and round together, such as 4242-0, keep leftovers of another round or
        // another bench run out of the count.
        const QByteArray tag = QByteArray::number(::getpid()) + '-' + QByteArray::number(round);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kRunnerEnv), sources.repo_url + QLatin1Char('\n') + sources.index_url);
        env.insert(QString::fromLatin1(kTagEnv), QString::fromLatin1(tag));
        env.insert(QStringLiteral("HOME"), home.path());
        QProcess manager;
        manager.setProcessEnvironment(env);
        manager.start(QCoreApplication::applicationFilePath(), {});
        manager.waitForStarted();
        // With a span of 60,000 ms this gives 3,000 to 56,999 ms, so kills avoid the first and
        // last twentieth of the install.
        const qint64 at =
            span / 20 + static_cast<qint64>(random.bounded(static_cast<quint32>(span * 9 / 10)));
        std::this_thread::sleep_for(std::chrono::milliseconds(at));
        ::kill(static_cast<pid_t>(manager.processId()), SIGKILL);
        manager.waitForFinished();
        std::this_thread::sleep_for(1s);  // what ends with the manager has had its moment
        const QList<qint64> still = tagged_processes(tag);
        // Leftovers are stopped once counted, so that they do not go on changing the folder while
        // it is examined or during the next install.
        for (qint64 pid : still) ::kill(static_cast<pid_t>(pid), SIGKILL);
        // The state is taken before install_to_end, which works on the same folder and would
        // change what the kill left.
        const int cut = debris(folder);
        const QString state = folder_state(folder);
        const bool installed = ostrevan::is_installed();
        QString why;
        const bool next = install_to_end(&why);
        const int after = debris(folder);
        // Counts rounds, not processes: three commands left by one kill add 1. `debris_after`
        // instead sums the pieces found.
        left_running += still.size() > 0 ? 1 : 0;
        left_debris += cut > 0 ? 1 : 0;
        counted_installed += installed ? 1 : 0;
        next_ok += next ? 1 : 0;
        debris_after += after;
        std::printf("kill %2d at %5lld ms: %lld running after it, %d debris (%s), %s, next install %s%s\n",
                    round + 1, static_cast<long long>(at), static_cast<long long>(still.size()), cut,
                    state.toLocal8Bit().constData(), installed ? "counts as installed" : "not installed",
                    next ? "succeeded" : "FAILED: ", next ? "" : why.toLocal8Bit().constData());
    }
    std::printf(
        "%d kills: %d left a command running, %d left a cut clone or environment, %d counted as installed, "
        "%d of %d next installs succeeded, %d debris after them (target: 0 running, all next installs, 0 "
        "debris "
        "after); load %s",
        kills, left_running, left_debris, counted_installed, next_ok, kills, debris_after,
        loadavg().constData());
    // Only failed next installs and commands left running decide the exit code; debris and kills
    // counted as installed are just printed. With 15 kills, 14 good next installs give 1.
    return next_ok == kills && left_running == 0 ? 0 : 1;
}
