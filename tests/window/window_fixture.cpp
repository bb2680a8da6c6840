/*
 * Gives each main window test its own logging and manager API lifetime, plus options whose answers
 * the test controls. A window is built from options(), perhaps after the test has changed them,
 * and what it wrote is read back from files in the test's home.
 */
#include "tests/window/window_fixture.h"

#include "manager/app/logging.h"
#include "manager/service/manager_api.h"
#include "tests/support/json_helpers.h"

#include <QCoreApplication>
#include <QDir>
#include <QTest>

namespace ostrevan::test {

void WindowTest::SetUp() {
    // The log file goes into this directory, so it is made before logging starts.
    ASSERT_TRUE(QDir().mkpath(home.file(QStringLiteral(".ostrevan"))));
    ASSERT_TRUE(init_logging(home.file(QStringLiteral(".ostrevan/manager.log"))));
}

void WindowTest::TearDown() {
    stop_manager_api_server();
    // Lets deferred deletions and late deliveries run inside this test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTest::qWait(0);
    shutdown_logging();
}

BridgeManager::Options WindowTest::options() {
    BridgeManager::Options o;
    o.api.port = 0;
    o.services.force_cpu = [] { return false; };
    // The lambdas hold copies of the shared pointers, so they stay valid without the fixture, and
    // a test can change the answer after the window was built.
    auto answers = comfy_answers;
    o.services.check_server = [answers](const QString&) { return answers->load(); };
    o.services.ensure_ffmpeg = [] {
        return FfmpegResult{true, QStringLiteral("ffmpeg ready at /opt/ffmpeg")};
    };
    auto count = quits;
    o.services.quit_application = [count] { ++*count; };
    return o;
}

std::unique_ptr<BridgeManager> WindowTest::make(BridgeManager::Options opts) {
    return std::make_unique<BridgeManager>(std::move(opts));
}

Json WindowTest::state_file() const {
    return J(home.read(QStringLiteral(".ostrevan/state.json")).toStdString());
}

QStringList WindowTest::diag_lines() const {
    return QString::fromUtf8(home.read(QStringLiteral(".ostrevan/manager_startup.log")))
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

}  // namespace ostrevan::test
