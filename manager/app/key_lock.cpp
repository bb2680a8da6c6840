/*
 * Keeps one shared mutex per key string in a process-wide table, which each KeyLock constructor
 * looks up before it blocks on that mutex or merely tries it.
 */
#include "manager/app/key_lock.h"

#include <QHash>

namespace ostrevan {

namespace {

std::shared_ptr<std::mutex> mutex_for(const QString& key) {
    // Few keys over a run (one per package); they are kept.
    static std::mutex table_mutex;
    static QHash<QString, std::shared_ptr<std::mutex>> table;
    std::lock_guard guard(table_mutex);
    auto& slot = table[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

}  // namespace

// mutex_ is declared before lock_, so it is set before being dereferenced here and outlives the
// unlock on destruction.
KeyLock::KeyLock(const QString& key) : mutex_(mutex_for(key)), lock_(*mutex_) {}

KeyLock::KeyLock(const QString& key, std::try_to_lock_t)
    : mutex_(mutex_for(key)), lock_(*mutex_, std::try_to_lock) {}

KeyLock::~KeyLock() = default;

QString plugin_package_lock_key(const QString& dcc_id) {
    return QStringLiteral("plugins/") + dcc_id.trimmed().toLower();
}

}  // namespace ostrevan
