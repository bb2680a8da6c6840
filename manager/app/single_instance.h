#pragma once

// The single-instance lock ~/.ostrevan/manager.lock: an exclusive lock held
// for the whole run, with the holder's process ID in the file. The lock ends
// with the process.

#include <QString>

#include <chrono>
#include <memory>

namespace ostrevan {

// The variable by which a restarted manager knows that it may wait for the
// single-instance lock while the old process finishes its close handling.
inline constexpr const char* RESTART_WAIT_ENV = "OSTREVAN_RESTART_WAIT";
inline constexpr std::chrono::milliseconds kRestartLockWait{30000};

class InstanceLock {
public:
    virtual ~InstanceLock() = default;
};

// Takes the lock without waiting, or, with `wait` > 0, keeps trying for that
// long (a restarted manager waits for the old one to end). The file is
// opened, locked and only then emptied and written, so a refused start never
// wipes the running instance's ID. Null when another instance holds it, or
// when the lock file cannot be used at all (a folder or a FIFO at its name,
// a folder we may not write): then `error`, when given, says what is wrong,
// and it stays empty when the refusal is another instance's lock.
std::unique_ptr<InstanceLock> acquire_instance_lock(
    const QString& lock_path, std::chrono::milliseconds wait = std::chrono::milliseconds(0),
    QString* error = nullptr);

}  // namespace ostrevan
