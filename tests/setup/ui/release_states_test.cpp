/*
 * Checks the coming-soon texts, the refresh of plugin release states from an update server, and
 * the lock that a state puts on a host's path picker. In the refresh tests a fake server offers a
 * manifest, a refresh is started and the event loop runs until it ends; the tests then read the
 * stored states and count the requests that arrived. The refresh and its reuse time are reached
 * through free functions rather than an object the fixture owns, so a test that changes the reuse
 * time relies on the teardown to put it back.
 */
#include "manager/setup/release_states.h"
#include "manager/app/config.h"
#include "manager/app/translations.h"
#include "manager/app/ui/path_picker.h"
#include "manager/app/ui/status_label.h"
#include "manager/setup/ui/softlaunch_lock.h"
#include "manager/updates/updater.h"
#include "tests/support/fake_update_server.h"
#include "tests/support/test_home.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

namespace ostrevan::test {
namespace {

// Ids are matched without regard to case or outer spaces: " Cinema4D " finds the same name as
// "cinema4d" and comes out as "Cinema 4D".
TEST(ReleaseStateTexts, DisplayNamesAndComingSoonText) {
    struct Case {
        const char* id;
        const char* text;
    };
    const Case cases[] = {
        {"houdini", "Houdini is coming soon and is currently unavailable in the manager."},
        {" Cinema4D ", "Cinema 4D is coming soon and is currently unavailable in the manager."},
        {"unreal", "Unreal Engine is coming soon and is currently unavailable in the manager."},
        {"aftereffects", "After Effects is coming soon and is currently unavailable in the manager."},
        {"figma", "Figma is coming soon and is currently unavailable in the manager."},
        // No 3ds Max row: an unknown id stands for itself, unchanged.
        {"Max", "Max is coming soon and is currently unavailable in the manager."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_plugin_softlaunch_message(QString::fromUtf8(c.id)).toStdString(), c.text) << c.id;
    }
}

TEST(ReleaseStateTexts, ComingSoonTextFollowsTheLanguage) {
    struct Case {
        const char* lang;
        const char* text;
    };
    const Case cases[] = {
        {"de", "Cinema 4D erscheint in Kürze und ist im Manager derzeit nicht verfügbar."},
        {"ja", "Cinema 4D は近日公開予定のため、現在マネージャーではご利用いただけません。"},
        {"en", "Cinema 4D is coming soon and is currently unavailable in the manager."},
    };
    for (const Case& c : cases) {
        // The language is switched between calls with the same id, so the text has to be looked up
        // at each call and not kept from the first.
        init_language(QString::fromLatin1(c.lang));
        EXPECT_EQ(_plugin_softlaunch_message(QStringLiteral("cinema4d")).toStdString(), c.text) << c.lang;
    }
    // The language outlives this test, and others compare against English text, such as the Maya
    // message in the lock test.
    init_language(QStringLiteral("en"));
}

class ReleaseStateRefresh : public testing::Test {
protected:
    void SetUp() override {
        server.start();
        server.use_as_update_base();
    }
    // Several tests set the reuse time to zero; without this reset the next test would start with
    // it and send more requests than it expects.
    void TearDown() override { set_release_state_refresh_reuse(std::chrono::seconds(60)); }

    // The refresh runs on a worker; its answer is stored on this thread.
    static void refresh_and_wait() {
        _refresh_plugin_release_states_for_ui();
        // qWaitFor keeps this thread's event loop turning, which the worker's answer needs in
        // order to be stored; a plain blocking wait would run into the 10 second limit. When the
        // kept answer is still fresh there is nothing to wait for. A failed ASSERT here leaves
        // only this helper, and the calling test goes on.
        ASSERT_TRUE(QTest::qWaitFor([] { return !release_state_refresh_running(); }, 10000));
    }

    // Offers a manifest that lists a single plugin, so every other host is absent from it.
    void serve(const char* id, const char* state) {
        server.set_manifest(kUpdatePluginsManifest,
                            Json{{"plugins", Json::array({Json{{"id", id}, {"state", state}}})}});
    }

    TestHome home;
    FakeUpdateServer server;
};

TEST_F(ReleaseStateRefresh, PagesBuiltTogetherAskTheServerOnce) {
    serve("blender", "enabled");
    // Blender has to start out as not enabled, or the check after the refresh would prove nothing.
    ASSERT_FALSE(is_plugin_softlaunch_enabled(QStringLiteral("blender")));
    // The first call starts the refresh and the next three fall into it while it runs. The fifth,
    // in refresh_and_wait() below, comes after its end but within the reuse time, so five calls
    // make one request.
    for (int i = 0; i < 4; ++i) _refresh_plugin_release_states_for_ui();
    ASSERT_TRUE(QTest::qWaitFor([] { return !release_state_refresh_running(); }, 10000));
    refresh_and_wait();
    EXPECT_TRUE(is_plugin_softlaunch_enabled(QStringLiteral("blender")));
    EXPECT_EQ(server.requests_to(kUpdatePluginsManifest).size(), 1u);
    EXPECT_EQ(_enabled_plugin_path(QStringLiteral("blender"), QStringLiteral("/b")), QStringLiteral("/b"));
    // Maya is not in the manifest and so counts as not enabled: its path is withheld, while
    // Blender's comes back unchanged.
    EXPECT_EQ(_enabled_plugin_path(QStringLiteral("maya"), QStringLiteral("/m")), QString());
}

TEST_F(ReleaseStateRefresh, AskAgainOnceTheKeptAnswerIsOld) {
    // At zero an answer is old as soon as it is stored, so both refreshes below reach the server.
    set_release_state_refresh_reuse(std::chrono::milliseconds(0));
    serve("blender", "enabled");
    refresh_and_wait();
    serve("blender", "coming_soon");
    refresh_and_wait();
    EXPECT_EQ(server.requests_to(kUpdatePluginsManifest).size(), 2u);
    EXPECT_FALSE(is_plugin_softlaunch_enabled(QStringLiteral("blender")));
}

TEST_F(ReleaseStateRefresh, AFailedFetchKeepsTheStoredStatesAndIsNotRepeated) {
    serve("blender", "enabled");
    refresh_and_wait();
    ASSERT_TRUE(is_plugin_softlaunch_enabled(QStringLiteral("blender")));
    // Without this the next refresh would be met by the answer just kept, and the 500 reply would
    // never be fetched.
    set_release_state_refresh_reuse(std::chrono::milliseconds(0));
    server.set_reply(kUpdatePluginsManifest, FakeReply{.status = 500, .body = "{}"});
    refresh_and_wait();
    EXPECT_TRUE(is_plugin_softlaunch_enabled(QStringLiteral("blender")));
    // With reuse on again, the failed attempt itself counts as recent, so the next refresh sends
    // nothing.
    set_release_state_refresh_reuse(std::chrono::seconds(60));
    // Taken as a count and not written as a number, so the check holds however many requests the
    // earlier refreshes made.
    const auto asked = server.requests_to(kUpdatePluginsManifest).size();
    refresh_and_wait();
    EXPECT_EQ(server.requests_to(kUpdatePluginsManifest).size(), asked);
}

TEST_F(ReleaseStateRefresh, AHangingServerHoldsNoCallerAndTheAnswerIsAnnounced) {
    FakeReply hanging{.status = 200, .body = R"({"plugins": [{"id": "blender", "state": "enabled"}]})"};
    hanging.hang = true;
    server.set_reply(kUpdatePluginsManifest, hanging);
    // Both spies are connected before the refresh starts, so no signal can be missed.
    QSignalSpy changed(release_state_watch(), &ReleaseStateWatch::states_changed);
    QSignalSpy ended(release_state_watch(), &ReleaseStateWatch::refresh_ended);
    _refresh_plugin_release_states_for_ui();
    // Back at once, with the stored states as they were.
    EXPECT_TRUE(release_state_refresh_running());
    EXPECT_FALSE(is_plugin_softlaunch_enabled(QStringLiteral("blender")));
    // A page built meanwhile asks again: the running refresh answers both.
    _refresh_plugin_release_states_for_ui();
    server.release_hanging();
    // Waits for the end signal and not the running flag; by then the change must already have been
    // announced, as the next check shows.
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended.count() == 1; }, 10000));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(is_plugin_softlaunch_enabled(QStringLiteral("blender")));
    EXPECT_EQ(server.requests_to(kUpdatePluginsManifest).size(), 1u);

    // An answer that changes nothing is not announced as a change.
    set_release_state_refresh_reuse(std::chrono::milliseconds(0));
    // The fixed reply is taken away so that the manifest set by serve() is what the server answers
    // with.
    server.clear_reply(kUpdatePluginsManifest);
    serve("blender", "enabled");
    refresh_and_wait();
    // The second refresh ends like the first, but Blender was enabled already, so the end count
    // goes to 2 and the change count stays at 1.
    EXPECT_EQ(ended.count(), 2);
    EXPECT_EQ(changed.count(), 1);
}

TEST_F(ReleaseStateRefresh, TheLockTouchesOnlyHostsThatAreNotEnabled) {
    serve("blender", "enabled");
    refresh_and_wait();
    PathPicker blender(QStringLiteral("Blender"));
    StatusLabel blender_status(QStringLiteral("before"));
    _apply_softlaunch_picker_lock(&blender, &blender_status, QStringLiteral("blender"));
    EXPECT_FALSE(blender.line->isReadOnly());
    EXPECT_TRUE(blender.browse_btn->isEnabled());
    // The earlier text is still there: for an enabled host the lock doesn't even clear the label.
    EXPECT_EQ(blender_status.text(), QStringLiteral("before"));

    PathPicker maya(QStringLiteral("Maya"));
    StatusLabel maya_status;
    // Maya is missing from the served manifest, which is enough to lock it; no explicit
    // "coming_soon" entry is needed.
    _apply_softlaunch_picker_lock(&maya, &maya_status, QStringLiteral("maya"));
    EXPECT_TRUE(maya.line->isReadOnly());
    EXPECT_FALSE(maya.browse_btn->isEnabled());
    EXPECT_EQ(maya_status.text(),
              QStringLiteral("Maya is coming soon and is currently unavailable in the manager."));
    EXPECT_EQ(maya_status.property("status").toString(), QStringLiteral("info"));

    PathPicker nuke(QStringLiteral("Nuke"));
    // The status label is optional: with a null one the message is left out and the path line is
    // still locked.
    _apply_softlaunch_picker_lock(&nuke, nullptr, QStringLiteral("nuke"));
    EXPECT_TRUE(nuke.line->isReadOnly());
}

}  // namespace
}  // namespace ostrevan::test
