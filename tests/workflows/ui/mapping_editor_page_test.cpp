// The Workflows page's Setup button opens the real mapping editor; saving
// it writes the sidecar and shows the card as mapped.

#include "manager/app/app_context.h"
#include "manager/app/config.h"
#include "manager/app/ui/status_label.h"
#include "manager/engine/comfyui_setup.h"
#include "manager/workflows/ui/mapping_editor.h"
#include "manager/workflows/ui/workflow_card.h"
#include "manager/workflows/ui/workflow_warnings.h"
#include "manager/workflows/ui/workflows_tab.h"
#include "manager/workflows/workflow_meta.h"

#include "tests/workflows/mapping_fixture.h"
#include "tests/workflows/ui/workflow_setup_dialog_test_face.h"
#include "tests/workflows/ui/workflows_tab_test_face.h"

#include <QFileInfo>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace ostrevan {
namespace {

using Face = WorkflowsTabTestFace;

// Fixture that keeps a test's settings inside the home directory it gets from HomeTest: the bridge
// directory, the ComfyUI path and the local workflows folder all point at paths below it. The text
// of each workflow warning ends up in `warnings`.
class MappingEditorPage : public test::HomeTest {
protected:
    void SetUp() override {
        AppContext context = home.context();
        context.bridge_dir = home.file(QStringLiteral("bridge"));
        AppContext::install(context);
        detail::reset_install_dir_state();
        Json settings = Json::object();
        settings["port"] = test::closed_port();
        settings["comfyui_path"] = u8(home.file(QStringLiteral("Comfy")));
        settings["local_workflows_dir"] = u8(home.file(QStringLiteral("workflows")));
        ASSERT_TRUE(save_config(settings).ok);
        // The lambda captures this fixture, so it must not stay installed after the test; the
        // earlier hook is kept for TearDown to put back.
        previous_ = set_workflow_warning_hook(
            [this](QWidget*, const QString&, const QString& text) { warnings << text; });
    }
    void TearDown() override { set_workflow_warning_hook(previous_); }

    QStringList warnings;
    WorkflowWarningHook previous_;
};

TEST_F(MappingEditorPage, SetupOpensTheEditorAndSavingMapsTheCard) {
    const test::MappingFixture fixture = test::write_mapping_fixture(home, test::mapping_fixture_graph());
    WorkflowsTab page(nullptr);
    // The cards are read only once the page has no active signals left. qWaitFor runs the event
    // loop meanwhile and returns as soon as the condition holds, so 30000 ms is an upper limit and
    // not a delay.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page._active_signals.isEmpty(); }, 30000));
    WorkflowCard* card = nullptr;
    for (const WorkflowPageCard& c : Face(page).cards()) {
        if (c.workflow_card && c.workflow_card->setup_btn) card = c.workflow_card;
    }
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->setup_btn->text(), QStringLiteral("Setup"));

    // Press Save in the editor as soon as it runs.
    QString title;
    QTimer saver;
    // The timer repeats because an early tick may find no dialog, or one whose Save button is
    // still disabled; such a tick does nothing and the next one looks again.
    QObject::connect(&saver, &QTimer::timeout, [&] {
        for (WorkflowSetupDialog* dialog : page.findChildren<WorkflowSetupDialog*>()) {
            if (!dialog->isVisible() || !WorkflowSetupDialogTestFace(*dialog).save_button()->isEnabled())
                continue;
            // Read before the click, while the dialog is known to be visible.
            title = dialog->windowTitle();
            WorkflowSetupDialogTestFace(*dialog).save_button()->click();
        }
    });
    saver.start(20);
    QSignalSpy finished(&page, &WorkflowsTab::setup_finished);
    card->setup_btn->click();
    // QSignalSpy::wait counts only signals that arrive after it is called, so this relies on
    // click() returning before the setup has finished.
    ASSERT_TRUE(finished.wait(30000));
    saver.stop();

    EXPECT_TRUE(warnings.isEmpty()) << warnings.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(title, QStringLiteral("Workflow Setup — Scenery Depth"));
    EXPECT_EQ(Face(page).info_label()->text(), QStringLiteral("Saved workflow setup for \"Scenery Depth\"."));
    EXPECT_TRUE(
        QFileInfo::exists(home.file(QStringLiteral("workflows/scenery_depth.ostrevan.houdini.json"))));
    EXPECT_EQ(card->setup_btn->text(), QStringLiteral("Edit Setup"));
    EXPECT_TRUE(card->status_lbl->text().startsWith(QLatin1String("Ready")))
        << card->status_lbl->text().toStdString();
    // Read back from disk to show what was stored and not just displayed. The test touches no
    // selector, so node 6 and the three outputs are what the editor proposed for the fixture's
    // graph.
    const Json sidecar = _load_workflow_mapping_sidecar(fixture.path);
    EXPECT_EQ(sidecar["prompt"]["node_key"], "6");
    EXPECT_EQ(sidecar["outputs"].size(), 3u);
}

}  // namespace
}  // namespace ostrevan
