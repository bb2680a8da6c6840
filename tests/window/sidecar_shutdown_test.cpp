// The host sidecars with the real main window: started during its
// construction from where the plug-ins put their scripts, and gone, with
// their port files, once the window is closed and the program waits for
// their stops; the close itself does not hold the GUI thread.
#include "manager/app/app_context.h"
#include "manager/service/sidecars.h"
#include "tests/window/window_fixture.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <utility>
#include <vector>

namespace ostrevan {
namespace {

// Stands in for the plug-in's server: says whether it leads its own
// session, writes its port file as the real one does and serves until
// stopped. IGNORE_TERM beside it makes it ignore the terminate request (it
// notes it in its log and serves on).
constexpr const char* kFakeServer = R"(import os, signal, sys, time
here = os.path.dirname(os.path.abspath(__file__))
if os.path.exists(os.path.join(here, "IGNORE_TERM")):
    signal.signal(signal.SIGTERM, lambda *_: print("asked to stop", flush=True))
print("own_session=%s" % (os.getsid(0) == os.getpid()), flush=True)
name = {"49849": "ps_sidecar_port", "49850": "ae_sidecar_port"}[sys.argv[-1]]
with open(os.path.join(os.environ["HOME"], ".ostrevan", name), "w") as f:
    f.write(sys.argv[-1])
print("serving on " + sys.argv[-1], flush=True)
while True:
    time.sleep(0.05)
)";

class SidecarShutdownTest : public test::WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        AppContext context = AppContext::current();
        context.own_files_dir = home.file(QStringLiteral("app/bin/manager"));
        context.resource_dir.clear();
        AppContext::install(context);
        ASSERT_TRUE(QDir().mkpath(context.own_files_dir));
        set_sidecar_timings({});
    }
    void TearDown() override {
        wait_for_sidecars_stopped();
        stop_ps_sidecar();
        stop_ae_sidecar();
        set_sidecar_timings({});
        WindowTest::TearDown();
    }
    QString log(Sidecar which) const {
        QFile file(sidecar_log_path(which));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
};

TEST_F(SidecarShutdownTest, TheWindowStartsBothSidecarsAndItsCloseLeavesNeitherBehind) {
    // Photoshop's script beside the program's plug-in sources (found walking
    // up), After Effects' in its installed copy; the latter will not stop
    // when asked, so the close has to kill it.
    home.write(QStringLiteral("app/photoshop/com.ostrevan.bridge.ps/sidecar/server.py"), kFakeServer);
    home.write(QStringLiteral(".ostrevan/ae_cep_plugin/com.ostrevan.bridge/sidecar/server.py"), kFakeServer);
    home.write(QStringLiteral(".ostrevan/ae_cep_plugin/com.ostrevan.bridge/sidecar/IGNORE_TERM"), "");
    set_sidecar_timings({std::chrono::milliseconds(300)});

    auto window = make();
    EXPECT_TRUE(window->startup().issues().isEmpty())
        << window->startup().issues().join(QLatin1Char('\n')).toStdString();
    const qint64 ps = sidecar_pid(Sidecar::Photoshop);
    const qint64 ae = sidecar_pid(Sidecar::AfterEffects);
    ASSERT_GT(ps, 0);
    ASSERT_GT(ae, 0);

    // Both serve, each in a session of its own, their output in their logs.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return log(Sidecar::Photoshop).contains(QStringLiteral("serving on 49849")); }, 10000))
        << log(Sidecar::Photoshop).toStdString();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return log(Sidecar::AfterEffects).contains(QStringLiteral("serving on 49850")); }, 10000))
        << log(Sidecar::AfterEffects).toStdString();
    EXPECT_TRUE(log(Sidecar::Photoshop).contains(QStringLiteral("own_session=True")));
    EXPECT_TRUE(log(Sidecar::AfterEffects).contains(QStringLiteral("own_session=True")));
    ASSERT_TRUE(QFile::exists(sidecar_port_file(Sidecar::Photoshop)));
    ASSERT_TRUE(QFile::exists(sidecar_port_file(Sidecar::AfterEffects)));

    // The close asks for the quit at once; the program's wait before it
    // exits leaves both gone.
    EXPECT_TRUE(window->close());
    EXPECT_EQ(quits->load(), 1);
    wait_for_sidecars_stopped();
    EXPECT_TRUE(test::process_gone(ps));
    EXPECT_TRUE(test::process_gone(ae));
    EXPECT_EQ(sidecar_pid(Sidecar::Photoshop), 0);
    EXPECT_EQ(sidecar_pid(Sidecar::AfterEffects), 0);
    EXPECT_FALSE(QFile::exists(sidecar_port_file(Sidecar::Photoshop)));
    EXPECT_FALSE(QFile::exists(sidecar_port_file(Sidecar::AfterEffects)));
    EXPECT_EQ(state_file().value("running", true), false);
}

TEST_F(SidecarShutdownTest, ClosingBesideSidecarsThatIgnoreTheTerminateRequestKeepsTheWindowResponsive) {
    // Both ignore the request, and the stop wait outlasts the test: the stop
    // is still waiting for them until the test ends them itself.
    home.write(QStringLiteral("app/photoshop/com.ostrevan.bridge.ps/sidecar/server.py"), kFakeServer);
    home.write(QStringLiteral("app/photoshop/com.ostrevan.bridge.ps/sidecar/IGNORE_TERM"), "");
    home.write(QStringLiteral(".ostrevan/ae_cep_plugin/com.ostrevan.bridge/sidecar/server.py"), kFakeServer);
    home.write(QStringLiteral(".ostrevan/ae_cep_plugin/com.ostrevan.bridge/sidecar/IGNORE_TERM"), "");
    set_sidecar_timings({std::chrono::minutes(10)});

    auto window = make();
    window->show();
    const qint64 ps = sidecar_pid(Sidecar::Photoshop);
    const qint64 ae = sidecar_pid(Sidecar::AfterEffects);
    ASSERT_GT(ps, 0);
    ASSERT_GT(ae, 0);
    // Whatever happens below, they go before the test does.
    struct KilledAtEnd {
        std::vector<qint64> pids;
        void now() {
            for (qint64 pid : std::exchange(pids, {})) {
                if (pid > 0) ::kill(pid_t(pid), SIGKILL);
            }
        }
        ~KilledAtEnd() { now(); }
    } gate{{ps, ae}};
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return log(Sidecar::Photoshop).contains(QStringLiteral("serving on 49849")); }, 10000));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return log(Sidecar::AfterEffects).contains(QStringLiteral("serving on 49850")); }, 10000));

    QTimer::singleShot(0, window.get(), [&] { window->close(); });
    // Both were asked, at once, and the state says the manager is gone.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return log(Sidecar::Photoshop).contains(QStringLiteral("asked to stop")); }, 10000));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return log(Sidecar::AfterEffects).contains(QStringLiteral("asked to stop")); }, 10000));
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(quits->load(), 1);
    EXPECT_EQ(state_file().value("running", true), false);

    // While the stop waits, the GUI thread takes the next queued event.
    bool handled = false;
    QTimer::singleShot(0, window.get(), [&] { handled = true; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return handled; }, 10000));
    EXPECT_FALSE(test::process_gone(ps));
    EXPECT_FALSE(test::process_gone(ae));

    // Their end ends the wait, and the stop clears up after them.
    gate.now();
    wait_for_sidecars_stopped();
    EXPECT_EQ(sidecar_pid(Sidecar::Photoshop), 0);
    EXPECT_EQ(sidecar_pid(Sidecar::AfterEffects), 0);
    EXPECT_FALSE(QFile::exists(sidecar_port_file(Sidecar::Photoshop)));
    EXPECT_FALSE(QFile::exists(sidecar_port_file(Sidecar::AfterEffects)));
}

}  // namespace
}  // namespace ostrevan
