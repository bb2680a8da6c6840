#include "manager/app/single_instance.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ostrevan {

namespace {

class PosixLock : public InstanceLock {
public:
    explicit PosixLock(int fd) : fd_(fd) {}
    ~PosixLock() override { ::close(fd_); }

private:
    int fd_;
};

// Only another manager is waited for: this process, or init (the "1" that
// names none), would hold the wait until its limit.
bool wait_for_previous(qint64 pid) {
    return pid > 1 && pid != static_cast<qint64>(::getpid());
}

}  // namespace

std::unique_ptr<InstanceLock> acquire_instance_lock(const QString& lock_path, std::chrono::milliseconds wait,
                                                    QString* error, qint64 previous_pid) {
    if (error) error->clear();
    const auto refuse = [&](const QString& why) -> std::unique_ptr<InstanceLock> {
        if (error) *error = QStringLiteral("the lock file %1 cannot be used: %2").arg(lock_path, why);
        return nullptr;
    };
    // Non-blocking, so that a FIFO at the name cannot hold the start.
    const int fd =
        ::open(QFile::encodeName(lock_path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) return refuse(QString::fromLocal8Bit(std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return refuse(QStringLiteral("it is not a regular file"));
    }
    QDeadlineTimer deadline(wait);
    QDeadlineTimer limit(std::max(wait, kRestartLockLimit));
    // The old manager still runs and still holds the lock (its ID is in the
    // file): one that has ended may linger as a zombie, and a lock taken by
    // a third start since is not the old one's.
    const auto previous_runs = [fd, previous_pid] {
        if (!wait_for_previous(previous_pid)) return false;
        if (::kill(static_cast<pid_t>(previous_pid), 0) != 0 && errno != EPERM) return false;
        char text[24] = {};
        const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
        return n > 0 && std::strtoll(text, nullptr, 10) == previous_pid;
    };
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int why = errno;
        if (why != EWOULDBLOCK && why != EINTR) {
            ::close(fd);
            return refuse(QString::fromLocal8Bit(std::strerror(why)));
        }
        if (deadline.hasExpired() && (wait.count() <= 0 || limit.hasExpired() || !previous_runs())) {
            ::close(fd);
            return nullptr;
        }
        QThread::msleep(50);
    }
    const std::string pid = std::to_string(::getpid());
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        // The lock is what counts; a PID that could not be written changes nothing.
    }
    ::fsync(fd);
    return std::make_unique<PosixLock>(fd);
}

}  // namespace ostrevan
