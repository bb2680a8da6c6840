// The real program ends through its close handling when it is terminated,
// and no sidecar outlives it, not even one that ignores the terminate request.
#include "tests/support/json_helpers.h"
#include "tests/support/test_home.h"

#include <QFile>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/types.h>
#include <csignal>

namespace ostrevan {
namespace {

class ProgramSignalTest : public test::HomeTest {};

// An After Effects sidecar in its installed copy that notes its pid and
// does not stop when asked.
constexpr const char* kStubbornSidecar = R"(import os, signal, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
with open(os.path.join(os.environ["HOME"], "sidecar.pid"), "w") as f:
    f.write(str(os.getpid()))
while True:
    time.sleep(0.05)
)";

TEST_F(ProgramSignalTest, TerminatingTheProgramLeavesTheStateNotRunning) {
    home.write(QStringLiteral(".ostrevan/ae_cep_plugin/com.ostrevan.bridge/sidecar/server.py"),
               kStubbornSidecar);
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        QFile::remove(home.file(QStringLiteral("sidecar.pid")));
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        test::point_services_at_closed_port(env);
        env.remove(QStringLiteral("OSTREVAN_TEST_RESTART_ONCE"));
        env.remove(QStringLiteral("OSTREVAN_RESTART_WAIT"));
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(OSTREVAN_TEST_BINARY_DIR "/ostrevan-manager"), {});
        ASSERT_TRUE(program.waitForStarted());
        const qint64 pid = program.processId();
        const QByteArray running = QStringLiteral("\"pid\": %1").arg(pid).toUtf8();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                const QByteArray state = home.read(QStringLiteral(".ostrevan/state.json"));
                return state.contains(running) && state.contains("\"running\": true");
            },
            30000));

        ASSERT_TRUE(QTest::qWaitFor([&] { return home.read(QStringLiteral("sidecar.pid")).toLongLong() > 0; },
                                    30000));
        const qint64 sidecar = home.read(QStringLiteral("sidecar.pid")).toLongLong();

        ::kill(static_cast<pid_t>(pid), sig);
        // Generous for a sanitizer build on a busy machine; ends with the program.
        ASSERT_TRUE(program.waitForFinished(120000));
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0);
        const Json state = test::J(home.read(QStringLiteral(".ostrevan/state.json")).toStdString());
        EXPECT_EQ(state.value("running", true), false);
        EXPECT_EQ(state.value("comfyui_ready", true), false);
        EXPECT_EQ(state.value("pid", 0), pid);
        EXPECT_TRUE(test::process_gone(sidecar));
        if (!test::process_gone(sidecar)) ::kill(static_cast<pid_t>(sidecar), SIGKILL);
    }
}

}  // namespace
}  // namespace ostrevan
