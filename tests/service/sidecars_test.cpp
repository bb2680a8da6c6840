// The host sidecars: script search, interpreter choice, start in a session
// of their own with output to the log, and the stop with its port file.
#include "manager/service/sidecars.h"

#include "manager/app/app_context.h"
#include "tests/support/test_home.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <sys/stat.h>

#include <csignal>
#include <utility>
#include <vector>

namespace ostrevan {
namespace {

// Stands in for the plug-in's server: reports its arguments and whether it
// leads its own session, writes the port file like the real one, and waits
// to be stopped. IGNORE_TERM in its folder makes it ignore the terminate
// request (it notes it in its log and serves on); EXIT_AT_ONCE makes it end
// by itself.
constexpr const char* kFakeServer = R"(import os, signal, sys, time
here = os.path.dirname(os.path.abspath(__file__))
print("args=" + " ".join(sys.argv[1:]), flush=True)
print("own_session=%s" % (os.getsid(0) == os.getpid()), flush=True)
sys.stderr.write("stderr reaches the log\n")
sys.stderr.flush()
if os.path.exists(os.path.join(here, "EXIT_AT_ONCE")):
    sys.exit(0)
if os.path.exists(os.path.join(here, "IGNORE_TERM")):
    signal.signal(signal.SIGTERM, lambda *_: print("asked to stop", flush=True))
name = {"49849": "ps_sidecar_port", "49850": "ae_sidecar_port"}[sys.argv[-1]]
with open(os.path.join(os.environ["HOME"], ".ostrevan", name), "w") as f:
    f.write(sys.argv[-1])
print("serving", flush=True)
while True:
    time.sleep(0.05)
)";

class Sidecars : public test::HomeTest {
protected:
    void SetUp() override {
        AppContext context = AppContext::current();
        context.own_files_dir = home.file(QStringLiteral("app/bin/manager"));
        context.resource_dir.clear();
        AppContext::install(context);
        ASSERT_TRUE(QDir().mkpath(context.own_files_dir));
        ASSERT_TRUE(QDir().mkpath(home.file(QStringLiteral(".ostrevan"))));
        set_sidecar_timings({});
    }
    void TearDown() override {
        wait_for_sidecars_stopped();
        stop_ps_sidecar();
        stop_ae_sidecar();
        set_sidecar_timings({});
    }

    // Writes the fake server at `relative` (below HOME) and returns its path.
    QString place_script(const QString& relative) {
        home.write(relative, kFakeServer);
        return home.file(relative);
    }
    QString log(Sidecar which) const {
        QFile file(sidecar_log_path(which));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    bool wait_for_log(Sidecar which, const QString& text) {
        return QTest::qWaitFor([&] { return log(which).contains(text); }, 10000);
    }
    void set_resource_dir(const QString& dir) {
        AppContext context = AppContext::current();
        context.resource_dir = dir;
        AppContext::install(context);
    }
};

const QString kPsInstalled =
    QStringLiteral(".ostrevan/ps_uxp_plugin/com.ostrevan.bridge.ps/sidecar/server.py");
const QString kPsCached =
    QStringLiteral(".ostrevan/plugins/photoshop/photoshop/com.ostrevan.bridge.ps/sidecar/server.py");
const QString kAeInstalled = QStringLiteral(".ostrevan/ae_cep_plugin/com.ostrevan.bridge/sidecar/server.py");

TEST_F(Sidecars, RunsInItsOwnSessionWritesItsLogAndIsGoneAfterTheStop) {
    const QString script = place_script(kPsInstalled);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(start_ps_sidecar());
    const qint64 pid = sidecar_pid(Sidecar::Photoshop);
    ASSERT_GT(pid, 0);
    // A second start keeps the running one.
    EXPECT_TRUE(start_ps_sidecar());
    EXPECT_EQ(sidecar_pid(Sidecar::Photoshop), pid);
    const std::string out = testing::internal::GetCapturedStdout();
    const QString python = choose_sidecar_interpreter(default_sidecar_interpreters());
    EXPECT_EQ(out, (QStringLiteral("[Ostrevan] Starting PS sidecar: %1 %2 --port 49849\n"
                                   "[Ostrevan] PS sidecar started (pid %3)\n")
                        .arg(python, script)
                        .arg(pid))
                       .toStdString());

    ASSERT_TRUE(wait_for_log(Sidecar::Photoshop, QStringLiteral("serving")));
    const QString text = log(Sidecar::Photoshop);
    EXPECT_TRUE(text.contains(QStringLiteral("args=--port 49849")));
    EXPECT_TRUE(text.contains(QStringLiteral("own_session=True")));
    EXPECT_TRUE(text.contains(QStringLiteral("stderr reaches the log")));
    const QString port_file = sidecar_port_file(Sidecar::Photoshop);
    EXPECT_TRUE(QFile::exists(port_file));

    stop_ps_sidecar();
    EXPECT_TRUE(test::process_gone(pid));
    EXPECT_FALSE(QFile::exists(port_file));
    EXPECT_EQ(sidecar_pid(Sidecar::Photoshop), 0);

    // A restart appends to the same log.
    ASSERT_TRUE(start_ps_sidecar());
    ASSERT_TRUE(QTest::qWaitFor([&] { return log(Sidecar::Photoshop).count(QStringLiteral("serving")) == 2; },
                                10000));
}

TEST_F(Sidecars, ASidecarThatIgnoresTheStopIsKilled) {
    place_script(kAeInstalled);
    home.write(QStringLiteral(".ostrevan/ae_cep_plugin/com.ostrevan.bridge/sidecar/IGNORE_TERM"), "");
    set_sidecar_timings({std::chrono::milliseconds(200)});
    ASSERT_TRUE(start_ae_sidecar());
    const qint64 pid = sidecar_pid(Sidecar::AfterEffects);
    ASSERT_TRUE(wait_for_log(Sidecar::AfterEffects, QStringLiteral("serving")));
    stop_ae_sidecar();
    EXPECT_TRUE(test::process_gone(pid));
    EXPECT_FALSE(QFile::exists(sidecar_port_file(Sidecar::AfterEffects)));
    // The other sidecar was never touched.
    EXPECT_EQ(sidecar_pid(Sidecar::Photoshop), 0);
}

// Kills the given processes when it goes, so that a stop that would wait
// far longer than the test ends in any case.
struct SidecarKillOnExit {
    std::vector<qint64> pids;
    void kill_all() {
        for (qint64 pid : std::exchange(pids, {})) {
            if (pid > 0) ::kill(pid_t(pid), SIGKILL);
        }
    }
    ~SidecarKillOnExit() { kill_all(); }
};

TEST_F(Sidecars, TheQuitAsksBothSidecarsToStopBeforeItWaitsForEither) {
    // Both ignore the request, and the stop wait outlasts the test: asked
    // one after the other, After Effects would never hear it while
    // Photoshop's wait runs.
    place_script(kPsInstalled);
    home.write(QStringLiteral(".ostrevan/ps_uxp_plugin/com.ostrevan.bridge.ps/sidecar/IGNORE_TERM"), "");
    place_script(kAeInstalled);
    home.write(QStringLiteral(".ostrevan/ae_cep_plugin/com.ostrevan.bridge/sidecar/IGNORE_TERM"), "");
    set_sidecar_timings({std::chrono::minutes(10)});
    ASSERT_TRUE(start_ps_sidecar());
    ASSERT_TRUE(start_ae_sidecar());
    const qint64 ps = sidecar_pid(Sidecar::Photoshop);
    const qint64 ae = sidecar_pid(Sidecar::AfterEffects);
    SidecarKillOnExit gate{{ps, ae}};
    ASSERT_TRUE(wait_for_log(Sidecar::Photoshop, QStringLiteral("serving")));
    ASSERT_TRUE(wait_for_log(Sidecar::AfterEffects, QStringLiteral("serving")));

    stop_sidecars_in_background();
    EXPECT_TRUE(wait_for_log(Sidecar::Photoshop, QStringLiteral("asked to stop")));
    EXPECT_TRUE(wait_for_log(Sidecar::AfterEffects, QStringLiteral("asked to stop")));
    // Neither is killed before the wait ends.
    EXPECT_FALSE(test::process_gone(ps));
    EXPECT_FALSE(test::process_gone(ae));

    // Their end ends the wait.
    gate.kill_all();
    wait_for_sidecars_stopped();
    EXPECT_EQ(sidecar_pid(Sidecar::Photoshop), 0);
    EXPECT_EQ(sidecar_pid(Sidecar::AfterEffects), 0);
    EXPECT_FALSE(QFile::exists(sidecar_port_file(Sidecar::Photoshop)));
    EXPECT_FALSE(QFile::exists(sidecar_port_file(Sidecar::AfterEffects)));
}

TEST_F(Sidecars, AStartAfterTheSidecarEndedLaunchesANewOne) {
    place_script(kPsInstalled);
    home.write(QStringLiteral(".ostrevan/ps_uxp_plugin/com.ostrevan.bridge.ps/sidecar/EXIT_AT_ONCE"), "");
    ASSERT_TRUE(start_ps_sidecar());
    ASSERT_TRUE(QTest::qWaitFor([] { return sidecar_pid(Sidecar::Photoshop) == 0; }, 10000));
    QFile::remove(
        home.file(QStringLiteral(".ostrevan/ps_uxp_plugin/com.ostrevan.bridge.ps/sidecar/EXIT_AT_ONCE")));
    ASSERT_TRUE(start_ps_sidecar());
    EXPECT_GT(sidecar_pid(Sidecar::Photoshop), 0);
    EXPECT_TRUE(wait_for_log(Sidecar::Photoshop, QStringLiteral("serving")));
}

TEST_F(Sidecars, MissingScriptOrUnopenableLog) {
    testing::internal::CaptureStdout();
    EXPECT_FALSE(start_ae_sidecar());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Ostrevan] AE sidecar script not found\n");

    // A stop without a start still removes a port file left behind.
    home.write(QStringLiteral(".ostrevan/ae_sidecar_port"), "49850");
    stop_ae_sidecar();
    EXPECT_FALSE(QFile::exists(home.file(QStringLiteral(".ostrevan/ae_sidecar_port"))));

    // A log that cannot be opened: the sidecar runs, its output discarded.
    ASSERT_TRUE(QDir().mkpath(sidecar_log_path(Sidecar::Photoshop)));
    place_script(kPsInstalled);
    ASSERT_TRUE(start_ps_sidecar());
    EXPECT_TRUE(QTest::qWaitFor([] { return QFile::exists(sidecar_port_file(Sidecar::Photoshop)); }, 10000));
}

TEST_F(Sidecars, ScriptSearchOrder) {
    const QString resources = home.file(QStringLiteral("resources"));
    const QString packaged = QStringLiteral("resources/photoshop/com.ostrevan.bridge.ps/sidecar/server.py");
    // own files: app/bin/manager; the walk looks there and in nine folders above.
    const QString near = QStringLiteral("app/photoshop/com.ostrevan.bridge.ps/sidecar/server.py");

    place_script(kPsCached);
    EXPECT_EQ(find_sidecar_script(Sidecar::Photoshop), home.file(kPsCached));
    place_script(kPsInstalled);
    EXPECT_EQ(find_sidecar_script(Sidecar::Photoshop), home.file(kPsInstalled));
    place_script(near);
    EXPECT_EQ(find_sidecar_script(Sidecar::Photoshop), home.file(near));
    place_script(packaged);
    EXPECT_EQ(find_sidecar_script(Sidecar::Photoshop), home.file(near));  // unpackaged: no resource folder
    set_resource_dir(resources);
    EXPECT_EQ(find_sidecar_script(Sidecar::Photoshop), home.file(packaged));
    // The other host's places are its own.
    EXPECT_EQ(find_sidecar_script(Sidecar::AfterEffects), QString());
}

TEST_F(Sidecars, TheWalkUpPassesOverFoldersOthersCanWrite) {
    const QString near = QStringLiteral("app/photoshop/com.ostrevan.bridge.ps/sidecar/server.py");
    place_script(near);
    ASSERT_EQ(find_sidecar_script(Sidecar::Photoshop), home.file(near));
    struct Case {
        QString path;
        int mode;
    };
    const std::vector<Case> cases = {
        {home.file(QStringLiteral("app")), 0777},
        {home.file(QStringLiteral("app/photoshop")), 0775},
        {home.file(QStringLiteral("app/photoshop/com.ostrevan.bridge.ps/sidecar")), 0757},
        {home.file(near), 0666},
    };
    for (const Case& c : cases) {
        const int before = test::file_mode(c.path);
        ASSERT_EQ(::chmod(QFile::encodeName(c.path).constData(), mode_t(c.mode)), 0);
        EXPECT_EQ(find_sidecar_script(Sidecar::Photoshop), QString()) << c.path.toStdString();
        ASSERT_EQ(::chmod(QFile::encodeName(c.path).constData(), mode_t(before)), 0);
    }
    EXPECT_EQ(find_sidecar_script(Sidecar::Photoshop), home.file(near));
    // Owned by another user: passed over too.
    ASSERT_EQ(::chown(QFile::encodeName(home.file(QStringLiteral("app"))).constData(), 4321, 4321), 0);
    EXPECT_EQ(find_sidecar_script(Sidecar::Photoshop), QString());
    ASSERT_EQ(::chown(QFile::encodeName(home.file(QStringLiteral("app"))).constData(), 0, 0), 0);

    // Ten folders in all: own files and nine above.
    QFile::remove(home.file(near));
    AppContext context = AppContext::current();
    context.own_files_dir = home.file(QStringLiteral("w/1/2/3/4/5/6/7/8/9"));
    AppContext::install(context);
    const QString tenth = QStringLiteral("w/photoshop/com.ostrevan.bridge.ps/sidecar/server.py");
    place_script(tenth);
    EXPECT_EQ(find_sidecar_script(Sidecar::Photoshop), home.file(tenth));
    QFile::remove(home.file(tenth));
    place_script(QStringLiteral("photoshop/com.ostrevan.bridge.ps/sidecar/server.py"));
    EXPECT_EQ(find_sidecar_script(Sidecar::Photoshop), QString());
}

// Every place the script can come from is passed over when others could
// have put it there; the search then goes on to the next place.
TEST_F(Sidecars, EveryPlacePassesOverScriptsOthersCanWrite) {
    const QString packaged = QStringLiteral("resources/photoshop/com.ostrevan.bridge.ps/sidecar/server.py");
    const QString near = QStringLiteral("app/photoshop/com.ostrevan.bridge.ps/sidecar/server.py");
    struct Case {
        QString script;    // below HOME
        QString loosened;  // below HOME: made writable by all
        QString next;      // what is found instead ("" for nothing)
    };
    const std::vector<Case> cases = {
        {kPsInstalled, kPsInstalled, kPsCached},
        {kPsInstalled, QStringLiteral(".ostrevan/ps_uxp_plugin"), kPsCached},
        {kPsInstalled, QStringLiteral(".ostrevan/ps_uxp_plugin/com.ostrevan.bridge.ps/sidecar"), kPsCached},
        {kPsCached, kPsCached, QString()},
        {kPsCached, QStringLiteral(".ostrevan/plugins/photoshop/photoshop"), QString()},
        {packaged, packaged, near},
        {packaged, QStringLiteral("resources/photoshop"), near},
    };
    set_resource_dir(home.file(QStringLiteral("resources")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.loosened.toStdString());
        for (const QString& script : {kPsInstalled, kPsCached, packaged, near})
            QFile::remove(home.file(script));
        place_script(c.script);
        if (!c.next.isEmpty()) place_script(c.next);
        ASSERT_EQ(find_sidecar_script(Sidecar::Photoshop), home.file(c.script));
        const QString path = home.file(c.loosened);
        const int before = test::file_mode(path);
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode_t(before | 0002)), 0);
        EXPECT_EQ(find_sidecar_script(Sidecar::Photoshop), c.next.isEmpty() ? QString() : home.file(c.next));
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode_t(before)), 0);
    }
}

TEST_F(Sidecars, AWorldWritableInstalledCopyIsNotStartedAndTheLogSaysWhy) {
    const QString script = place_script(kPsInstalled);
    ASSERT_EQ(::chmod(QFile::encodeName(script).constData(), 0666), 0);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(start_ps_sidecar());
    EXPECT_EQ(
        QString::fromStdString(testing::internal::GetCapturedStdout()),
        QStringLiteral("[Ostrevan] PS sidecar script %1 refused: other users can change %1\n").arg(script));

    // A folder on the way is named as the cause.
    ASSERT_EQ(::chmod(QFile::encodeName(script).constData(), 0644), 0);
    const QString folder = QFileInfo(script).path();
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(start_ps_sidecar());
    const std::string said = testing::internal::GetCapturedStdout();
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
    EXPECT_EQ(QString::fromStdString(said),
              QStringLiteral("[Ostrevan] PS sidecar script %1 refused: other users can change %2\n")
                  .arg(script, folder));
}

TEST(SidecarInterpreter, FirstExistingFileElsePython3) {
    test::TestHome home;
    home.write(QStringLiteral("py/python3"), "");
    ASSERT_TRUE(QDir().mkpath(home.file(QStringLiteral("dir/python3"))));
    const QString file = home.file(QStringLiteral("py/python3"));
    const QString folder = home.file(QStringLiteral("dir/python3"));
    const QString missing = home.file(QStringLiteral("none/python3"));
    EXPECT_EQ(choose_sidecar_interpreter({missing, folder, file}), file);
    EXPECT_EQ(choose_sidecar_interpreter({missing, folder}), QStringLiteral("python3"));
    EXPECT_EQ(choose_sidecar_interpreter({}), QStringLiteral("python3"));
    EXPECT_EQ(default_sidecar_interpreters().mid(0, 3),
              (QStringList{QStringLiteral("/usr/bin/python3"), QStringLiteral("/usr/local/bin/python3"),
                           QStringLiteral("/opt/homebrew/bin/python3")}));
}

}  // namespace
}  // namespace ostrevan
