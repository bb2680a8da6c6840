#include "manager/app/single_instance.h"

#include <QDeadlineTimer>
#include <QThread>

#include <windows.h>

#include <algorithm>
#include <string>

namespace ostrevan {

namespace {

class WinLock : public InstanceLock {
public:
    explicit WinLock(HANDLE h) : h_(h) {}
    ~WinLock() override { CloseHandle(h_); }

private:
    HANDLE h_;
};

}  // namespace

std::unique_ptr<InstanceLock> acquire_instance_lock(const QString& lock_path, std::chrono::milliseconds wait,
                                                    QString* error, qint64 previous_pid) {
    if (error) error->clear();
    HANDLE h =
        CreateFileW(reinterpret_cast<LPCWSTR>(lock_path.utf16()), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Another instance shares the file; only a name we cannot open at
        // all (a folder, no permission) fails here.
        if (error) {
            *error = QStringLiteral("the lock file %1 cannot be used (error %2)")
                         .arg(lock_path)
                         .arg(static_cast<qulonglong>(GetLastError()));
        }
        return nullptr;
    }
    QDeadlineTimer deadline(wait);
    QDeadlineTimer limit(std::max(wait, kRestartLockLimit));
    // Held open for the wait, so that the ID cannot pass to another process.
    HANDLE previous = nullptr;
    if (wait.count() > 0 && previous_pid > 1 && previous_pid != static_cast<qint64>(GetCurrentProcessId()))
        previous = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(previous_pid));
    const auto previous_runs = [previous] {
        return previous && WaitForSingleObject(previous, 0) == WAIT_TIMEOUT;
    };
    OVERLAPPED at{};
    while (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        if (deadline.hasExpired() && (limit.hasExpired() || !previous_runs())) {
            if (previous) CloseHandle(previous);
            CloseHandle(h);
            return nullptr;
        }
        QThread::msleep(50);
    }
    if (previous) CloseHandle(previous);
    // The first byte is locked; write the ID after it was taken.
    const std::string pid = std::to_string(GetCurrentProcessId());
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    SetEndOfFile(h);
    DWORD written = 0;
    WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
    FlushFileBuffers(h);
    return std::make_unique<WinLock>(h);
}

}  // namespace ostrevan
