// The Workflows page's listing: what it lists and publishes, the linked user
// folder, and which ComfyUI it asks.

#include "tests/support/wheel_turn.h"
#include "tests/workflows/ui/workflows_tab_fixture.h"

namespace ostrevan {
namespace {

using namespace workflows_tab_test;

// Follows one listing from manifest to saved state, cache folder, cards and section headers. Two
// of the workflow files written here belong to listed ids; elsewhere.json does not, so no cache
// file of that name may appear.
TEST_F(WorkflowsTabTest, ListsTheBridgeManifestAndFillsStateAndCache) {
    home.write("bridge/workflows/manifest.json", kBridgeManifest);
    home.write("bridge/workflows/cloud_a.json", kApiWorkflow);
    home.write("bridge/workflows/LOCAL_one.json", R"({"local": true})");
    home.write("bridge/workflows/elsewhere.json", kApiWorkflow);
    auto page = open_page();

    EXPECT_EQ(Face(page).info_label()->text(), "Loaded 3 API + 2 Local workflow(s).");
    EXPECT_EQ(Face(page).info_label()->property("status").toString(), "ok");
    EXPECT_FALSE(Face(page).info_label()->isHidden());
    EXPECT_EQ(state_ids(), (QStringList{"cloud_a", "cloud_b", "cloud_c", "LOCAL_one", "LOCAL_two"}));
    // Loaded afresh from disk, so these checks cover what the listing saved and not just what the
    // page holds in memory. Hosted entries come first, which puts LOCAL_one at index 3, right
    // after the three cloud ones.
    const Json state = ServiceState::load().workflows;
    EXPECT_EQ(state[0]["source"], "API");
    EXPECT_EQ(state[3]["source"], "OstrevanLocal");
    EXPECT_TRUE(QFileInfo::exists(WORKFLOW_CACHE_DIR() + "/cloud_a.json"));
    EXPECT_TRUE(QFileInfo::exists(WORKFLOW_CACHE_DIR() + "/LOCAL_one.json"));
    EXPECT_FALSE(QFileInfo::exists(WORKFLOW_CACHE_DIR() + "/elsewhere.json"));
    EXPECT_EQ(Face(page).cards().size(), 5u);
    // Product-local entries get their setup card, on the listing's ComfyUI folder.
    const auto* local = qobject_cast<LocalWorkflowCard*>(Face(page).cards()[3].widget.data());
    ASSERT_TRUE(local);
    // The cards list mixes two widget kinds. A product-local entry leaves workflow_card null,
    // while the hosted card at index 2 has it set, so code that walks the cards has to check that
    // pointer.
    EXPECT_FALSE(Face(page).cards()[3].workflow_card);
    EXPECT_EQ(local->wf_info["id"], "LOCAL_one");
    EXPECT_EQ(local->bridge_dir, home.file("bridge"));
    EXPECT_EQ(local->comfyui_dir, comfyui_dir());
    EXPECT_TRUE(Face(page).local_section()->content()->isAncestorOf(local));
    // The card hands out the cached copy of the workflow, not the file in the bridge folder it
    // came from.
    EXPECT_EQ(Face(page).cards()[3].workflow_file(),
              std::optional<QString>(WORKFLOW_CACHE_DIR() + "/LOCAL_one.json"));
    EXPECT_EQ(local->status_lbl->text(), "Setup metadata missing \u2014 click Verify Setup");
    EXPECT_TRUE(Face(page).cloud_section()->header()->text().endsWith("Ostrevan Cloud Workflows  (3)"));
    EXPECT_TRUE(Face(page).local_section()->header()->text().endsWith("Ostrevan Local Workflows  (2)"));
    EXPECT_EQ(Face(page).user_local_wf_status()->text(), "No folder set");
    EXPECT_TRUE(Face(page).user_local_wf_hint()->text().startsWith("Pick a Local Workflow Folder above"));

    // The hosted card's unreadable version leaves its entry, in memory at
    // once and in the file with the next save.
    ASSERT_TRUE(Face(page).cards()[2].workflow_card);
    EXPECT_EQ(Face(page).cards()[2].workflow_card->ver_lbl->text(), "v?");
    EXPECT_FALSE(Face(page).state().workflows[2].contains("version"));
    ASSERT_TRUE(Face(page).state().save());
    EXPECT_FALSE(ServiceState::load().workflows[2].contains("version"));

    // A header click folds the section and drops the count until the next listing.
    Face(page).cloud_section()->header()->click();
    EXPECT_FALSE(Face(page).cloud_section()->header()->text().contains("("));
}

// A wheel over a card's setup-version chooser that the user has not
// focused scrolls the page: the sidecar keeps its version, the settings
// stay as they were.
TEST_F(WorkflowsTabTest, AWheelOverAVersionChooserScrollsThePageAndKeepsTheSidecar) {
    // Twelve cards are meant to make the page taller than its visible part. Without something to
    // scroll, the final scroll check could not pass.
    constexpr int kCards = 12;
    for (int i = 0; i < kCards; ++i) {
        const QString name = QStringLiteral("mine/flow_%1.json").arg(i);
        home.write(name, kApiWorkflow);
        // The version stored in this sidecar is what the chooser shows as "v2" further down.
        Json mapping = J(R"({"prompt": {"node_key": "6", "input_name": "text"}, "workflow_version": 2})");
        ASSERT_TRUE(_save_workflow_mapping(home.file(name), mapping).status.ok);
    }
    auto page = show_user_cards(kCards);
    ASSERT_TRUE(page);
    WorkflowCard* card = user_cards(*page).front();
    QComboBox* chooser = card->version_combo;
    ASSERT_TRUE(chooser->isEnabled());
    ASSERT_EQ(chooser->currentText(), QStringLiteral("v2"));
    const QString sidecar = _workflow_mapping_sidecar_path(qstr(card->wf_info["path"]));
    // Raw bytes are kept instead of parsed values, so a sidecar written again with the same values
    // in another layout would also count as a change.
    const QByteArray written = test::bytes_of(sidecar);
    ASSERT_FALSE(written.isEmpty());
    const QByteArray settings = test::bytes_of(get_config_path());
    // The scroll range is set once the cards are laid out, which takes some turns of the event
    // loop. A wheel turned before that would move nothing.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return Face(page).scroll_area()->verticalScrollBar()->maximum() > 0; }));
    // Starting from the top means that a position above zero afterwards can be put down to the
    // wheel.
    ASSERT_EQ(test::scrolled_down(chooser), 0);

    test::turn_wheel(chooser, 1);
    // Both halves matter: a chooser that swallowed the wheel without changing would pass this
    // check and still fail the scroll check after it.
    EXPECT_EQ(chooser->currentText(), QStringLiteral("v2"));
    EXPECT_GT(test::scrolled_down(chooser), 0);
    EXPECT_EQ(test::bytes_of(sidecar), written);
    EXPECT_EQ(test::bytes_of(get_config_path()), settings);
}

// Three manifests exist at once, and the one under the doubled workflows folder wins outright: ids
// from the other two are not merged in. Its entry names no source and is counted as API.
TEST_F(WorkflowsTabTest, ThePackageManifestComesFirst) {
    home.write("bridge/workflows/manifest.json", kBridgeManifest);
    home.write(".ostrevan/workflows/manifest.json", R"({"workflows": [{"id": "old_layout"}]})");
    home.write(".ostrevan/workflows/workflows/manifest.json", R"({"workflows": [{"id": "pkg"}]})");
    auto page = open_page();
    EXPECT_EQ(state_ids(), QStringList{"pkg"});
    EXPECT_EQ(Face(page).info_label()->text(), "Loaded 1 API workflow(s).");
}

// A listing that finds nothing warns on the page but leaves the saved list alone, so the entry
// stored before the page opened must survive it.
TEST_F(WorkflowsTabTest, NothingFoundKeepsThePublishedList) {
    ServiceState state = ServiceState::load();
    state.workflows = J(R"([{"id": "kept"}])");
    ASSERT_TRUE(state.save());
    auto page = open_page();
    EXPECT_EQ(Face(page).info_label()->text(), "No workflows found.");
    EXPECT_EQ(Face(page).info_label()->property("status").toString(), "warn");
    EXPECT_EQ(state_ids(), QStringList{"kept"});
}

// The ComfyUI folder already holds auto_flow.json, yet it stays out until the user links a folder.
// Linking mine therefore brings in two workflows, one from each folder.
TEST_F(WorkflowsTabTest, UserFoldersAreListedOnlyOnceAFolderIsLinked) {
    home.write("bridge/workflows/manifest.json", R"({"workflows": [{"id": "cloud_a"}]})");
    home.write("Comfy/user/default/workflows/auto_flow.json", kApiWorkflow);
    home.write("mine/my-first_flow.json", kApiWorkflow);
    auto page = open_page();
    EXPECT_EQ(state_ids(), QStringList{"cloud_a"});
    EXPECT_TRUE(user_cards(*page).empty());
    // The "danger" property goes with the button's Unload role, so false here means the page sees
    // no linked folder.
    EXPECT_FALSE(Face(page).user_local_wf_load_btn()->property("danger").toBool());

    link_folder(home.file("mine"));
    relist(*page);
    // The order is hosted entries, then the linked folder, then the folders found by themselves.
    // The indices used below rely on it.
    EXPECT_EQ(state_ids(), (QStringList{"cloud_a", "my-first_flow", "auto_flow"}));
    const Json state = ServiceState::load().workflows;
    EXPECT_EQ(state[1]["source"], "Local");
    EXPECT_EQ(state[1]["name"], "My First Flow");
    EXPECT_EQ(state[2]["source"], "AutoLocal");
    // The entry points at the user's own file, not at a copy in the cache.
    EXPECT_EQ(state[2]["path"], u8(home.file("Comfy/user/default/workflows/auto_flow.json")));
    EXPECT_EQ(ServiceState::load().local_workflows_dir, home.file("mine"));
    // Local and AutoLocal entries share the User count: one of each gives 2.
    EXPECT_EQ(Face(page).info_label()->text(), "Loaded 1 API + 2 User workflow(s).");
    EXPECT_EQ(Face(page).user_local_wf_status()->text(), "Loaded 2 workflow(s)");
    EXPECT_TRUE(Face(page).user_local_wf_load_btn()->property("danger").toBool());
    EXPECT_EQ(Face(page).user_local_wf_load_btn()->text(), "Unload");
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
    // In both cases the outcome equals the starting point: "load" begins without a link and ends
    // without one, "unload" begins linked to mine and stays linked.
    const Case cases[] = {
        {"load", QString(), home.file("other"), false},
        {"unload", home.file("mine"), home.file("mine"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        link_folder(c.linked);
        auto page = open_page();
        // The opening listing has to finish before the folder is locked, so that the status read
        // after the click is the click's own and not one set by the listing.
        wait_idle(*page);
        Face(page).user_local_wf_picker()->set_path(c.picked);
        // Declared inside the loop, so the lock ends with its case, before link_folder has to
        // write the settings for the next one.
        test::ReadOnlyFolder locked(get_config_dir());
        // Permission bits may not bind the user running the test, root for instance. The skip
        // leaves the whole test, not just this case.
        if (!locked.holds()) GTEST_SKIP() << "the folder cannot be made read-only here";
        Face(page).user_local_wf_load_btn()->click();
        EXPECT_TRUE(Face(page).user_local_wf_status()->text().startsWith(prefix))
            << Face(page).user_local_wf_status()->text().toStdString();
        EXPECT_EQ(Face(page).user_local_wf_status()->property("status").toString(), "error");
        EXPECT_EQ(Face(page).user_local_wf_picker()->path(), c.picked);
        EXPECT_EQ(Face(page).user_local_wf_load_btn()->property("danger").toBool(), c.loaded_after);
        EXPECT_EQ(json_string(load_config(), "local_workflows_dir"), c.linked);
    }
}

TEST_F(WorkflowsTabTest, UserWorkflowNamesDuplicatesAndReservedIds) {
    home.write("bridge/workflows/manifest.json", R"({"workflows": [{"id": "taken"}]})");
    home.write("mine/taken.json", kApiWorkflow);  // a hosted id
    // A name made of blanks counts as no name, so the title is used.
    home.write("mine/named.json", R"({"name": "  ", "title": "Titled"})");
    home.write("mine/sidecar_named.json", kApiWorkflow);
    // This sidecar is not listed as a workflow of its own. It supplies the entry's trimmed display
    // name, and its version 3 is published as the text "3".
    home.write("mine/sidecar_named.ostrevan.houdini.json",
               R"({"display_name": " Shown ", "workflow_version": 3})");
    home.write("mine/list.json", R"([1, 2])");  // not an object
    home.write("mine/broken.json", R"({"a": )");
    home.write("mine/manifest.json", R"({"workflows": []})");  // listed, never cached
    home.write("mine/Workflows.json", R"({"x": 1})");
    home.write("mine/upper.JSON", kApiWorkflow);             // not *.json
    // The linked folder is read first, so its file keeps the id "named"; the path check below
    // proves which of the two was taken.
    home.write("Comfy/workflows/named.json", kApiWorkflow);  // second folder: same id
    link_folder(home.file("mine"));
    auto page = open_page();

    // taken appears once, as the hosted entry. Capitals sort before small letters, hence Workflows
    // ahead of manifest. The array, the broken file and upper.JSON are left out without stopping
    // the rest.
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

TEST_F(WorkflowsTabTest, LinkedFolderThatIsGoneStillLocksThePicker) {
    home.write("Comfy/user/workflows/auto.json", kApiWorkflow);
    link_folder(home.file("gone"));
    auto page = open_page();
    EXPECT_EQ(state_ids(), QStringList{"auto"});
    EXPECT_EQ(ServiceState::load().workflows[0]["source"], "AutoLocal");
    EXPECT_TRUE(Face(page).user_local_wf_picker()->line->isReadOnly());
    EXPECT_EQ(Face(page).user_local_wf_load_btn()->text(), "Unload");
}

TEST_F(WorkflowsTabTest, LoadAndUnload) {
    home.write("bridge/workflows/manifest.json", R"({"workflows": [{"id": "cloud_a"}]})");
    home.write("mine/a.json", kApiWorkflow);
    home.write("mine/b.json", kApiWorkflow);
    // A sidecar next to b.json, which must not raise the count: the folder still loads as 2
    // workflows.
    home.write("mine/b.ostrevan.houdini.json", R"({})");
    auto page = open_page();

    Face(page).user_local_wf_picker()->set_path("");
    Face(page).user_local_wf_load_btn()->click();
    EXPECT_EQ(Face(page).user_local_wf_status()->text(), "No folder set");
    EXPECT_TRUE(page->_active_signals.isEmpty());  // no listing

    Face(page).user_local_wf_picker()->set_path(home.file("nowhere"));
    Face(page).user_local_wf_load_btn()->click();
    EXPECT_EQ(Face(page).user_local_wf_status()->text(), "Directory does not exist");
    EXPECT_EQ(Face(page).user_local_wf_status()->property("status").toString(), "error");

    Face(page).user_local_wf_picker()->set_path(home.file("mine"));
    Face(page).user_local_wf_load_btn()->click();
    // Checked before wait_idle, so the count has to be on the page as soon as the click returns,
    // ahead of the listing that follows.
    EXPECT_EQ(Face(page).user_local_wf_status()->text(), "Loaded 2 workflow(s)");
    EXPECT_EQ(json_string(load_config(), "local_workflows_dir"), home.file("mine"));
    EXPECT_EQ(Face(page).user_local_wf_load_btn()->text(), "Unload");
    EXPECT_FALSE(Face(page).user_local_wf_picker()->browse_btn->isEnabled());
    wait_idle(*page);
    EXPECT_EQ(state_ids(), (QStringList{"cloud_a", "a", "b"}));

    // A read-only line still accepts setText from code. With a folder linked, the click unloads
    // whatever the line says, so other is neither checked nor loaded.
    Face(page).user_local_wf_picker()->line->setText(home.file("other"));
    Face(page).user_local_wf_load_btn()->click();
    // The fallback "unset" tells a stored empty string from a missing key: unloading must write
    // the empty value.
    EXPECT_EQ(json_string(load_config(), "local_workflows_dir", "unset"), "");
    EXPECT_EQ(Face(page).user_local_wf_picker()->path(), "");
    EXPECT_EQ(Face(page).user_local_wf_status()->text(), "No folder set");
    EXPECT_EQ(Face(page).user_local_wf_load_btn()->text(), "Load");
    EXPECT_TRUE(Face(page).user_local_wf_load_btn()->property("primary").toBool());
    wait_idle(*page);
    EXPECT_EQ(state_ids(), QStringList{"cloud_a"});
}

// Listings never overlap: visits while one runs ask for one more listing
// after it, however many they are, and that one shows what the last visit
// would have found.
TEST_F(WorkflowsTabTest, VisitsDuringAListingStartOneMoreAfterIt) {
    home.write("bridge/workflows/manifest.json", R"({"workflows": [{"id": "first"}]})");
    // Declared before the page, so the gates and the counter the hook refers to outlive it.
    test::Gate reached, release;
    // Atomic because the hook counts on the listing's worker while the test reads the total from
    // its own thread.
    std::atomic<int> ran{0};
    WorkflowsTab::listing_worker_hook() = [&](quint64 listing) {
        ++ran;
        // Only the first listing is held at the gate; the later one runs straight through.
        if (listing != 1) return;
        reached.open();
        release.wait();
    };
    ScriptedWorkflowsTab page;
    // Constructing the page is enough to start listing 1; nothing has called _load_workflows yet.
    ASSERT_TRUE(reached.wait());
    home.write("bridge/workflows/manifest.json", R"({"workflows": [{"id": "first"}, {"id": "second"}]})");
    for (int visit = 0; visit < 10; ++visit) page._load_workflows();
    // Ten visits have been asked for, but the serial stays at 1 while the first listing is held:
    // they are remembered, not started.
    EXPECT_EQ(page.listing_serial(), 1u);
    release.open();
    // The held listing read the first manifest; only the one after it reads
    // the second.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return page.settled() && state_ids() == QStringList{"first", "second"};
        },
        30000));
    // Waiting until the page is idle gives a surplus listing the chance to show up in the counts.
    // One held run plus one for all ten visits makes 2.
    wait_idle(page);
    EXPECT_EQ(ran.load(), 2);
    EXPECT_EQ(page.listing_serial(), 2u);
    EXPECT_EQ(state_ids(), (QStringList{"first", "second"}));
    EXPECT_EQ(Face(page).cards().size(), 2u);
    EXPECT_EQ(Face(page).info_label()->text(), "Loaded 2 API workflow(s).");
}

TEST_F(WorkflowsTabTest, WithoutAnEngineTheStateThenTheSettingsNameTheComfyUI) {
    auto page = open_page();
    // An address in the state would win over the settings, so it is emptied to let the cases below
    // reach them.
    Face(page).state().comfyui_url.clear();
    struct Case {
        const char* settings;
        const char* url;
    };
    // The source picks which port key counts, ignoring case and surrounding blanks, and a port may
    // be given as text. With "ostrevan", "9100" is used and the local 9000 ignored. A local port
    // of 80 is not accepted and gives way to 8188, while empty settings give 8288.
    const Case cases[] = {
        {R"({})", "http://127.0.0.1:8288"},
        {R"({"comfyui_source": " LOCAL ", "local_comfyui_port": 9000})", "http://127.0.0.1:9000"},
        {R"({"comfyui_source": "ostrevan", "port": "9100", "local_comfyui_port": 9000})",
         "http://127.0.0.1:9100"},
        {R"({"comfyui_source": "local", "local_comfyui_port": 80})", "http://127.0.0.1:8188"},
    };
    for (const Case& c : cases) {
        // The same page serves all cases, so the address has to follow the settings as saved at
        // the time of the call.
        ASSERT_TRUE(save_config(J(c.settings)));
        EXPECT_EQ(Face(page).active_comfyui_url(), QString::fromLatin1(c.url)) << c.settings;
    }
    // The last case's settings are still saved and would give port 8188; the state's address
    // overrides them, stripped of its blanks and trailing slashes.
    Face(page).state().comfyui_url = QStringLiteral(" http://127.0.0.1:8555// ");
    EXPECT_EQ(Face(page).active_comfyui_url(), QStringLiteral("http://127.0.0.1:8555"));
}

TEST(WorkflowListingText, StatusLine) {
    // Groups with a count of zero are left out, along with their plus sign.
    EXPECT_EQ(workflow_listing_status_text(3, 2, 0), "Loaded 3 API + 2 Local workflow(s).");
    EXPECT_EQ(workflow_listing_status_text(0, 0, 4), "Loaded 4 User workflow(s).");
    EXPECT_EQ(workflow_listing_status_text(1, 1, 1), "Loaded 1 API + 1 Local + 1 User workflow(s).");
}

TEST(WorkflowListingText, NamesFromIds) {
    EXPECT_EQ(workflow_name_from_id("my-first_flow"), "My First Flow");
    // A digit ends a word, so the letter after it is capitalised, and the remaining letters are
    // lowered: sdXL becomes Sdxl, then 2, then Turbo.
    EXPECT_EQ(workflow_name_from_id("sdXL2turbo"), "Sdxl2Turbo");
    // Letters outside ASCII follow the same rule, in both directions.
    EXPECT_EQ(workflow_name_from_id("ÉTÉ_été"), "Été Été");
}

TEST_F(WorkflowsTabTest, FoldersOfUserWorkflowsInOrderEachOnce) {
    QDir().mkpath(home.file("mine"));
    QDir().mkpath(home.file("Comfy/workflows"));
    QDir().mkpath(home.file("Comfy/user/default/workflows"));
    QDir().mkpath(home.file("ComfyUI/user/workflows"));
    QDir().mkpath(home.file(".ostrevan/comfyui_ostrevan/workflows"));
    // The folders are worked out from the settings passed in, so a changed copy is enough and
    // nothing has to be saved.
    Json s = settings;
    // This spelling leads to Comfy/workflows, which is also one of the automatic folders. The
    // result holds it once, in first place and as the user wrote it, so duplicates must be found
    // by the folder meant and not by the text.
    s["local_workflows_dir"] = u8(home.file("Comfy/workflows/../workflows"));
    EXPECT_EQ(Face::collect_local_workflow_dirs(s),
              (QStringList{home.file("Comfy/workflows/../workflows"),
                           home.file("Comfy/user/default/workflows"), home.file("ComfyUI/user/workflows"),
                           home.file(".ostrevan/comfyui_ostrevan/workflows")}));
    // A leading tilde is expanded to the home folder before the path is returned.
    s["local_workflows_dir"] = "~/mine";
    EXPECT_EQ(Face::collect_local_workflow_dirs(s).first(), home.file("mine"));
}

// A long list on a shown page: only the cards near the visible part are
// built, every workflow is still counted, listed and published, and the

}  // namespace
}  // namespace ostrevan
