// A ComfyUI left running by a manager that was killed: the next start
// finds it by its record and owns it again, or stops it.

#include "manager/engine/comfyui_launcher.h"

#include "tests/engine/launcher_fixture.h"
#include "tests/support/quiet_comfyui.h"

#include "manager/app/files.h"
#include "manager/app/json.h"

#include <QProcess>

namespace ostrevan {
namespace {

// A ComfyUI that runs on after the manager that read its output is gone.
void install_quiet_fake(const test::TestHome& home) {
    home.write("ComfyUI/comfyui", test::quiet_comfyui_script(real_python3()));
    QFile::setPermissions(home.file("ComfyUI/comfyui"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// The earlier manager of a crash: this test program run again as a process
// of its own, which starts its engine and is then killed outright. (A fork of
// this process could stall on a lock one of its threads held.)
constexpr char kEarlierManagerEnv[] = "OSTREVAN_TEST_EARLIER_MANAGER";

TEST(EarlierManager, StartsItsEngineAndIsKilled) {
    const QStringList args = qEnvironmentVariable(kEarlierManagerEnv).split(QLatin1Char('\n'));
    if (args.size() != 3) GTEST_SKIP() << "run only by the tests of a killed manager";
    const int engine_port = args[2].toInt();
    ComfyUILauncher earlier(args[0], QStringLiteral("127.0.0.1"), engine_port, {});
    earlier.record_path = args[1];
    earlier.timings.spawn_settle = std::chrono::milliseconds(100);
    earlier.timings.poll_interval = std::chrono::milliseconds(50);
    if (earlier.start()) wait_until([&] { return answers(engine_port); });
    ::kill(::getpid(), SIGKILL);
}

// A suite name of its own: each test file has its own copy of the fixture,
// which one suite may not mix when the files are built one by one.
using LauncherRecordsTest = LauncherTest;

// Runs the earlier manager for `folder` on `engine_port`; true when it was
// killed as planned.
bool run_killed_manager(const QString& folder, const QString& record, int engine_port) {
    QProcess manager;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kEarlierManagerEnv),
               QStringList{folder, record, QString::number(engine_port)}.join('\n'));
    manager.setProcessEnvironment(env);
    manager.setProcessChannelMode(QProcess::ForwardedChannels);
    manager.start(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget(),
                  {QStringLiteral("--gtest_filter=EarlierManager.StartsItsEngineAndIsKilled")});
    if (!manager.waitForFinished(60'000)) {
        manager.kill();
        manager.waitForFinished();
        return false;
    }
    return manager.exitStatus() == QProcess::CrashExit;
}

// Starts an engine from a manager that is then killed outright, as a crash
// leaves it; returns the engine's process id (0 when that failed).
qint64 orphan_engine(const test::TestHome& home, const QString& record, int engine_port) {
    if (!run_killed_manager(home.file("ComfyUI"), record, engine_port)) return 0;
    const std::optional<Json> kept = read_json_file(record);
    return kept && answers(engine_port) ? json_int(*kept, "pid", 0) : 0;
}

TEST_F(LauncherRecordsTest, AnEngineLeftByAKilledManagerIsItsOwnAgainAndEndsAtQuit) {
    install_quiet_fake(home);
    const QString record = home.file(".ostrevan/managed_comfyui.json");
    const QString folder = home.file("ComfyUI");
    const int engine_port = port;

    // The earlier manager: starts its engine, then is killed outright.
    ASSERT_TRUE(run_killed_manager(folder, record, engine_port));
    ASSERT_TRUE(answers(engine_port)) << "the engine should outlive its manager";
    const std::optional<Json> kept = read_json_file(record);
    ASSERT_TRUE(kept.has_value());
    const qint64 engine = json_int(*kept, "pid", 0);
    ASSERT_GT(engine, 0);
    detached_pids.push_back(engine);  // ended at the end whatever happens
    EXPECT_EQ(json_string(*kept, "folder"), folder);
    EXPECT_EQ(json_int(*kept, "port", 0), engine_port);
    EXPECT_EQ(QFileInfo(record).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
              QFileDevice::Permissions());

    // The next run: the same folder and port know it as their own.
    launcher.record_path = record;
    launcher.port = engine_port;
    ASSERT_TRUE(launcher.reclaim_recorded_engine());
    EXPECT_EQ(launcher.pid(), engine);
    EXPECT_TRUE(launcher.is_running());
    // Quitting ends it, and the record with it.
    launcher.force_kill();
    EXPECT_TRUE(wait_until([&] { return test::process_gone(engine); }));
    EXPECT_FALSE(QFileInfo::exists(record));
    EXPECT_EQ(launcher.pid(), 0);
    EXPECT_FALSE(launcher.is_running());
}

// After a crash the user changed the port: the old engine is reached by
// nothing and must not be left running when its record is overwritten.
TEST_F(LauncherRecordsTest, AnEngineLeftOnAPortTheSettingsNoLongerNameIsStopped) {
    install_quiet_fake(home);
    const QString record = home.file(".ostrevan/managed_comfyui.json");
    struct Case {
        const char* name;
        std::function<bool(ComfyUILauncher&)> meet;  // how the next run comes upon the record
        bool result;
    };
    const Case cases[] = {
        {"at the start of the run", [](ComfyUILauncher& l) { return l.retire_stray_recorded_engine(); },
         true},
        {"when the new port answers", [](ComfyUILauncher& l) { return l.reclaim_recorded_engine(); }, false},
        {"when the engine is started on the new port", [](ComfyUILauncher& l) { return l.start(); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int old_port = free_tcp_port();
        const qint64 engine = orphan_engine(home, record, old_port);
        ASSERT_GT(engine, 0);
        detached_pids.push_back(engine);

        launcher.record_path = record;
        launcher.timings.stop_grace = std::chrono::milliseconds(300);
        launcher.port = port;
        ASSERT_NE(old_port, port);
        EXPECT_EQ(c.meet(launcher), c.result);
        EXPECT_TRUE(wait_until([&] { return test::process_gone(engine); })) << "the old engine still runs";
        EXPECT_FALSE(answers(old_port));
        // The record names no engine that is gone, and none of the old one's.
        const std::optional<Json> now = read_json_file(record);
        if (now) {
            EXPECT_NE(json_int(*now, "pid", 0), engine);
        }
        launcher.force_kill();
        ASSERT_TRUE(wait_until([&] { return !answers(port); }));
    }
}

// The user switched ComfyUI folders: the engine of the old folder is
// reached by nothing. While a run goes on, another folder's record is not
// taken up as this launcher's own; the next start of the manager stops it.
TEST_F(LauncherRecordsTest, ARecordOfAnotherFolderIsNotReclaimedAndStopsAtTheNextStart) {
    install_quiet_fake(home);
    const QString record = home.file(".ostrevan/managed_comfyui.json");
    const int old_port = free_tcp_port();
    const qint64 engine = orphan_engine(home, record, old_port);
    ASSERT_GT(engine, 0);
    detached_pids.push_back(engine);
    for (const int other_port : {port, old_port}) {
        SCOPED_TRACE(other_port);
        ComfyUILauncher other(home.file("Other"), QStringLiteral("127.0.0.1"), other_port, {});
        other.record_path = record;
        EXPECT_FALSE(other.reclaim_recorded_engine());
        EXPECT_EQ(other.pid(), 0);
        EXPECT_FALSE(test::process_gone(engine));
        EXPECT_TRUE(QFileInfo::exists(record));
    }

    ComfyUILauncher next(home.file("Other"), QStringLiteral("127.0.0.1"), old_port, {});
    next.record_path = record;
    next.timings.stop_grace = std::chrono::milliseconds(300);
    EXPECT_TRUE(next.retire_stray_recorded_engine());
    EXPECT_TRUE(wait_until([&] { return test::process_gone(engine); }))
        << "the old folder's engine still runs";
    EXPECT_FALSE(QFileInfo::exists(record));
}

TEST_F(LauncherRecordsTest, ARecordIsTrustedOnlyForItsOwnProcessFolderAndPort) {
    install_quiet_fake(home);
    const QString record = home.file(".ostrevan/managed_comfyui.json");
    launcher.record_path = record;
    ASSERT_TRUE(launcher.start());
    ASSERT_TRUE(wait_until([&] { return answers(port); }));
    const qint64 engine = launcher.pid();
    const std::optional<Json> written = read_json_file(record);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(json_int(*written, "pid", 0), engine);

    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        bool record_stays;
    };
    const Case cases[] = {
        {"another start time (the number was reused)",
         [](Json& r) { r["started"] = json_int(r, "started") + 1; }, false},
        {"a process that is gone", [](Json& r) { r["pid"] = 0x7ffffff0; }, false},
        {"another folder", [&](Json& r) { r["folder"] = u8(home.file("Other")); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json changed = *written;
        c.change(changed);
        ASSERT_TRUE(write_json_file(record, changed, kJsonPretty).ok);
        ComfyUILauncher next(home.file("ComfyUI"), QStringLiteral("127.0.0.1"), port, {});
        next.record_path = record;
        EXPECT_FALSE(next.reclaim_recorded_engine());
        EXPECT_EQ(next.pid(), 0);
        next.force_kill();
        EXPECT_FALSE(test::process_gone(engine));
        EXPECT_EQ(QFileInfo::exists(record), c.record_stays);
    }
    ASSERT_TRUE(write_json_file(record, *written, kJsonPretty).ok);
    // Its own stop removes the record.
    launcher.stop();
    EXPECT_FALSE(QFileInfo::exists(record));
}

}  // namespace
}  // namespace ostrevan
