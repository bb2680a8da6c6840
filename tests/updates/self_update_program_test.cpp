// The self-update with copies of the real program: a running manager
// replaces itself with the build the stand-in offers and hands over to it,
// and the replacer of the Windows hand-over acts before the lock.
#include "manager/app/single_instance.h"
#include "tests/support/archive_builder.h"
#include "tests/support/fake_update_server.h"
#include "tests/support/program_processes.h"
#include "tests/support/test_home.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

#include <unistd.h>
#include <climits>
#include <csignal>

namespace ostrevan::test {
namespace {

QString program() {
    return QStringLiteral(OSTREVAN_TEST_BINARY_DIR "/ostrevan-manager");
}

class SelfUpdateProgramTest : public HomeTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(QDir().mkpath(home.file(QStringLiteral("tmp"))));
        ASSERT_TRUE(QDir().mkpath(home.file(QStringLiteral(".ostrevan"))));
    }
    void TearDown() override {
        for (qint64 pid : instances()) ::kill(static_cast<pid_t>(pid), SIGKILL);
        EXPECT_TRUE(QTest::qWaitFor([&] { return instances().isEmpty(); }, 10000));
    }

    // A copy of the program with bytes of its own, as a newer build is.
    QString copy_of_program(const QString& relative, const QByteArray& tag) {
        const QString path = home.file(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes_of(program()) + tag);
        out.close();
        QFile::setPermissions(path, QFile::permissions(program()));
        return path;
    }

    QProcessEnvironment env(const QString& update_base) const {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("HOME"), home.path());
        e.insert(QStringLiteral("TMPDIR"), home.file(QStringLiteral("tmp")));
        e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        point_services_at_closed_port(e);
        e.insert(QStringLiteral("OSTREVAN_UPDATE_BASE_URL"), update_base);
        e.remove(QStringLiteral("OSTREVAN_TEST_RESTART_ONCE"));
        e.remove(QStringLiteral("OSTREVAN_TEST_UPDATE_ONCE"));
        e.remove(QStringLiteral("OSTREVAN_RESTART_WAIT"));
        return e;
    }

    // Our programs of this home: those running from a file below it.
    QList<qint64> instances() const {
        const QString prefix = home.path() + QLatin1Char('/');
        return processes_with_home(home.path(),
                                   [&prefix](const QString& exe) { return exe.startsWith(prefix); });
    }

    QString lock_path() const { return home.file(QStringLiteral(".ostrevan/manager.lock")); }
    qint64 lock_pid() const { return home.read(QStringLiteral(".ostrevan/manager.lock")).toLongLong(); }
    bool lock_held() const { return !acquire_instance_lock(lock_path()); }
    bool runs_with_lock(qint64 pid) const { return pid > 0 && lock_pid() == pid && lock_held(); }
};

TEST_F(SelfUpdateProgramTest, TheUpdatedProgramReplacesTheOldAndExactlyOneInstanceRemains) {
    FakeUpdateServer server;
    server.start();
    const QString running = copy_of_program(QStringLiteral("app/ostrevan-manager"), {});
    const QByteArray build = bytes_of(program()) + "\n# ostrevan-manager 3.0.201\n";
    server.set_package(kUpdateManagerPackage, "ostrevan-manager-3.0.201", build.toStdString());
    Json manifest = Json::object();
    manifest["version"] = "3.0.201";
    manifest["linux_url"] =
        (server.url() + QLatin1String(kUpdateManagerPackage)).toStdString() + "/ostrevan-manager-3.0.201";
    manifest["linux_sha256"] = sha256_hex(build.toStdString());
    // Offered once: the new build's own check finds nothing.
    FakeReply offer;
    offer.body = dump_json(manifest, kJsonCompact);
    server.queue_replies(kUpdateManagerManifest, {offer});

    QProcess old;
    QProcessEnvironment e = env(server.base_url());
    e.insert(QStringLiteral("OSTREVAN_TEST_UPDATE_ONCE"), QStringLiteral("1"));
    old.setProcessEnvironment(e);
    old.start(running, {});
    ASSERT_TRUE(old.waitForStarted());
    const qint64 old_pid = old.processId();
    // Generous for a sanitizer build on a busy machine; ends with the program.
    ASSERT_TRUE(old.waitForFinished(150000));
    EXPECT_EQ(old.exitCode(), 0);

    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const qint64 pid = lock_pid();
            return pid != old_pid && !process_gone(pid) && runs_with_lock(pid);
        },
        kSlowProgramMs));
    const qint64 new_pid = lock_pid();
    EXPECT_EQ(bytes_of(running), build);
    EXPECT_EQ(QDir(home.file(QStringLiteral("app"))).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("ostrevan-manager")});
    // It runs from the file now in place, not from the old one.
    EXPECT_EQ(process_executable(new_pid), running);
    EXPECT_EQ(instances(), QList<qint64>{new_pid});
    // Once its own start stands it is still the only one, and nothing was
    // downloaded again.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return home.read(QStringLiteral(".ostrevan/state.json"))
                .contains(QStringLiteral("\"pid\": %1").arg(new_pid).toUtf8());
        },
        kSlowProgramMs));
    ASSERT_TRUE(server.wait_for_requests(kUpdateManagerManifest, 2));
    EXPECT_EQ(instances(), QList<qint64>{new_pid});
    EXPECT_EQ(server.requests_to(kUpdateManagerPackage).size(), 1u);
}

TEST_F(SelfUpdateProgramTest, TheReplacerActsBeforeTheLockAndStartsTheReplacedProgram) {
    const QString downloaded =
        copy_of_program(QStringLiteral("tmp/bridge_manager_update_x/Ostrevan"), "\n# new\n");
    const QString target = home.file(QStringLiteral("app/ostrevan-manager"));
    QDir().mkpath(QFileInfo(target).absolutePath());
    QFile old_build(target);
    ASSERT_TRUE(old_build.open(QIODevice::WriteOnly));
    old_build.write("#!/bin/sh\nexit 3\n");
    old_build.close();
    // The old manager still holds the lock while it ends.
    std::unique_ptr<InstanceLock> old_lock = acquire_instance_lock(lock_path());
    ASSERT_TRUE(old_lock);

    QProcess replacer;
    replacer.setProcessEnvironment(env(closed_url() + QStringLiteral("/api/updates")));
    replacer.start(downloaded, {QStringLiteral("--update"), QStringLiteral("--replace"), target});
    ASSERT_TRUE(replacer.waitForFinished(kSlowProgramMs));
    EXPECT_EQ(replacer.exitCode(), 0);
    EXPECT_FALSE(replacer.readAllStandardOutput().contains("already running"));
    EXPECT_EQ(bytes_of(target), bytes_of(downloaded));

    // The replaced program waits for the lock, and takes it once it is free.
    ASSERT_TRUE(QTest::qWaitFor([&] { return instances().size() == 1; }, kSlowProgramMs));
    const qint64 started = instances().first();
    EXPECT_EQ(process_executable(started), target);
    old_lock.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return runs_with_lock(started); }, kSlowProgramMs));
    EXPECT_EQ(instances(), QList<qint64>{started});
}

}  // namespace
}  // namespace ostrevan::test
