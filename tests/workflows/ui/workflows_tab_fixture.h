/*
 * Gives page tests a home folder of their own, a page that records calls instead of opening an
 * editor or ComfyUI, and a counter of work per event loop pass. Set-up installs a context and
 * config and replaces the warning hook. A test then writes workflow files, links their folder and
 * opens a page, whose construction starts a listing. The helpers turn the event loop until that
 * listing is done, and read back either the page's cards or the published state. Page timings and
 * worker hooks are static, so tear-down resets them between tests.
 */
#pragma once

// The Workflows page in a test home: a page whose mapping editor and
// ComfyUI hand-over are scripted, and the fixture its tests share.

#include "manager/workflows/ui/workflows_tab.h"

#include "manager/app/app_context.h"
#include "manager/app/config.h"
#include "manager/app/logging.h"
#include "manager/app/ui/path_picker.h"
#include "manager/app/ui/status_label.h"
#include "manager/engine/comfyui_setup.h"
#include "manager/service/service_state.h"
#include "manager/workflows/ui/local_workflow_card.h"
#include "manager/workflows/ui/workflow_card.h"
#include "manager/workflows/ui/workflow_warnings.h"
#include "manager/workflows/workflow_listing.h"
#include "manager/workflows/workflow_meta.h"
#include "tests/support/fake_comfyui.h"
#include "tests/support/gate.h"
#include "tests/support/json_helpers.h"
#include "tests/support/read_only_folder.h"
#include "tests/support/sample_workflows.h"
#include "tests/support/test_home.h"
#include "tests/workflows/ui/workflows_tab_test_face.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>

namespace ostrevan::workflows_tab_test {

using test::J;
using test::kApiWorkflow;
using Face = WorkflowsTabTestFace;

// The runtime kind appears plain, absent, different, and padded in upper case, and one entry is a
// string where an object belongs, so a manifest reader meets each form.
inline constexpr const char* kBridgeManifest = R"({
  "workflows": [
    {"id": "cloud_a", "name": "Cloud A", "runtime": {"kind": "hosted_api"}},
    {"id": "cloud_b", "name": "Cloud B"},
    {"id": "elsewhere", "name": "Elsewhere", "runtime": {"kind": "local"}},
    {"id": "cloud_c", "name": "Cloud C", "runtime": {"kind": " HOSTED_API "}, "version": "1.2.3"},
    "not an object"
  ],
  "local_workflows": [
    {"id": "LOCAL_one", "name": "Local One", "required_nodes": ["MysteryNode"]},
    {"id": "LOCAL_two", "name": "Local Two"}
  ]
})";

// A page whose mapping editor and ComfyUI hand-over are scripted.
class ScriptedWorkflowsTab : public WorkflowsTab {
public:
    ScriptedWorkflowsTab() : WorkflowsTab(nullptr) {}
    // Returned from every editor run until a test changes it; left empty, the editor yields no
    // mapping.
    std::optional<Json> next_mapping;
    int editor_runs = 0;
    std::vector<std::tuple<QString, QString, Json>> opened;

    std::optional<Json> _open_mapping_editor(const QString&, const QString&, const Json& parsed, const Json&,
                                             const Json&) override {
        ++editor_runs;
        last_parsed = parsed;
        return next_mapping;
    }
    void _open_workflow_in_comfy(const QString& name, const QString& id, const Json& workflow) override {
        opened.emplace_back(name, id, workflow);
    }
    Json last_parsed;
};

// Counts what happens in each pass of the event loop: the most in one pass
// and the total.
class PerPass {
public:
    // Needs a running application, whose event dispatcher emits these signals. Three counts spread
    // as two in one pass and one in the next give total 3 and most 2.
    PerPass() {
        // A pass begins with one of these, whether it may wait or not.
        QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
        awake_ = QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, [this] { now_ = 0; });
        blocking_ =
            QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, [this] { now_ = 0; });
    }
    // The dispatcher outlives this object and the lambdas hold its address, so both connections
    // must end here.
    ~PerPass() {
        QObject::disconnect(awake_);
        QObject::disconnect(blocking_);
    }
    void count() {
        ++total;
        // The increment comes first, so the current event is part of the maximum.
        most = std::max(most, ++now_);
    }
    int most = 0;
    int total = 0;

private:
    int now_ = 0;
    QMetaObject::Connection awake_;
    QMetaObject::Connection blocking_;
};

class WorkflowsTabTest : public test::HomeTest {
protected:
    void SetUp() override {
        AppContext context = home.context();
        context.bridge_dir = home.file("bridge");
        AppContext::install(context);
        detail::reset_install_dir_state();
        // Kept as a member so that link_folder can add its key and save the port and ComfyUI path
        // along with it.
        settings = J(QStringLiteral(R"({"port": %1, "comfyui_path": "%2"})")
                         .arg(test::closed_port())
                         .arg(home.file("Comfy"))
                         .toStdString());
        ASSERT_TRUE(save_config(settings));
        // The first two user cards come with the listing, so a test finds
        // them once it is applied; the slices' own tests set none.
        WorkflowsTab::page_timings().first_cards = 2;
        // The hook captures this fixture, so TearDown has to put the previous one back.
        previous_hook_ = set_workflow_warning_hook(
            [this](QWidget*, const QString& title, const QString& text) { warnings << title + "|" + text; });
    }
    void TearDown() override {
        // A test's hook may refer to gates local to its body, which are gone by now; no later
        // listing may call it.
        WorkflowsTab::listing_worker_hook() = nullptr;
        WorkflowsTab::node_check_worker_hook() = nullptr;
        WorkflowsTab::card_texts_worker_hook() = nullptr;
        WorkflowsTab::page_timings() = {};
        set_workflow_warning_hook(previous_hook_);
    }

    void link_folder(const QString& folder) {
        settings["local_workflows_dir"] = u8(folder);
        ASSERT_TRUE(save_config(settings));
    }

    // Idle means no active signals; cards may still be coming in slices, so tests that need them
    // all also wait for settled(). A timeout fails the test but returns only from this helper.
    static void wait_idle(WorkflowsTab& page) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return page._active_signals.isEmpty(); }, 30000));
    }

    std::unique_ptr<ScriptedWorkflowsTab> open_page() {
        auto page = std::make_unique<ScriptedWorkflowsTab>();
        wait_idle(*page);
        return page;
    }

    // `count` API workflows in the linked folder, two cards to a group, on a
    // shown page with the user section open; null unless every card came.
    std::unique_ptr<ScriptedWorkflowsTab> show_user_cards(int count) {
        // The number is not padded: in plain text order flow_10 comes before flow_2, so names
        // follow the numbers only up to ten files.
        for (int i = 0; i < count; ++i) home.write(QStringLiteral("mine/flow_%1.json").arg(i), kApiWorkflow);
        link_folder(home.file("mine"));
        WorkflowsTab::page_timings().cards_per_group = 2;
        auto page = open_page();
        page->resize(700, 600);
        page->show();
        // ASSERT macros need a void function, so failure goes back as null and the caller asserts
        // on it.
        if (!QTest::qWaitForWindowExposed(page.get())) return nullptr;
        Face(page).user_section()->header()->click();
        const auto all = static_cast<std::size_t>(count);
        if (!QTest::qWaitFor([&] { return page->settled() && user_cards(*page).size() == all; }, 30000)) {
            return nullptr;
        }
        return page;
    }

    static void relist(WorkflowsTab& page) {
        page._load_workflows();
        wait_idle(page);
    }

    // Reads the published state rather than the page, so a test can compare the two.
    static QStringList state_ids() {
        QStringList ids;
        for (const Json& entry : ServiceState::load().workflows) ids << workflow_entry_id(entry);
        return ids;
    }

    static std::vector<WorkflowCard*> user_cards(WorkflowsTab& page) {
        std::vector<WorkflowCard*> out;
        for (const WorkflowPageCard& card : Face(page).cards()) {
            // The page's list also holds hosted cards and rows whose card is not built. With one
            // hosted and twelve user workflows it has 13 entries and this returns 12. A relisting
            // deletes these cards, so keep them in a QPointer across one.
            if (card.workflow_card && card.workflow_card->setup_btn) out.push_back(card.workflow_card);
        }
        return out;
    }

    Json settings;
    QStringList warnings;

private:
    WorkflowWarningHook previous_hook_;
};

}  // namespace ostrevan::workflows_tab_test
