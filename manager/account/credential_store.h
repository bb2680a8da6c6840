#pragma once

// Where the account's secrets live: the platform's credential store
// (Keychain, Credential Manager, the Secret Service), reached through
// QtKeychain with its plain-file fallback off. When no store answers, a
// store in memory keeps them for the run and nothing secret is written.
// Tests install an in-memory store of their own.

#include <QString>

#include <memory>

namespace ostrevan {

class CredentialStore {
public:
    enum class ReadStatus { Found, Missing, Failed };
    struct ReadResult {
        ReadStatus status = ReadStatus::Missing;
        QString value;
    };

    virtual ~CredentialStore() = default;
    // Whether what it keeps outlives the run.
    virtual bool persistent() const = 0;
    virtual ReadResult read(const QString& name) = 0;
    // True once the store holds the value.
    virtual bool write(const QString& name, const QString& value) = 0;
    // True once the store holds no such entry (also when it had none).
    virtual bool remove(const QString& name) = 0;
};

// The store in use: the installed one, else the platform's when it answers,
// else the run's memory store.
std::shared_ptr<CredentialStore> credential_store();
// Replaces the store in use; null goes back to the default choice.
void install_credential_store(std::shared_ptr<CredentialStore> store);

// `persistent` says what persistent() reports: a test's stand-in for the
// platform store says true, the run's fallback false.
std::shared_ptr<CredentialStore> make_memory_credential_store(bool persistent);
// The platform's store, or null when none answers at once (no session bus,
// no Secret Service on it).
std::shared_ptr<CredentialStore> make_platform_credential_store();

}  // namespace ostrevan
