// A product-local workflow's setup in the main window as the program builds
// it: the card on the Workflows page installs a custom node into the managed
// ComfyUI, and the restart that makes ComfyUI load it is done by the Engine
// page, with the fake ComfyUI program as the managed engine.

#include "manager/app/app_context.h"
#include "manager/app/config.h"
#include "manager/app/ui/status_label.h"
#include "manager/engine/comfy_api.h"
#include "manager/engine/comfyui_folder.h"
#include "manager/engine/comfyui_launcher.h"
#include "manager/engine/comfyui_setup.h"
#include "manager/engine/ui/engine_tab.h"
#include "manager/service/manager_api.h"
#include "manager/shell/ui/bridge_manager.h"
#include "manager/workflows/ui/local_workflow_card.h"
#include "manager/workflows/ui/workflows_tab.h"
#include "tests/support/managed_fake_comfyui.h"
#include "tests/window/engine_tab_test_face.h"
#include "tests/window/quiet_main_window.h"
#include "tests/workflows/local_setup_fixture.h"
#include "tests/workflows/ui/local_workflow_card_test_face.h"
#include "tests/workflows/ui/workflows_tab_test_face.h"

#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace ostrevan {
namespace {

using Face = WorkflowsTabTestFace;

using namespace std::chrono_literals;

// Fixture for tests that run a real main window with a child ComfyUI process. Cleanup sits in the
// destructor because a failed ASSERT returns from the test body early, and the destructor still
// runs then.
class LocalSetupWindowTest : public test::HomeTest {
protected:
    // The timings are copied before a test can change them, so the destructor can put the same
    // values back.
    LocalSetupWindowTest() : saved_timings_(EngineTab::default_timings()) {
        detail::reset_comfyui_folder_state();
        detail::reset_install_dir_state();
    }
    ~LocalSetupWindowTest() override {
        // The window is null when a test stops before make_main(). Otherwise the child process is
        // killed first, while the launcher that knows it still exists; resetting main_ comes
        // after.
        if (main_) {
            if (main_->launcher) main_->launcher->force_kill();
            main_.reset();
        }
        stop_manager_api_server();
        // Objects given to deleteLater() are destroyed here, since no event loop may run again
        // before the next test. The null receiver covers every object of this thread.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // default_timings() hands out a reference to shared values, so a change left in place
        // would reach later tests in the same process.
        EngineTab::default_timings() = saved_timings_;
        detail::reset_comfyui_folder_state();
        detail::reset_install_dir_state();
    }

    // The main window with the manager API on a free port, its own engine
    // checks out of the way, and the launcher on short timings.
    BridgeManager* make_main() {
        // main_ keeps ownership; the returned pointer is valid until the destructor resets it.
        main_ = std::make_unique<BridgeManager>(test::quiet_window_options());
        test::shorten_launcher_timings(main_->launcher->timings, 1000ms, 600);
        return main_.get();
    }

    std::unique_ptr<BridgeManager> main_;

private:
    EngineTabTimings saved_timings_;
};

// Waits, processing events, until `pred` holds or `ms` passed.
template <typename Pred>
bool wait_in_window(Pred pred, int ms = 60000) {
    return QTest::qWaitFor(pred, ms);
}

TEST_F(LocalSetupWindowTest, SetupRestartsTheManagedComfyUIThroughTheEnginePage) {
    test::ComfyFolder folder(home);  // fake pip, git reaching local repositories
    folder.make_node_repo(QStringLiteral("FancyPack"), {QStringLiteral("FancyNode")});
    ASSERT_TRUE(test::install_managed_fake_comfyui(folder.dir()));
    // The same number goes into the config and into the URL the test polls, so both sides meet on
    // one port.
    const int port = test::free_tcp_port();
    // The settings are written before make_main(), so the window is built on them. Autostart is
    // off so that the explicit _start_comfy() below is what starts the engine.
    ASSERT_TRUE(update_config([&](Json& s) {
        s["port"] = port;
        s["comfyui_path"] = u8(folder.dir());
        s["comfyui_source"] = "ostrevan";
        s["autostart_comfyui"] = false;
    }));
    AppContext context = home.context();
    context.bridge_dir = home.file(QStringLiteral("bridge"));
    AppContext::install(context);
    ASSERT_TRUE(
        test::put_file(home.file(QStringLiteral("bridge/workflows/manifest.json")), R"({"local_workflows": [
        {"id": "LOCAL_fancy", "name": "Fancy Flow",
         "custom_nodes": ["https://git.example.test/FancyPack.git"], "required_nodes": ["FancyNode", "KSampler"]}]})"));
    // Changed before make_main(), because these are the defaults for a page still to be built.
    EngineTab::default_timings().startup_delay = 10ms;
    EngineTab::default_timings().restart_wait = 10ms;

    BridgeManager* main = make_main();
    ASSERT_TRUE(main->page_area().engine_tab && main->page_area().workflows_tab);
    EngineTab* engine = main->page_area().engine_tab;
    const QString url = QStringLiteral("http://127.0.0.1:%1").arg(port);
    ASSERT_EQ(engine->_get_comfyui_url(), url);

    // The managed ComfyUI runs, answers, and knows nothing of the pack yet.
    engine->_start_comfy();
    // A running process is not enough: it may not listen on its port yet, so the server must
    // answer as well. On a timeout the Engine page's log is printed.
    ASSERT_TRUE(wait_in_window([&] { return main->launcher->is_running() && check_server(url, 1.0); }))
        << face(engine).log_output()->toPlainText().toStdString();
    const qint64 first_pid = main->launcher->pid();
    const std::optional<QStringList> before = get_installed_node_types(url, 10.0);
    ASSERT_TRUE(before);
    // Baseline for the end of the test: finding FancyNode after the restart proves something only
    // if it was absent here.
    ASSERT_FALSE(before->contains(QStringLiteral("FancyNode")));

    WorkflowsTab* page = main->page_area().workflows_tab;
    LocalWorkflowCard* card = nullptr;
    // The cast gives null for another card type or a widget already gone, so the wait goes on
    // until the single card is a local workflow card.
    ASSERT_TRUE(wait_in_window([&] {
        card = Face(page).cards().size() == 1
                   ? qobject_cast<LocalWorkflowCard*>(Face(page).cards()[0].widget.data())
                   : nullptr;
        return card != nullptr;
    }));
    LocalWorkflowCardTestFace card_face(*card);
    EXPECT_EQ(card_face.host(), static_cast<PageHost*>(main));
    EXPECT_EQ(card->comfyui_dir, folder.dir());
    EXPECT_EQ(card_face.download_button()->text(), QStringLiteral("Complete Setup"));
    EXPECT_EQ(card->status_lbl->text(), QStringLiteral("Not installed — setup missing: custom nodes"));
    card_face.setup_timings().restart_poll_interval = 100ms;

    // Becomes null if the card is destroyed, which lets the wait below end instead of reading a
    // dead object.
    const QPointer<LocalWorkflowCard> guard(card);
    card_face.download_button()->click();
    ASSERT_TRUE(card_face.downloading());
    EXPECT_EQ(card_face.download_button()->text(), QStringLiteral("Cancel"));
    // Three minutes rather than the default one, as this run covers both the install and the
    // engine restart.
    ASSERT_TRUE(
        wait_in_window([&] { return !guard || !LocalWorkflowCardTestFace(*guard).downloading(); }, 180000));
    // Must come before any further use of card or card_face, which both refer to the original
    // object.
    ASSERT_TRUE(guard) << "the card was rebuilt during the run";
    const QString log = card_face.log_view()->toPlainText();

    EXPECT_TRUE(log.contains(QStringLiteral("[RUN] Runtime node check target: Ostrevan ComfyUI @ ") + url))
        << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("[OK] Installed FancyPack (1/1)"))) << log.toStdString();
    // Expected at this stage: the pack is on disk, but the process still running started before it
    // was installed.
    EXPECT_TRUE(log.contains(QStringLiteral("[WARN] Runtime missing node(s): FancyNode")))
        << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("[RUN] Restarting managed ComfyUI to load new custom nodes...")));
    EXPECT_TRUE(log.contains(QStringLiteral("[OK] Managed ComfyUI restarted.")));
    EXPECT_TRUE(log.contains(QStringLiteral("[OK] Runtime node verification passed after restart.")))
        << log.toStdString();
    EXPECT_TRUE(log.trimmed().endsWith(QStringLiteral("[OK] Setup completed."))) << log.toStdString();

    // The card shows the installed state; the engine it restarted is the
    // Engine page's managed ComfyUI, now with the pack loaded.
    EXPECT_EQ(card->status_lbl->text(), QStringLiteral("Installed — custom nodes ready"));
    EXPECT_EQ(card->status_lbl->property("status").toString(), QStringLiteral("ok"));
    EXPECT_EQ(card_face.download_button()->text(), QStringLiteral("Verify Setup"));
    EXPECT_FALSE(card_face.force_setup_required());
    EXPECT_TRUE(face(engine).log_output()->toPlainText().startsWith(
        QStringLiteral("Starting ComfyUI from: ") + folder.dir()));
    // A new process id shows that the old process was really replaced, which the log text alone
    // would not prove.
    EXPECT_NE(main->launcher->pid(), first_pid);
    EXPECT_TRUE(main->launcher->is_running());
    const std::optional<QStringList> after = get_installed_node_types(url, 10.0);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->contains(QStringLiteral("FancyNode")));

    // Refresh builds a new card, which reads the installed state from disk.
    Face(page).refresh_btn()->click();
    LocalWorkflowCard* rebuilt = nullptr;
    ASSERT_TRUE(wait_in_window([&] {
        rebuilt = Face(page).cards().size() == 1
                      ? qobject_cast<LocalWorkflowCard*>(Face(page).cards()[0].widget.data())
                      : nullptr;
        // Requiring the old card to be gone matters: while it is still listed, it would satisfy
        // the size and type checks itself and be taken for the rebuilt one.
        return !guard && rebuilt;
    }));
    EXPECT_EQ(rebuilt->status_lbl->text(), QStringLiteral("Installed — custom nodes ready"));
    EXPECT_EQ(LocalWorkflowCardTestFace(*rebuilt).download_button()->text(), QStringLiteral("Verify Setup"));
}

}  // namespace
}  // namespace ostrevan
