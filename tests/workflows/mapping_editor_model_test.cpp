// The mapping editor's rules without its widgets: the mapping a first
// opening builds (against a golden file worked out by hand), the round trip
// through the sidecar, the resolution of saved targets, the output and
// control lists, and the live evaluation with its blocking checks.

#include "manager/workflows/mapping_editor_model.h"
#include "manager/workflows/model_catalog.h"
#include "manager/workflows/workflow_meta.h"

#include "tests/workflows/mapping_fixture.h"

#include <QDateTime>
#include <QFile>

#include <gtest/gtest.h>

namespace ostrevan {
namespace {

using test::J;

// Comparing dumped text instead of Json values makes a failed check show both documents in
// readable form.
std::string pretty(const Json& value) {
    return dump_json(value, kJsonPrettyUnicode);
}

// Common ground for the editor tests. GoogleTest builds a new object for each test, so the fixture
// and the catalog hooks that one test sets do not reach the next.
class MappingModel : public test::HomeTest {
protected:
    // Opens an editor on the fixture workflow with the given sidecar, so a test can stand for a
    // first opening (empty sidecar) or a reopening without saving first. The catalog is handed
    // over here: a test that needs its own hooks has to set them before this call.
    MappingEditorModel model(const Json& sidecar = Json::object(), const Json& info = Json::object()) {
        // The fixture is written only while its path is empty. A test that has already assigned
        // `fixture`, or changed its `parsed` value, keeps its version, and a second call reopens
        // the same workflow.
        if (fixture.path.isEmpty())
            fixture = test::write_mapping_fixture(home, test::mapping_fixture_graph());
        return MappingEditorModel(test::mapping_inputs(fixture, sidecar, info), catalog);
    }
    // A manifest beside the workflow that sets its expectations.
    void write_manifest(const Json& entry) {
        // The id is put in here so that callers pass only the expectations or the resolution
        // policy under test. A second call replaces the whole manifest, since the path is fixed.
        Json e = entry;
        e["id"] = "scenery_depth";
        Json manifest = Json::object();
        manifest["workflows"] = Json::array({e});
        home.write(QStringLiteral("workflows/manifest.json"), QByteArray::fromStdString(dump_json(manifest)));
    }
    // Saves like the Workflows page does and reads the sidecar back.
    Json save_and_reload(Json mapping) {
        // The save goes to `fixture.path`, so the fixture must exist by now, through model() or by
        // assignment. EXPECT is used because the ASSERT macros return without a value, which a
        // function returning Json cannot do; after a failed save the sidecar is still read.
        const SaveMappingResult saved = _save_workflow_mapping(fixture.path, mapping);
        EXPECT_TRUE(saved.status.ok) << saved.status.message.toStdString();
        return _load_workflow_mapping_sidecar(fixture.path);
    }

    // An empty path means that nothing has been written yet; model() relies on this.
    test::MappingFixture fixture;
    // Starts as the empty catalog, so a test that sets no hooks gets the download state "missing".
    MappingModelCatalog catalog = test::empty_model_catalog();
};

// Finds a row's position by its value. The checked flags and output roles in MappingControls are
// parallel to the item lists, so this position also indexes them, for example output "12" at 1 of
// {9, 12, 15}.
std::size_t index_of(const std::vector<MappingListItem>& items, const char* value) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].value == QLatin1String(value)) return i;
    }
    // The failure is recorded and 0 returned, so the caller goes on with a valid index as long as
    // its list is not empty, and the test still ends as failed.
    ADD_FAILURE() << "no item " << value;
    return 0;
}

// ------------------------------------------------------------ first opening

TEST_F(MappingModel, FirstOpeningBuildsTheGoldenMapping) {
    const MappingEditorModel m = model();
    const auto golden =
        read_json_file(QStringLiteral(OSTREVAN_SOURCE_DIR "/tests/workflows/golden/mapping_first_open.json"));
    // The optional is dereferenced in the next check, so an unreadable golden file has to end the
    // test here.
    ASSERT_TRUE(golden.has_value());
    EXPECT_EQ(pretty(m.build_mapping(m.initial_controls())), pretty(*golden));
}

TEST_F(MappingModel, FirstOpeningCandidatesAndLists) {
    const MappingEditorModel m = model();
    // Reduces choices to their values. The lists are then compared in order, which matters because
    // the first candidate is the one preselected: "6:text" before "7:text" makes node 6 the
    // prompt.
    const auto values = [](const std::vector<MappingChoice>& choices) {
        QStringList out;
        for (const MappingChoice& c : choices) out << c.value;
        return out;
    };
    EXPECT_EQ(values(m.prompt_choices()), (QStringList{"6:text", "7:text"}));
    EXPECT_EQ(values(m.seed_choices()), QStringList{"3:seed"});
    EXPECT_EQ(values(m.model_choices()), QStringList{"4:ckpt_name"});
    EXPECT_EQ(m.model_choices().front().label, QStringLiteral("Load Checkpoint • ckpt_name [4]"));
    // Images are chosen as whole nodes, so their values are bare node keys, while prompt, seed and
    // model values join a node key and an input name with a colon.
    EXPECT_EQ(values(m.image_choices()), (QStringList{"10", "11"}));
    EXPECT_EQ(m.output_items()[2].text, QStringLiteral("Depth (SaveImage) [15]"));
    QStringList controls;
    for (const MappingListItem& item : m.control_items()) controls << item.value;
    // These ten leave out the inputs that have selectors of their own: 6:text, 7:text, 3:seed,
    // 4:ckpt_name, 5:width and 5:height. Ten and six make the 16 params of the summary below.
    EXPECT_EQ(controls,
              (QStringList{"3:steps", "3:cfg", "3:sampler_name", "3:scheduler", "3:denoise", "5:batch_size",
                           "9:filename_prefix", "10:image", "11:image", "15:filename_prefix"}));
    const MappingControls& c = m.initial_controls();
    // The roles follow the order of the output items 9, 12 and 15. Output 12 keeps "preview" here
    // although it is the hero; "primary" takes its place only in the built mapping and in the
    // evaluation texts.
    EXPECT_EQ(c.output_roles, (std::vector<QString>{"aux", "preview", "depth"}));
    EXPECT_EQ(c.hero_output, QStringLiteral("12"));
    EXPECT_EQ(m.header_texts().summary,
              QStringLiteral("2 image inputs • 0 video inputs • 3 outputs • 16 params"));
    EXPECT_EQ(m.header_texts().engine,
              QStringLiteral("Active engine: Ostrevan ComfyUI • http://127.0.0.1:8288 • reopen Setup after "
                             "switching Engine • model targets 1 (1 with live options)"));
    EXPECT_EQ(m.header_texts().window_title, QStringLiteral("Workflow Setup — Scenery With Depth"));
    EXPECT_FALSE(m.graph_form());
}

TEST_F(MappingModel, FirstOpeningEvaluation) {
    const MappingEditorModel m = model();
    const MappingEvaluation e = m.evaluate(m.initial_controls());
    // Neither a video input nor the resolution is in this list: the fixture has no video inputs,
    // and a resolution with both targets empty only brings a warning, as
    // PatchModeWithoutTargetsOnlyWarns shows.
    EXPECT_EQ(e.expected_bits, (QStringList{"prompt", "model", "seed", "image roles", "outputs"}));
    // The hero's role reads "primary" in second place, where the controls hold "preview". The
    // owner of the resolution follows from its mode: patching node inputs reads as houdini, while
    // workflow_owned would read as workflow.
    EXPECT_EQ(
        e.preview,
        QStringLiteral(
            "Preview: images [primary, reference, style] • videos [0] • outputs [3: aux, primary, depth] • "
            "hero [Preview Image] • exposed params [7] • resolution [mapped width+height] • ownership "
            "[prompt=workflow, seed=workflow, model=workflow, res=houdini]"));
    EXPECT_EQ(e.ownership,
              QStringLiteral(
                  "Source of truth: prompt=workflow  |  seed=workflow  |  model=workflow  |  res=houdini"));
    // Node 10 serves one role and node 11 serves two, which gives the three image roles over two
    // inputs in the coverage line below.
    EXPECT_EQ(
        e.targets,
        QStringLiteral(
            "Mapped targets: prompt → CLIP Text Encode (Prompt).text [6]  |  seed → KSampler.seed [3]  |  "
            "model → Load Checkpoint.ckpt_name [4]  |  engine models → 7 options on Ostrevan ComfyUI  |  "
            "res → Empty Latent Image.width [5] / Empty Latent Image.height [5]  |  images: primary → "
            "Load Image [10]; reference → Style Reference [11]; style → Style Reference [11]"));
    // One image input used twice counts twice against the inputs there are.
    EXPECT_EQ(e.coverage,
              QStringLiteral("Coverage: partial  |  core 3/3  |  image roles 3/2  |  outputs 3/3  |  "
                             "explicit roles 3  |  controls 7/10"));
    EXPECT_EQ(e.prompt_hint.kind, QStringLiteral("info"));
    EXPECT_EQ(
        e.prompt_hint.text,
        QStringLiteral("Prompt target confirmed: CLIP Text Encode (Prompt).text [6]. Owner: workflow."));
    // The target itself is mapped; what is missing is its value. The workflow names a .ckpt file,
    // and the seven options that the engine offers for this input do not hold it.
    EXPECT_EQ(e.model_hint.kind, QStringLiteral("warn"));
    EXPECT_EQ(e.model_hint.text,
              QStringLiteral("Model \"v1-5-pruned-emaonly.ckpt\" is not currently available on Ostrevan "
                             "ComfyUI for target \"Load Checkpoint • ckpt_name [4]\"."));
    EXPECT_EQ(e.images_hint.kind, QStringLiteral("ok"));
    EXPECT_EQ(e.images_hint.text, QStringLiteral("Image roles confirmed: primary, reference, style."));
    EXPECT_EQ(e.video_hint.text, QStringLiteral("This workflow has no video inputs to map."));
    EXPECT_EQ(e.resolution_hint.kind, QStringLiteral("ok"));
    EXPECT_EQ(
        e.resolution_hint.text,
        QStringLiteral(
            "Resolution targets confirmed: Empty Latent Image.width [5] / Empty Latent Image.height [5]."));
    EXPECT_EQ(e.outputs_hint.text,
              QStringLiteral("Outputs confirmed: 3 selected • roles: aux, primary, depth."));
    // The unavailable model is the only warning, and a warning does not block: the state becomes
    // "warnings" while saving stays enabled with a tooltip that points to the text.
    EXPECT_EQ(e.warnings, QStringList{"workflow model is not available on the active engine"});
    EXPECT_EQ(e.warnings_text,
              QStringLiteral("Review before save:\n• workflow model is not available on the active engine"));
    EXPECT_EQ(e.readiness_state, QStringLiteral("warnings"));
    EXPECT_EQ(e.readiness_text, QStringLiteral("Ready to save, but review these warnings:\n• workflow model "
                                               "is not available on the active engine"));
    EXPECT_TRUE(e.save_enabled);
    EXPECT_EQ(e.save_tooltip, QStringLiteral("Save is allowed, but review the warnings above."));
    // The empty catalog has no match for the model, so there is nothing to download.
    EXPECT_EQ(e.download_state, QStringLiteral("missing"));
}

TEST_F(MappingModel, ModelOnTheEngineMakesTheFirstOpeningReady) {
    Json graph = test::mapping_fixture_graph();
    // Only the file ending differs from the fixture's own graph. This name is among the engine's
    // options, so the one warning of the first opening goes away.
    graph["4"]["inputs"]["ckpt_name"] = "v1-5-pruned-emaonly.safetensors";
    // Assigned before model() is called, which would otherwise write the unchanged graph.
    fixture = test::write_mapping_fixture(home, graph);
    const MappingEditorModel m = model();
    const MappingEvaluation e = m.evaluate(m.initial_controls());
    EXPECT_TRUE(e.warnings.isEmpty());
    EXPECT_EQ(e.readiness_state, QStringLiteral("ready"));
    EXPECT_EQ(e.readiness_text,
              QStringLiteral("Ready to save. The current mapping is complete enough for DCCs to use."));
    // QString compares a null string equal to an empty one, so this check, like the similar ones
    // below, only asks for no text.
    EXPECT_EQ(e.save_tooltip, QString());
    // The first opening reads "partial" with the same mapping. The model name is all that changed,
    // so an unavailable model alone is enough to lose "solid".
    EXPECT_TRUE(e.coverage.startsWith(QLatin1String("Coverage: solid  |  ")));
    EXPECT_EQ(e.model_hint.kind, QStringLiteral("ok"));
}

// -------------------------------------------------------------- round trip

TEST_F(MappingModel, RoundTripThroughTheSidecarIsExact) {
    const MappingEditorModel first = model();
    // A state away from the suggestions: host-owned values, another hero,
    // a set role, fewer outputs and other controls, a new name.
    MappingControls c = first.initial_controls();
    c.prompt = QStringLiteral("7:text");
    // Both owners start as "workflow" on a first opening, so "houdini" has to come back from the
    // sidecar and cannot be a default of a fresh start.
    c.prompt_owner = c.seed_owner = QStringLiteral("houdini");
    c.image_roles[4] = QStringLiteral("11");  // depth
    // The hero moves to 15 because 12 is unchecked below, and evaluation blocks a hero that is not
    // among the checked outputs.
    c.hero_output = QStringLiteral("15");
    c.output_roles[index_of(first.output_items(), "9")] = QStringLiteral("background");
    c.output_checked[index_of(first.output_items(), "12")] = false;
    // assign() with the old size clears the flags but keeps one for each control item; a shorter
    // vector would no longer line up with the list.
    c.control_checked.assign(c.control_checked.size(), false);
    c.control_checked[index_of(first.control_items(), "5:batch_size")] = true;
    c.control_checked[index_of(first.control_items(), "15:filename_prefix")] = true;
    // Outer spaces, quotes and non-ASCII letters go through both the name handling and the JSON
    // escaping. The first build is compared with the one after reopening, so whatever is done to
    // the name must give the same result the second time.
    c.display_name = QStringLiteral("  Scenery: \"night\" ünïcode  ");

    // The untouched first opening goes through the same steps as the changed state, and both save
    // to the same sidecar, the second over the first.
    for (const MappingControls& state : {first.initial_controls(), c}) {
        const Json mapping = first.build_mapping(state);
        const Json sidecar = save_and_reload(mapping);
        ASSERT_FALSE(sidecar.empty());
        // The hash depends on the graph, so only its presence is checked.
        EXPECT_FALSE(json_string(sidecar["workflow_identity"], "graph_hash").isEmpty());
        const MappingEditorModel reopened = model(sidecar);
        EXPECT_TRUE(reopened.existing_setup());
        // The two built mappings are compared, not the sidecar's own text, so extra entries in the
        // sidecar do not count as a difference.
        EXPECT_EQ(pretty(reopened.build_mapping(reopened.initial_controls())), pretty(mapping));
    }
}

TEST_F(MappingModel, RoundTripKeepsNodeKeysThatHoldColons) {
    // The prefix turns node key "6" into "7:6", so the prompt's value is "7:6:text". It has to be
    // split at the last colon: a split at the first would give node "7" and input "6:text".
    fixture =
        test::write_mapping_fixture(home, test::with_prefixed_keys(test::mapping_fixture_graph(), "7:"));
    const MappingEditorModel first = model();
    const Json mapping = first.build_mapping(first.initial_controls());
    // The x in the raw string's delimiter is needed because the title ends in a parenthesis
    // followed by a quote, which would close a plain raw string.
    EXPECT_EQ(test::compact(mapping["prompt"]),
              R"x({"node_key": "7:6", "input_name": "text", "node_title": "CLIP Text Encode (Prompt)", )x"
              R"("node_type": "CLIPTextEncode", "value_type": "STRING", "label": "text"})");
    // Width is written first and height second, an order that the reader depends on, as the lone
    // height test below shows.
    EXPECT_EQ(test::compact(mapping["resolution"]["targets"][1]),
              R"({"node_key": "7:5", "input_name": "height", "node_title": "Empty Latent Image", )"
              R"("node_type": "EmptyLatentImage", "value_type": "INT", "label": "height"})");
    // Controls take the same path from a joined value to separate fields: "7:3:steps" has to
    // become node "7:3" and input "steps".
    EXPECT_EQ(test::compact(mapping["exposed_params"][0]),
              R"({"node_key": "7:3", "input_name": "steps", "label": "steps", "node_title": "KSampler", )"
              R"("node_type": "KSampler", "value_type": "INT"})");
    // Output values are whole node keys with no input name, so here the colon must not be split at
    // all.
    EXPECT_EQ(mapping["outputs"][1]["node_key"], "7:12");

    const MappingEditorModel reopened = model(save_and_reload(mapping));
    EXPECT_EQ(pretty(reopened.build_mapping(reopened.initial_controls())), pretty(mapping));
}

TEST_F(MappingModel, LoneHeightTargetIsReadBackAsTheWidth) {
    const MappingEditorModel first = model();
    MappingControls c = first.initial_controls();
    c.resolution_mode = QStringLiteral("workflow_owned");
    // An empty width drops its entry instead of leaving a gap, so the height moves from index 1 to
    // index 0 of the targets.
    c.width.clear();
    const Json mapping = first.build_mapping(c);
    // The size is asserted first because the next check reads element 0.
    ASSERT_EQ(mapping["resolution"]["targets"].size(), 1u);
    EXPECT_EQ(mapping["resolution"]["targets"][0]["input_name"], "height");
    EXPECT_EQ(mapping["ownership"]["resolution"], "workflow");

    // The lone entry stands first, so it comes back as the width: no width
    // candidate holds it, and the height takes its only candidate again.
    const MappingEditorModel reopened = model(save_and_reload(mapping));
    EXPECT_EQ(reopened.initial_controls().width, QString());
    EXPECT_EQ(reopened.initial_controls().height, QStringLiteral("5:height"));
    // "workflow_owned" is not the mode of a first opening, so this shows that the saved mode is
    // read even when the targets cannot be matched as they were saved.
    EXPECT_EQ(reopened.initial_controls().resolution_mode, QStringLiteral("workflow_owned"));
}

// ------------------------------------------------------ saved target reads

TEST_F(MappingModel, SavedTargetsResolveByKeyThenByFields) {
    struct Case {
        const char* name;
        const char* prompt;  // the saved `prompt`
        const char* shown;   // what the prompt selector shows
    };
    // The rows show the order of the search. A node key that matches a candidate wins. Otherwise
    // the other saved fields are compared, and the first candidate that agrees is taken: with only
    // the input name "text" both prompts fit, and 6 comes first. A target that was saved but
    // matches nothing stays blank, so the user sees that it is lost; only an empty or null entry
    // gets the default. Only prompt candidates are searched, so 3:seed is refused although that
    // node exists.
    const Case cases[] = {
        {"key form", R"({"node_key": "7", "input_name": "text"})", "7:text"},
        {"bare text", R"("7:text")", "7:text"},
        {"node gone, fields agree",
         R"x({"node_key": "99", "input_name": "text", "node_title": "CLIP Text Encode (Prompt)",
                                        "node_type": "CLIPTextEncode"})x",
         "6:text"},
        {"input name only", R"({"input": "text"})", "6:text"},
        {"alternative keys", R"({"node": "7", "input": "text"})", "7:text"},
        {"no key, no fields: default", R"({})", "6:text"},
        {"null: default", "null", "6:text"},
        {"unmatched key: none and no default",
         R"({"node_key": "99", "input_name": "text", "node_title": "Gone"})", ""},
        {"a seed is no prompt candidate", R"({"node_key": "3", "input_name": "seed"})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json sidecar = J(R"({"ostrevan_mapping_version": 1})");
        sidecar["prompt"] = J(c.prompt);
        const MappingEditorModel m = model(sidecar);
        // The empty string in the table stands for a selector with nothing chosen.
        EXPECT_EQ(m.initial_controls().prompt, QString::fromUtf8(c.shown));
    }
}

TEST_F(MappingModel, SavedOwnersModeAndVersion) {
    const Json sidecar =
        J(R"({"workflow_identity": {"version": 3}, "ownership": {"prompt": " Workflow ", "seed": "someone",
                               "model": ""}, "prompt": {"node_key": "6", "input_name": "text"}, "seed": null,
                               "model": {"node_key": "4", "input_name": "ckpt_name"},
                               "resolution": {"mode": "stretch", "targets": "not a list"}, "outputs": []})");
    const MappingEditorModel m = model(sidecar);
    const MappingControls& c = m.initial_controls();
    // The saved text is " Workflow ", so owners are read without regard to outer spaces or
    // capitals.
    EXPECT_EQ(c.prompt_owner, QStringLiteral("workflow"));
    EXPECT_EQ(c.seed_owner, QStringLiteral("houdini"));   // an unknown owner shows the first item
    // This differs from a first opening, where the owner of a resolved model starts as "workflow".
    EXPECT_EQ(c.model_owner, QStringLiteral("houdini"));  // no saved owner, a resolved target
    // The unknown mode "stretch" falls back to patching, and the targets that are not a list count
    // as not saved.
    EXPECT_EQ(c.resolution_mode, QStringLiteral("patch_node_inputs"));
    EXPECT_EQ(c.width, QStringLiteral("5:width"));  // the default of the only candidate
    // An empty saved `outputs` list: nothing checked and no hero.
    EXPECT_EQ(c.output_checked, (std::vector<bool>{false, false, false}));
    // No hero is suggested when the saved list is empty. A saved list that has outputs but no
    // primary does get the suggested one, as ReopenedPrimaryRoleIsTheHero shows.
    EXPECT_EQ(c.hero_output, QString());
    const Json mapping = m.build_mapping(c);
    // The version is read from the identity block and written to two places, which have to agree.
    EXPECT_EQ(mapping["workflow_identity"]["version"], 3);
    EXPECT_EQ(mapping["workflow_version"], 3);
}

TEST_F(MappingModel, SavedImageRolesReadTheirOlderKeys) {
    const Json sidecar = J(R"({"image_inputs": {"primary": null, "reference": "not a list",
                               "reference_images": [{"node_key": "10"}], "style_image": {"node_title": "load image"},
                               "foreground": {"node_key": "11"}}, "outputs": []})");
    const MappingControls c = model(sidecar).initial_controls();
    EXPECT_EQ(c.image_roles[0], QStringLiteral("10"));  // primary: nothing saved, the default
    // A first opening gives the reference and style roles node 11, so 10 shows that the saved
    // entries were read. The value under the newer key is not a list and is passed over for the
    // older key.
    EXPECT_EQ(c.image_roles[1], QStringLiteral("10"));  // reference from reference_images
    // The saved title is "load image" and the node's is "Load Image", so titles match without
    // regard to case.
    EXPECT_EQ(c.image_roles[2], QStringLiteral("10"));  // style by title
    EXPECT_EQ(c.image_roles[7], QStringLiteral("11"));  // objects from foreground
}

// ---------------------------------------------------------------- outputs

TEST_F(MappingModel, HeroChoiceDecidesThePrimaryOutput) {
    const MappingEditorModel m = model();
    // Reads the roles from the built mapping, because the hero changes a role there and not in the
    // controls.
    const auto roles = [&](const MappingControls& c) {
        QStringList out;
        // The mapping needs a name: a loop straight over an element of the returned temporary
        // would keep a reference into an object that is already destroyed.
        const Json mapping = m.build_mapping(c);
        for (const Json& entry : mapping["outputs"]) out << json_string(entry, "role");
        return out;
    };
    MappingControls c = m.initial_controls();
    // Output 12 is the hero, so its "preview" is replaced and the other two roles pass through
    // unchanged.
    EXPECT_EQ(roles(c), (QStringList{"aux", "primary", "depth"}));
    c.hero_output.clear();  // no hero: the first aux output is primary
    EXPECT_EQ(roles(c), (QStringList{"primary", "preview", "depth"}));
    c.output_roles[0] = QStringLiteral("normal");  // no aux left: none is primary
    EXPECT_EQ(roles(c), (QStringList{"normal", "preview", "depth"}));
}

TEST_F(MappingModel, ReopenedPrimaryRoleIsTheHero) {
    const Json sidecar =
        J(R"({"outputs": [{"node_key": "9", "role": "primary"}, {"node_key": "15", "role": "alpha"}]})");
    const MappingEditorModel m = model(sidecar);
    const MappingControls& c = m.initial_controls();
    // "primary" is not shown as a role. It selects the hero, and the output's own role selector
    // goes back to "auto".
    EXPECT_EQ(c.hero_output, QStringLiteral("9"));
    // Output 12 is not in the saved list, so it comes back unchecked and with the role "auto".
    EXPECT_EQ(c.output_checked, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(c.output_roles, (std::vector<QString>{"auto", "auto", "alpha"}));

    // Saved outputs without a primary: the suggested hero over all outputs,
    // though it is unchecked, and saving is then blocked.
    const MappingEditorModel other = model(J(R"({"outputs": [{"node_key": "9", "role": "aux"}]})"));
    EXPECT_EQ(other.initial_controls().hero_output, QStringLiteral("12"));
    EXPECT_EQ(other.evaluate(other.initial_controls()).blocking,
              QStringLiteral("The selected hero output must also be enabled in Outputs."));
}

TEST_F(MappingModel, ResetAndRecommendActions) {
    const MappingEditorModel m = model();
    // The controls are moved away from the suggestions in several places, so each action below has
    // something to restore. The name is changed too, because a reset has to leave it alone.
    MappingControls c = m.initial_controls();
    c.prompt = QStringLiteral("7:text");
    c.output_roles = {"alpha", "alpha", "alpha"};
    c.hero_output.clear();
    c.display_name = QStringLiteral("Kept");

    // A fresh workflow resets its output roles to "auto", not to the
    // suggestions the opening applied.
    const MappingControls reset = m.reset_to_suggestions(c);
    EXPECT_EQ(reset.prompt, QStringLiteral("6:text"));
    EXPECT_EQ(reset.output_roles, (std::vector<QString>{"auto", "auto", "auto"}));
    EXPECT_EQ(reset.hero_output, QStringLiteral("12"));
    EXPECT_EQ(reset.display_name, QStringLiteral("Kept"));

    // The actions return a new state and leave `c` as it was, so this call starts from the "alpha"
    // roles again and not from the result of the reset. It brings back the suggested roles and the
    // hero.
    const MappingControls roles = m.recommend_roles(c);
    EXPECT_EQ(roles.output_roles, (std::vector<QString>{"aux", "preview", "depth"}));
    EXPECT_EQ(roles.hero_output, QStringLiteral("12"));

    EXPECT_EQ(m.clear_images(c).image_roles, (std::array<QString, 8>{}));
    // The snapshot holds the suggestions made at opening, and the recommend actions return to them
    // whatever the user has cleared since.
    EXPECT_EQ(m.recommend_images(m.clear_images(c)).image_roles, m.snapshot().image_roles);
    EXPECT_EQ(m.clear_controls(c).control_checked, std::vector<bool>(10, false));
    // On a first opening the suggested controls are the ones checked at the start, so clearing and
    // then recommending leads back to them.
    EXPECT_EQ(m.recommend_controls(m.clear_controls(c)).control_checked,
              m.initial_controls().control_checked);
}

TEST_F(MappingModel, ExistingSetupWithoutSavedControlsChecksNone) {
    // Once a setup exists, its lists are taken as they are. The suggestions that check seven
    // controls and all three outputs on a first opening are not applied, so that choices the user
    // removed do not return.
    const MappingEditorModel m = model(J(R"({"ostrevan_mapping_version": 1, "exposed_params": []})"));
    EXPECT_EQ(m.initial_controls().control_checked, std::vector<bool>(10, false));
    // and its output and video lists stay as saved (absent: none).
    EXPECT_EQ(m.initial_controls().output_checked, (std::vector<bool>{false, false, false}));
}

// ------------------------------------------------------------- validation

TEST_F(MappingModel, ValidationTable) {
    struct Case {
        const char* name;
        const char* required;  // the manifest's required list, empty: none
        std::function<void(MappingControls&)> change;
        const char* problem;
    };
    // Builds a change that empties one target. The inner lambda copies the member pointer, since
    // it runs from the table long after this function's parameter is gone.
    const auto none_of = [](QString MappingControls::*field) {
        return [field](MappingControls& c) { (c.*field).clear(); };
    };
    // An empty `required` means no manifest, so the expectations come from the workflow itself.
    // The rows on host ownership require only the outputs: with the prompt, seed or model still
    // required, the missing mapping would be reported first and the ownership rule never reached.
    // For the same reason the row without outputs requires only the prompt. One resolution target
    // without the other blocks, while having neither does not.
    const Case cases[] = {
        {"prompt", "", none_of(&MappingControls::prompt), "Missing required mapping: prompt target."},
        {"seed", "", none_of(&MappingControls::seed), "Missing required mapping: seed target."},
        {"model", "", none_of(&MappingControls::model), "Missing required mapping: model target."},
        {"primary image", "", [](MappingControls& c) { c.image_roles[0].clear(); },
         "Missing required mapping: primary image."},
        {"video input", R"(["video inputs"])", [](MappingControls&) {},
         "Missing required mapping: video input."},
        {"outputs", "", [](MappingControls& c) { c.output_checked.assign(3, false); },
         "Missing required mapping: outputs."},
        {"width alone", "", none_of(&MappingControls::height),
         "Missing required mapping: resolution width+height."},
        {"several", "",
         [](MappingControls& c) {
             // Two gaps at once are joined into one message, with the prompt named before the
             // seed.
             c.prompt.clear();
             c.seed.clear();
         },
         "Missing required mapping: prompt target, seed target."},
        {"host prompt without target", R"(["outputs"])",
         [](MappingControls& c) {
             // Under workflow ownership an empty target that is not required gives only a warning.
             // A value that the host is to set has nowhere to go without a target, so this owner
             // turns the gap into a block.
             c.prompt.clear();
             c.prompt_owner = QStringLiteral("houdini");
         },
         "Prompt ownership is set to DCC Override, but no prompt target is mapped."},
        {"host seed without target", R"(["outputs"])",
         [](MappingControls& c) {
             c.seed.clear();
             c.seed_owner = QStringLiteral("houdini");
         },
         "Seed ownership is set to DCC Override, but no seed target is mapped."},
        {"host model without target", R"(["outputs"])",
         [](MappingControls& c) {
             c.model.clear();
             c.model_owner = QStringLiteral("houdini");
         },
         "Model ownership is set to DCC Override, but no model target is mapped."},
        {"no output, not required", R"(["prompt"])",
         [](MappingControls& c) { c.output_checked.assign(3, false); },
         "Select at least one output so the DCC knows what to collect."},
        {"hero unchecked", "", [](MappingControls& c) { c.output_checked[1] = false; },
         "The selected hero output must also be enabled in Outputs."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier row may have left a manifest behind, and every evaluation reads the file, so
        // it has to go before a row that expects none.
        QFile::remove(home.file(QStringLiteral("workflows/manifest.json")));
        if (*c.required) {
            fixture = test::write_mapping_fixture(home, test::mapping_fixture_graph());
            // The row's text is a JSON list and is inserted as it stands: ["outputs"] becomes
            // {"setup_expectations": {"required": ["outputs"]}}.
            write_manifest(J(std::string(R"({"setup_expectations": {"required": )") + c.required + "}}"));
        }
        const MappingEditorModel m = model();
        MappingControls controls = m.initial_controls();
        c.change(controls);
        const MappingEvaluation e = m.evaluate(controls);
        // The same sentence must come from the live evaluation, from the check made before saving
        // and from the tooltip, so the editor gives one reason wherever the user looks.
        EXPECT_EQ(e.blocking, QString::fromUtf8(c.problem));
        EXPECT_EQ(m.validate_before_save(controls), QString::fromUtf8(c.problem));
        EXPECT_FALSE(e.save_enabled);
        EXPECT_EQ(e.save_tooltip, QString::fromUtf8(c.problem));
        EXPECT_EQ(e.readiness_state, QStringLiteral("blocked"));
        const QStringList lines = e.readiness_text.split(QLatin1Char('\n'));
        // Stops the test before the checks below read the first two lines of a shorter text.
        ASSERT_GE(lines.size(), 2);
        EXPECT_EQ(lines[0], QStringLiteral("Blocked before save:"));
        // The readiness text has two forms. Missing fields are listed together with a next step;
        // any other problem is shown as the blocking sentence itself.
        if (e.missing.isEmpty()) {
            EXPECT_EQ(lines[1], QStringLiteral("• ") + c.problem);
        } else {
            EXPECT_EQ(lines[1], QStringLiteral("• Missing: ") + e.missing.join(QStringLiteral(", ")));
            EXPECT_EQ(lines[2], QStringLiteral("• Next: finish the mapped fields above, then Save."));
        }
        EXPECT_EQ(lines.last(), QStringLiteral("• Required: ") + e.expected_bits.join(QStringLiteral(", ")));
    }
}

TEST_F(MappingModel, PatchModeWithoutTargetsOnlyWarns) {
    const MappingEditorModel m = model();
    MappingControls c = m.initial_controls();
    // Both targets are cleared, since clearing only one would block the save, as the "width alone"
    // row of the validation table shows.
    c.width.clear();
    c.height.clear();
    MappingEvaluation e = m.evaluate(c);
    EXPECT_EQ(e.blocking, QString());
    // The warning is looked for within the list because the fixture's unavailable model adds one
    // of its own.
    EXPECT_TRUE(e.warnings.contains(
        QStringLiteral("resolution patch mode is active without both width and height targets")));
    EXPECT_EQ(e.readiness_state, QStringLiteral("warnings"));
    EXPECT_EQ(e.resolution_hint.text,
              QStringLiteral("Resolution targets are not mapped yet. Select both width and height, "
                             "or switch to Workflow-owned."));
    // One target is back, so the hint changes from "not mapped yet" to "incomplete" and the
    // preview to "partial mapped".
    c.width = QStringLiteral("5:width");
    e = m.evaluate(c);
    EXPECT_EQ(e.resolution_hint.text,
              QStringLiteral("Resolution mapping is incomplete. Select both width and height targets, "
                             "or switch to Workflow-owned."));
    EXPECT_TRUE(e.preview.contains(QLatin1String("resolution [partial mapped]")));
}

TEST_F(MappingModel, OptionalFieldsAndEveryWarning) {
    // Only the outputs are required, so everything cleared below can warn without blocking. The
    // capital in "Resolution" and the blank entry test the clean-up: the name is lowered and the
    // blank dropped.
    write_manifest(
        J(R"({"setup_expectations": {"required": ["outputs"], "optional": ["seed", "Resolution", " "]}})"));
    const MappingEditorModel m = model();
    MappingControls c = m.initial_controls();
    c.prompt.clear();
    c.seed.clear();
    c.model.clear();
    c.width.clear();
    c.height.clear();
    c.image_roles = {};
    const MappingEvaluation e = m.evaluate(c);
    // The whole list is compared, so the order is fixed too. The warning about an unavailable
    // model is absent because no model is selected.
    EXPECT_EQ(e.warnings,
              (QStringList{"prompt is workflow-owned but not explicitly mapped",
                           "seed is workflow-owned but not explicitly mapped",
                           "model is workflow-owned but not explicitly mapped",
                           "resolution patch mode is active without both width and height targets",
                           "no workflow image inputs are mapped"}));
    // The manifest's optional list names neither the prompt nor the model; being absent from the
    // required list is enough for this wording.
    EXPECT_EQ(e.prompt_hint.text, QStringLiteral("Prompt mapping is optional for this workflow."));
    EXPECT_EQ(e.seed_hint.text, QStringLiteral("Seed mapping is optional for this workflow."));
    EXPECT_EQ(e.model_hint.text, QStringLiteral("Model mapping is optional for this workflow."));
    EXPECT_EQ(e.resolution_hint.text,
              QStringLiteral("Resolution mapping is optional here. This workflow already carries its "
                             "own policy/lock behavior."));
    EXPECT_EQ(e.images_hint.kind, QStringLiteral("warn"));
    // The counts for core targets and image roles, present on a first opening, are gone now that
    // only the outputs are required. The optional names are sorted here, while the readiness text
    // below keeps the manifest's order: seed, then resolution.
    EXPECT_EQ(e.coverage,
              QStringLiteral("Coverage: partial  |  outputs 3/3  |  explicit roles 3  |  controls 7/10  |  "
                             "optional resolution, seed"));
    EXPECT_EQ(e.readiness_text.split(QLatin1Char('\n')).last(),
              QStringLiteral("• Optional: seed, resolution"));
}

TEST_F(MappingModel, EachEvaluationReadsTheManifestAgain) {
    const MappingEditorModel m = model();
    MappingControls c = m.initial_controls();
    // The prompt stays workflow-owned, so the only thing that blocks is the requirement, which the
    // manifest then lifts.
    c.prompt.clear();
    EXPECT_FALSE(m.evaluate(c).save_enabled);
    write_manifest(J(R"({"setup_expectations": {"required": ["outputs"]}})"));
    // The same editor and the same controls are evaluated again. Only the manifest file has
    // changed, so the new result shows that the expectations are not kept from the opening.
    const MappingEvaluation e = m.evaluate(c);
    EXPECT_EQ(e.expected_bits, QStringList{"outputs"});
    EXPECT_TRUE(e.save_enabled);
}

TEST_F(MappingModel, ResolutionPolicy) {
    // A locked mode together with an owner default of workflow. "Workflow" has a capital here, and
    // the default still takes effect.
    write_manifest(J(R"({"resolution": {"mode": "video_locked", "owner_default": "Workflow"}})"));
    const MappingEditorModel m = model();
    EXPECT_TRUE(m.resolution_locked());
    EXPECT_EQ(m.initial_controls().resolution_mode, QStringLiteral("workflow_owned"));
    // The policy changes the initial controls but not the snapshot, so the two can differ, and a
    // reset goes by the snapshot.
    EXPECT_EQ(m.snapshot().resolution_mode, QStringLiteral("patch_node_inputs"));
    EXPECT_EQ(m.resolution_mode_tooltip(),
              QStringLiteral("Workflow metadata default: workflow owns resolution for this workflow."));
    EXPECT_EQ(m.build_mapping(m.initial_controls())["ownership"]["resolution"], "workflow");
    // Reset shows the snapshot's patch mode; the locked policy still keeps
    // its warning away.
    MappingControls c = m.reset_to_suggestions(m.initial_controls());
    c.width.clear();
    EXPECT_FALSE(m.evaluate(c).warnings.contains(
        QStringLiteral("resolution patch mode is active without both width and height targets")));

    // This manifest replaces the locked one, and the next editor is built after it is written, so
    // it opens without the lock.
    write_manifest(J(R"({"resolution": {"mode": "explicit_dimensions"}})"));
    const MappingEditorModel saved = model(J(R"({"resolution": {"mode": "workflow_owned"}})"));
    EXPECT_FALSE(saved.resolution_locked());
    // The mode saved in the sidecar is kept under the explicit_dimensions policy.
    EXPECT_EQ(saved.initial_controls().resolution_mode, QStringLiteral("workflow_owned"));
}

// ------------------------------------------------------------ model catalog

TEST_F(MappingModel, ModelCatalogMatchesDriveTheDownloadButton) {
    struct Case {
        const char* name;
        const char* matches;
        const char* state;
        const char* tooltip;
    };
    // One row for each state of the button. The match with a url gives that url as the tooltip,
    // and the availability " API_only " is recognised in spite of its spaces and capital letters.
    const Case cases[] = {
        {"download",
         R"([{"filename": "v1-5-pruned-emaonly.ckpt", "url": "https://models.example/v15.ckpt"}])",
         "download", "https://models.example/v15.ckpt"},
        {"api only", R"([{"filename": "v1-5-pruned-emaonly.ckpt", "availability": " API_only "}])", "api",
         "This model is hosted/API-only and is not expected as a local ComfyUI download."},
        {"none", "[]", "missing",
         "No downloadable catalog match available for the currently selected model."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList asked;
        // The hook records what it is asked, so the test can check the number of lookups as well
        // as their result.
        catalog.find_matches = [&](const QString& value) {
            asked << value;
            return J(c.matches);
        };
        catalog.describe = [](const Json& m) {
            return m.empty() ? QString() : QStringLiteral("Catalog hint.");
        };
        const MappingEditorModel m = model();
        const MappingEvaluation e = m.evaluate(m.initial_controls());
        // One entry means that a single evaluation makes a single lookup and that building the
        // editor makes none. It is checked before the second evaluation below.
        EXPECT_EQ(asked, QStringList{"v1-5-pruned-emaonly.ckpt"});
        EXPECT_EQ(e.download_state, QString::fromUtf8(c.state));
        EXPECT_EQ(e.download_tooltip, QString::fromUtf8(c.tooltip));
        // The description is added to the hint only when it has text, so the row without matches
        // ends without it. The std::string is there to compare characters; comparing the two
        // literals directly would compare pointers.
        EXPECT_EQ(e.model_hint.text.endsWith(QLatin1String(". Catalog hint.")),
                  std::string(c.matches) != "[]");
        // No model selected: no matches, no download.
        MappingControls none = m.initial_controls();
        none.model.clear();
        const MappingEvaluation cleared = m.evaluate(none);
        EXPECT_EQ(cleared.download_state, QStringLiteral("missing"));
        EXPECT_EQ(cleared.model_status.text, QStringLiteral("Model target: none selected yet."));
    }
}

// The product's catalog is read once for an editor, however often its
// controls change, and again only when the downloaded copy was rewritten.
TEST_F(MappingModel, TheCatalogIsReadOnceUntilItsFileChanges) {
    const QString copy = QStringLiteral(".ostrevan/catalogs/comfyui_manager_model_list.json");
    // Writes the downloaded copy and sets its modification time by hand. Two quick writes could
    // otherwise carry the same time on a file system with coarse stamps.
    const auto write_copy = [&](const char* url, int seconds_later) {
        Json list =
            J(R"({"models": [{"filename": "v1-5-pruned-emaonly.ckpt", "save_path": "checkpoints"}]})");
        list["models"][0]["url"] = url;
        home.write(copy, QByteArray::fromStdString(dump_json(list)));
        QFile file(home.file(copy));
        // setFileTime() needs an open file, and ReadWrite opens it without cutting off the content
        // just written.
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(seconds_later),
                                     QFileDevice::FileModificationTime));
    };
    write_copy("https://models.example/first.ckpt", 0);
    int loads = 0;
    // Wraps the real loader with a counter. It has to be in place before model() hands the catalog
    // to the editor.
    catalog = cached_mapping_model_catalog([&] {
        ++loads;
        return load_model_catalog();
    });
    const MappingEditorModel m = model();
    MappingControls controls = m.initial_controls();
    // Each round uses the match, so the single load counted below comes from the cache and not
    // from lookups that were left out.
    for (int change = 0; change < 4; ++change) {
        const MappingEvaluation e = m.evaluate(controls);
        EXPECT_EQ(e.download_tooltip, QStringLiteral("https://models.example/first.ckpt"));
        EXPECT_TRUE(e.model_hint.text.contains(
            QStringLiteral("Downloadable match: v1-5-pruned-emaonly.ckpt → checkpoints.")))
            << e.model_hint.text.toStdString();
    }
    controls.model.clear();
    m.evaluate(controls);  // no model: nothing to look up
    EXPECT_EQ(loads, 1);

    // Ten seconds later and with a longer url, the copy differs from the first in both time and
    // size.
    write_copy("https://models.example/second-and-longer.ckpt", 10);
    const MappingEvaluation e = m.evaluate(m.initial_controls());
    EXPECT_EQ(e.download_tooltip, QStringLiteral("https://models.example/second-and-longer.ckpt"));
    m.evaluate(m.initial_controls());
    // The first evaluation after the rewrite loads the catalog again and the second uses that
    // result, which makes two loads in all.
    EXPECT_EQ(loads, 2);
}

TEST_F(MappingModel, ModelWithoutLiveOptions) {
    // Parsed without node definitions: no options for the checkpoint.
    fixture = test::write_mapping_fixture(home, test::mapping_fixture_graph());
    // Only the parsed form is replaced. The path stays set, so model() keeps it and does not write
    // the fixture again.
    fixture.parsed = parse_workflow(fixture.path).value_or(Json::object());
    for (const bool api_only : {false, true}) {
        SCOPED_TRACE(api_only);
        // The flag is captured by value, so the hook does not depend on the loop variable.
        catalog.find_matches = [api_only](const QString&) {
            return api_only ? J(R"([{"name": "x", "availability": "api_only"}])") : Json::array();
        };
        const MappingEditorModel m = model();
        const MappingEvaluation e = m.evaluate(m.initial_controls());
        EXPECT_TRUE(e.warnings.contains(QStringLiteral(
            "active engine did not provide live model options for the selected model target")));
        // A hosted model is not expected among the engine's local options, so its hint is only
        // information, although the warning above appears in both rounds.
        EXPECT_EQ(e.model_hint.kind, api_only ? QStringLiteral("info") : QStringLiteral("warn"));
        EXPECT_TRUE(e.targets.contains(QStringLiteral("engine models → 0 options on Ostrevan ComfyUI")));
        // The target is still counted without options; only the number in parentheses falls from 1
        // to 0.
        EXPECT_TRUE(m.header_texts().engine.endsWith(QLatin1String("model targets 1 (0 with live options)")));
    }
}

// ------------------------------------------------------------- list filters

TEST(MappingFilter, InfoLines) {
    EXPECT_TRUE(
        mapping_filter_matches(QStringLiteral("Save Image (SaveImage) [9]"), QStringLiteral("  SAVE ")));
    // The text searched is the whole label, here a title, a node type and a key, and none of them
    // holds "save".
    EXPECT_FALSE(mapping_filter_matches(QStringLiteral("Depth (PreviewImage) [15]"), QStringLiteral("save")));
    // A filter of spaces alone counts as no filter, so every row stays visible.
    EXPECT_TRUE(mapping_filter_matches(QStringLiteral("anything"), QStringLiteral("   ")));
    // With a filter the text gives one of three rows and the one selected row in view; the last
    // argument, 2, does not appear. Without a filter the form below gives plain totals.
    EXPECT_EQ(mapping_filter_info(QStringLiteral("outputs"), QStringLiteral("save"), 1, 3, 1, 2),
              QStringLiteral("Showing 1/3 outputs • 1 selected in view"));
    EXPECT_EQ(mapping_filter_info(QStringLiteral("controls"), QString(), 10, 10, 7, 7),
              QStringLiteral("Showing all 10 controls • 7 selected"));
}

}  // namespace
}  // namespace ostrevan

namespace ostrevan {
namespace {

// The editor's default catalog is the product's: its built-in hosted rows
// are found and described.
TEST_F(MappingModel, DefaultCatalogKnowsTheHostedModels) {
    const MappingModelCatalog product = default_mapping_model_catalog();
    // This test writes no downloaded copy, so the match has to come from the built-in rows.
    const Json matches = product.find_matches(QStringLiteral("gemini-2.5-flash-image"));
    ASSERT_TRUE(matches.is_array());
    // front() is undefined on an empty array, so the test has to stop here if nothing was found.
    ASSERT_FALSE(matches.empty());
    EXPECT_EQ(json_string(matches.front(), "availability"), QStringLiteral("api_only"));
    EXPECT_TRUE(
        product.describe(matches).startsWith(QLatin1String("Known API-only model: gemini-2.5-flash-image.")));
    // An empty name is no search for everything: it finds nothing.
    EXPECT_TRUE(product.find_matches(QString()).empty());
}

}  // namespace
}  // namespace ostrevan

namespace ostrevan {
namespace {

// Workflows whose only texts are loader file names or named widgets need no
// prompt or model: the editor lets a mapping of their outputs be saved.
TEST_F(MappingModel, LoaderOnlyWorkflowsCanBeSaved) {
    for (const char* name : {"load_video_core.json", "liveportrait_vhs_graph.json"}) {
        SCOPED_TRACE(name);
        const QString path = home.file(QStringLiteral("loaders/") + QString::fromLatin1(name));
        home.write(QStringLiteral("loaders/") + QString::fromLatin1(name),
                   test::fixture_bytes(QString::fromLatin1(name)));
        QString error;
        // These workflows are parsed directly and do not go through model(), which would supply
        // the fixture graph. The node definitions are passed in as well.
        const std::optional<Json> parsed = parse_workflow(path, test::mapping_node_definitions(), &error);
        // Ends the test before the empty optional is dereferenced, and shows the parser's own
        // message.
        ASSERT_TRUE(parsed) << error.toStdString();
        // Only the path and the parsed workflow are set, so the editor starts without a saved
        // setup.
        MappingEditorInputs in;
        in.workflow_path = path;
        in.parsed = *parsed;
        const MappingEditorModel editor(in, catalog);
        const MappingEvaluation e = editor.evaluate(editor.initial_controls());
        EXPECT_FALSE(e.expected_bits.contains(QStringLiteral("prompt")))
            << e.expected_bits.join(',').toStdString();
        EXPECT_FALSE(e.expected_bits.contains(QStringLiteral("model")))
            << e.expected_bits.join(',').toStdString();
        // The initial controls must be enough to save without any change by the user; on failure
        // the blocking sentence tells which rule refused.
        EXPECT_TRUE(e.save_enabled) << e.blocking.toStdString();
    }
}

}  // namespace
}  // namespace ostrevan
