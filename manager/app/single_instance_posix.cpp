#include "manager/app/single_instance.h"

#include <QDeadlineTimer>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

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

std::unique_ptr<InstanceLock> acquire_instance_lock(const QString& lock_path, std::chrono::milliseconds wait) {
    const int fd = ::open(lock_path.toLocal8Bit().constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    QDeadlineTimer deadline(wait);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || deadline.hasExpired()) {
            ::close(fd);
            return nullptr;
        }
        QThread::msleep(50);
    }
    const std::string pid = std::to_string(::getpid());
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        // The lock is what counts; a PID that could not be written changes nothing.
    }
    ::fsync(fd);
    return std::make_unique<PosixLock>(fd);
}

}  // namespace ostrevan
