// The Workflows page's actions: the missing-node check, Setup of a user
// workflow's mapping and Edit in ComfyUI.

#include "tests/workflows/ui/workflows_tab_fixture.h"

namespace ostrevan {
namespace {

using namespace workflows_tab_test;

// One check covers all three kinds of card: hosted, product-local and the user's own. The page
// lists each missing type once with the workflows that use it, and each card that is checked
// reports on its own file.
TEST_F(WorkflowsTabTest, MissingNodesAgainstTheRunningComfyUI) {
    test::FakeComfyUI comfy;
    comfy.start();
    home.write("bridge/workflows/manifest.json", kBridgeManifest);
    // KSampler is known to the fake server, so of the two types in this file only OtherMissing may
    // be reported.
    home.write("bridge/workflows/LOCAL_two.json", R"({"1": {"class_type": "OtherMissing", "inputs": {}},
                                                      "2": {"class_type": "KSampler", "inputs": {}}})");
    home.write("mine/flow.json", kApiWorkflow);
    link_folder(home.file("mine"));
    auto page = open_page();
    // The trailing slash is deliberate: the requests must work with it as they do without it in
    // the next test.
    Face(page).state().comfyui_url = comfy.url() + "/";
    QSignalSpy checked(page.get(), &WorkflowsTab::missing_nodes_checked);
    Face(page).check_nodes_btn()->click();
    // The button and the text change before click() returns, while the answer arrives later
    // through missing_nodes_checked.
    EXPECT_FALSE(Face(page).check_nodes_btn()->isEnabled());
    EXPECT_EQ(Face(page).info_label()->text(), "Checking nodes against ComfyUI\u2026");
    ASSERT_TRUE(checked.wait(30000));

    EXPECT_TRUE(Face(page).check_nodes_btn()->isEnabled());
    EXPECT_EQ(Face(page).info_label()->text(), "2 missing node type(s) found.");
    EXPECT_FALSE(Face(page).missing_group()->isHidden());
    // The count above is one of node types: MysteryNode and OtherMissing make 2, with one line
    // each and the workflow's name in brackets.
    EXPECT_EQ(Face(page).missing_text()->toPlainText(),
              "  MysteryNode  (used by: Local One)\n  OtherMissing  (used by: Local Two)");
    ASSERT_EQ(Face(page).cards().size(), 6u);
    EXPECT_TRUE(Face(page).cards()[0].workflow_card->status_lbl->isHidden());  // hosted
    // Product-local cards: the check writes into their own status line.
    const auto* local_one = qobject_cast<LocalWorkflowCard*>(Face(page).cards()[3].widget.data());
    const auto* local_two = qobject_cast<LocalWorkflowCard*>(Face(page).cards()[4].widget.data());
    ASSERT_TRUE(local_one && local_two);
    EXPECT_EQ(local_one->status_lbl->text(), "Missing 1 node(s): MysteryNode");
    EXPECT_EQ(local_one->status_lbl->property("status").toString(), "warn");
    EXPECT_EQ(local_two->status_lbl->text(), "Missing 1 node(s): OtherMissing");
    EXPECT_EQ(Face(page).cards()[5].workflow_card->status_lbl->text(), "All nodes installed");

    // The server still answers, but an error status on this route is enough for the page to call
    // ComfyUI not reachable.
    comfy.set_reply(test::kRouteSystemStats, test::FakeReply{503});
    Face(page).check_nodes_btn()->click();
    ASSERT_TRUE(checked.wait(30000));
    EXPECT_EQ(Face(page).info_label()->text(), "ComfyUI is not reachable. Start it first.");
    EXPECT_EQ(Face(page).info_label()->property("status").toString(), "error");
    EXPECT_TRUE(Face(page).check_nodes_btn()->isEnabled());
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
    Face(page).state().comfyui_url = comfy.url();
    ASSERT_EQ(Face(page).cards().size(), 1u);
    WorkflowCard* card = Face(page).cards()[0].workflow_card;
    ASSERT_TRUE(card);

    // One pair of gates for each of the three checks held below. The worker opens `reached` when
    // it gets to the hook and then waits for `release`, which lets the test fix the order in which
    // the checks finish.
    std::array<test::Gate, 3> reached, release;
    // Written by the test and read by the workers, hence atomic. While it is 0 the hook holds
    // nothing back.
    std::atomic<quint64> first_held{0};
    WorkflowsTab::node_check_worker_hook() = [&](quint64 check) {
        const quint64 first = first_held.load();
        // Gates are picked by distance from the first held check: if that is number 5, checks 5, 6
        // and 7 use gates 0, 1 and 2, and 8 passes freely. The lower bound comes first because the
        // subtraction is unsigned.
        if (first == 0 || check < first || check >= first + reached.size()) return;
        reached[check - first].open();
        release[check - first].wait();
    };
    // node_check_serial() is the number of the latest check started, so the next one gets this
    // plus one.
    first_held = page->node_check_serial() + 1;
    QSignalSpy checked(page.get(), &WorkflowsTab::missing_nodes_checked);

    // 1. An older check finishing after a newer one changes nothing.
    Face(page).check_missing_nodes();
    // By now the older check has read the file with MysteryNode, so rewriting it below affects
    // only the newer check.
    ASSERT_TRUE(reached[0].wait());
    home.write("mine/flow.json", kApiWorkflow);
    release[1].open();  // the newer check runs through
    Face(page).check_missing_nodes();
    ASSERT_TRUE(checked.wait(30000));
    EXPECT_EQ(Face(page).info_label()->text(), "All required nodes are installed.");
    release[0].open();
    wait_idle(*page);
    // The overtaken check does not emit missing_nodes_checked at all; waiting for idle first makes
    // sure that it had its chance.
    EXPECT_EQ(checked.count(), 1);
    EXPECT_EQ(Face(page).info_label()->text(), "All required nodes are installed.");
    EXPECT_TRUE(Face(page).missing_group()->isHidden());
    EXPECT_EQ(card->status_lbl->text(), "All nodes installed");
    EXPECT_TRUE(Face(page).check_nodes_btn()->isEnabled());

    // 2. A listing in between: the check's answer is about cards that are
    // gone, so the new cards and the listing's texts stay.
    home.write("mine/flow.json", kMystery);
    Face(page).check_missing_nodes();
    // The third check, held with its answer about the old cards while the page lists the folder
    // again.
    ASSERT_TRUE(reached[2].wait());
    QSignalSpy listed(page.get(), &WorkflowsTab::workflows_listed);
    page->_load_workflows();
    ASSERT_TRUE(listed.wait(30000));
    ASSERT_EQ(Face(page).cards().size(), 1u);
    // The listing has replaced the cards, so the earlier pointer must not be used any more.
    card = Face(page).cards()[0].workflow_card;
    const QString listed_badge = card->status_lbl->text();
    release[2].open();
    // Unlike an overtaken check, this one is still the latest, so it reports its end and the
    // button comes back on; only its results are dropped.
    ASSERT_TRUE(checked.wait(30000));
    wait_idle(*page);
    EXPECT_EQ(Face(page).info_label()->text(), "Loaded 1 User workflow(s).");
    EXPECT_EQ(card->status_lbl->text(), listed_badge);
    EXPECT_TRUE(Face(page).missing_group()->isHidden());
    EXPECT_TRUE(Face(page).check_nodes_btn()->isEnabled());

    // 3. The cards show what the worker read, as the list does, even when
    // the file changes before the answer arrives.
    WorkflowsTab::node_check_worker_hook() = [&](quint64) { home.write("mine/flow.json", kApiWorkflow); };
    Face(page).check_missing_nodes();
    ASSERT_TRUE(checked.wait(30000));
    EXPECT_EQ(Face(page).missing_text()->toPlainText(), "  MysteryNode  (used by: Flow)");
    EXPECT_EQ(card->status_lbl->text(), "Missing 1 node(s): MysteryNode");
}

TEST_F(WorkflowsTabTest, SetupSavesTheMappingAndRefreshesTheCard) {
    home.write("mine/flow.json", kApiWorkflow);
    link_folder(home.file("mine"));
    auto page = open_page();
    auto cards = user_cards(*page);
    ASSERT_EQ(cards.size(), 1u);
    QSignalSpy finished(page.get(), &WorkflowsTab::setup_finished);

    // next_mapping supplies the editor's answer in this fixture: nullopt means cancelled, a
    // mapping means saved.
    page->next_mapping = std::nullopt;
    cards[0]->setup_btn->click();
    EXPECT_EQ(Face(page).info_label()->text(), "Preparing setup for \"Flow\"...");
    ASSERT_TRUE(finished.wait(30000));
    EXPECT_EQ(Face(page).info_label()->text(), "Workflow setup cancelled.");
    // The workflow is parsed before the editor is asked, so the parsed form is there even after a
    // cancel.
    EXPECT_TRUE(page->last_parsed.contains("params"));

    page->next_mapping = J(R"({"prompt": {"node_key": "6", "input_name": "text"},
                               "outputs": [{"node_key": "9", "role": "primary"}], "display_name": " Nice Flow "})");
    cards[0]->setup_btn->click();
    ASSERT_TRUE(finished.wait(30000));
    // The message uses the name the card had when Setup was clicked. The new display name is
    // trimmed and then shows up in both the card's entry and the page's own list.
    EXPECT_EQ(Face(page).info_label()->text(), "Saved workflow setup for \"Flow\".");
    EXPECT_TRUE(QFileInfo::exists(home.file("mine/flow.ostrevan.houdini.json")));
    EXPECT_EQ(cards[0]->status_lbl->text(), "Ready (prompt \u2022 1 output (primary))");
    EXPECT_EQ(cards[0]->setup_btn->text(), "Edit Setup");
    EXPECT_TRUE(cards[0]->edit_btn->isEnabled());
    EXPECT_EQ(cards[0]->wf_info["name"], "Nice Flow");
    // The mapping names no workflow_version, and the saved setup counts as version 1.
    EXPECT_EQ(cards[0]->wf_info["version"], "1");
    EXPECT_EQ(Face(page).state().workflows[0]["name"], "Nice Flow");

    // A blank display name leaves the name; a file that vanished warns.
    page->next_mapping = J(R"({"prompt": {"node_key": "6", "input_name": "text"}, "display_name": "  "})");
    cards[0]->setup_btn->click();
    ASSERT_TRUE(finished.wait(30000));
    EXPECT_EQ(cards[0]->wf_info["name"], "Nice Flow");

    ASSERT_TRUE(QFile::remove(home.file("mine/flow.json")));
    // Needs no waiting: the missing file is noticed, and the warning given, before the call
    // returns.
    Face(page).open_workflow_setup(cards[0]);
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
    // The number the next listing will get. The hook stops that one only, so the listing at the
    // end of the test runs through.
    const quint64 held = page->listing_serial() + 1;
    WorkflowsTab::listing_worker_hook() = [&](quint64 listing) {
        if (listing != held) return;
        reached.open();
        release.wait();
    };
    QSignalSpy listed(page.get(), &WorkflowsTab::workflows_listed);
    page->_load_workflows();
    // The listing must have reached the hook before Setup is clicked; otherwise it might read the
    // files after the save and the test would prove nothing.
    ASSERT_TRUE(reached.wait());

    QSignalSpy finished(page.get(), &WorkflowsTab::setup_finished);
    page->next_mapping = J(R"({"prompt": {"node_key": "6", "input_name": "text"},
                               "outputs": [{"node_key": "9", "role": "primary"}], "display_name": "Nice Flow"})");
    user_cards(*page)[0]->setup_btn->click();
    ASSERT_TRUE(finished.wait(30000));
    // The save takes effect on the card while the older listing is still held, which gives the
    // state that must survive it.
    ASSERT_EQ(user_cards(*page)[0]->status_lbl->text(), "Ready (prompt \u2022 1 output (primary))");

    release.open();
    ASSERT_TRUE(listed.wait(30000));
    wait_idle(*page);
    // The cards are fetched again because a listing may have replaced the widgets.
    const auto cards = user_cards(*page);
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0]->status_lbl->text(), "Ready (prompt \u2022 1 output (primary))");
    EXPECT_EQ(cards[0]->setup_btn->text(), "Edit Setup");
    EXPECT_TRUE(cards[0]->edit_btn->isEnabled());
    EXPECT_TRUE(cards[0]->open_workflow_file_btn->isEnabled());
    EXPECT_EQ(cards[0]->wf_info["name"], "Nice Flow");
    EXPECT_EQ(Face(page).state().workflows[0]["name"], "Nice Flow");

    // A listing that starts after the save uses its own reading.
    relist(*page);
    EXPECT_EQ(user_cards(*page)[0]->status_lbl->text(), "Ready (prompt \u2022 1 output (primary))");
}

// A setup version that cannot be written is said on the page and in the
// diagnostics log, not only in manager.log.
TEST_F(WorkflowsTabTest, AFailedSetupVersionWriteShowsOnThePage) {
    // A name so long that the temporary file beside the sidecar cannot be made.
    const QString stem(226, QLatin1Char('w'));
    // Both files are in place before the page lists the folder, so the card starts out mapped,
    // with version 2 and an enabled chooser.
    home.write("mine/" + stem + ".json", kApiWorkflow);
    home.write("mine/" + stem + ".ostrevan.houdini.json",
               R"({"prompt": {"node_key": "6", "input_name": "text"}, "workflow_version": 2})");
    link_folder(home.file("mine"));
    auto page = open_page();
    const auto cards = user_cards(*page);
    ASSERT_EQ(cards.size(), 1u);
    ASSERT_TRUE(cards[0]->version_combo->isEnabled());
    cards[0]->version_combo->setCurrentIndex(cards[0]->version_combo->findData("5"));
    EXPECT_TRUE(Face(page).info_label()->text().startsWith("Could not save the setup version: "))
        << Face(page).info_label()->text().toStdString();
    EXPECT_EQ(Face(page).info_label()->property("status").toString(), "error");
    QFile diag(_manager_diag_log_path());
    ASSERT_TRUE(diag.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(diag.readAll()).contains("Could not save the setup version: "));
    // The failed write leaves the old sidecar whole: it can still be read and still says 2, not 5.
    EXPECT_EQ(
        _workflow_version_from_sidecar(_load_workflow_mapping_sidecar(home.file("mine/" + stem + ".json"))),
        2);
}

TEST_F(WorkflowsTabTest, SetupOfAnUnparsableWorkflowWarns) {
    struct Case {
        const char* stem;
        const char* text;
        const char* reason;  // part of the warning after its first line
        const char* name;
    };
    const Case cases[] = {
        {"odd", R"({"not": "a workflow"})", "", "Odd"},
        // Links could mean either node: refused, the doubled id named.
        {"twice",
         R"({"nodes": [{"id": 4, "type": "VAELoader", "widgets_values": ["a.safetensors"]},
                       {"id": 4, "type": "EmptyLatentImage", "widgets_values": [512, 512, 1]}],
             "links": []})",
         "Two nodes have the id 4;", "Twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stem);
        home.write(QStringLiteral("mine/%1.json").arg(QString::fromLatin1(c.stem)), c.text);
        link_folder(home.file("mine"));
        auto page = open_page();
        auto cards = user_cards(*page);
        ASSERT_EQ(cards.size(), 1u);
        QSignalSpy finished(page.get(), &WorkflowsTab::setup_finished);
        warnings.clear();
        cards[0]->setup_btn->click();
        // setup_finished comes after a failure too, just as after a save or a cancel, so one wait
        // serves all outcomes.
        ASSERT_TRUE(finished.wait(30000));
        // The parse failure ends the setup before the editor is run.
        EXPECT_EQ(page->editor_runs, 0);
        ASSERT_EQ(warnings.size(), 1);
        const QString first = QStringLiteral("Workflow Setup|Could not parse the workflow for setup:\n");
        // The first line of the warning is fixed and checked in full; of the reason after it only
        // a fragment is compared.
        EXPECT_TRUE(warnings[0].startsWith(first)) << warnings[0].toStdString();
        EXPECT_TRUE(warnings[0].mid(first.size()).contains(QString::fromUtf8(c.reason)))
            << warnings[0].toStdString();
        EXPECT_EQ(Face(page).info_label()->text(),
                  QStringLiteral("Failed to prepare setup for \"%1\".").arg(QString::fromLatin1(c.name)));
        // The page is closed before its file is removed, so that the next round opens a new page
        // on a folder with just its own workflow and again finds exactly one card.
        page.reset();
        ASSERT_TRUE(
            QFile::remove(home.file(QStringLiteral("mine/%1.json").arg(QString::fromLatin1(c.stem)))));
    }
}

TEST_F(WorkflowsTabTest, EditInComfyUIChecksTheFile) {
    home.write("mine/flow.json", kApiWorkflow);
    // JSON that breaks off in the middle, for the case where the file exists but cannot be read.
    home.write("mine/bad.json", R"({"x": )");
    auto page = open_page();
    // Three unusable entries, each stopped at a later step: no path at all, a path with no file,
    // and a file that does not parse. Each gives one warning, in this order.
    Face(page).open_local_workflow_in_comfy(J(R"({"name": "N"})"));
    Face(page).open_local_workflow_in_comfy(
        J(QStringLiteral(R"({"path": "%1"})").arg(home.file("mine/gone.json")).toStdString()));
    Face(page).open_local_workflow_in_comfy(
        J(QStringLiteral(R"({"path": "%1"})").arg(home.file("mine/bad.json")).toStdString()));
    ASSERT_EQ(warnings.size(), 3);
    EXPECT_EQ(warnings[0], "Open in ComfyUI|This local workflow is missing its disk path.");
    EXPECT_EQ(warnings[1], "Open in ComfyUI|Could not find the local workflow JSON on disk.");
    EXPECT_TRUE(warnings[2].startsWith("Open in ComfyUI|Could not read the local workflow JSON:\n"));
    EXPECT_TRUE(page->opened.empty());

    Face(page).open_local_workflow_in_comfy(
        J(QStringLiteral(R"({"path": "%1"})").arg(home.file("mine/flow.json")).toStdString()));
    ASSERT_EQ(page->opened.size(), 1u);
    // The entry holds nothing but a path, so both strings come from the file's name without its
    // extension.
    EXPECT_EQ(std::get<0>(page->opened[0]), "flow");
    EXPECT_EQ(std::get<1>(page->opened[0]), "flow");
    // Compared as parsed JSON, so formatting plays no part.
    EXPECT_EQ(std::get<2>(page->opened[0]), J(kApiWorkflow));
}

}  // namespace
}  // namespace ostrevan
