// The window's notices: the first poll and the device registration run soon
// after the build without any account, and a notice becomes the tray's
// balloon.
#include "manager/shell/ui/tray.h"
#include "manager/updates/notifications.h"
#include "manager/updates/ui/tray_notices.h"
#include "tests/support/fake_update_server.h"
#include "tests/support/json_helpers.h"
#include "tests/window/window_fixture.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace ostrevan {
namespace {

using namespace std::chrono_literals;

// Each window test needs the base fixture ready first, then the local server in place as the
// update base, and a probe that reports tray messages as supported, so a notice takes the tray
// path whatever desktop runs the test.
class WindowNoticesTest : public test::WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        server.start();
        server.use_as_update_base();
        set_tray_messages_probe([] { return true; });
    }
    void TearDown() override {
        // The probe and the shower are set through free functions and outlive this object, so both
        // are emptied or the next test would inherit them.
        set_tray_messages_probe({});
        set_notice_shower({});
        WindowTest::TearDown();
    }
    test::FakeUpdateServer server;
};

TEST_F(WindowNoticesTest, TheFirstPollAndTheRegistrationRunWithoutAnAccount) {
    Json n = Json::object();
    n["id"] = "w1";
    n["title"] = "From the maker";
    n["message"] = "Hello";
    server.set_notices({n});
    auto o = options();
    // Zero delays make the first poll and the registration due at once; the hour between polls
    // keeps a second poll out, which the final count of one relies on.
    o.timings.first_notification_check = 0ms;
    o.timings.device_registration = 0ms;
    o.timings.notification_check = 1h;
    auto window = make(o);
    ASSERT_TRUE(window->_tray);
    // The spy must be connected before the wait turns the event loop, as it counts no earlier
    // signal.
    QSignalSpy balloons(window->_tray.data(), &OstrevanTray::balloon_shown);

    ASSERT_TRUE(QTest::qWaitFor([&] { return balloons.count() == 1; }, 5000));
    EXPECT_EQ(balloons.at(0).at(0).toString(), QStringLiteral("From the maker"));
    EXPECT_EQ(balloons.at(0).at(1).toString(), QStringLiteral("Hello"));
    EXPECT_EQ(balloons.at(0).at(3).toInt(), 5000);

    // The balloon says nothing about the registration, so its request is awaited separately before
    // the first one is read.
    ASSERT_TRUE(server.wait_for_requests(test::kDeviceRegister, 1, 5s));
    const auto sent = server.requests_to(test::kDeviceRegister);
    const Json body = test::J(sent[0].body);
    EXPECT_EQ(body["platform"], "linux");
    EXPECT_EQ(body["machine_id"], registration_machine_id().toStdString());
    EXPECT_EQ(body["device_token"], "");
    EXPECT_EQ(server.requests_to(test::kNotifications).size(), 1u);
}

}  // namespace
}  // namespace ostrevan
