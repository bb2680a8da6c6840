// The single-instance lock: another holder is a plain refusal, a lock file
// that cannot be used at all says what is wrong.
#include "manager/app/single_instance.h"

#include "tests/support/test_home.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace ostrevan {
namespace {

using test::HomeTest;

class InstanceLockTest : public HomeTest {
protected:
    QString lock_path() const { return home.file(QStringLiteral(".ostrevan/manager.lock")); }
    void SetUp() override { QDir().mkpath(home.file(QStringLiteral(".ostrevan"))); }
};

TEST_F(InstanceLockTest, AHeldLockRefusesWithoutAReasonAndIsFreeAgainOnceReleased) {
    QString error = QStringLiteral("stale");
    std::unique_ptr<InstanceLock> first =
        acquire_instance_lock(lock_path(), std::chrono::milliseconds(0), &error);
    ASSERT_TRUE(first);
    EXPECT_TRUE(error.isEmpty());
    EXPECT_FALSE(acquire_instance_lock(lock_path(), std::chrono::milliseconds(0), &error));
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    first.reset();
    EXPECT_TRUE(acquire_instance_lock(lock_path(), std::chrono::milliseconds(0), &error));
}

TEST_F(InstanceLockTest, AnUnusableLockFileSaysWhatIsWrongAtOnce) {
    struct Case {
        const char* name;
        std::function<void(const QString&)> make;
    };
    const Case cases[] = {
        {"a folder", [](const QString& p) { QDir().mkpath(p + QStringLiteral("/inside")); }},
        {"a FIFO", [](const QString& p) { ::mkfifo(QFile::encodeName(p).constData(), 0600); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path =
            home.file(QStringLiteral(".ostrevan/") + QString::fromLatin1(c.name).replace(' ', '_'));
        c.make(path);
        QString error;
        // Even a restarted manager, which waits for the old one, is refused
        // rather than left waiting: a wait would end without a reason.
        EXPECT_FALSE(acquire_instance_lock(path, std::chrono::milliseconds(20000), &error));
        EXPECT_TRUE(error.contains(path)) << error.toStdString();
        EXPECT_FALSE(error.contains(QStringLiteral("running")));
    }
}

// A program that takes the lock as a manager does and writes its ID, then
// sleeps: the old manager of a restart, in its close handling.
class LockHolder {
public:
    explicit LockHolder(const QString& path) {
        process_.start(QStringLiteral("python3"),
                       {QStringLiteral("-c"),
                        QStringLiteral("import fcntl, os, sys, time\n"
                                       "f = open(sys.argv[1], 'a')\n"
                                       "fcntl.flock(f, fcntl.LOCK_EX)\n"
                                       "f.truncate(0); f.write(str(os.getpid())); f.flush()\n"
                                       "print('held', flush=True)\n"
                                       "time.sleep(600)\n"),
                        path});
    }
    ~LockHolder() { end(); }
    bool wait_held() { return process_.waitForReadyRead(30000) && process_.readLine().startsWith("held"); }
    qint64 pid() const { return process_.processId(); }
    void end() {
        process_.kill();
        process_.waitForFinished();
    }

private:
    QProcess process_;
};

// A restarted manager waits beyond its first wait for as long as the old
// manager still runs and holds the lock, and takes the lock once it is
// free: an old manager slow to quit must not leave none. It waits no
// longer than its first wait when the old one has ended, or when the lock
// is another program's.
TEST_F(InstanceLockTest, ARestartWaitsWhileTheOldManagerRunsAndHoldsTheLock) {
    constexpr std::chrono::milliseconds kFirstWait(100);
    QProcess ended;
    ended.start(QStringLiteral("true"), {});
    ASSERT_TRUE(ended.waitForStarted());
    const qint64 ended_pid = ended.processId();
    ASSERT_TRUE(ended.waitForFinished());
    QProcess other;
    other.start(QStringLiteral("sleep"), {QStringLiteral("600")});
    ASSERT_TRUE(other.waitForStarted());

    enum class Previous { holder, ended, another_program };
    struct Case {
        const char* name;
        Previous previous;
        bool waits;
    };
    const Case cases[] = {
        {"the old manager holds the lock", Previous::holder, true},
        {"the old manager has ended", Previous::ended, false},
        {"the lock is not the old manager's", Previous::another_program, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LockHolder holder(lock_path());
        ASSERT_TRUE(holder.wait_held());
        const qint64 previous = c.previous == Previous::holder  ? holder.pid()
                                : c.previous == Previous::ended ? ended_pid
                                                                : other.processId();
        std::atomic<bool> done{false};
        std::unique_ptr<InstanceLock> taken;
        std::jthread restarted([&] {
            taken = acquire_instance_lock(lock_path(), kFirstWait, nullptr, previous);
            done = true;
        });
        if (!c.waits) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 20000));
            EXPECT_FALSE(taken);
            continue;
        }
        // Ten times the first wait later it still waits.
        EXPECT_FALSE(QTest::qWaitFor([&] { return done.load(); }, 10 * kFirstWait.count()));
        holder.end();
        ASSERT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 20000));
        restarted.join();
        EXPECT_TRUE(taken);
        taken.reset();
    }
    other.kill();
    other.waitForFinished();
}

}  // namespace
}  // namespace ostrevan
