#include "manager/account/credential_store.h"

#include "manager/app/logging.h"

#include <QThread>

#include <qt6keychain/keychain.h>

#include <chrono>
#include <future>
#include <mutex>

namespace ostrevan {

// Whether the platform's store answers at once (credential_store_probe_*.cpp).
bool platform_credential_store_answers();

namespace {

constexpr const char* kService = "Ostrevan Manager";
// A store that does not answer within this long counts as failed for the
// call; the caller goes on without the secret.
constexpr std::chrono::seconds kJobLimit{10};

// QtKeychain's jobs queue through one executor that belongs to the thread
// that first used it and needs an event loop there; so every job is made,
// started and finished on this one thread of its own.
class KeychainCredentialStore final : public CredentialStore {
public:
    KeychainCredentialStore() {
        thread_.setObjectName(QStringLiteral("ostrevan-keychain"));
        thread_.start();
        context_.moveToThread(&thread_);
    }

    bool persistent() const override { return true; }

    ReadResult read(const QString& name) override {
        return run<ReadResult>(
            {ReadStatus::Failed, {}}, [name](std::shared_ptr<std::promise<ReadResult>> done) {
                auto* job = new QKeychain::ReadPasswordJob(QString::fromLatin1(kService));
                job->setAutoDelete(true);
                job->setInsecureFallback(false);
                job->setKey(name);
                QObject::connect(job, &QKeychain::Job::finished, [done](QKeychain::Job* j) {
                    if (j->error() == QKeychain::NoError) {
                        done->set_value(
                            {ReadStatus::Found, static_cast<QKeychain::ReadPasswordJob*>(j)->textData()});
                    } else if (j->error() == QKeychain::EntryNotFound) {
                        done->set_value({ReadStatus::Missing, {}});
                    } else {
                        log_warning("ostrevan.account",
                                    QStringLiteral("Credential store read failed: ") + j->errorString());
                        done->set_value({ReadStatus::Failed, {}});
                    }
                });
                job->start();
            });
    }

    bool write(const QString& name, const QString& value) override {
        return run<bool>(false, [name, value](std::shared_ptr<std::promise<bool>> done) {
            auto* job = new QKeychain::WritePasswordJob(QString::fromLatin1(kService));
            job->setAutoDelete(true);
            job->setInsecureFallback(false);
            job->setKey(name);
            job->setTextData(value);
            QObject::connect(job, &QKeychain::Job::finished, [done](QKeychain::Job* j) {
                if (j->error() != QKeychain::NoError) {
                    log_warning("ostrevan.account",
                                QStringLiteral("Credential store write failed: ") + j->errorString());
                }
                done->set_value(j->error() == QKeychain::NoError);
            });
            job->start();
        });
    }

    bool remove(const QString& name) override {
        return run<bool>(false, [name](std::shared_ptr<std::promise<bool>> done) {
            auto* job = new QKeychain::DeletePasswordJob(QString::fromLatin1(kService));
            job->setAutoDelete(true);
            job->setInsecureFallback(false);
            job->setKey(name);
            QObject::connect(job, &QKeychain::Job::finished, [done](QKeychain::Job* j) {
                done->set_value(j->error() == QKeychain::NoError || j->error() == QKeychain::EntryNotFound);
            });
            job->start();
        });
    }

private:
    template <typename T, typename Start>
    T run(T failed, Start start) {
        // One job at a time, so a caller never waits behind another's queue.
        std::lock_guard lock(mutex_);
        auto done = std::make_shared<std::promise<T>>();
        std::future<T> result = done->get_future();
        QMetaObject::invokeMethod(
            &context_, [start, done] { start(done); }, Qt::QueuedConnection);
        if (result.wait_for(kJobLimit) != std::future_status::ready) {
            log_warning("ostrevan.account", QStringLiteral("Credential store did not answer in time"));
            return failed;
        }
        return result.get();
    }

    std::mutex mutex_;
    QThread thread_;
    QObject context_;
};

}  // namespace

std::shared_ptr<CredentialStore> make_platform_credential_store() {
    // One store for the process, made on first use and kept to the end: its
    // thread must outlive every caller.
    static KeychainCredentialStore* const store =
        platform_credential_store_answers() ? new KeychainCredentialStore : nullptr;
    if (!store) return nullptr;
    return std::shared_ptr<CredentialStore>(store, [](CredentialStore*) {});
}

}  // namespace ostrevan
