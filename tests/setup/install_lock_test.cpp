// The per-host install lock: a whole install's host step waits for a single
// install of the same host that holds the lock, says so in its log, and
// writes the folder only once the lock is free; other hosts do not wait.

#include "manager/setup/install_lock.h"
#include "manager/setup/full_install.h"
#include "tests/setup/installer_fixture.h"
#include "tests/support/log_lines.h"

#include <gtest/gtest.h>

#include <QTest>

#include <atomic>
#include <optional>
#include <thread>

namespace ostrevan {
namespace {

class InstallLockTest : public test::InstallerTest {
protected:
    test::LogLines log;
};

TEST_F(InstallLockTest, FreeLockIsTakenWithoutALine) {
    QStringList lines;
    {
        const HostInstallLock first(QStringLiteral("nuke"), QStringLiteral("Nuke"),
                                    [&](const QString& l) { lines << l; });
        // Another host's lock is independent.
        const HostInstallLock other(QStringLiteral("maya"), QStringLiteral("Maya"),
                                    [&](const QString& l) { lines << l; });
    }
    // Released at the end of its scope: taken again at once.
    const HostInstallLock again(QStringLiteral("NUKE "), QStringLiteral("Nuke"),
                                [&](const QString& l) { lines << l; });
    EXPECT_TRUE(lines.isEmpty()) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(host_install_lock_key(QStringLiteral(" Nuke")), QStringLiteral("install/nuke"));
}

TEST_F(InstallLockTest, WholeInstallWaitsForTheRunningSingleInstallOfThatHost) {
    const QString blender = home.file(QStringLiteral("blender/4.2"));
    const QString maya = home.file(QStringLiteral("maya/2025"));
    // Declared before the lock, so that a failed assertion releases the lock
    // before the run is joined.
    std::jthread run;
    auto held = std::make_optional<HostInstallLock>(QStringLiteral("blender"), QStringLiteral("Blender"));

    FullInstallFolders folders;
    folders.hosts[QStringLiteral("maya")] = maya;
    folders.hosts[QStringLiteral("blender")] = blender;
    std::atomic<bool> finished{false};
    std::vector<InstallStep> steps;
    run = std::jthread([&] {
        steps = run_full_install(source, folders, log.callback());
        finished = true;
    });

    const QString waiting = QStringLiteral("[RUN] Blender Addon: waiting for the running install");
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.all().contains(waiting); }, 20000));
    // Blender comes first in the run, so nothing has been written yet.
    EXPECT_FALSE(finished.load());
    EXPECT_FALSE(QFileInfo::exists(blender));
    EXPECT_FALSE(QFileInfo::exists(maya));

    held.reset();
    run.join();
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_TRUE(steps[0].ok) << steps[0].message.toStdString();
    EXPECT_TRUE(steps[1].ok) << steps[1].message.toStdString();
    EXPECT_TRUE(QFileInfo(blender + QStringLiteral("/scripts/addons/ostrevan_bridge")).isDir());
    const QStringList all = log.all();
    EXPECT_EQ(all.count(waiting), 1);
    EXPECT_LT(all.indexOf(waiting),
              all.indexOf(QStringLiteral("[RUN] Blender Addon: preparing plugin source")));
    EXPECT_FALSE(all.join(QLatin1Char('\n')).contains(QStringLiteral("Maya Plugin: waiting")));
}

}  // namespace
}  // namespace ostrevan
