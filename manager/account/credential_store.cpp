/*
 * Holds the process-wide choice of credential store and an in-memory store for when the platform
 * offers none. An installed store wins; otherwise the default is made on the first request and
 * reused from then on. One mutex guards that choice, and each memory store guards its own map with
 * another.
 */
#include "manager/account/credential_store.h"

#include <map>
#include <mutex>

namespace ostrevan {

namespace {

class MemoryCredentialStore final : public CredentialStore {
public:
    explicit MemoryCredentialStore(bool persistent) : persistent_(persistent) {}
    bool persistent() const override { return persistent_; }
    ReadResult read(const QString& name) override {
        std::lock_guard lock(mutex_);
        const auto it = values_.find(name);
        if (it == values_.end()) return {ReadStatus::Missing, {}};
        return {ReadStatus::Found, it->second};
    }
    bool write(const QString& name, const QString& value) override {
        std::lock_guard lock(mutex_);
        values_[name] = value;
        return true;
    }
    bool remove(const QString& name) override {
        std::lock_guard lock(mutex_);
        values_.erase(name);
        return true;
    }

private:
    const bool persistent_;
    std::mutex mutex_;
    std::map<QString, QString> values_;
};

std::mutex g_store_mutex;
std::shared_ptr<CredentialStore> g_installed;
std::shared_ptr<CredentialStore> g_default;

}  // namespace

std::shared_ptr<CredentialStore> make_memory_credential_store(bool persistent) {
    return std::make_shared<MemoryCredentialStore>(persistent);
}

std::shared_ptr<CredentialStore> credential_store() {
    std::lock_guard lock(g_store_mutex);
    if (g_installed) return g_installed;
    // The outcome is kept even when it is the memory fallback: a second memory store would start
    // empty and lose what callers had already written.
    if (!g_default) {
        g_default = make_platform_credential_store();
        if (!g_default) g_default = make_memory_credential_store(false);
    }
    return g_default;
}

void install_credential_store(std::shared_ptr<CredentialStore> store) {
    std::lock_guard lock(g_store_mutex);
    // Callers still holding the earlier store keep it alive through their own shared_ptr.
    g_installed = std::move(store);
}

}  // namespace ostrevan
