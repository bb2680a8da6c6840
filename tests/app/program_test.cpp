// Runs the real program: start, lock, log, second start and restart.
#include "tests/support/program_processes.h"
#include "tests/support/test_home.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <csignal>

namespace ostrevan {
namespace {

using test::kSlowProgramMs;

QString program() {
    return QStringLiteral(OSTREVAN_TEST_BINARY_DIR "/ostrevan-manager");
}

QProcessEnvironment program_env(const QString& home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    test::point_services_at_closed_port(env);
    env.remove(QStringLiteral("OSTREVAN_TEST_RESTART_ONCE"));
    env.remove(QStringLiteral("OSTREVAN_RESTART_WAIT"));
    return env;
}

// Processes of our program whose HOME is `home`.
QList<qint64> instances_for(const QString& home) {
    const QString exe = QFileInfo(program()).canonicalFilePath();
    return test::processes_with_home(home, [&exe](const QString& running) { return running == exe; });
}

class ProgramTest : public test::HomeTest {
protected:
    QString lock_path() const { return home.file(QStringLiteral(".ostrevan/manager.lock")); }
    qint64 lock_pid() const { return home.read(QStringLiteral(".ostrevan/manager.lock")).toLongLong(); }
    // Whether a program holds the lock. Only asked, never taken: taking it
    // would write this test's own PID into the file, which a program that
    // takes the lock right after has not yet overwritten when it is read.
    bool lock_held() const {
        const int fd = ::open(QFile::encodeName(lock_path()).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return false;
        const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
        ::close(fd);
        return held;
    }

    void TearDown() override {
        for (qint64 pid : instances_for(home.path())) ::kill(static_cast<pid_t>(pid), SIGKILL);
        EXPECT_TRUE(QTest::qWaitFor([&] { return instances_for(home.path()).isEmpty(); }, 10000));
    }
};

TEST_F(ProgramTest, StartsHoldsTheLockAndRefusesASecondStart) {
    QProcess first;
    first.setProcessEnvironment(program_env(home.path()));
    first.start(program(), {});
    ASSERT_TRUE(first.waitForStarted());
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return lock_pid() == first.processId() && lock_held(); }, kSlowProgramMs));

    const QString log = QString::fromUtf8(home.read(QStringLiteral(".ostrevan/manager.log")));
    const QRegularExpression line(
        QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[INFO\] ostrevan: Ostrevan Manager starting\n)"));
    EXPECT_TRUE(line.match(log).hasMatch()) << log.toStdString();

    QProcess second;
    second.setProcessEnvironment(program_env(home.path()));
    second.start(program(), {});
    ASSERT_TRUE(second.waitForFinished(kSlowProgramMs));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(second.readAllStandardOutput(), "Ostrevan Manager is already running.\n");
    EXPECT_EQ(lock_pid(), first.processId());

    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return home.read(QStringLiteral(".ostrevan/state.json")).contains("\"running\": true"); },
        kSlowProgramMs));
    first.kill();
    first.waitForFinished();
}

// Started from the desktop nobody reads standard output: the same line
// shows in a box.
QByteArray box_for(const QByteArray& out) {
    return "Ostrevan Startup Error\n" + out + "\n";
}

TEST_F(ProgramTest, AnUnwritableHomeEndsWithStatusOneAndABox) {
    home.write(QStringLiteral("plain"), "a regular file");
    QProcess p;
    QProcessEnvironment env = program_env(home.file(QStringLiteral("plain")));
    env.insert(QStringLiteral("OSTREVAN_TEST_STARTUP_BOX_LOG"), home.file(QStringLiteral("boxes.log")));
    p.setProcessEnvironment(env);
    p.start(program(), {});
    ASSERT_TRUE(p.waitForFinished(kSlowProgramMs));
    EXPECT_EQ(p.exitCode(), 1);
    const QByteArray out = p.readAllStandardOutput();
    EXPECT_TRUE(out.startsWith("Ostrevan Manager cannot start: ")) << out.toStdString();
    EXPECT_EQ(home.read(QStringLiteral("boxes.log")), box_for(out));
}

// What a kill or a user can leave in the settings folder: a FIFO at
// config.json would hold the start before any window (and a SIGTERM with
// it); a save's temporary left by a kill is swept once the lock is ours.
TEST_F(ProgramTest, OddFilesInTheSettingsFolderNeitherHoldTheStartNorStay) {
    const QString dir = home.file(QStringLiteral(".config/ostrevan-comfyui-bridge"));
    QDir().mkpath(dir);
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir + QStringLiteral("/config.json")).constData(), 0600), 0);
    home.write(QStringLiteral(".config/ostrevan-comfyui-bridge/notifications.json.tmp-0a1b2c3d4e5f6"),
               "{\"seen");
    QProcess p;
    p.setProcessEnvironment(program_env(home.path()));
    p.start(program(), {});
    ASSERT_TRUE(p.waitForStarted());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return home.read(QStringLiteral(".ostrevan/state.json")).contains("\"running\": true"); },
        kSlowProgramMs))
        << "the start is held";
    EXPECT_FALSE(QFileInfo::exists(dir + QStringLiteral("/notifications.json.tmp-0a1b2c3d4e5f6")));
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    ASSERT_TRUE(p.waitForFinished(kSlowProgramMs));
    EXPECT_TRUE(home.read(QStringLiteral(".ostrevan/state.json")).contains("\"running\": false"));
}

// A run killed while it swapped the workflow package or downloaded a
// plug-in leaves folders beside the cache and in the temporary folder; the
// next start removes them.
TEST_F(ProgramTest, TheStartRemovesWhatAKilledRunLeft) {
    const QStringList leftovers = {QStringLiteral(".ostrevan/.workflows.new-3k9x2mq0a1b2c"),
                                   QStringLiteral(".ostrevan/.workflows.old-3k9x2mq0a1b2c"),
                                   QStringLiteral("tmp/ov_plugin_aftereffects_Ab12Cd")};
    for (const QString& folder : leftovers) home.write(folder + QStringLiteral("/cut/file.bin"), "cut");
    home.write(QStringLiteral("tmp/ov_plugin_aftereffects_Ab12Cd/.ostrevan-held"), "");
    home.write(QStringLiteral(".ostrevan/workflows/manifest.json"), "{}");
    QProcess p;
    QProcessEnvironment env = program_env(home.path());
    env.insert(QStringLiteral("TMPDIR"), home.file(QStringLiteral("tmp")));
    p.setProcessEnvironment(env);
    p.start(program(), {});
    ASSERT_TRUE(p.waitForStarted());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return home.read(QStringLiteral(".ostrevan/state.json")).contains("\"running\": true"); },
        kSlowProgramMs));
    for (const QString& folder : leftovers)
        EXPECT_FALSE(QFileInfo::exists(home.file(folder))) << folder.toStdString();
    EXPECT_TRUE(QFileInfo::exists(home.file(QStringLiteral(".ostrevan/workflows/manifest.json"))));
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    ASSERT_TRUE(p.waitForFinished(kSlowProgramMs));
}

TEST_F(ProgramTest, AFolderAtTheLockSaysWhatIsWrong) {
    QDir().mkpath(home.file(QStringLiteral(".ostrevan/manager.lock/inside")));
    QProcess p;
    QProcessEnvironment env = program_env(home.path());
    env.insert(QStringLiteral("OSTREVAN_TEST_STARTUP_BOX_LOG"), home.file(QStringLiteral("boxes.log")));
    p.setProcessEnvironment(env);
    p.start(program(), {});
    ASSERT_TRUE(p.waitForFinished(kSlowProgramMs));
    EXPECT_EQ(p.exitCode(), 1);
    const QByteArray out = p.readAllStandardOutput();
    EXPECT_TRUE(out.startsWith("Ostrevan Manager cannot start: ")) << out.toStdString();
    EXPECT_TRUE(out.contains("manager.lock")) << out.toStdString();
    EXPECT_FALSE(out.contains("already running"));
    EXPECT_EQ(home.read(QStringLiteral("boxes.log")), box_for(out));
}

TEST_F(ProgramTest, RestartLeavesExactlyOneNewInstance) {
    QProcess old;
    QProcessEnvironment env = program_env(home.path());
    env.insert(QStringLiteral("OSTREVAN_TEST_RESTART_ONCE"), QStringLiteral("1"));
    old.setProcessEnvironment(env);
    old.start(program(), {});
    ASSERT_TRUE(old.waitForStarted());
    const qint64 old_pid = old.processId();
    ASSERT_TRUE(old.waitForFinished(kSlowProgramMs));
    EXPECT_EQ(old.exitCode(), 0);

    // The lock's holder is the instance the restart started: a program of
    // this HOME, not the old one.
    qint64 new_pid = 0;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const qint64 pid = lock_pid();
            if (pid == 0 || pid == old_pid || !lock_held() || !instances_for(home.path()).contains(pid))
                return false;
            new_pid = pid;
            return true;
        },
        kSlowProgramMs));
    EXPECT_EQ(instances_for(home.path()), QList<qint64>{new_pid});
    // The new instance does not restart again: it still runs after its own hand-over.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return home.read(QStringLiteral(".ostrevan/state.json"))
                .contains(QStringLiteral("\"pid\": %1").arg(new_pid).toUtf8());
        },
        kSlowProgramMs));
    EXPECT_EQ(instances_for(home.path()), QList<qint64>{new_pid});
    EXPECT_EQ(lock_pid(), new_pid);
}

}  // namespace
}  // namespace ostrevan
