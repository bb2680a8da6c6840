// Windows parts of the launcher: the port test with Winsock and the freeing
// of a port with netstat and taskkill, run through cmd without a console.

#include "manager/engine/comfyui_launcher.h"

#include "manager/app/process.h"

#include <QDir>
#include <QStandardPaths>

// winsock2.h before windows.h, and windows.h before the headers that build on it.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <shellapi.h>

namespace ostrevan::detail {

bool port_in_use(const QString& host, int port) {
    WSADATA data;
    // Winsock must be started before getaddrinfo or socket can work. If it can't start, the port
    // is reported as free. Past this point each path reaches the one WSACleanup at the end.
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
    bool in_use = false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const QByteArray service = QByteArray::number(port);
    if (getaddrinfo(host.toUtf8().constData(), service.constData(), &hints, &found) == 0 && found) {
        SOCKET s = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
        if (s != INVALID_SOCKET) {
            // Must be set before the bind: without it Windows can let two sockets share an address
            // under some options, and a bind that succeeds would then prove nothing.
            BOOL exclusive = TRUE;  // no sharing of the address with another socket
            setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                       sizeof exclusive);
            // Any failure to bind counts as in use, not just an address already taken. The socket
            // never listens and is closed at once, so the test doesn't hold the port itself.
            in_use = bind(s, found->ai_addr, int(found->ai_addrlen)) != 0;
            closesocket(s);
        }
        freeaddrinfo(found);
    }
    WSACleanup();
    return in_use;
}

// Works in two passes: netstat's lines are first reduced to a list of listener pids, then each pid
// is offered to may_kill and ended with taskkill. No process is ended until the whole listing has
// succeeded.
PortKillResult kill_port_listeners(int port, const QString& /*lsof_program*/,
                                   std::chrono::milliseconds timeout,
                                   const std::function<bool(qint64 pid)>& may_kill) {
    PortKillResult result;
    result.report_each = false;
    ProcessOptions netstat;
    netstat.program = QStringLiteral("cmd");
    netstat.arguments = {QStringLiteral("/c"), QStringLiteral("netstat"), QStringLiteral("-aon")};
    netstat.timeout = timeout;
    // A busy machine lists thousands of connections: each line is looked
    // at as it comes, none kept.
    QList<qint64> listeners;
    const ProcessResult listed = run_process(netstat, [&](const QString& line) {
        const std::optional<qint64> pid = netstat_listener(line, port);
        // One process often listens on both IPv4 and IPv6 and so shows up in two lines; keeping
        // its pid once means that may_kill is asked once and taskkill runs once.
        if (pid && !listeners.contains(*pid)) listeners << *pid;
    });
    if (!listed.started || listed.timed_out) {
        result.ok = false;
        result.error = listed.started ? QStringLiteral("netstat did not finish in time") : listed.error;
        return result;
    }
    for (qint64 pid : listeners) {
        // The manager's own pid is dropped before may_kill is asked, so the callback can't approve
        // it, and it isn't listed as spared either.
        if (pid == qint64(GetCurrentProcessId())) continue;
        if (!may_kill(pid)) {
            result.spared << pid;
            continue;
        }
        ProcessOptions kill;
        kill.program = QStringLiteral("cmd");
        kill.arguments = {QStringLiteral("/c"), QStringLiteral("taskkill"), QStringLiteral("/F"),
                          QStringLiteral("/PID"), QString::number(pid)};
        kill.timeout = timeout;
        const ProcessResult r = run_process(kill);
        // A taskkill that can't start or hangs ends the whole pass, but the result keeps the pids
        // killed and spared so far. The timeout applies to each command separately, so several
        // listeners can take several times as long.
        if (!r.started || r.timed_out) {
            result.ok = false;
            result.error = r.started ? QStringLiteral("taskkill did not finish in time") : r.error;
            return result;
        }
        // A nonzero exit code, as for a process that has already ended, leaves the pid out of
        // killed and the loop goes on.
        if (r.exit_code == 0) result.killed << pid;
    }
    return result;
}

qint64 current_pid() {
    return qint64(GetCurrentProcessId());
}

std::optional<qint64> process_start_time(qint64 pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    if (!process) return std::nullopt;
    FILETIME created{}, exited{}, kernel{}, user{};
    DWORD code = 0;
    // Windows keeps a process object for as long as someone holds a handle to it, so an ended
    // process may still open. The exit code tells the two apart. Both queries have to run before
    // CloseHandle.
    const bool alive = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    const bool known = GetProcessTimes(process, &created, &exited, &kernel, &user);
    CloseHandle(process);
    if (!alive || !known) return std::nullopt;
    // FILETIME comes as two 32-bit halves counting 100 ns steps: high 1 and low 5 give 4294967301.
    // The other platforms use different units, so a start time compares only with one from the
    // same system.
    return (qint64(created.dwHighDateTime) << 32) | qint64(created.dwLowDateTime);
}

// Waits for taskkill, up to 10 seconds, and drops its result, so the caller has to find out for
// itself whether the process ended. /T includes the child processes; without /F they are only
// asked to close.
void signal_process_tree(qint64 pid, bool hard) {
    if (pid <= 0) return;
    ProcessOptions kill;
    kill.program = QStringLiteral("cmd");
    kill.arguments = {QStringLiteral("/c"), QStringLiteral("taskkill"), QStringLiteral("/T")};
    if (hard) kill.arguments << QStringLiteral("/F");
    kill.arguments << QStringLiteral("/PID") << QString::number(pid);
    kill.timeout = std::chrono::seconds(10);
    run_process(kill);
}

// The owner, parent and command line through PowerShell's CIM query; the
// working folder of another process is not known on Windows.
std::optional<ListenerProcess> describe_process(qint64 pid, std::chrono::milliseconds timeout) {
    ProcessOptions query;
    query.program = QStringLiteral("powershell");
    const QString script =
        QStringLiteral(
            "$p = Get-CimInstance Win32_Process -Filter 'ProcessId=%1'; if (-not $p) { exit 1 };"
            "$o = Invoke-CimMethod -InputObject $p -MethodName GetOwner;"
            "Write-Output ($o.Domain + '\\' + $o.User); Write-Output $p.ParentProcessId; Write-Output "
            "$p.CommandLine")
            .arg(pid);
    query.arguments = {QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"),
                       QStringLiteral("-Command"), script};
    query.timeout = timeout;
    // A command line may hold up to 32,767 characters; it is parsed whole.
    query.max_line_bytes = 32768 * 4;
    const ProcessResult run = run_process(query);
    if (!run.started || run.timed_out || run.exit_code != 0) return std::nullopt;
    const QStringList lines = run.output.split(QLatin1Char('\n'));
    if (lines.size() < 3) return std::nullopt;
    ListenerProcess process;
    process.pid = pid;
    const QString me =
        qEnvironmentVariable("USERDOMAIN") + QLatin1Char('\\') + qEnvironmentVariable("USERNAME");
    process.same_user = lines[0].trimmed().compare(me, Qt::CaseInsensitive) == 0;
    process.parent_pid = lines[1].trimmed().toLongLong();
    int argc = 0;
    const std::wstring command = lines[2].trimmed().toStdWString();
    // Splits by the Windows quoting rules, so "C:\my dir\python.exe" main.py in quotes gives two
    // arguments, not three. The array and its strings are one block, released by the single
    // LocalFree.
    if (LPWSTR* argv = CommandLineToArgvW(command.c_str(), &argc)) {
        for (int i = 0; i < argc; ++i) process.arguments << QString::fromWCharArray(argv[i]);
        LocalFree(argv);
    }
    return process;
}

QString venv_python(const QString& comfyui_path) {
    return QDir(comfyui_path).filePath(QStringLiteral(".venv/Scripts/python.exe"));
}

QString fallback_python() {
    const QString found = QStandardPaths::findExecutable(QStringLiteral("python"));
    // With no python on the search path the bare name is returned, so the result is never empty.
    return found.isEmpty() ? QStringLiteral("python") : found;
}

}  // namespace ostrevan::detail
