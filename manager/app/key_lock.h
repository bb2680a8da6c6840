#pragma once

// One process-wide lock per key (a package: "plugins/<host id>",
// "workflows"), so that two updates or resolutions of one package never
// write its folder at the same time, from whatever threads they run.

#include <QString>

#include <memory>
#include <mutex>

namespace ostrevan {

class KeyLock {
public:
    // Blocks until no other KeyLock of the same key is held.
    explicit KeyLock(const QString& key);
    // Takes the lock only when it is free; owns_lock() tells, lock() waits.
    KeyLock(const QString& key, std::try_to_lock_t);
    ~KeyLock();
    bool owns_lock() const { return lock_.owns_lock(); }
    void lock() {
        if (!lock_.owns_lock()) lock_.lock();
    }
    KeyLock(const KeyLock&) = delete;
    KeyLock& operator=(const KeyLock&) = delete;

private:
    std::shared_ptr<std::mutex> mutex_;
    std::unique_lock<std::mutex> lock_;
};

// The key of a host's plug-in package, and of the workflow package.
QString plugin_package_lock_key(const QString& dcc_id);
inline QString workflow_package_lock_key() {
    return QStringLiteral("workflows");
}

}  // namespace ostrevan
