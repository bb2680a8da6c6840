/*
 * Scans /proc for numeric entries, filters them by executable and then by the exact HOME in their
 * environment.
 */
#include "tests/support/program_processes.h"

#include <QDir>
#include <QFile>

#include <unistd.h>
#include <climits>

namespace ostrevan::test {

QString process_executable(qint64 pid) {
    char buf[PATH_MAX];
    const ssize_t n =
        ::readlink(QStringLiteral("/proc/%1/exe").arg(pid).toLocal8Bit().constData(), buf, sizeof buf);
    // readlink adds no terminating zero, so the length comes from `n`.
    return n > 0 ? QString::fromLocal8Bit(buf, int(n)) : QString();
}

QList<qint64> processes_with_home(const QString& home,
                                  const std::function<bool(const QString& exe)>& exe_matches) {
    QList<qint64> pids;
    const QByteArray wanted = ("HOME=" + home).toUtf8();
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        // `exe_matches` gets an empty string for a process whose link can't be read.
        if (!numeric || !exe_matches(process_executable(pid))) continue;
        QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
        if (!environ.open(QIODevice::ReadOnly)) continue;
        // Entries are compared whole: HOME=/tmp/a does not match HOME=/tmp/ab.
        if (environ.readAll().split('\0').contains(wanted)) pids << pid;
    }
    return pids;
}

}  // namespace ostrevan::test
