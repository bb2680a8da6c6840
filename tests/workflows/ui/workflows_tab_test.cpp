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

namespace ostrevan {
namespace {

using test::J;
using test::kApiWorkflow;

constexpr const char* kBridgeManifest = R"({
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
    PerPass() {
        // A pass begins with one of these, whether it may wait or not.
        QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
        awake_ = QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, [this] { now_ = 0; });
        blocking_ =
            QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, [this] { now_ = 0; });
    }
    ~PerPass() {
        QObject::disconnect(awake_);
        QObject::disconnect(blocking_);
    }
    void count() {
        ++total;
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
        settings = J(QStringLiteral(R"({"port": %1, "comfyui_path": "%2"})")
                         .arg(test::closed_port())
                         .arg(home.file("Comfy"))
                         .toStdString());
        ASSERT_TRUE(save_config(settings));
        previous_hook_ = set_workflow_warning_hook(
            [this](QWidget*, const QString& title, const QString& text) { warnings << title + "|" + text; });
    }
    void TearDown() override {
        WorkflowsTab::listing_worker_hook() = nullptr;
        WorkflowsTab::node_check_worker_hook() = nullptr;
        WorkflowsTab::page_timings() = {};
        set_workflow_warning_hook(previous_hook_);
    }

    void link_folder(const QString& folder) {
        settings["local_workflows_dir"] = u8(folder);
        ASSERT_TRUE(save_config(settings));
    }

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
        for (int i = 0; i < count; ++i) home.write(QStringLiteral("mine/flow_%1.json").arg(i), kApiWorkflow);
        link_folder(home.file("mine"));
        WorkflowsTab::page_timings().cards_per_group = 2;
        auto page = open_page();
        page->resize(700, 600);
        page->show();
        if (!QTest::qWaitForWindowExposed(page.get())) return nullptr;
        page->user_section->header()->click();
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

    static QStringList state_ids() {
        QStringList ids;
        for (const Json& entry : ServiceState::load().workflows) ids << workflow_entry_id(entry);
        return ids;
    }

    static std::vector<WorkflowCard*> user_cards(WorkflowsTab& page) {
        std::vector<WorkflowCard*> out;
        for (const WorkflowPageCard& card : page.cards) {
            if (card.workflow_card && card.workflow_card->setup_btn) out.push_back(card.workflow_card);
        }
        return out;
    }

    Json settings;
    QStringList warnings;

private:
    WorkflowWarningHook previous_hook_;
};

TEST_F(WorkflowsTabTest, ListsTheBridgeManifestAndFillsStateAndCache) {
    home.write("bridge/workflows/manifest.json", kBridgeManifest);
    home.write("bridge/workflows/cloud_a.json", kApiWorkflow);
    home.write("bridge/workflows/LOCAL_one.json", R"({"local": true})");
    home.write("bridge/workflows/elsewhere.json", kApiWorkflow);
    auto page = open_page();

    EXPECT_EQ(page->info_label->text(), "Loaded 3 API + 2 Local workflow(s).");
    EXPECT_EQ(page->info_label->property("status").toString(), "ok");
    EXPECT_FALSE(page->info_label->isHidden());
    EXPECT_EQ(state_ids(), (QStringList{"cloud_a", "cloud_b", "cloud_c", "LOCAL_one", "LOCAL_two"}));
    const Json state = ServiceState::load().workflows;
    EXPECT_EQ(state[0]["source"], "API");
    EXPECT_EQ(state[3]["source"], "OstrevanLocal");
    EXPECT_TRUE(QFileInfo::exists(WORKFLOW_CACHE_DIR() + "/cloud_a.json"));
    EXPECT_TRUE(QFileInfo::exists(WORKFLOW_CACHE_DIR() + "/LOCAL_one.json"));
    EXPECT_FALSE(QFileInfo::exists(WORKFLOW_CACHE_DIR() + "/elsewhere.json"));
    EXPECT_EQ(page->cards.size(), 5u);
    // Product-local entries get their setup card, on the listing's ComfyUI folder.
    const auto* local = qobject_cast<LocalWorkflowCard*>(page->cards[3].widget.data());
    ASSERT_TRUE(local);
    EXPECT_FALSE(page->cards[3].workflow_card);
    EXPECT_EQ(local->wf_info["id"], "LOCAL_one");
    EXPECT_EQ(local->bridge_dir, home.file("bridge"));
    EXPECT_EQ(local->comfyui_dir, comfyui_dir());
    EXPECT_TRUE(page->local_section->content()->isAncestorOf(local));
    EXPECT_EQ(page->cards[3].workflow_file(),
              std::optional<QString>(WORKFLOW_CACHE_DIR() + "/LOCAL_one.json"));
    EXPECT_EQ(local->status_lbl->text(), "Setup metadata missing \u2014 click Verify Setup");
    EXPECT_TRUE(page->cloud_section->header()->text().endsWith("Ostrevan Cloud Workflows  (3)"));
    EXPECT_TRUE(page->local_section->header()->text().endsWith("Ostrevan Local Workflows  (2)"));
    EXPECT_EQ(page->user_local_wf_status->text(), "No folder set");
    EXPECT_TRUE(page->user_local_wf_hint->text().startsWith("Pick a Local Workflow Folder above"));

    // The hosted card's unreadable version leaves its entry, in memory at
    // once and in the file with the next save.
    ASSERT_TRUE(page->cards[2].workflow_card);
    EXPECT_EQ(page->cards[2].workflow_card->ver_lbl->text(), "v?");
    EXPECT_FALSE(page->_state().workflows[2].contains("version"));
    ASSERT_TRUE(page->_state().save());
    EXPECT_FALSE(ServiceState::load().workflows[2].contains("version"));

    // A header click folds the section and drops the count until the next listing.
    page->cloud_section->header()->click();
    EXPECT_FALSE(page->cloud_section->header()->text().contains("("));
}

TEST_F(WorkflowsTabTest, ThePackageManifestComesFirst) {
    home.write("bridge/workflows/manifest.json", kBridgeManifest);
    home.write(".ostrevan/workflows/manifest.json", R"({"workflows": [{"id": "old_layout"}]})");
    home.write(".ostrevan/workflows/workflows/manifest.json", R"({"workflows": [{"id": "pkg"}]})");
    auto page = open_page();
    EXPECT_EQ(state_ids(), QStringList{"pkg"});
    EXPECT_EQ(page->info_label->text(), "Loaded 1 API workflow(s).");
}

TEST_F(WorkflowsTabTest, NothingFoundKeepsThePublishedList) {
    ServiceState state = ServiceState::load();
    state.workflows = J(R"([{"id": "kept"}])");
    ASSERT_TRUE(state.save());
    auto page = open_page();
    EXPECT_EQ(page->info_label->text(), "No workflows found.");
    EXPECT_EQ(page->info_label->property("status").toString(), "warn");
    EXPECT_EQ(state_ids(), QStringList{"kept"});
}

TEST_F(WorkflowsTabTest, UserFoldersAreListedOnlyOnceAFolderIsLinked) {
    home.write("bridge/workflows/manifest.json", R"({"workflows": [{"id": "cloud_a"}]})");
    home.write("Comfy/user/default/workflows/auto_flow.json", kApiWorkflow);
    home.write("mine/my-first_flow.json", kApiWorkflow);
    auto page = open_page();
    EXPECT_EQ(state_ids(), QStringList{"cloud_a"});
    EXPECT_TRUE(user_cards(*page).empty());
    EXPECT_FALSE(page->user_local_wf_load_btn->property("danger").toBool());

    link_folder(home.file("mine"));
    relist(*page);
    EXPECT_EQ(state_ids(), (QStringList{"cloud_a", "my-first_flow", "auto_flow"}));
    const Json state = ServiceState::load().workflows;
    EXPECT_EQ(state[1]["source"], "Local");
    EXPECT_EQ(state[1]["name"], "My First Flow");
    EXPECT_EQ(state[2]["source"], "AutoLocal");
    EXPECT_EQ(state[2]["path"], u8(home.file("Comfy/user/default/workflows/auto_flow.json")));
    EXPECT_EQ(ServiceState::load().local_workflows_dir, home.file("mine"));
    EXPECT_EQ(page->info_label->text(), "Loaded 1 API + 2 User workflow(s).");
    EXPECT_EQ(page->user_local_wf_status->text(), "Loaded 2 workflow(s)");
    EXPECT_TRUE(page->user_local_wf_load_btn->property("danger").toBool());
    EXPECT_EQ(page->user_local_wf_load_btn->text(), "Unload");
    const auto cards = user_cards(*page);
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0]->status_lbl->text(), "Setup required");
    EXPECT_TRUE(cards[0]->meta_lbl->toolTip().startsWith("Missing: "));
    EXPECT_TRUE(cards[0]->status_lbl->toolTip().contains("Status: no DCC setup saved yet"));
    // The tool tip names the card's own workflow and sidecar.
    const QString path = json_field_text(cards[0]->wf_info, "path");
    EXPECT_TRUE(cards[0]->status_lbl->toolTip().startsWith(
        "Workflow: " + path + "\nSidecar: " + _workflow_mapping_sidecar_path(path) + "\n"))
        << cards[0]->status_lbl->toolTip().toStdString();
}

// Loading or unloading a folder that the settings cannot keep says so and
// leaves the page as the settings still are, the chosen folder in the picker.
TEST_F(WorkflowsTabTest, AFolderChoiceThatCannotBeSavedSaysSo) {
    home.write("mine/my-first_flow.json", kApiWorkflow);
    home.write("other/flow.json", kApiWorkflow);
    const QString prefix = QStringLiteral("Could not save the settings: ");
    struct Case {
        const char* name;
        QString linked;  // the folder the settings hold first
        QString picked;
        bool loaded_after;
    };
    const Case cases[] = {
        {"load", QString(), home.file("other"), false},
        {"unload", home.file("mine"), home.file("mine"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        link_folder(c.linked);
        auto page = open_page();
        wait_idle(*page);
        page->user_local_wf_picker->set_path(c.picked);
        test::ReadOnlyFolder locked(get_config_dir());
        if (!locked.holds()) GTEST_SKIP() << "the folder cannot be made read-only here";
        page->user_local_wf_load_btn->click();
        EXPECT_TRUE(page->user_local_wf_status->text().startsWith(prefix))
            << page->user_local_wf_status->text().toStdString();
        EXPECT_EQ(page->user_local_wf_status->property("status").toString(), "error");
        EXPECT_EQ(page->user_local_wf_picker->path(), c.picked);
        EXPECT_EQ(page->user_local_wf_load_btn->property("danger").toBool(), c.loaded_after);
        EXPECT_EQ(config_string(load_config(), "local_workflows_dir"), c.linked);
    }
}

TEST_F(WorkflowsTabTest, UserWorkflowNamesDuplicatesAndReservedIds) {
    home.write("bridge/workflows/manifest.json", R"({"workflows": [{"id": "taken"}]})");
    home.write("mine/taken.json", kApiWorkflow);  // a hosted id
    home.write("mine/named.json", R"({"name": "  ", "title": "Titled"})");
    home.write("mine/sidecar_named.json", kApiWorkflow);
    home.write("mine/sidecar_named.ostrevan.houdini.json",
               R"({"display_name": " Shown ", "workflow_version": 3})");
    home.write("mine/list.json", R"([1, 2])");  // not an object
    home.write("mine/broken.json", R"({"a": )");
    home.write("mine/manifest.json", R"({"workflows": []})");  // listed, never cached
    home.write("mine/Workflows.json", R"({"x": 1})");
    home.write("mine/upper.JSON", kApiWorkflow);             // not *.json
    home.write("Comfy/workflows/named.json", kApiWorkflow);  // second folder: same id
    link_folder(home.file("mine"));
    auto page = open_page();

    EXPECT_EQ(state_ids(), (QStringList{"taken", "Workflows", "manifest", "named", "sidecar_named"}));
    const Json state = ServiceState::load().workflows;
    EXPECT_EQ(state[3]["name"], "Titled");
    EXPECT_EQ(state[3]["path"], u8(home.file("mine/named.json")));
    EXPECT_EQ(state[4]["name"], "Shown");
    EXPECT_EQ(state[4]["version"], "3");
    EXPECT_EQ(state[4]["description"], "Local workflow: sidecar_named.json");
    EXPECT_FALSE(QFileInfo::exists(WORKFLOW_CACHE_DIR() + "/manifest.json"));
    EXPECT_FALSE(QFileInfo::exists(WORKFLOW_CACHE_DIR() + "/Workflows.json"));
    EXPECT_TRUE(QFileInfo::exists(WORKFLOW_CACHE_DIR() + "/named.json"));
}

// A shown page fills its sections out of sight and shows them again:
// open sections stay open with the new cards, folded ones stay folded, and
// the focused button keeps the focus.
TEST_F(WorkflowsTabTest, AShownPageKeepsItsSectionsAndFocusAcrossAListing) {
    home.write("bridge/workflows/manifest.json", R"({"workflows": [{"id": "cloud_a"}]})");
    home.write("mine/flow.json", kApiWorkflow);
    link_folder(home.file("mine"));
    auto page = open_page();
    page->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    page->user_section->header()->click();
    ASSERT_TRUE(page->user_section->content()->isVisible());
    page->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(page.get()));
    page->refresh_btn->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(page->refresh_btn->hasFocus());

    home.write("mine/second.json", kApiWorkflow);
    relist(*page);
    EXPECT_TRUE(page->local_section->content()->isVisible());
    EXPECT_TRUE(page->user_section->content()->isVisible());
    EXPECT_TRUE(page->cloud_section->content()->isHidden());
    const auto cards = user_cards(*page);
    ASSERT_EQ(cards.size(), 2u);
    for (WorkflowCard* card : cards) EXPECT_TRUE(card->isVisible());
    EXPECT_TRUE(page->refresh_btn->hasFocus());

    page->user_local_wf_load_btn->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(page->user_local_wf_load_btn->hasFocus());
    relist(*page);
    EXPECT_TRUE(page->user_local_wf_load_btn->hasFocus());
    EXPECT_TRUE(page->user_local_wf_load_btn->isVisible());
}

// A long list of user cards comes a slice at a time with the page answering
// in between; the listing is reported once the last card is there, with the
// texts and order a single build gives.
TEST_F(WorkflowsTabTest, ALongListIsBuiltInSlicesBetweenWhichThePageAnswers) {
    home.write("bridge/workflows/manifest.json", R"({"workflows": [{"id": "cloud_a"}]})");
    for (int i = 0; i < 12; ++i)
        home.write(QStringLiteral("mine/flow_%1.json").arg(i, 2, 10, QChar('0')), kApiWorkflow);
    link_folder(home.file("mine"));
    WorkflowsTab::page_timings().slice = std::chrono::milliseconds(0);
    WorkflowsTab::page_timings().first_cards = 2;

    ScriptedWorkflowsTab page;
    std::vector<std::size_t> pending_seen;
    QTimer ticker;
    ticker.setInterval(0);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (page.pending_user_cards() > 0) pending_seen.push_back(page.pending_user_cards());
    });
    ticker.start();
    QSignalSpy listed(&page, &WorkflowsTab::workflows_listed);
    ASSERT_TRUE(listed.wait(30000));
    ticker.stop();
    EXPECT_EQ(listed.count(), 1);
    EXPECT_EQ(page.pending_user_cards(), 0u);
    // The page turned while cards were still to come, and they came in turns.
    ASSERT_GE(pending_seen.size(), 2u);
    EXPECT_LE(pending_seen.front(), 10u);
    EXPECT_GT(pending_seen.front(), pending_seen.back());

    const auto cards = user_cards(page);
    ASSERT_EQ(cards.size(), 12u);
    const QStringList ids = state_ids();
    ASSERT_EQ(ids.size(), 13);
    for (std::size_t i = 0; i < cards.size(); ++i) {
        EXPECT_EQ(workflow_entry_id(cards[i]->wf_info), ids[static_cast<int>(i) + 1]) << i;
        EXPECT_EQ(cards[i]->status_lbl->text(), "Setup required") << i;
        // Each card built from its row names its own workflow.
        EXPECT_TRUE(cards[i]->status_lbl->toolTip().startsWith(
            "Workflow: " + json_field_text(cards[i]->wf_info, "path") + "\n"))
            << i << ": " << cards[i]->status_lbl->toolTip().toStdString();
    }
    EXPECT_TRUE(page.user_section->header()->text().endsWith("(12)"));
    EXPECT_EQ(page.info_label->text(), "Loaded 1 API + 12 User workflow(s).");
    EXPECT_EQ(page.user_local_wf_status->text(), "Loaded 12 workflow(s)");

    // A card built late still publishes its own changes into the state.
    cards.back()->set_display_name("Renamed last");
    EXPECT_EQ(page._state().workflows[12]["name"], "Renamed last");

    // A newer listing under way replaces the older one's cards, no card twice.
    QSignalSpy relisted(&page, &WorkflowsTab::workflows_listed);
    page._load_workflows();
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.pending_user_cards() > 0; }, 30000));
    home.write("mine/flow_12.json", kApiWorkflow);
    page._load_workflows();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return user_cards(page).size() == 13 && page.pending_user_cards() == 0; }, 30000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return relisted.count() >= 1; }, 30000));
    EXPECT_EQ(page.cards.size(), 14u);
    // The replaced cards are deleted a few at a time.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.findChildren<WorkflowCard*>().size() == 14; }, 30000));

    // Whatever reads every card has the pending ones built first.
    page._load_workflows();
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.pending_user_cards() > 0; }, 30000));
    page._check_missing_nodes();
    EXPECT_EQ(page.pending_user_cards(), 0u);
    EXPECT_EQ(user_cards(page).size(), 13u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.check_nodes_btn->isEnabled(); }, 30000));
}

// User cards sit in groups that remember their heights; a card that grows
// after the page is laid out still pushes down every card below it, in its
// group and in the next.
TEST_F(WorkflowsTabTest, ACardThatGrowsMovesTheCardsBelowIt) {
    // The cards after the first come in slices.
    const auto page = show_user_cards(6);
    ASSERT_NE(page, nullptr);
    const auto cards = user_cards(*page);
    QWidget* content = page->user_section->content();
    // Each card lies below the one before it and inside its own group.
    const auto stacked = [&] {
        for (std::size_t i = 0; i < cards.size(); ++i) {
            const QRect rect(cards[i]->mapTo(content, QPoint(0, 0)), cards[i]->size());
            const QWidget* group = cards[i]->parentWidget();
            if (cards[i]->geometry().bottom() >= group->height()) return false;
            if (i + 1 < cards.size() && rect.bottom() >= cards[i + 1]->mapTo(content, QPoint(0, 0)).y())
                return false;
        }
        return true;
    };
    ASSERT_TRUE(QTest::qWaitFor(stacked, 5000));
    const int before = cards[1]->height();
    // The last card of the first group grows by many lines.
    cards[1]->set_status_badge(QStringLiteral("warn"),
                               QStringLiteral("A very long status text. ").repeated(40));
    ASSERT_TRUE(QTest::qWaitFor([&] { return cards[1]->height() > before + 40; }, 5000));
    ASSERT_TRUE(QTest::qWaitFor(stacked, 5000));
    EXPECT_NE(cards[1]->parentWidget(), cards[2]->parentWidget());
}

// A new listing takes the old user cards off the page in the turn after it
// is applied: at no turn are old and new cards on screen together, and the
// listing is reported with the old ones gone from sight.
TEST_F(WorkflowsTabTest, ARelistingNeverShowsOldAndNewUserCardsTogether) {
    WorkflowsTab::page_timings().slice = std::chrono::milliseconds(0);
    const auto page = show_user_cards(5);
    ASSERT_NE(page, nullptr);
    std::vector<QPointer<WorkflowCard>> old_cards;
    for (WorkflowCard* card : user_cards(*page)) {
        ASSERT_TRUE(card->isVisible());
        old_cards.emplace_back(card);
    }
    const auto old_shown = [&] {
        return std::any_of(old_cards.begin(), old_cards.end(),
                           [](const QPointer<WorkflowCard>& c) { return c && c->isVisible(); });
    };

    int together = 0;
    int turns_with_new = 0;
    QTimer ticker;
    ticker.setInterval(0);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        bool new_shown = false;
        for (WorkflowCard* card : user_cards(*page)) {
            const bool old =
                std::any_of(old_cards.begin(), old_cards.end(),
                            [card](const QPointer<WorkflowCard>& c) { return c.data() == card; });
            if (!old && card->isVisible()) new_shown = true;
        }
        if (new_shown) ++turns_with_new;
        if (new_shown && old_shown()) ++together;
    });
    ticker.start();
    QSignalSpy listed(page.get(), &WorkflowsTab::workflows_listed);
    page->_load_workflows();
    ASSERT_TRUE(listed.wait(30000));
    EXPECT_FALSE(old_shown());
    ASSERT_TRUE(QTest::qWaitFor([&] { return turns_with_new > 0; }, 5000));
    ticker.stop();
    EXPECT_EQ(together, 0);
    const auto cards = user_cards(*page);
    ASSERT_EQ(cards.size(), 5u);
    for (WorkflowCard* card : cards) EXPECT_TRUE(card->isVisible());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return std::none_of(old_cards.begin(), old_cards.end(),
                                [](const QPointer<WorkflowCard>& c) { return !c.isNull(); });
        },
        30000));
}

// The cards a listing replaces are deleted a slice at a time (with no time
// for a slice, one in each turn), not with the box that held them.
TEST_F(WorkflowsTabTest, ARelistingDeletesTheOldUserCardsOneTurnAtATime) {
    WorkflowsTab::page_timings().slice = std::chrono::milliseconds(0);
    const auto page = show_user_cards(6);
    ASSERT_NE(page, nullptr);
    PerPass deleted;
    std::vector<QPointer<WorkflowCard>> old_cards;
    for (WorkflowCard* card : user_cards(*page)) {
        old_cards.emplace_back(card);
        QObject::connect(card, &QObject::destroyed, [&deleted] { deleted.count(); });
    }
    ASSERT_EQ(old_cards.size(), 6u);
    relist(*page);
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->settled(); }, 30000));
    EXPECT_EQ(deleted.total, 6);
    EXPECT_EQ(deleted.most, 1);
    EXPECT_EQ(user_cards(*page).size(), 6u);
}

TEST_F(WorkflowsTabTest, LinkedFolderThatIsGoneStillLocksThePicker) {
    home.write("Comfy/user/workflows/auto.json", kApiWorkflow);
    link_folder(home.file("gone"));
    auto page = open_page();
    EXPECT_EQ(state_ids(), QStringList{"auto"});
    EXPECT_EQ(ServiceState::load().workflows[0]["source"], "AutoLocal");
    EXPECT_TRUE(page->user_local_wf_picker->line->isReadOnly());
    EXPECT_EQ(page->user_local_wf_load_btn->text(), "Unload");
}

TEST_F(WorkflowsTabTest, LoadAndUnload) {
    home.write("bridge/workflows/manifest.json", R"({"workflows": [{"id": "cloud_a"}]})");
    home.write("mine/a.json", kApiWorkflow);
    home.write("mine/b.json", kApiWorkflow);
    home.write("mine/b.ostrevan.houdini.json", R"({})");
    auto page = open_page();

    page->user_local_wf_picker->set_path("");
    page->user_local_wf_load_btn->click();
    EXPECT_EQ(page->user_local_wf_status->text(), "No folder set");
    EXPECT_TRUE(page->_active_signals.isEmpty());  // no listing

    page->user_local_wf_picker->set_path(home.file("nowhere"));
    page->user_local_wf_load_btn->click();
    EXPECT_EQ(page->user_local_wf_status->text(), "Directory does not exist");
    EXPECT_EQ(page->user_local_wf_status->property("status").toString(), "error");

    page->user_local_wf_picker->set_path(home.file("mine"));
    page->user_local_wf_load_btn->click();
    EXPECT_EQ(page->user_local_wf_status->text(), "Loaded 2 workflow(s)");
    EXPECT_EQ(config_string(load_config(), "local_workflows_dir"), home.file("mine"));
    EXPECT_EQ(page->user_local_wf_load_btn->text(), "Unload");
    EXPECT_FALSE(page->user_local_wf_picker->browse_btn->isEnabled());
    wait_idle(*page);
    EXPECT_EQ(state_ids(), (QStringList{"cloud_a", "a", "b"}));

    page->user_local_wf_picker->line->setText(home.file("other"));
    page->user_local_wf_load_btn->click();
    EXPECT_EQ(config_string(load_config(), "local_workflows_dir", "unset"), "");
    EXPECT_EQ(page->user_local_wf_picker->path(), "");
    EXPECT_EQ(page->user_local_wf_status->text(), "No folder set");
    EXPECT_EQ(page->user_local_wf_load_btn->text(), "Load");
    EXPECT_TRUE(page->user_local_wf_load_btn->property("primary").toBool());
    wait_idle(*page);
    EXPECT_EQ(state_ids(), QStringList{"cloud_a"});
}

TEST_F(WorkflowsTabTest, AnOlderListingNeverReplacesANewerOne) {
    home.write("bridge/workflows/manifest.json", R"({"workflows": [{"id": "first"}]})");
    test::Gate reached, release;
    const std::atomic<quint64> held{1};
    WorkflowsTab::listing_worker_hook() = [&](quint64 listing) {
        if (listing != held) return;
        reached.open();
        release.wait();
    };
    ScriptedWorkflowsTab page;
    ASSERT_TRUE(reached.wait());
    home.write("bridge/workflows/manifest.json", R"({"workflows": [{"id": "first"}, {"id": "second"}]})");
    QSignalSpy listed(&page, &WorkflowsTab::workflows_listed);
    page._load_workflows();
    ASSERT_TRUE(listed.wait(30000));
    EXPECT_EQ(state_ids(), (QStringList{"first", "second"}));
    release.open();
    wait_idle(page);
    EXPECT_EQ(listed.count(), 1);
    EXPECT_EQ(state_ids(), (QStringList{"first", "second"}));
    EXPECT_EQ(page.cards.size(), 2u);
    EXPECT_EQ(page.info_label->text(), "Loaded 2 API workflow(s).");
}

TEST_F(WorkflowsTabTest, MissingNodesAgainstTheRunningComfyUI) {
    test::FakeComfyUI comfy;
    comfy.start();
    home.write("bridge/workflows/manifest.json", kBridgeManifest);
    home.write("bridge/workflows/LOCAL_two.json", R"({"1": {"class_type": "OtherMissing", "inputs": {}},
                                                      "2": {"class_type": "KSampler", "inputs": {}}})");
    home.write("mine/flow.json", kApiWorkflow);
    link_folder(home.file("mine"));
    auto page = open_page();
    page->_state().comfyui_url = comfy.url() + "/";
    QSignalSpy checked(page.get(), &WorkflowsTab::missing_nodes_checked);
    page->check_nodes_btn->click();
    EXPECT_FALSE(page->check_nodes_btn->isEnabled());
    EXPECT_EQ(page->info_label->text(), "Checking nodes against ComfyUI\u2026");
    ASSERT_TRUE(checked.wait(30000));

    EXPECT_TRUE(page->check_nodes_btn->isEnabled());
    EXPECT_EQ(page->info_label->text(), "2 missing node type(s) found.");
    EXPECT_FALSE(page->missing_group->isHidden());
    EXPECT_EQ(page->missing_text->toPlainText(),
              "  MysteryNode  (used by: Local One)\n  OtherMissing  (used by: Local Two)");
    ASSERT_EQ(page->cards.size(), 6u);
    EXPECT_TRUE(page->cards[0].workflow_card->status_lbl->isHidden());  // hosted
    // Product-local cards: the check writes into their own status line.
    const auto* local_one = qobject_cast<LocalWorkflowCard*>(page->cards[3].widget.data());
    const auto* local_two = qobject_cast<LocalWorkflowCard*>(page->cards[4].widget.data());
    ASSERT_TRUE(local_one && local_two);
    EXPECT_EQ(local_one->status_lbl->text(), "Missing 1 node(s): MysteryNode");
    EXPECT_EQ(local_one->status_lbl->property("status").toString(), "warn");
    EXPECT_EQ(local_two->status_lbl->text(), "Missing 1 node(s): OtherMissing");
    EXPECT_EQ(page->cards[5].workflow_card->status_lbl->text(), "All nodes installed");

    comfy.set_reply(test::kRouteSystemStats, test::FakeReply{503});
    page->check_nodes_btn->click();
    ASSERT_TRUE(checked.wait(30000));
    EXPECT_EQ(page->info_label->text(), "ComfyUI is not reachable. Start it first.");
    EXPECT_EQ(page->info_label->property("status").toString(), "error");
    EXPECT_TRUE(page->check_nodes_btn->isEnabled());
}

// The check reads the files on its worker; its answer is applied only to
// the cards it was started with and only when no newer check was started.
TEST_F(WorkflowsTabTest, MissingNodesResultsApplyOnlyToTheLatestCheckAndListing) {
    test::FakeComfyUI comfy;
    comfy.start();
    constexpr const char* kMystery = R"({"1": {"class_type": "MysteryNode", "inputs": {}}})";
    home.write("mine/flow.json", kMystery);
    link_folder(home.file("mine"));
    auto page = open_page();
    page->_state().comfyui_url = comfy.url();
    ASSERT_EQ(page->cards.size(), 1u);
    WorkflowCard* card = page->cards[0].workflow_card;
    ASSERT_TRUE(card);

    std::array<test::Gate, 3> reached, release;
    std::atomic<quint64> first_held{0};
    WorkflowsTab::node_check_worker_hook() = [&](quint64 check) {
        const quint64 first = first_held.load();
        if (first == 0 || check < first || check >= first + reached.size()) return;
        reached[check - first].open();
        release[check - first].wait();
    };
    first_held = page->node_check_serial() + 1;
    QSignalSpy checked(page.get(), &WorkflowsTab::missing_nodes_checked);

    // 1. An older check finishing after a newer one changes nothing.
    page->_check_missing_nodes();
    ASSERT_TRUE(reached[0].wait());
    home.write("mine/flow.json", kApiWorkflow);
    release[1].open();  // the newer check runs through
    page->_check_missing_nodes();
    ASSERT_TRUE(checked.wait(30000));
    EXPECT_EQ(page->info_label->text(), "All required nodes are installed.");
    release[0].open();
    wait_idle(*page);
    EXPECT_EQ(checked.count(), 1);
    EXPECT_EQ(page->info_label->text(), "All required nodes are installed.");
    EXPECT_TRUE(page->missing_group->isHidden());
    EXPECT_EQ(card->status_lbl->text(), "All nodes installed");
    EXPECT_TRUE(page->check_nodes_btn->isEnabled());

    // 2. A listing in between: the check's answer is about cards that are
    // gone, so the new cards and the listing's texts stay.
    home.write("mine/flow.json", kMystery);
    page->_check_missing_nodes();
    ASSERT_TRUE(reached[2].wait());
    QSignalSpy listed(page.get(), &WorkflowsTab::workflows_listed);
    page->_load_workflows();
    ASSERT_TRUE(listed.wait(30000));
    ASSERT_EQ(page->cards.size(), 1u);
    card = page->cards[0].workflow_card;
    const QString listed_badge = card->status_lbl->text();
    release[2].open();
    ASSERT_TRUE(checked.wait(30000));
    wait_idle(*page);
    EXPECT_EQ(page->info_label->text(), "Loaded 1 User workflow(s).");
    EXPECT_EQ(card->status_lbl->text(), listed_badge);
    EXPECT_TRUE(page->missing_group->isHidden());
    EXPECT_TRUE(page->check_nodes_btn->isEnabled());

    // 3. The cards show what the worker read, as the list does, even when
    // the file changes before the answer arrives.
    WorkflowsTab::node_check_worker_hook() = [&](quint64) { home.write("mine/flow.json", kApiWorkflow); };
    page->_check_missing_nodes();
    ASSERT_TRUE(checked.wait(30000));
    EXPECT_EQ(page->missing_text->toPlainText(), "  MysteryNode  (used by: Flow)");
    EXPECT_EQ(card->status_lbl->text(), "Missing 1 node(s): MysteryNode");
}

TEST_F(WorkflowsTabTest, SetupSavesTheMappingAndRefreshesTheCard) {
    home.write("mine/flow.json", kApiWorkflow);
    link_folder(home.file("mine"));
    auto page = open_page();
    auto cards = user_cards(*page);
    ASSERT_EQ(cards.size(), 1u);
    QSignalSpy finished(page.get(), &WorkflowsTab::setup_finished);

    page->next_mapping = std::nullopt;
    cards[0]->setup_btn->click();
    EXPECT_EQ(page->info_label->text(), "Preparing setup for \"Flow\"...");
    ASSERT_TRUE(finished.wait(30000));
    EXPECT_EQ(page->info_label->text(), "Workflow setup cancelled.");
    EXPECT_TRUE(page->last_parsed.contains("params"));

    page->next_mapping = J(R"({"prompt": {"node_key": "6", "input_name": "text"},
                               "outputs": [{"node_key": "9", "role": "primary"}], "display_name": " Nice Flow "})");
    cards[0]->setup_btn->click();
    ASSERT_TRUE(finished.wait(30000));
    EXPECT_EQ(page->info_label->text(), "Saved workflow setup for \"Flow\".");
    EXPECT_TRUE(QFileInfo::exists(home.file("mine/flow.ostrevan.houdini.json")));
    EXPECT_EQ(cards[0]->status_lbl->text(), "Ready (prompt \u2022 1 output (primary))");
    EXPECT_EQ(cards[0]->setup_btn->text(), "Edit Setup");
    EXPECT_TRUE(cards[0]->edit_btn->isEnabled());
    EXPECT_EQ(cards[0]->wf_info["name"], "Nice Flow");
    EXPECT_EQ(cards[0]->wf_info["version"], "1");
    EXPECT_EQ(page->_state().workflows[0]["name"], "Nice Flow");

    // A blank display name leaves the name; a file that vanished warns.
    page->next_mapping = J(R"({"prompt": {"node_key": "6", "input_name": "text"}, "display_name": "  "})");
    cards[0]->setup_btn->click();
    ASSERT_TRUE(finished.wait(30000));
    EXPECT_EQ(cards[0]->wf_info["name"], "Nice Flow");

    ASSERT_TRUE(QFile::remove(home.file("mine/flow.json")));
    page->_open_workflow_setup(cards[0]);
    EXPECT_EQ(warnings.last(),
              "Workflow Setup|Could not find the workflow JSON on disk for this local workflow.");
}

// A listing that read the files before a Setup save does not put back the
// card texts it computed then.
TEST_F(WorkflowsTabTest, AListingStartedBeforeASetupSaveKeepsTheSavedCard) {
    home.write("mine/flow.json", kApiWorkflow);
    link_folder(home.file("mine"));
    auto page = open_page();
    ASSERT_EQ(user_cards(*page).size(), 1u);
    EXPECT_EQ(user_cards(*page)[0]->status_lbl->text(), "Setup required");

    test::Gate reached, release;
    const quint64 held = page->listing_serial() + 1;
    WorkflowsTab::listing_worker_hook() = [&](quint64 listing) {
        if (listing != held) return;
        reached.open();
        release.wait();
    };
    QSignalSpy listed(page.get(), &WorkflowsTab::workflows_listed);
    page->_load_workflows();
    ASSERT_TRUE(reached.wait());

    QSignalSpy finished(page.get(), &WorkflowsTab::setup_finished);
    page->next_mapping = J(R"({"prompt": {"node_key": "6", "input_name": "text"},
                               "outputs": [{"node_key": "9", "role": "primary"}], "display_name": "Nice Flow"})");
    user_cards(*page)[0]->setup_btn->click();
    ASSERT_TRUE(finished.wait(30000));
    ASSERT_EQ(user_cards(*page)[0]->status_lbl->text(), "Ready (prompt \u2022 1 output (primary))");

    release.open();
    ASSERT_TRUE(listed.wait(30000));
    wait_idle(*page);
    const auto cards = user_cards(*page);
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0]->status_lbl->text(), "Ready (prompt \u2022 1 output (primary))");
    EXPECT_EQ(cards[0]->setup_btn->text(), "Edit Setup");
    EXPECT_TRUE(cards[0]->edit_btn->isEnabled());
    EXPECT_TRUE(cards[0]->open_workflow_file_btn->isEnabled());
    EXPECT_EQ(cards[0]->wf_info["name"], "Nice Flow");
    EXPECT_EQ(page->_state().workflows[0]["name"], "Nice Flow");

    // A listing that starts after the save uses its own reading.
    relist(*page);
    EXPECT_EQ(user_cards(*page)[0]->status_lbl->text(), "Ready (prompt \u2022 1 output (primary))");
}

// A setup version that cannot be written is said on the page and in the
// diagnostics log, not only in manager.log.
TEST_F(WorkflowsTabTest, AFailedSetupVersionWriteShowsOnThePage) {
    // A name so long that the temporary file beside the sidecar cannot be made.
    const QString stem(226, QLatin1Char('w'));
    home.write("mine/" + stem + ".json", kApiWorkflow);
    home.write("mine/" + stem + ".ostrevan.houdini.json",
               R"({"prompt": {"node_key": "6", "input_name": "text"}, "workflow_version": 2})");
    link_folder(home.file("mine"));
    auto page = open_page();
    const auto cards = user_cards(*page);
    ASSERT_EQ(cards.size(), 1u);
    ASSERT_TRUE(cards[0]->version_combo->isEnabled());
    cards[0]->version_combo->setCurrentIndex(cards[0]->version_combo->findData("5"));
    EXPECT_TRUE(page->info_label->text().startsWith("Could not save the setup version: "))
        << page->info_label->text().toStdString();
    EXPECT_EQ(page->info_label->property("status").toString(), "error");
    QFile diag(_manager_diag_log_path());
    ASSERT_TRUE(diag.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(diag.readAll()).contains("Could not save the setup version: "));
    EXPECT_EQ(
        _workflow_version_from_sidecar(_load_workflow_mapping_sidecar(home.file("mine/" + stem + ".json"))),
        2);
}

TEST_F(WorkflowsTabTest, SetupOfAnUnparsableWorkflowWarns) {
    home.write("mine/odd.json", R"({"not": "a workflow"})");
    link_folder(home.file("mine"));
    auto page = open_page();
    auto cards = user_cards(*page);
    ASSERT_EQ(cards.size(), 1u);
    QSignalSpy finished(page.get(), &WorkflowsTab::setup_finished);
    cards[0]->setup_btn->click();
    ASSERT_TRUE(finished.wait(30000));
    EXPECT_EQ(page->editor_runs, 0);
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].startsWith("Workflow Setup|Could not parse the workflow for setup:\n"))
        << warnings[0].toStdString();
    EXPECT_EQ(page->info_label->text(), "Failed to prepare setup for \"Odd\".");
}

TEST_F(WorkflowsTabTest, EditInComfyUIChecksTheFile) {
    home.write("mine/flow.json", kApiWorkflow);
    home.write("mine/bad.json", R"({"x": )");
    auto page = open_page();
    page->_open_local_workflow_in_comfy(J(R"({"name": "N"})"));
    page->_open_local_workflow_in_comfy(
        J(QStringLiteral(R"({"path": "%1"})").arg(home.file("mine/gone.json")).toStdString()));
    page->_open_local_workflow_in_comfy(
        J(QStringLiteral(R"({"path": "%1"})").arg(home.file("mine/bad.json")).toStdString()));
    ASSERT_EQ(warnings.size(), 3);
    EXPECT_EQ(warnings[0], "Open in ComfyUI|This local workflow is missing its disk path.");
    EXPECT_EQ(warnings[1], "Open in ComfyUI|Could not find the local workflow JSON on disk.");
    EXPECT_TRUE(warnings[2].startsWith("Open in ComfyUI|Could not read the local workflow JSON:\n"));
    EXPECT_TRUE(page->opened.empty());

    page->_open_local_workflow_in_comfy(
        J(QStringLiteral(R"({"path": "%1"})").arg(home.file("mine/flow.json")).toStdString()));
    ASSERT_EQ(page->opened.size(), 1u);
    EXPECT_EQ(std::get<0>(page->opened[0]), "flow");
    EXPECT_EQ(std::get<1>(page->opened[0]), "flow");
    EXPECT_EQ(std::get<2>(page->opened[0]), J(kApiWorkflow));
}

TEST_F(WorkflowsTabTest, WithoutAnEngineTheStateThenTheSettingsNameTheComfyUI) {
    auto page = open_page();
    page->_state().comfyui_url.clear();
    struct Case {
        const char* settings;
        const char* url;
    };
    const Case cases[] = {
        {R"({})", "http://127.0.0.1:8288"},
        {R"({"comfyui_source": " LOCAL ", "local_comfyui_port": 9000})", "http://127.0.0.1:9000"},
        {R"({"comfyui_source": "ostrevan", "port": "9100", "local_comfyui_port": 9000})",
         "http://127.0.0.1:9100"},
        {R"({"comfyui_source": "local", "local_comfyui_port": 80})", "http://127.0.0.1:8188"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(save_config(J(c.settings)));
        EXPECT_EQ(page->_active_comfyui_url(), QString::fromLatin1(c.url)) << c.settings;
    }
    page->_state().comfyui_url = QStringLiteral(" http://127.0.0.1:8555// ");
    EXPECT_EQ(page->_active_comfyui_url(), QStringLiteral("http://127.0.0.1:8555"));
}

TEST(WorkflowListingText, StatusLine) {
    EXPECT_EQ(workflow_listing_status_text(3, 2, 0), "Loaded 3 API + 2 Local workflow(s).");
    EXPECT_EQ(workflow_listing_status_text(0, 0, 4), "Loaded 4 User workflow(s).");
    EXPECT_EQ(workflow_listing_status_text(1, 1, 1), "Loaded 1 API + 1 Local + 1 User workflow(s).");
}

TEST(WorkflowListingText, NamesFromIds) {
    EXPECT_EQ(workflow_name_from_id("my-first_flow"), "My First Flow");
    EXPECT_EQ(workflow_name_from_id("sdXL2turbo"), "Sdxl2Turbo");
    EXPECT_EQ(workflow_name_from_id("ÉTÉ_été"), "Été Été");
}

TEST_F(WorkflowsTabTest, FoldersOfUserWorkflowsInOrderEachOnce) {
    QDir().mkpath(home.file("mine"));
    QDir().mkpath(home.file("Comfy/workflows"));
    QDir().mkpath(home.file("Comfy/user/default/workflows"));
    QDir().mkpath(home.file("ComfyUI/user/workflows"));
    QDir().mkpath(home.file(".ostrevan/comfyui_ostrevan/workflows"));
    Json s = settings;
    s["local_workflows_dir"] = u8(home.file("Comfy/workflows/../workflows"));
    EXPECT_EQ(WorkflowsTab::_collect_local_workflow_dirs(s),
              (QStringList{home.file("Comfy/workflows/../workflows"),
                           home.file("Comfy/user/default/workflows"), home.file("ComfyUI/user/workflows"),
                           home.file(".ostrevan/comfyui_ostrevan/workflows")}));
    s["local_workflows_dir"] = "~/mine";
    EXPECT_EQ(WorkflowsTab::_collect_local_workflow_dirs(s).first(), home.file("mine"));
}

// A long list on a shown page: only the cards near the visible part are
// built, every workflow is still counted, listed and published, and the
// cards follow the scrolling, keeping what was written to them.
class WorkflowsTabLongListTest : public WorkflowsTabTest {
protected:
    static constexpr int kCount = 800;

    // kCount API workflows in the linked folder on a shown 700 × 600 page
    // with the user section open, listed and settled.
    std::unique_ptr<ScriptedWorkflowsTab> show_long_list() {
        for (int i = 0; i < kCount; ++i) {
            home.write(QStringLiteral("mine/flow_%1.json").arg(i, 4, 10, QChar('0')), kApiWorkflow);
        }
        link_folder(home.file("mine"));
        auto page = open_page();
        page->resize(700, 600);
        page->show();
        if (!QTest::qWaitForWindowExposed(page.get())) return nullptr;
        page->user_section->header()->click();
        if (!settle(*page)) return nullptr;
        return page;
    }

    // Waits until the cards near the visible part are built and placed.
    static bool settle(WorkflowsTab& page) {
        // The page looks at the scrolling in a later turn.
        for (int turn = 0; turn < 3; ++turn) QCoreApplication::processEvents();
        return QTest::qWaitFor(
            [&] {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
                return page._active_signals.isEmpty() && page.pending_user_cards() == 0 &&
                       !user_cards(page).empty();
            },
            60000);
    }

    static QScrollBar* bar(WorkflowsTab& page) { return page.scroll_area()->verticalScrollBar(); }
    // Twice: the cards built at the end may have made the page a little taller.
    static bool scroll_to_end(WorkflowsTab& page) {
        for (int pass = 0; pass < 2; ++pass) {
            bar(page)->setValue(bar(page)->maximum());
            if (!settle(page)) return false;
        }
        return true;
    }

    // The row of each built user card, in the order of `cards`.
    static std::vector<std::size_t> built_rows(WorkflowsTab& page) {
        std::vector<std::size_t> rows;
        for (std::size_t i = 0; i < page.cards.size(); ++i) {
            if (page.cards[i].workflow_card) rows.push_back(i);
        }
        return rows;
    }

    // Whether the card lies within `screens` screens of the visible part.
    static bool near_view(WorkflowsTab& page, QWidget* card, int screens) {
        QScrollArea* scroll = page.scroll_area();
        const int top = card->mapTo(scroll->widget(), QPoint(0, 0)).y();
        const int screen = scroll->viewport()->height();
        const int view_top = scroll->verticalScrollBar()->value();
        return top + card->height() >= view_top - screens * screen &&
               top <= view_top + (screens + 1) * screen;
    }
};

TEST_F(WorkflowsTabLongListTest, OnlyTheCardsNearTheVisiblePartAreBuiltAndAllAreCounted) {
    const auto page = show_long_list();
    ASSERT_NE(page, nullptr);
    // Every workflow is on the page's list, in the section's count, the
    // status texts and the published state.
    ASSERT_EQ(page->cards.size(), static_cast<std::size_t>(kCount));
    EXPECT_EQ(page->user_local_wf_status->text(), QStringLiteral("Loaded %1 workflow(s)").arg(kCount));
    EXPECT_EQ(page->info_label->text(), QStringLiteral("Loaded %1 User workflow(s).").arg(kCount));
    const QStringList ids = state_ids();
    ASSERT_EQ(ids.size(), kCount);
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(workflow_entry_id(page->cards[i].entry()), ids[i]) << i;

    // The built cards are the first ones (a screen and the first few
    // groups), all shown, in order.
    const std::vector<std::size_t> built = built_rows(*page);
    ASSERT_FALSE(built.empty());
    EXPECT_LE(built.size(), 48u);
    for (std::size_t i = 0; i < built.size(); ++i) {
        ASSERT_EQ(built[i], i);
        WorkflowCard* card = page->cards[i].workflow_card;
        EXPECT_TRUE(card->isVisible()) << i;
        EXPECT_EQ(card->status_lbl->text(), "Setup required") << i;
        if (i > 0) {
            WorkflowCard* above = page->cards[i - 1].workflow_card;
            EXPECT_GT(card->mapTo(page.get(), QPoint(0, 0)).y(), above->mapTo(page.get(), QPoint(0, 0)).y());
        }
    }
    EXPECT_EQ(page->findChildren<WorkflowCard*>().size(), static_cast<qsizetype>(built.size()));
    // The page is as tall as all its cards would make it.
    EXPECT_GT(bar(*page)->maximum(), kCount * page->cards[0].workflow_card->height() / 2);
}

// The listing brings the texts of the first few cards; the others' come
// after, onto the cards already built and the rows not built yet, in order.
TEST_F(WorkflowsTabLongListTest, CardTextsThatComeAfterTheListingReachEveryCard) {
    // None: the cards built with the listing wait for theirs.
    WorkflowsTab::page_timings().listed_reports = 0;
    const auto page = show_long_list();
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(page->cards.size(), static_cast<std::size_t>(kCount));
    EXPECT_EQ(page->info_label->text(), QStringLiteral("Loaded %1 User workflow(s).").arg(kCount));
    const QStringList ids = state_ids();
    ASSERT_EQ(ids.size(), kCount);
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(workflow_entry_id(page->cards[i].entry()), ids[i]) << i;
    const std::vector<std::size_t> built = built_rows(*page);
    ASSERT_GT(built.size(), 2u);
    for (const std::size_t row : built) {
        WorkflowCard* card = page->cards[row].workflow_card;
        EXPECT_EQ(card->status_lbl->text(), "Setup required") << row;
        EXPECT_FALSE(card->status_lbl->toolTip().isEmpty()) << row;
    }
    ASSERT_TRUE(scroll_to_end(*page));
    WorkflowCard* last = page->cards[kCount - 1].workflow_card;
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->status_lbl->text(), "Setup required");
    EXPECT_FALSE(last->status_lbl->toolTip().isEmpty());
}

// A missing-node check covers the workflows whose cards are not built, and
// their cards show its result once built.
TEST_F(WorkflowsTabLongListTest, AMissingNodeCheckReachesTheCardsNotBuilt) {
    test::FakeComfyUI comfy;
    comfy.start();
    const auto page = show_long_list();
    ASSERT_NE(page, nullptr);
    ASSERT_FALSE(page->cards[kCount - 1].workflow_card);
    home.write(QStringLiteral("mine/flow_%1.json").arg(kCount - 1, 4, 10, QChar('0')),
               R"({"1": {"class_type": "MysteryNode", "inputs": {}}})");
    page->_state().comfyui_url = comfy.url();
    QSignalSpy checked(page.get(), &WorkflowsTab::missing_nodes_checked);
    page->check_nodes_btn->click();
    ASSERT_TRUE(checked.wait(30000));
    EXPECT_EQ(page->missing_text->toPlainText(),
              QStringLiteral("  MysteryNode  (used by: Flow %1)").arg(kCount - 1, 4, 10, QChar('0')));
    EXPECT_EQ(page->cards[0].workflow_card->status_lbl->text(), "All nodes installed");
    ASSERT_TRUE(scroll_to_end(*page));
    WorkflowCard* last = page->cards[kCount - 1].workflow_card;
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->status_lbl->text(), "Missing 1 node(s): MysteryNode");
    ASSERT_NE(page->cards[kCount - 2].workflow_card, nullptr);
    EXPECT_EQ(page->cards[kCount - 2].workflow_card->status_lbl->text(), "All nodes installed");
}

TEST_F(WorkflowsTabLongListTest, ScrollingBuildsTheCardsInViewAndReleasesFarOnesKeepingTheirTexts) {
    const auto page = show_long_list();
    ASSERT_NE(page, nullptr);
    // Written to while built, and to one that is not built yet.
    page->cards[0].workflow_card->set_display_name("Renamed first");
    ASSERT_FALSE(page->cards[kCount - 1].workflow_card);
    page->cards[kCount - 1].set_status("warn", "Missing 1 node(s): MysteryNode");
    EXPECT_EQ(page->_state().workflows[0]["name"], "Renamed first");

    ASSERT_TRUE(scroll_to_end(*page));
    WorkflowCard* last = page->cards[kCount - 1].workflow_card;
    ASSERT_NE(last, nullptr);
    EXPECT_TRUE(last->isVisible());
    EXPECT_TRUE(last->visibleRegion().boundingRect().height() > 0);
    EXPECT_EQ(last->status_lbl->text(), "Missing 1 node(s): MysteryNode");
    // The cards at the top are gone again, and only cards near the view stand.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->cards[0].workflow_card; }, 10000));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return page->findChildren<WorkflowCard*>().size() ==
                   static_cast<qsizetype>(built_rows(*page).size());
        },
        30000));
    EXPECT_LT(built_rows(*page).size(), 60u);
    for (const std::size_t row : built_rows(*page))
        EXPECT_TRUE(near_view(*page, page->cards[row].workflow_card, 6)) << row;

    bar(*page)->setValue(0);
    ASSERT_TRUE(settle(*page));
    WorkflowCard* first = page->cards[0].workflow_card;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->wf_info["name"], "Renamed first");
    EXPECT_EQ(first->name_lbl->text(), "Renamed first");
    EXPECT_EQ(first->status_lbl->text(), "Setup required");
    EXPECT_EQ(bar(*page)->value(), 0);
}

// Tab goes through the cards in the order they are listed, also when the
// cards above were built after the ones below them, and the page follows
// the focus, building the cards that come into view.
TEST_F(WorkflowsTabLongListTest, TabGoesThroughTheCardsInTheirOrder) {
    const auto page = show_long_list();
    ASSERT_NE(page, nullptr);
    // In the middle, then two screens up: the cards above are built after
    // the ones below them, which are still standing.
    bar(*page)->setValue(bar(*page)->maximum() / 2);
    ASSERT_TRUE(settle(*page));
    const std::size_t lower = built_rows(*page).front();
    std::size_t upper = lower;
    for (int step = 0; step < 10 && upper == lower; ++step) {
        bar(*page)->setValue(bar(*page)->value() - page->scroll_area()->viewport()->height() / 2);
        ASSERT_TRUE(settle(*page));
        upper = built_rows(*page).front();
    }
    ASSERT_LT(upper, lower);
    ASSERT_TRUE(page->cards[lower].workflow_card);
    page->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(page.get()));

    const auto row_of = [&](const QWidget* widget) -> int {
        for (std::size_t i = 0; i < page->cards.size(); ++i) {
            const WorkflowCard* card = page->cards[i].workflow_card;
            if (card && (card == widget || card->isAncestorOf(widget))) return static_cast<int>(i);
        }
        return -1;
    };
    WorkflowCard* start = page->cards[upper].workflow_card;
    ASSERT_NE(start, nullptr);
    QWidget* first_stop = nullptr;
    for (QWidget* w = start->nextInFocusChain(); w != start && start->isAncestorOf(w);
         w = w->nextInFocusChain()) {
        if ((w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisible()) {
            first_stop = w;
            break;
        }
    }
    ASSERT_NE(first_stop, nullptr);
    first_stop->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(first_stop->hasFocus());
    int previous = static_cast<int>(upper);
    int presses = 0;
    const int goal = static_cast<int>(lower) + 4;
    while (previous < goal && presses < 600) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        ++presses;
        ASSERT_TRUE(settle(*page));
        const int row = row_of(QApplication::focusWidget());
        ASSERT_GE(row, previous) << "Tab left the cards or went back, after " << presses << " presses";
        ASSERT_LE(row, previous + 1) << "Tab skipped a card, after " << presses << " presses";
        previous = row;
    }
    EXPECT_GE(previous, goal);
    EXPECT_TRUE(near_view(*page, page->cards[previous].workflow_card, 0));
}

// Whatever waits at once (cards to build, far ones to release, the scroll
// position to follow, old cards to delete), the page takes one turn of the
// event loop at a time: turns waiting side by side all run in the same pass,
// back to back, and the window answers nothing between them.
TEST_F(WorkflowsTabLongListTest, ThePageTakesOneTurnInEachPassOfTheEventLoop) {
    const auto page = show_long_list();
    ASSERT_NE(page, nullptr);
    PerPass turns;
    class TurnCounter : public QObject {
    public:
        TurnCounter(WorkflowsTab* page, PerPass& turns) : page_(page), turns_(turns) {}
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Timer && watched->parent() == page_ &&
                qobject_cast<QTimer*>(watched)) {
                turns_.count();
            }
            return false;
        }

    private:
        WorkflowsTab* page_;
        PerPass& turns_;
    } counter(page.get(), turns);
    qApp->installEventFilter(&counter);

    // Scrolling down in steps while the cards come, then a relisting there.
    for (int step = 1; step <= 12; ++step) {
        bar(*page)->setValue(bar(*page)->maximum() * step / 12);
        for (int turn = 0; turn < 4; ++turn) QCoreApplication::processEvents();
    }
    QSignalSpy listed(page.get(), &WorkflowsTab::workflows_listed);
    page->refresh_btn->click();
    ASSERT_TRUE(listed.wait(60000));
    ASSERT_TRUE(settle(*page));
    qApp->removeEventFilter(&counter);

    EXPECT_GT(turns.total, 12);
    EXPECT_EQ(turns.most, 1);
    WorkflowCard* last = page->cards[kCount - 1].workflow_card;
    ASSERT_NE(last, nullptr);
    EXPECT_TRUE(last->isVisible());
}

// A listing again (Refresh, a Setup saved, the folder changed) leaves the
// page where the user had scrolled it, with the cards there built.
TEST_F(WorkflowsTabLongListTest, ARelistingKeepsTheScrollPosition) {
    const auto page = show_long_list();
    ASSERT_NE(page, nullptr);
    bar(*page)->setValue(bar(*page)->maximum() / 2);
    ASSERT_TRUE(settle(*page));
    const int position = bar(*page)->value();
    ASSERT_GT(position, 0);
    const std::vector<std::size_t> before = built_rows(*page);

    int lowest = position;
    QTimer watcher;
    watcher.setInterval(0);
    QObject::connect(&watcher, &QTimer::timeout, [&] { lowest = std::min(lowest, bar(*page)->value()); });
    watcher.start();
    QSignalSpy listed(page.get(), &WorkflowsTab::workflows_listed);
    page->refresh_btn->click();
    ASSERT_TRUE(listed.wait(60000));
    ASSERT_TRUE(settle(*page));
    watcher.stop();
    EXPECT_EQ(bar(*page)->value(), position);
    EXPECT_EQ(lowest, position);
    EXPECT_TRUE(page->user_section->header()->text().endsWith(QStringLiteral("(%1)").arg(kCount)));
    EXPECT_EQ(built_rows(*page), before);
    for (const std::size_t row : built_rows(*page))
        EXPECT_TRUE(page->cards[row].workflow_card->isVisible()) << row;
}

}  // namespace
}  // namespace ostrevan
