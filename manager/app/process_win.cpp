// Windows side of the child-process wrapper: CreateProcessW with no console
// window and a hidden main window, anonymous pipes for the output, the NUL
// device as input. A "session" is a job object, so a stop of the whole group
// reaches the children the program started.

#include "manager/app/process.h"

#include "manager/app/process_lines.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace ostrevan {

namespace {

using Clock = std::chrono::steady_clock;

// Upper bound on how long run_process sleeps between two looks at the pipe, the cancel flag and
// the deadline; a child's exit wakes it sooner.
constexpr DWORD kPollSliceMs = 20;

// Sole owner of one kernel handle, with null meaning none. It can be moved but not copied, since
// two owners would close the same handle twice.
struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    // CreateFileW reports failure as INVALID_HANDLE_VALUE, while CreatePipe and CreateJobObjectW
    // leave null. Folding both into null lets callers test h alone.
    explicit Handle(HANDLE value) : h(value == INVALID_HANDLE_VALUE ? nullptr : value) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& o) noexcept : h(o.h) { o.h = nullptr; }
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            h = o.h;
            o.h = nullptr;
        }
        return *this;
    }
    void reset() {
        if (h) CloseHandle(h);
        h = nullptr;
    }
};

QString last_error_text() {
    // The code is read before FormatMessageW, which may itself change the thread's last error.
    const DWORD code = GetLastError();
    wchar_t* buf = nullptr;
    FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    // System messages end in a line break, which trimmed() removes. If no message exists for the
    // code, buf stays null and the number is shown instead.
    QString text = buf ? QString::fromWCharArray(buf).trimmed() : QStringLiteral("error %1").arg(code);
    if (buf) LocalFree(buf);
    return text;
}

// Quoting by the rules of CommandLineToArgvW, so each argument arrives whole.
QString quote_argument(const QString& arg) {
    // An empty argument must still be quoted, or it would vanish from the command line.
    if (!arg.isEmpty() && !arg.contains(QRegularExpression(QStringLiteral("[\\s\"]")))) return arg;
    QString out = QStringLiteral("\"");
    int backslashes = 0;
    for (QChar c : arg) {
        if (c == QLatin1Char('\\')) {
            ++backslashes;
            continue;
        }
        // Before a quote, n backslashes become 2n + 1: the pairs stand for the originals and the
        // odd one escapes the quote. One backslash and a quote thus become three backslashes and a
        // quote.
        if (c == QLatin1Char('"'))
            out += QString(backslashes * 2 + 1, QLatin1Char('\\'));
        else
            out += QString(backslashes, QLatin1Char('\\'));
        backslashes = 0;
        out += c;
    }
    out += QString(backslashes * 2, QLatin1Char('\\'));
    out += QLatin1Char('"');
    return out;
}

std::optional<QString> resolve_program(const QString& program, const ProcessEnvironment& env,
                                       QString* error) {
    if (program.isEmpty()) {
        *error = QStringLiteral("No program given");
        return std::nullopt;
    }
    // A name with a separator is taken as a path and skips the search. Whether it exists shows
    // only when CreateProcessW runs.
    if (program.contains(QLatin1Char('/')) || program.contains(QLatin1Char('\\')))
        return QDir::toNativeSeparators(program);
    QString path;
    // The search uses the child's environment, not necessarily the manager's. The name is compared
    // without case because Windows commonly spells it Path.
    for (auto it = env.cbegin(); it != env.cend(); ++it)
        if (it.key().compare(QStringLiteral("PATH"), Qt::CaseInsensitive) == 0) path = it.value();
    const QStringList exts = QFileInfo(program).suffix().isEmpty()
                                 ? QStringList{QStringLiteral(".exe"), QStringLiteral(".com"),
                                               QStringLiteral(".bat"), QStringLiteral(".cmd")}
                                 : QStringList{QString()};
    // Directory order outranks extension order: tool.cmd in the first directory wins over tool.exe
    // in the second.
    for (const QString& dir : path.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        for (const QString& ext : exts) {
            const QString candidate = QDir(dir).filePath(program + ext);
            if (QFileInfo(candidate).isFile()) return QDir::toNativeSeparators(candidate);
        }
    }
    *error = QStringLiteral("Program not found: %1").arg(program);
    return std::nullopt;
}

// Builds the layout CreateProcessW expects: each entry ends in a null and one more null ends the
// block, so A=1 and B=2 give A=1, null, B=2, null, null.
std::wstring environment_block(const ProcessEnvironment& env) {
    std::wstring block;
    for (auto it = env.cbegin(); it != env.cend(); ++it) {
        block += (it.key() + QLatin1Char('=') + it.value()).toStdWString();
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

using detail::LineBuffer;

// Outcome of spawn. A null process handle means failure, with the reason in error; job stays null
// unless a group was asked for and could be created.
struct Spawned {
    Handle process;
    Handle job;
    DWORD pid = 0;
    QString error;
};

// `out` receives standard output (and error when merged); null: the NUL
// device. With `end_with_manager` the child and all it starts are in a job
// that the system ends when its last handle, ours, closes: at the end of
// the run, or when the manager ends, however it ends.
Spawned spawn(const ProcessOptions& options, HANDLE out, bool detached, bool end_with_manager = false) {
    Spawned result;
    const ProcessEnvironment env = options.environment ? *options.environment : current_process_environment();
    auto program = resolve_program(options.program, env, &result.error);
    if (!program) return result;

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr));
    Handle null_out(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr));
    // Without an output handle both streams go to NUL. Standard error also goes there when it is
    // not merged, so that text is dropped.
    HANDLE std_out = out ? out : null_out.h;
    HANDLE std_err = options.merge_stderr && out ? out : null_out.h;
    HANDLE std_in = options.null_stdin ? null_in.h : GetStdHandle(STD_INPUT_HANDLE);

    // Only these handles are inherited, so nothing else of ours leaks.
    std::vector<HANDLE> handles{std_out};
    // CreateProcessW rejects a handle list with duplicates, so a handle that serves two streams is
    // entered once.
    if (std_err != std_out) handles.push_back(std_err);
    if (std_in && std_in != std_out && std_in != std_err) handles.push_back(std_in);
    SIZE_T size = 0;
    // This first call is expected to fail; it only reports the size needed for the storage below.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attr_storage(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
    InitializeProcThreadAttributeList(attrs, 1, 0, &size);
    // The attribute list keeps a pointer to the handles rather than a copy, so the vector must
    // stay alive and unchanged until CreateProcessW has returned.
    UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                              handles.size() * sizeof(HANDLE), nullptr, nullptr);

    STARTUPINFOEXW si{};
    // The size must be that of the extended structure, because EXTENDED_STARTUPINFO_PRESENT is
    // passed below.
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = std_in;
    si.StartupInfo.hStdOutput = std_out;
    si.StartupInfo.hStdError = std_err;
    si.lpAttributeList = attrs;

    QString command = quote_argument(*program);
    for (const QString& arg : options.arguments) command += QLatin1Char(' ') + quote_argument(arg);
    // CreateProcessW may write into the command line, so it needs this modifiable buffer.
    std::wstring command_line = command.toStdWString();
    std::wstring env_block = environment_block(env);
    std::wstring app = program->toStdWString();
    std::wstring cwd = QDir::toNativeSeparators(options.working_dir).toStdWString();

    // The child starts suspended so that it can be put into its job before it runs any code.
    DWORD flags =
        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED;
    if (detached) flags |= CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB;
    PROCESS_INFORMATION pi{};
    const bool is_script = program->endsWith(QStringLiteral(".bat"), Qt::CaseInsensitive) ||
                           program->endsWith(QStringLiteral(".cmd"), Qt::CaseInsensitive);
    BOOL ok =
        CreateProcessW(is_script ? nullptr : app.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                       env_block.data(), cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi);
    DeleteProcThreadAttributeList(attrs);
    if (!ok) {
        result.error = QStringLiteral("Cannot run %1: %2").arg(options.program, last_error_text());
        return result;
    }
    if ((options.new_session || end_with_manager) && !detached) {
        result.job = Handle(CreateJobObjectW(nullptr, nullptr));
        // Only this limit ties the group's life to the job handle. A job made just for new_session
        // leaves its processes running when the handle closes.
        if (result.job.h && end_with_manager) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            SetInformationJobObject(result.job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        }
        // Must come before ResumeThread: processes the child starts join its job, but those
        // started before the assignment would stay outside.
        if (result.job.h) AssignProcessToJobObject(result.job.h, pi.hProcess);
    }
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    result.process = Handle(pi.hProcess);
    result.pid = pi.dwProcessId;
    return result;
}

// Ends the whole job if asked and there is one, otherwise just the child itself. Both calls only
// request the end, with exit code 1, so a caller that needs the process gone must still wait on
// its handle.
void kill_tree(Spawned& child, bool group) {
    if (group && child.job.h)
        TerminateJobObject(child.job.h, 1);
    else
        TerminateProcess(child.process.h, 1);
}

}  // namespace

ProcessEnvironment current_process_environment() {
    ProcessEnvironment env;
    wchar_t* block = GetEnvironmentStringsW();
    // The block is a run of null-terminated strings closed by an empty one, so each step skips the
    // text and its null.
    for (const wchar_t* p = block; p && *p; p += wcslen(p) + 1) {
        const QString entry = QString::fromWCharArray(p);
        // The search starts at index 1 because Windows keeps entries whose names begin with an
        // equals sign. For =C:=C:\work it finds index 3, giving the name =C: and the value
        // C:\work.
        const qsizetype eq = entry.indexOf(QLatin1Char('='), 1);
        if (eq > 0) env.insert(entry.left(eq), entry.mid(eq + 1));
    }
    if (block) FreeEnvironmentStringsW(block);
    return env;
}

// Blocks until the child has ended, feeding its output to RunLines on the calling thread. If the
// pipe or the child cannot be created, started keeps its initial value and error tells why. A
// timeout of zero or less sets no deadline.
ProcessResult run_process(const ProcessOptions& options, const std::function<void(const QString&)>& on_line,
                          const std::atomic<bool>* cancel) {
    ProcessResult result;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &inherit, 65536)) {
        result.error = QStringLiteral("Cannot start %1: %2").arg(options.program, last_error_text());
        return result;
    }
    Handle read_end(r), write_end(w);
    SetHandleInformation(read_end.h, HANDLE_FLAG_INHERIT, 0);
    // What runs to its end here ends with the manager too.
    Spawned child = spawn(options, write_end.h, false, true);
    // Our copy of the write end has to go, or the pipe would never count as broken after the
    // child's side closes.
    write_end.reset();
    if (!child.process.h) {
        result.error = child.error;
        return result;
    }
    result.started = true;

    // Only what the pipe holds is read (PeekNamedPipe), so the loop never
    // blocks and can watch the time-out and the cancel flag; once our child
    // has ended, a grandchild that keeps the pipe open does not hold us up.
    const auto deadline =
        options.timeout.count() > 0 ? std::optional(Clock::now() + options.timeout) : std::nullopt;
    detail::RunLines lines(options, on_line);
    bool killed = false;
    char chunk[8192];
    auto drain = [&] {
        for (;;) {
            DWORD available = 0;
            // Fails with a broken pipe once every writer has closed it.
            if (!PeekNamedPipe(read_end.h, nullptr, 0, nullptr, &available, nullptr)) return;
            if (available == 0) return;
            DWORD n = 0;
            // Asking for no more than is available keeps ReadFile from waiting. With 20000 bytes
            // in the pipe the reads take 8192, 8192 and 3616.
            if (!ReadFile(read_end.h, chunk, std::min<DWORD>(available, sizeof chunk), &n, nullptr) || n == 0)
                return;
            lines.append(chunk, n);
        }
    };
    for (;;) {
        const DWORD wr = WaitForSingleObject(child.process.h, kPollSliceMs);
        // Draining between the wait and the exit test collects what the child wrote just before it
        // ended. It also keeps the pipe from filling up, which would block the child.
        drain();
        // Exit is tested before cancel and deadline, so a child that finished during the last
        // slice is not reported as cancelled or timed out.
        if (wr == WAIT_OBJECT_0) break;
        if (!killed && cancel && cancel->load())
            result.cancelled = true;
        else if (!killed && deadline && Clock::now() >= *deadline)
            result.timed_out = true;
        // The kill is sent once; the loop then keeps draining until the process handle is
        // signalled.
        if (!killed && (result.cancelled || result.timed_out)) {
            kill_tree(child, options.new_session);
            killed = true;
        }
    }
    lines.finish();
    lines.fill(result);
    DWORD code = 0;
    GetExitCodeProcess(child.process.h, &code);
    // After a kill the code would normally be the 1 from kill_tree, not the program's own result,
    // so it is not stored.
    if (!killed) result.exit_code = int(code);
    return result;
}

// The mutex guards buffer and eof, which read_line changes. The child and out are set in start
// before the object is handed out.
struct ChildProcess::Impl {
    Spawned child;
    Handle out;
    std::mutex read_mutex;
    LineBuffer buffer;
    bool eof = false;
};

ChildProcess::ChildProcess() : d(std::make_unique<Impl>()) {}
// Closing the handles does not stop the child by itself; only a job made with end_with_manager
// does that.
ChildProcess::~ChildProcess() = default;

std::unique_ptr<ChildProcess> ChildProcess::start(const ProcessOptions& options, QString* error) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle read_end, write_end;
    if (!options.output_file.isEmpty()) {
        // Append access alone sends each write to the end of the file, and OPEN_ALWAYS keeps what
        // is already there.
        write_end = Handle(CreateFileW(QDir::toNativeSeparators(options.output_file).toStdWString().c_str(),
                                       FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!write_end.h) {
            if (error)
                *error = QStringLiteral("Cannot open %1: %2").arg(options.output_file, last_error_text());
            return nullptr;
        }
    } else {
        HANDLE r = nullptr, w = nullptr;
        if (!CreatePipe(&r, &w, &inherit, 65536)) {
            if (error) *error = QStringLiteral("Cannot start %1: %2").arg(options.program, last_error_text());
            return nullptr;
        }
        read_end = Handle(r);
        write_end = Handle(w);
        SetHandleInformation(read_end.h, HANDLE_FLAG_INHERIT, 0);
    }
    Spawned child = spawn(options, write_end.h, false, options.end_with_manager);
    // If this copy stayed open, read_line would never see the end of the output.
    write_end.reset();
    if (!child.process.h) {
        if (error) *error = child.error;
        return nullptr;
    }
    std::unique_ptr<ChildProcess> process(new ChildProcess());
    process->d->child = std::move(child);
    process->d->out = std::move(read_end);
    // With an output file there is no pipe to read, so reading counts as finished from the start.
    process->d->eof = !process->d->out.h;
    process->d->buffer = LineBuffer(options.max_line_bytes);
    return process;
}

qint64 ChildProcess::pid() const {
    return d->child.pid;
}

// Serves buffered lines first and then blocks in ReadFile with the mutex held, so a second reader
// waits too. Once the pipe ends, take_rest hands over what is left.
bool ChildProcess::read_line(QString& line, qint64* cut_bytes) {
    std::lock_guard lock(d->read_mutex);
    if (d->buffer.take_line(line, cut_bytes)) return true;
    char chunk[8192];
    DWORD n = 0;
    while (!d->eof) {
        // A broken pipe makes ReadFile fail, which is the normal end here. A grandchild that holds
        // the write end delays it even after the child has exited.
        if (!ReadFile(d->out.h, chunk, sizeof chunk, &n, nullptr) || n == 0) {
            d->eof = true;
            break;
        }
        d->buffer.append(chunk, n);
        if (d->buffer.take_line(line, cut_bytes)) return true;
    }
    return d->buffer.take_rest(line, cut_bytes);
}

std::optional<int> ChildProcess::poll() {
    return wait(std::chrono::milliseconds(0));
}

// Gives nullopt while the child still runs, and may be called again after it ended because the
// handle stays open. Codes above the int range turn negative: 0xC0000005 becomes -1073741819.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (WaitForSingleObject(d->child.process.h, DWORD(timeout.count())) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(d->child.process.h, &code);
    return int(code);
}

// Windows has no gentle signal for a windowless child: both end it.
void ChildProcess::terminate(bool whole_group) {
    kill_tree(d->child, whole_group);
}
void ChildProcess::kill(bool whole_group) {
    kill_tree(d->child, whole_group);
}

bool start_detached_process(const ProcessOptions& options, qint64* pid, QString* error) {
    Handle out;
    if (!options.output_file.isEmpty()) {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        out = Handle(CreateFileW(QDir::toNativeSeparators(options.output_file).toStdWString().c_str(),
                                 FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    }
    // Detached means no job is created, even with new_session set. The process handle closes on
    // return, which leaves the child running and the caller with just its pid.
    Spawned child = spawn(options, out.h, true);
    if (!child.process.h) {
        if (error) *error = child.error;
        return false;
    }
    if (pid) *pid = child.pid;
    return true;
}

}  // namespace ostrevan
