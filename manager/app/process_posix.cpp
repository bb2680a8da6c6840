// Unix side of the child-process wrapper: fork/exec with plain pipes, so any
// thread can run children without an event loop. Everything the child needs
// (argument and environment arrays, the resolved program path) is prepared
// before fork(), because between fork() and exec() a child of a threaded
// process may only make async-signal-safe calls.

#include "manager/app/process.h"

#include "manager/app/process_lines.h"

#include <QByteArray>
#include <QFile>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ostrevan {

namespace {

using Clock = std::chrono::steady_clock;

// How often the waits look at the cancel flag, the time-out and the child.
constexpr int kPollSliceMs = 20;

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

bool make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
#if defined(__APPLE__)
    if (::pipe(fds) != 0) return false;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
#endif
    read_end = Fd(fds[0]);
    write_end = Fd(fds[1]);
    return true;
}

QByteArray native(const QString& text) {
    return QFile::encodeName(text);
}

QString errno_text(int err) {
    return QString::fromLocal8Bit(std::strerror(err));
}

bool is_executable_file(const QByteArray& path) {
    struct stat st {};
    return ::stat(path.constData(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.constData(), X_OK) == 0;
}

// A bare program name is looked up in the PATH the child will get, as a
// shell would; a name with a slash is used as given.
std::optional<QByteArray> resolve_program(const QString& program, const ProcessEnvironment& env,
                                          QString* error) {
    if (program.isEmpty()) {
        *error = QStringLiteral("No program given");
        return std::nullopt;
    }
    if (program.contains(QLatin1Char('/'))) return native(program);
    QString path = env.value(QStringLiteral("PATH"));
    if (!env.contains(QStringLiteral("PATH"))) path = QStringLiteral("/usr/local/bin:/usr/bin:/bin");
    for (const QString& dir : path.split(QLatin1Char(':'))) {
        const QString base = dir.isEmpty() ? QStringLiteral(".") : dir;
        const QByteArray candidate = native(base + QLatin1Char('/') + program);
        if (is_executable_file(candidate)) return candidate;
    }
    *error = QStringLiteral("Program not found: %1").arg(program);
    return std::nullopt;
}

// The arrays handed to execve, kept alive in the parent until fork() returns.
struct ExecArgs {
    std::vector<QByteArray> storage;
    std::vector<char*> argv;
    std::vector<char*> envp;
    QByteArray program;
    QByteArray working_dir;
};

std::optional<ExecArgs> prepare(const ProcessOptions& options, QString* error) {
    const ProcessEnvironment env = options.environment ? *options.environment : current_process_environment();
    auto program = resolve_program(options.program, env, error);
    if (!program) return std::nullopt;
    ExecArgs args;
    args.program = *program;
    args.working_dir = native(options.working_dir);
    args.storage.reserve(size_t(options.arguments.size()) + size_t(env.size()) + 1);
    args.storage.push_back(native(options.program));
    for (const QString& arg : options.arguments) args.storage.push_back(arg.toUtf8());
    const size_t env_from = args.storage.size();
    for (auto it = env.cbegin(); it != env.cend(); ++it)
        args.storage.push_back((it.key() + QLatin1Char('=') + it.value()).toUtf8());
    std::vector<QByteArray>& s = args.storage;
    for (size_t i = 0; i < s.size(); ++i) (i < env_from ? args.argv : args.envp).push_back(s[i].data());
    args.argv.push_back(nullptr);
    args.envp.push_back(nullptr);
    return args;
}

// What the child reports through the error pipe when it cannot exec.
struct ChildFailure {
    int stage;
    int err;
};
enum : int { kStageChdir = 1, kStageStdio = 2, kStageExec = 3, kStageFork = 4 };

[[noreturn]] void child_fail(int error_fd, int stage) {
    ChildFailure f{stage, errno};
    ssize_t n = ::write(error_fd, &f, sizeof f);
    (void)n;
    ::_exit(127);
}

void close_inherited_fds(int keep) {
    // Our own descriptors are close-on-exec; this also catches descriptors
    // that libraries opened without the flag.
#if defined(__linux__)
    if (keep < 3) {
        ::close_range(3, ~0U, 0);
        return;
    }
    if (keep > 3) ::close_range(3, unsigned(keep - 1), 0);
    ::close_range(unsigned(keep + 1), ~0U, 0);
#else
    long max_fd = ::sysconf(_SC_OPEN_MAX);
    if (max_fd < 0 || max_fd > 65536) max_fd = 65536;
    for (int fd = 3; fd < max_fd; ++fd)
        if (fd != keep) ::close(fd);
#endif
}

// How a child is tied to the manager's life.
enum class Tie {
    none,     // outlives it (ComfyUI, a detached program)
    parent,   // ends with it: a parent-death signal where there is one
    guarded,  // its whole group ends with it: a guard process watches
};

// Runs in the child between fork() and exec(): async-signal-safe calls only.
// `own_session` starts a new session; `parent` is the manager's pid for a
// parent-death signal (0: none).
[[noreturn]] void exec_child(const ExecArgs& args, const ProcessOptions& options, int out_fd, int error_fd,
                             bool own_session, pid_t parent = 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        ::signal(sig, SIG_DFL);
    }
#if defined(__linux__)
    if (parent > 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The manager may have ended before the signal was asked for.
        if (::getppid() != parent) ::_exit(137);
    }
#else
    (void)parent;
#endif
    if (own_session) ::setsid();
    if (options.null_stdin) {
        int null_in = ::open("/dev/null", O_RDONLY);
        if (null_in < 0 || ::dup2(null_in, 0) < 0) child_fail(error_fd, kStageStdio);
        if (null_in > 2) ::close(null_in);
    }
    if (out_fd >= 0) {
        if (::dup2(out_fd, 1) < 0) child_fail(error_fd, kStageStdio);
        if (options.merge_stderr && ::dup2(out_fd, 2) < 0) child_fail(error_fd, kStageStdio);
        if (out_fd > 2) ::close(out_fd);
    }
    if (!options.merge_stderr || out_fd < 0) {
        int null_out = ::open("/dev/null", O_WRONLY);
        if (null_out < 0) child_fail(error_fd, kStageStdio);
        if (out_fd < 0 && ::dup2(null_out, 1) < 0) child_fail(error_fd, kStageStdio);
        if (::dup2(null_out, 2) < 0) child_fail(error_fd, kStageStdio);
        if (null_out > 2) ::close(null_out);
    }
    close_inherited_fds(error_fd);
    if (!args.working_dir.isEmpty() && ::chdir(args.working_dir.constData()) != 0)
        child_fail(error_fd, kStageChdir);
    ::execve(args.program.constData(), args.argv.data(), args.envp.data());
    child_fail(error_fd, kStageExec);
}

// Closes every descriptor from 3 on except those in `keep` (-1 entries are
// skipped). Async-signal-safe.
void close_fds_except(std::array<int, 3> keep) {
    std::sort(keep.begin(), keep.end());
    int from = 3;
    for (const int fd : keep) {
        if (fd < from) continue;
#if defined(__linux__)
        if (fd > from) ::close_range(unsigned(from), unsigned(fd - 1), 0);
#else
        for (int other = from; other < fd; ++other) ::close(other);
#endif
        from = fd + 1;
    }
#if defined(__linux__)
    ::close_range(unsigned(from), ~0U, 0);
#else
    long max_fd = ::sysconf(_SC_OPEN_MAX);
    if (max_fd < 0 || max_fd > 65536) max_fd = 65536;
    for (int other = from; other < max_fd; ++other) ::close(other);
#endif
}

// The manager's end of every guard's lifeline: a pipe whose write end only
// the manager holds (close-on-exec, and each guard closes its copy at once),
// so a guard reads its end of file when the manager ends, however it ends.
struct Lifeline {
    int read_fd = -1;
    int write_fd = -1;
};

const Lifeline& lifeline() {
    static const Lifeline line = [] {
        Lifeline made;
        Fd r, w;
        if (make_pipe(r, w)) {
            made.read_fd = r.release();
            made.write_fd = w.release();
        }
        return made;
    }();
    return line;
}

// Set in a guard process only, for its SIGCHLD handler.
int g_guard_wake_fd = -1;

void guard_on_child(int) {
    const int saved = errno;
    const char byte = 0;
    ssize_t n = ::write(g_guard_wake_fd, &byte, 1);
    (void)n;
    errno = saved;
}

// Ends the guard the way its program ended, so the manager reads the same
// exit status as from the program itself.
[[noreturn]] void guard_relay(int status) {
    if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
    const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
    ::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
}

// The first child of a guarded run, which never execs (async-signal-safe
// calls only): it leads a session of its own, starts the program in it, and
// waits for either the program's end (passed on as its own) or the
// manager's (the end of file on the lifeline), at which it kills the whole
// group: the program and whatever it started there (ensurepip under
// "python -m venv", pip's build steps). A parent-death signal would reach
// the program alone, and fires when the thread that forked ends, not the
// manager.
[[noreturn]] void guard_child(const ExecArgs& args, const ProcessOptions& options, int out_fd, int error_fd,
                              const Lifeline& line) {
    // Nothing else of the manager's stays open here: an output pipe of
    // another child held by a guard would keep its reader waiting.
    close_fds_except({out_fd, error_fd, line.read_fd});
    ::setsid();
    int wake[2];
    if (::pipe(wake) != 0) child_fail(error_fd, kStageFork);
    ::fcntl(wake[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(wake[1], F_SETFD, FD_CLOEXEC);
    ::fcntl(wake[1], F_SETFL, O_NONBLOCK);
    g_guard_wake_fd = wake[1];
    struct sigaction on_child {};
    on_child.sa_handler = guard_on_child;
    sigemptyset(&on_child.sa_mask);
    on_child.sa_flags = SA_NOCLDSTOP | SA_RESTART;
    ::sigaction(SIGCHLD, &on_child, nullptr);
    // Stops are for the program; the guard follows its end. (The program
    // gets the default handling back before its exec.)
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2})
        ::signal(sig, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    const pid_t program = ::fork();
    if (program < 0) child_fail(error_fd, kStageFork);
    if (program == 0) exec_child(args, options, out_fd, error_fd, false);
    // The program holds the output and the error report now.
    ::close(error_fd);
    if (out_fd >= 0) ::close(out_fd);
    struct pollfd watched[2] = {{line.read_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    for (;;) {
        int status = 0;
        if (::waitpid(program, &status, WNOHANG) == program) guard_relay(status);
        watched[0].revents = watched[1].revents = 0;
        if (::poll(watched, 2, -1) < 0) continue;
        if (watched[0].revents != 0) {
            ::kill(0, SIGKILL);  // the manager is gone: the whole group, the guard with it
            ::_exit(137);
        }
        if (watched[1].revents != 0) {
            char drained[64];
            ssize_t n = ::read(wake[0], drained, sizeof drained);
            (void)n;
        }
    }
}

QString failure_text(const ChildFailure& f, const ProcessOptions& options) {
    switch (f.stage) {
        case kStageChdir:
            return QStringLiteral("Cannot enter working folder %1: %2")
                .arg(options.working_dir, errno_text(f.err));
        case kStageStdio:
            return QStringLiteral("Cannot set up the input and output of %1: %2")
                .arg(options.program, errno_text(f.err));
        case kStageFork:
            return QStringLiteral("Cannot start %1: %2").arg(options.program, errno_text(f.err));
        default:
            return QStringLiteral("Cannot run %1: %2").arg(options.program, errno_text(f.err));
    }
}

// Reads the child's report from the error pipe: nothing (end of file) means
// exec succeeded.
std::optional<ChildFailure> read_failure(int fd) {
    ChildFailure f{};
    for (;;) {
        ssize_t n = ::read(fd, &f, sizeof f);
        if (n < 0 && errno == EINTR) continue;
        if (n == ssize_t(sizeof f)) return f;
        return std::nullopt;
    }
}

struct Spawned {
    pid_t pid = -1;
    QString error;
};

// Forks and execs; `out_fd` becomes the child's standard output (and error
// when merged), or -1 for the null device. A guarded child's pid is its
// guard's, which leads the group and ends as the program does.
Spawned spawn(const ProcessOptions& options, int out_fd, Tie tie = Tie::none) {
    Spawned result;
    auto args = prepare(options, &result.error);
    if (!args) return result;
    Fd err_read, err_write;
    if (!make_pipe(err_read, err_write)) {
        result.error = QStringLiteral("Cannot start %1: %2").arg(options.program, errno_text(errno));
        return result;
    }
    const Lifeline& line = lifeline();
    if (tie == Tie::guarded && line.read_fd < 0) tie = Tie::parent;
    const pid_t manager = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        result.error = QStringLiteral("Cannot start %1: %2").arg(options.program, errno_text(errno));
        return result;
    }
    if (pid == 0) {
        if (tie == Tie::guarded) guard_child(*args, options, out_fd, err_write.get(), line);
        exec_child(*args, options, out_fd, err_write.get(), options.new_session,
                   tie == Tie::parent ? manager : 0);
    }
    err_write.reset();
    if (auto failure = read_failure(err_read.get())) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result.error = failure_text(*failure, options);
        return result;
    }
    result.pid = pid;
    return result;
}

using detail::LineBuffer;

std::optional<int> decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return std::nullopt;
}

void signal_child(pid_t pid, int sig, bool group) {
    if (group) {
        if (::kill(-pid, sig) == 0 || errno != ESRCH) return;
        // The child may have left its group (or never made one yet).
    }
    ::kill(pid, sig);
}

}  // namespace

ProcessEnvironment current_process_environment() {
    ProcessEnvironment env;
    for (char** e = environ; e && *e; ++e) {
        const QString entry = QFile::decodeName(*e);
        const qsizetype eq = entry.indexOf(QLatin1Char('='), 1);
        if (eq <= 0) continue;
        env.insert(entry.left(eq), entry.mid(eq + 1));
    }
    return env;
}

ProcessResult run_process(const ProcessOptions& options, const std::function<void(const QString&)>& on_line,
                          const std::atomic<bool>* cancel) {
    ProcessResult result;
    Fd out_read, out_write;
    if (!make_pipe(out_read, out_write)) {
        result.error = QStringLiteral("Cannot start %1: %2").arg(options.program, errno_text(errno));
        return result;
    }
    // What runs to its end here ends with the manager too: a kill of the
    // manager must not leave an install's commands writing on.
    Spawned child = spawn(options, out_write.get(), options.new_session ? Tie::guarded : Tie::parent);
    out_write.reset();
    if (child.pid < 0) {
        result.error = child.error;
        return result;
    }
    result.started = true;

    const auto deadline =
        options.timeout.count() > 0 ? std::optional(Clock::now() + options.timeout) : std::nullopt;
    detail::RunLines lines(options, on_line);

    bool eof = false;
    std::optional<int> status;
    bool killed = false;
    char chunk[8192];
    for (;;) {
        if (!killed) {
            if (cancel && cancel->load()) {
                result.cancelled = true;
            } else if (deadline && Clock::now() >= *deadline) {
                result.timed_out = true;
            }
            if (result.cancelled || result.timed_out) {
                signal_child(child.pid, SIGKILL, options.new_session);
                killed = true;
            }
        }
        if (!status) {
            int st = 0;
            pid_t r = ::waitpid(child.pid, &st, WNOHANG);
            if (r == child.pid) status = st;
        }
        if (eof && status) break;
        if (eof) {
            // Output closed, the child still runs: wait for it in slices.
            int st = 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(killed ? 1 : 5));
            if (::waitpid(child.pid, &st, WNOHANG) == child.pid) status = st;
            continue;
        }
        // Once the child has ended, only what is already in the pipe is read:
        // a grandchild that keeps the pipe open does not hold us up.
        struct pollfd pfd {
            out_read.get(), POLLIN, 0
        };
        int pr = ::poll(&pfd, 1, status ? 0 : kPollSliceMs);
        if (pr < 0 && errno == EINTR) continue;
        if (pr == 0) {
            if (status) eof = true;
            continue;
        }
        ssize_t n = ::read(out_read.get(), chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            eof = true;
            continue;
        }
        lines.append(chunk, size_t(n));
    }
    lines.finish();
    lines.fill(result);
    const int st = *status;
    if (WIFEXITED(st)) {
        result.exit_code = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st) && !killed) {
        result.crashed = true;
    }
    return result;
}

struct ChildProcess::Impl {
    pid_t pid = -1;
    bool group = false;
    Fd out;                 // read end; invalid with an output file
    std::mutex read_mutex;  // one reader at a time
    LineBuffer buffer;
    bool eof = false;
    std::mutex state_mutex;  // reaping and signalling
    std::optional<int> exit_code;
    bool reaped = false;

    // Caller holds state_mutex.
    bool try_reap() {
        if (reaped) return true;
        int st = 0;
        pid_t r;
        do {
            r = ::waitpid(pid, &st, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == pid) {
            reaped = true;
            exit_code = decode_status(st);
            if (!exit_code) exit_code = -1;
        } else if (r < 0 && errno == ECHILD) {
            reaped = true;  // reaped elsewhere; the code is lost
            exit_code = -1;
        }
        return reaped;
    }
};

ChildProcess::ChildProcess() : d(std::make_unique<Impl>()) {}

ChildProcess::~ChildProcess() {
    std::lock_guard lock(d->state_mutex);
    if (!d->try_reap()) {
        // Still running: something must collect it when it ends, or it
        // stays a zombie of ours.
        std::thread([pid = d->pid] {
            int st = 0;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }
}

std::unique_ptr<ChildProcess> ChildProcess::start(const ProcessOptions& options, QString* error) {
    Fd out_read, out_write;
    if (!options.output_file.isEmpty()) {
        int fd =
            ::open(native(options.output_file).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (error)
                *error = QStringLiteral("Cannot open %1: %2").arg(options.output_file, errno_text(errno));
            return nullptr;
        }
        out_write = Fd(fd);
    } else if (!make_pipe(out_read, out_write)) {
        if (error) *error = QStringLiteral("Cannot start %1: %2").arg(options.program, errno_text(errno));
        return nullptr;
    }
    Spawned child = spawn(options, out_write.get(), options.end_with_manager ? Tie::parent : Tie::none);
    out_write.reset();
    if (child.pid < 0) {
        if (error) *error = child.error;
        return nullptr;
    }
    std::unique_ptr<ChildProcess> process(new ChildProcess());
    process->d->pid = child.pid;
    process->d->group = options.new_session;
    process->d->out = std::move(out_read);
    process->d->eof = !process->d->out.valid();
    process->d->buffer = LineBuffer(options.max_line_bytes);
    return process;
}

qint64 ChildProcess::pid() const {
    return d->pid;
}

bool ChildProcess::read_line(QString& line, qint64* cut_bytes) {
    std::lock_guard lock(d->read_mutex);
    if (d->buffer.take_line(line, cut_bytes)) return true;
    char chunk[8192];
    while (!d->eof) {
        ssize_t n = ::read(d->out.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            d->eof = true;
            break;
        }
        d->buffer.append(chunk, size_t(n));
        if (d->buffer.take_line(line, cut_bytes)) return true;
    }
    return d->buffer.take_rest(line, cut_bytes);
}

std::optional<int> ChildProcess::poll() {
    std::lock_guard lock(d->state_mutex);
    d->try_reap();
    return d->exit_code;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        {
            std::lock_guard lock(d->state_mutex);
            if (d->try_reap()) return d->exit_code;
        }
        const auto now = Clock::now();
        if (now >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(kPollSliceMs));
    }
}

void ChildProcess::terminate(bool whole_group) {
    std::lock_guard lock(d->state_mutex);
    const bool group = whole_group && d->group;
    // A reaped pid may belong to someone else by now; its group may still
    // hold our grandchildren.
    if (d->try_reap() && !group) return;
    if (group)
        ::kill(-d->pid, SIGTERM);
    else
        ::kill(d->pid, SIGTERM);
}

void ChildProcess::kill(bool whole_group) {
    std::lock_guard lock(d->state_mutex);
    const bool group = whole_group && d->group;
    if (d->try_reap() && !group) return;
    if (group)
        ::kill(-d->pid, SIGKILL);
    else
        ::kill(d->pid, SIGKILL);
}

bool start_detached_process(const ProcessOptions& options, qint64* pid, QString* error) {
    QString err;
    auto args = prepare(options, &err);
    if (!args) {
        if (error) *error = err;
        return false;
    }
    Fd out;
    if (!options.output_file.isEmpty()) {
        int fd =
            ::open(native(options.output_file).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (error)
                *error = QStringLiteral("Cannot open %1: %2").arg(options.output_file, errno_text(errno));
            return false;
        }
        out = Fd(fd);
    }
    Fd err_read, err_write, pid_read, pid_write;
    if (!make_pipe(err_read, err_write) || !make_pipe(pid_read, pid_write)) {
        if (error) *error = QStringLiteral("Cannot start %1: %2").arg(options.program, errno_text(errno));
        return false;
    }
    // Double fork: the middle process starts its own session, forks the
    // program and exits at once, so the program is adopted by init and is
    // never a zombie of ours.
    pid_t middle = ::fork();
    if (middle < 0) {
        if (error) *error = QStringLiteral("Cannot start %1: %2").arg(options.program, errno_text(errno));
        return false;
    }
    if (middle == 0) {
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild < 0) child_fail(err_write.get(), kStageFork);
        if (grandchild == 0) {
            ::close(pid_write.get());
            exec_child(*args, options, out.get(), err_write.get(), options.new_session);
        }
        ssize_t n = ::write(pid_write.get(), &grandchild, sizeof grandchild);
        (void)n;
        ::_exit(0);
    }
    err_write.reset();
    pid_write.reset();
    out.reset();
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    pid_t grandchild = -1;
    ssize_t n;
    do {
        n = ::read(pid_read.get(), &grandchild, sizeof grandchild);
    } while (n < 0 && errno == EINTR);
    if (auto failure = read_failure(err_read.get())) {
        if (error) *error = failure_text(*failure, options);
        return false;
    }
    if (n != ssize_t(sizeof grandchild)) {
        if (error) *error = QStringLiteral("Cannot start %1").arg(options.program);
        return false;
    }
    if (pid) *pid = grandchild;
    return true;
}

}  // namespace ostrevan
