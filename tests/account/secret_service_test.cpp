// The platform's credential store against a real Secret Service
// (gnome-keyring in a private D-Bus session, see with_secret_service.sh).
// Without one these tests skip; every other test keeps secrets in memory.
#include "tests/account/account_fixture.h"

#include "manager/account/credential_store.h"
#include "manager/account/credits_backend.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>

namespace ostrevan::test {
namespace {

// Puts the platform's store in place once the base fixture is up, so that the account calls in
// these tests reach the keyring through it. The keyring is shared by the tests of a run, so each
// test signs out at both ends to keep its entries from the next one.
class SecretService : public AccountTest {
protected:
    void SetUp() override {
        if (qEnvironmentVariable("OSTREVAN_SECRET_SERVICE_TEST") != QLatin1String("1")) {
            GTEST_SKIP() << "needs a private Secret Service (run through with_secret_service.sh)";
        }
        AccountTest::SetUp();
        platform = make_platform_credential_store();
        // A fatal check: a null store is never installed, and the sign-out below does not run.
        ASSERT_TRUE(platform) << "no Secret Service answered";
        install_credential_store(platform);
        account_sign_out();  // the keyring outlives a single test
        // Each test starts as a user who never signed out here.
        ASSERT_TRUE(update_config([](Json& s) { s.erase("account_signed_out"); }).ok);
    }
    void TearDown() override {
        // Null when the test was skipped or no service answered, since TearDown runs in those
        // cases too. The sign-out comes before the base is torn down, while the test's home is
        // still in place.
        if (platform) account_sign_out();
        AccountTest::TearDown();
    }

    // The files below the test's home (settings, logs, caches) that hold `secret`.
    static std::vector<QString> files_containing(const QString& root, const QByteArray& secret) {
        std::vector<QString> found;
        // QDir::Hidden also lets the search go down into folders such as .config, where the
        // settings are. Without it the scan would pass by the very files it is meant for.
        QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            if (f.open(QIODevice::ReadOnly) && f.readAll().contains(secret)) found.push_back(f.fileName());
        }
        return found;
    }

    std::shared_ptr<CredentialStore> platform;
};

TEST_F(SecretService, StoreKeepsReplacesAndRemovesEntries) {
    ASSERT_TRUE(platform->persistent());
    const QString name = QStringLiteral("ostrevan-test-entry");
    // Shows that the keyring starts without this entry, so the value read below can only come from
    // the two writes.
    EXPECT_EQ(platform->read(name).status, CredentialStore::ReadStatus::Missing);
    ASSERT_TRUE(platform->write(name, QStringLiteral("first value")));
    // A second write under the same name has to replace the first. The check mark lies outside
    // ASCII, so the text must also survive its encoding both ways.
    ASSERT_TRUE(platform->write(name, QStringLiteral("second value ✓")));
    const CredentialStore::ReadResult read = platform->read(name);
    EXPECT_EQ(read.status, CredentialStore::ReadStatus::Found);
    EXPECT_EQ(read.value, QStringLiteral("second value ✓"));
    EXPECT_TRUE(platform->remove(name));
    EXPECT_EQ(platform->read(name).status, CredentialStore::ReadStatus::Missing);
    EXPECT_TRUE(platform->remove(name));  // already gone
}

TEST_F(SecretService, LegacyKeysMoveIntoTheKeyringAndLeaveTheSettings) {
    ASSERT_TRUE(update_config([](Json& s) {
                    s["account_access_token"] = "legacy-access-token";
                    s["account_refresh_token"] = "legacy-refresh-token";
                    s["remember_login_credentials"] = true;
                    s["remembered_login_email"] = "alice@example.test";
                    s["remembered_login_password"] = "legacy-password-secret";
                }).ok);
    // These two reads set the move off: the test calls nothing else between writing the old keys
    // and looking for them in the settings. Each must also hand back the old value at once, so a
    // user stays signed in across the move.
    EXPECT_EQ(_load_saved_session().access_token, QStringLiteral("legacy-access-token"));
    EXPECT_EQ(load_remembered_login().password, QStringLiteral("legacy-password-secret"));

    const Json settings = load_config();
    // The email and the remember flag are not in this list, as only the two tokens and the
    // password have to leave the settings.
    for (const char* key : {"account_access_token", "account_refresh_token", "remembered_login_password"}) {
        EXPECT_FALSE(settings.contains(key)) << key;
    }
    // Read back from the keyring alone.
    const SessionTokens stored = _load_saved_session();
    EXPECT_EQ(stored.access_token, QStringLiteral("legacy-access-token"));
    EXPECT_EQ(stored.refresh_token, QStringLiteral("legacy-refresh-token"));
    EXPECT_TRUE(load_remembered_login().complete());
    // The scan takes in every file below the home, so a secret left in a log or in a spare copy of
    // the settings fails the test as well.
    for (const char* secret : {"legacy-access-token", "legacy-refresh-token", "legacy-password-secret"}) {
        EXPECT_EQ(files_containing(home.path(), secret), std::vector<QString>{}) << secret;
    }
}

TEST_F(SecretService, SessionRenewsThroughTheKeyringWithoutSecretsInFiles) {
    backend->add_account("alice@example.test", "keyring-password-secret");
    ASSERT_TRUE(
        account_sign_in(QStringLiteral("alice@example.test"), QStringLiteral("keyring-password-secret"), true)
            .ok);
    EXPECT_EQ(_load_saved_session().access_token, QStringLiteral("minted-access-1"));
    // Only the backend is told that the token has run out. The keyring still holds
    // minted-access-1, so the balance load has to renew the session on its own and store what it
    // gets.
    backend->expire("minted-access-1");
    const BalanceLoadResult result = load_credits_balance(begin_balance_load());
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_EQ(_load_saved_session().access_token, QStringLiteral("minted-access-2"));
    // A renewal gives a new refresh token along with the access token, and both halves must be
    // stored: the pair goes from 1 to 2 together.
    EXPECT_EQ(_load_saved_session().refresh_token, QStringLiteral("minted-refresh-2"));
    // The two prefixes without a number match every token minted so far, both the first pair and
    // the renewed one.
    for (const char* secret : {"keyring-password-secret", "minted-access-", "minted-refresh-"}) {
        EXPECT_EQ(files_containing(home.path(), secret), std::vector<QString>{}) << secret;
    }
    ASSERT_TRUE(account_sign_out().ok);
    EXPECT_EQ(_load_saved_session().access_token, QString());
    EXPECT_EQ(load_remembered_login().password, QString());
}

// Locks the keyring that holds the entries, as a screen lock or a remote
// session leaves it, with nobody there to unlock it.
bool lock_default_keyring() {
    // Speaks to the service directly over D-Bus, not through the store under test, so the lock
    // comes from outside as it would in use.
    QDBusInterface service(QStringLiteral("org.freedesktop.secrets"),
                           QStringLiteral("/org/freedesktop/secrets"),
                           QStringLiteral("org.freedesktop.Secret.Service"), QDBusConnection::sessionBus());
    // Lock takes a list of object paths. The alias stands for whichever collection is the default
    // one, so its real name need not be known.
    const QList<QDBusObjectPath> objects{
        QDBusObjectPath(QStringLiteral("/org/freedesktop/secrets/aliases/default"))};
    const QDBusMessage reply = service.call(QStringLiteral("Lock"), QVariant::fromValue(objects));
    // An error reply, for instance when no service is on the bus, gives false.
    return reply.type() == QDBusMessage::ReplyMessage;
}

// Unlocks it again with its (empty) password, as the user's next log-in does.
bool unlock_default_keyring() {
    QProcess unlock;
    unlock.start(QStringLiteral("gnome-keyring-daemon"),
                 {QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
    if (!unlock.waitForStarted(5000)) return false;
    unlock.write("\n");
    // Closing the channel ends the daemon's standard input, so that it does not wait for more of
    // the password.
    unlock.closeWriteChannel();
    // The exit code means something only once the process has ended, so the wait comes first.
    // Running past the ten seconds counts as a failure.
    return unlock.waitForFinished(10000) && unlock.exitCode() == 0;
}

TEST_F(SecretService, ASignOutWithTheKeyringLockedLeavesNothingInUse) {
    backend->add_account("alice@example.test", "keyring-password-secret");
    ASSERT_TRUE(
        account_sign_in(QStringLiteral("alice@example.test"), QStringLiteral("keyring-password-secret"), true)
            .ok);
    ASSERT_TRUE(lock_default_keyring());
    // Complete or reported as incomplete: either way nothing of the
    // signed-out account is used, locked or not.
    (void)account_sign_out();
    EXPECT_EQ(_load_saved_session().access_token, QString());
    EXPECT_FALSE(load_remembered_login().complete());
    ASSERT_TRUE(unlock_default_keyring());
    // Entries that could not be removed while the keyring was locked would be readable again from
    // here on. They must still not bring the old session back.
    EXPECT_EQ(_load_saved_session().access_token, QString());
    EXPECT_FALSE(load_remembered_login().complete());
}

}  // namespace
}  // namespace ostrevan::test

namespace ostrevan::test {
namespace {

TEST(CredentialStoreWithoutBus, NoStoreWhenTheSessionBusDoesNotAnswer) {
    // The reverse of the fixture's condition: this test runs only outside the wrapper script, so a
    // test run covers either the keyring or its absence.
    if (qEnvironmentVariable("OSTREVAN_SECRET_SERVICE_TEST") == QLatin1String("1"))
        GTEST_SKIP() << "a bus is there";
    TestHome home;
    // qgetenv gives an empty array both for an unset variable and for an empty one, so whether it
    // was set is kept apart for the restore below.
    const bool had = qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS");
    const QByteArray old = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    // The path lies in the test's fresh home, where no socket exists, so connecting to the bus
    // fails.
    qputenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + home.file(QStringLiteral("no-bus-here"))).toUtf8());
    EXPECT_EQ(make_platform_credential_store(), nullptr);
    // The environment belongs to the whole process, so later tests would otherwise look for their
    // bus at the dead path.
    if (had) {
        qputenv("DBUS_SESSION_BUS_ADDRESS", old);
    } else {
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
}

}  // namespace
}  // namespace ostrevan::test
