// Linux part of the launcher: what /proc tells about a port's listener.

#include "manager/engine/comfyui_launcher.h"

#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace ostrevan::detail {

std::optional<ListenerProcess> describe_process(qint64 pid, std::chrono::milliseconds /*timeout*/) {
    const QString base = QStringLiteral("/proc/%1").arg(pid);
    QFile status(base + QStringLiteral("/status"));
    if (!status.open(QIODevice::ReadOnly)) return std::nullopt;
    ListenerProcess process;
    process.pid = pid;
    for (const QByteArray& line : status.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 2) continue;
        if (fields[0] == "PPid:") process.parent_pid = fields[1].toLongLong();
        if (fields[0] == "Uid:") process.uid = fields[1].toLongLong();  // the real user
    }
    process.same_user = process.uid >= 0 && process.uid == qint64(::getuid());
    process.working_dir = QFileInfo(base + QStringLiteral("/cwd")).symLinkTarget();
    QFile cmdline(base + QStringLiteral("/cmdline"));
    if (cmdline.open(QIODevice::ReadOnly)) {
        QByteArray bytes = cmdline.readAll();
        if (bytes.endsWith('\0')) bytes.chop(1);
        for (const QByteArray& arg : bytes.split('\0')) process.arguments << QString::fromLocal8Bit(arg);
    }
    return process;
}

std::optional<qint64> process_start_time(qint64 pid) {
    if (pid <= 0) return std::nullopt;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray text = stat.readAll();
    // The name in parentheses may hold spaces; the fields after it start
    // with the state (field 3); the start time is field 22.
    const qsizetype paren = text.lastIndexOf(')');
    if (paren < 0) return std::nullopt;
    const QList<QByteArray> fields = text.mid(paren + 2).split(' ');
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
    bool ok = false;
    const qint64 started = fields[19].toLongLong(&ok);
    return ok ? std::optional<qint64>(started) : std::nullopt;
}

}  // namespace ostrevan::detail
