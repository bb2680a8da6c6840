// The main window's one workflow-package update per build of its main
// view, against the stand-in update server.
#include "manager/app/config.h"
#include "manager/app/logging.h"
#include "manager/setup/release_states.h"
#include "manager/shell/ui/page_area.h"
#include "manager/updates/ui/update_tab.h"
#include "manager/updates/updater.h"
#include "tests/support/archive_builder.h"
#include "tests/support/fake_update_server.h"
#include "tests/support/label_text.h"
#include "tests/window/page_area_test_face.h"
#include "tests/window/update_tab_test_face.h"
#include "tests/window/window_fixture.h"

#include <QTest>

#include <gtest/gtest.h>

namespace ostrevan::test {
namespace {

// Serves a workflow package of version 1.9.0 together with a manifest that matches it. A test that
// needs another situation replaces the manifest or the installed version before it calls make(),
// because building the window is what starts the update.
class WorkflowAutoUpdateTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        server.start();
        server.use_as_update_base();
        // The manifest's hash is computed from the very bytes that are served, so the package
        // passes the hash check unless a test swaps the manifest.
        const std::string package =
            make_zip({{"workflows/manifest.json",
                       R"({"version": "1.9.0", "workflows": [{"id": "auto_wf", "name": "Auto"}]})"},
                      {"workflows/auto_wf.json", "{}"}});
        server.set_package(kUpdateWorkflowPackage, "workflows-1.9.0.zip", package);
        server.set_manifest(
            kUpdateWorkflowsManifest,
            Json{{"version", "1.9.0"}, {"filename", "workflows-1.9.0.zip"}, {"sha256", sha256_hex(package)}});
    }
    FakeUpdateServer server;
};

TEST_F(WorkflowAutoUpdateTest, ANewerPackageIsInstalledAndAnnounced) {
    testing::internal::CaptureStdout();
    auto window = make();
    ASSERT_TRUE(QTest::qWaitFor([&] { return get_installed_versions().workflows == QStringLiteral("1.9.0"); },
                                10000));
    // The recorded version alone does not prove that the job has ended. The captured output is
    // read only once no signals object is active any more.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->_active_signals.isEmpty(); }, 10000));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Ostrevan] Workflows auto-updated to v1.9.0\n"), std::string::npos) << out;
    EXPECT_TRUE(_workflow_install_is_healthy());
    // Exactly one download: the package is not fetched again after it was installed.
    EXPECT_EQ(server.requests_to(kUpdateWorkflowPackage).size(), 1u);
}

// The Updates page is made when first opened: opened while the update
// runs it follows it, opened after it reads the installed version.
TEST_F(WorkflowAutoUpdateTest, TheUpdatesPageShowsTheVersionTheUpdateInstalled) {
    for (const bool opened_first : {true, false}) {
        SCOPED_TRACE(opened_first ? "opened while the update runs" : "opened after it");
        // The first round leaves 1.9.0 installed, which would give the second round nothing to
        // update. Setting 1.4.5 again makes the package newer in both rounds.
        ASSERT_TRUE(set_installed_version(QStringLiteral("workflows"), QStringLiteral("1.4.5")).ok);
        auto window = make();
        PageArea& pages = window->page_area();
        if (opened_first) {
            // Asking for the page by its index is what creates the tab; before that, update_tab is
            // null.
            face(&pages).page_at(face(&pages).tab_index_updates());
            ASSERT_TRUE(pages.update_tab);
        }
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return get_installed_versions().workflows == QStringLiteral("1.9.0"); }, 10000));
        if (!opened_first) {
            // With the update completely over, a page made now can get the version only by reading
            // it, not from a signal.
            ASSERT_TRUE(QTest::qWaitFor([&] { return window->_active_signals.isEmpty(); }, 10000));
            EXPECT_FALSE(pages.update_tab);
            face(&pages).page_at(face(&pages).tab_index_updates());
            ASSERT_TRUE(pages.update_tab);
        }
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return test::shown_text(face(pages.update_tab).wf_version_label()) ==
                       QStringLiteral("v1.9.0");
            },
            10000))
            << test::shown_text(face(pages.update_tab).wf_version_label()).toStdString();
        // The window and its API server go away before the next round builds another pair and
        // resets the installed version.
        window.reset();
        stop_manager_api_server();
    }
}

TEST_F(WorkflowAutoUpdateTest, ARefusedPackageIsLoggedAsAWarning) {
    // The manifest names another package's hash.
    server.set_manifest(
        kUpdateWorkflowsManifest,
        Json{{"version", "1.9.0"}, {"filename", "workflows-1.9.0.zip"}, {"sha256", std::string(64, 'a')}});
    // SetUp already logs to another file. Logging starts again with a file of its own, and is shut
    // down before that file is read so that nothing is still being written.
    ASSERT_TRUE(init_logging(home.file(QStringLiteral("manager.log"))));
    auto window = make();
    // Waiting for the download proves that the update got as far as the package. Without it, a
    // window that never started an update would pass the next wait at once.
    ASSERT_TRUE(server.wait_for_requests(kUpdateWorkflowPackage, 1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->_active_signals.isEmpty(); }, 10000));
    shutdown_logging();
    const QString log = QString::fromUtf8(home.read(QStringLiteral("manager.log")));
    EXPECT_TRUE(
        log.contains(QStringLiteral("[WARNING] ostrevan.updater: Automatic workflow update failed: ")))
        << log.toStdString();
    EXPECT_TRUE(get_installed_versions().workflows != QStringLiteral("1.9.0"));
}

TEST_F(WorkflowAutoUpdateTest, AnInstalledPackageOfTheSameVersionIsLeftAlone) {
    // An installed package of version 1.9.0 is laid out by hand: a manifest, the one workflow file
    // it lists, and the recorded version.
    home.write(QStringLiteral(".ostrevan/workflows/workflows/manifest.json"),
               R"({"workflows": [{"id": "a"}]})");
    home.write(QStringLiteral(".ostrevan/workflows/workflows/a.json"), "{}");
    ASSERT_TRUE(set_installed_version(QStringLiteral("workflows"), QStringLiteral("1.9.0")).ok);
    testing::internal::CaptureStdout();
    auto window = make();
    // The manifest request shows that the check really took place, so the missing download below
    // means the update was declined and not that it was still to come.
    ASSERT_TRUE(server.wait_for_requests(kUpdateWorkflowsManifest, 1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->_active_signals.isEmpty(); }, 10000));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Workflows auto-updated"), std::string::npos) << out;
    EXPECT_TRUE(server.requests_to(kUpdateWorkflowPackage).empty());
}

TEST_F(WorkflowAutoUpdateTest, TheWindowRefreshesTheReleaseStatesWhileItIsBuilt) {
    // The plugin has to start out disabled, or the check after the refresh would prove nothing.
    ASSERT_FALSE(is_plugin_softlaunch_enabled(QStringLiteral("blender")));
    server.set_manifest(kUpdatePluginsManifest,
                        Json{{"plugins", Json::array({Json{{"id", "blender"}, {"state", "enabled"}}})}});
    auto window = make();
    // Asked for while the window is built, answered on a worker: the window
    // never waits for the update server.
    ASSERT_TRUE(QTest::qWaitFor([] { return !release_state_refresh_running(); }, 10000));
    EXPECT_TRUE(is_plugin_softlaunch_enabled(QStringLiteral("blender")));
    EXPECT_GE(server.requests_to(kUpdatePluginsManifest).size(), 1u);
    // The workflow update runs beside the refresh; it is allowed to finish before the window is
    // destroyed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->_active_signals.isEmpty(); }, 10000));
}

}  // namespace
}  // namespace ostrevan::test
