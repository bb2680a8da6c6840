// macOS and Linux parts of the launcher: the port test with a plain socket
// and the freeing of a port with lsof.

#include "manager/engine/comfyui_launcher.h"

#include "manager/app/process.h"

#include <QDir>
#include <QStandardPaths>

#include <cerrno>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrevan::detail {

bool port_in_use(const QString& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const QByteArray service = QByteArray::number(port);
    if (::getaddrinfo(host.toUtf8().constData(), service.constData(), &hints, &found) != 0 || !found)
        return false;
    bool in_use = false;
    // No SO_REUSEADDR: any listener (or lingering socket) makes the bind fail.
    int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    if (fd >= 0) {
        in_use = ::bind(fd, found->ai_addr, found->ai_addrlen) != 0;
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return in_use;
}

PortKillResult kill_port_listeners(int port, const QString& lsof_program, std::chrono::milliseconds timeout,
                                   const std::function<bool(qint64 pid)>& may_kill) {
    PortKillResult result;
    ProcessOptions options;
    options.program = lsof_program;
    // Listening sockets on exactly this TCP port; -t prints process ids only.
    options.arguments = {QStringLiteral("-nP"), QStringLiteral("-t"), QStringLiteral("-iTCP:%1").arg(port),
                         QStringLiteral("-sTCP:LISTEN")};
    options.merge_stderr = false;
    options.timeout = timeout;
    const ProcessResult run = run_process(options);
    if (!run.started) {
        result.ok = false;
        result.error = run.error;
        return result;
    }
    if (run.timed_out) {
        result.ok = false;
        result.error = QStringLiteral("%1 did not finish within %2 s")
                           .arg(lsof_program, QString::number(double(timeout.count()) / 1000.0));
        return result;
    }
    const qint64 self = ::getpid();
    for (qint64 pid : parse_lsof_pids(run.output)) {
        if (pid == self) continue;  // never ourselves
        if (!may_kill(pid)) {
            result.spared << pid;
            continue;
        }
        if (::kill(pid_t(pid), SIGKILL) == 0) result.killed << pid;
        // A process that is already gone (or not ours to end) is passed over.
    }
    return result;
}

qint64 current_pid() {
    return qint64(::getpid());
}

void signal_process_tree(qint64 pid, bool hard) {
    if (pid <= 0) return;
    const int sig = hard ? SIGKILL : SIGTERM;
    // ComfyUI leads its own session: its group holds what it started.
    if (::getpgid(pid_t(pid)) == pid_t(pid)) ::kill(-pid_t(pid), sig);
    ::kill(pid_t(pid), sig);
}

QString venv_python(const QString& comfyui_path) {
    return QDir(comfyui_path).filePath(QStringLiteral(".venv/bin/python"));
}

QString fallback_python() {
    const QString found = QStandardPaths::findExecutable(QStringLiteral("python3"));
    return found.isEmpty() ? QStringLiteral("python3") : found;
}

}  // namespace ostrevan::detail
