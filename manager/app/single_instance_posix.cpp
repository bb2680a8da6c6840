#include "manager/app/single_instance.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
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

}  // namespace

std::unique_ptr<InstanceLock> acquire_instance_lock(const QString& lock_path, std::chrono::milliseconds wait,
                                                    QString* error) {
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
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int why = errno;
        if (why != EWOULDBLOCK && why != EINTR) {
            ::close(fd);
            return refuse(QString::fromLocal8Bit(std::strerror(why)));
        }
        if (deadline.hasExpired()) {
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
