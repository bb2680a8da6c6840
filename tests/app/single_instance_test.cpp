// The single-instance lock: another holder is a plain refusal, a lock file
// that cannot be used at all says what is wrong.
#include "manager/app/single_instance.h"

#include "tests/support/test_home.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <functional>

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

}  // namespace
}  // namespace ostrevan
