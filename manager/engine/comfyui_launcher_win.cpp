// Windows parts of the launcher: the port test with Winsock and the freeing
// of a port with netstat and taskkill, run through cmd without a console.

#include "manager/engine/comfyui_launcher.h"

#include "manager/app/process.h"

#include <QDir>
#include <QStandardPaths>

#include <winsock2.h>
#include <ws2tcpip.h>

namespace ostrevan::detail {

bool port_in_use(const QString& host, int port) {
    WSADATA data;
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
            BOOL exclusive = TRUE;  // no sharing of the address with another socket
            setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
            in_use = bind(s, found->ai_addr, int(found->ai_addrlen)) != 0;
            closesocket(s);
        }
        freeaddrinfo(found);
    }
    WSACleanup();
    return in_use;
}

PortKillResult kill_port_listeners(int port, const QString& /*lsof_program*/, std::chrono::milliseconds timeout) {
    PortKillResult result;
    result.report_each = false;
    ProcessOptions netstat;
    netstat.program = QStringLiteral("cmd");
    netstat.arguments = {QStringLiteral("/c"), QStringLiteral("netstat"), QStringLiteral("-aon")};
    netstat.timeout = timeout;
    const ProcessResult listed = run_process(netstat);
    if (!listed.started || listed.timed_out) {
        result.ok = false;
        result.error = listed.started ? QStringLiteral("netstat did not finish in time") : listed.error;
        return result;
    }
    for (qint64 pid : parse_netstat_listeners(listed.output, port)) {
        ProcessOptions kill;
        kill.program = QStringLiteral("cmd");
        kill.arguments = {QStringLiteral("/c"), QStringLiteral("taskkill"), QStringLiteral("/F"), QStringLiteral("/PID"),
                          QString::number(pid)};
        kill.timeout = timeout;
        const ProcessResult r = run_process(kill);
        if (!r.started || r.timed_out) {
            result.ok = false;
            result.error = r.started ? QStringLiteral("taskkill did not finish in time") : r.error;
            return result;
        }
        if (r.exit_code == 0) result.killed << pid;
    }
    return result;
}

QString venv_python(const QString& comfyui_path) {
    return QDir(comfyui_path).filePath(QStringLiteral(".venv/Scripts/python.exe"));
}

QString fallback_python() {
    const QString found = QStandardPaths::findExecutable(QStringLiteral("python"));
    return found.isEmpty() ? QStringLiteral("python") : found;
}

}  // namespace ostrevan::detail
