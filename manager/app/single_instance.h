#pragma once

// The single-instance lock ~/.ostrevan/manager.lock: an exclusive lock held
// for the whole run, with the holder's process ID in the file. The lock ends
// with the process.

#include <QString>
#include <QtGlobal>

#include <chrono>
#include <memory>

namespace ostrevan {

// The variable by which a restarted manager knows that it may wait for the
// single-instance lock while the old process finishes its close handling.
// Its value is the old process's ID; "1" (the self-update, older builds)
// names none.
inline constexpr const char* RESTART_WAIT_ENV = "OSTREVAN_RESTART_WAIT";
inline constexpr std::chrono::milliseconds kRestartLockWait{30000};
// How long a restarted manager waits at most while the old one still runs:
// a close handling slowed down by a busy machine must not leave no manager
// at all, and one that hangs must not keep the new one waiting for ever.
inline constexpr std::chrono::milliseconds kRestartLockLimit{300000};

class InstanceLock {
public:
    virtual ~InstanceLock() = default;
};

// Takes the lock without waiting, or, with `wait` > 0, keeps trying for that
// long (a restarted manager waits for the old one to end), and beyond it for
// as long as the process `previous_pid` (the old one, when known) still
// runs, up to kRestartLockLimit in all. The file is
// opened, locked and only then emptied and written, so a refused start never
// wipes the running instance's ID. Null when another instance holds it, or
// when the lock file cannot be used at all (a folder or a FIFO at its name,
// a folder we may not write): then `error`, when given, says what is wrong,
// and it stays empty when the refusal is another instance's lock.
std::unique_ptr<InstanceLock> acquire_instance_lock(
    const QString& lock_path, std::chrono::milliseconds wait = std::chrono::milliseconds(0),
    QString* error = nullptr, qint64 previous_pid = 0);

}  // namespace ostrevan
