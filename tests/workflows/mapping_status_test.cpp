/*
 * Judges saved mapping setups against the workflow files they belong to, from single target
 * entries up to the texts a workflow card shows. The tests write a workflow into the temporary
 * home, save a mapping as a sidecar beside it or pass one straight in, and compare problems,
 * labels, summary, status, callout, tooltip and readiness with texts written out by hand. What a
 * call returns depends on state on disk: the saved config, the workflow, its sidecar and a
 * manifest in the same folder. Order therefore matters: a mapping is saved after its workflow
 * exists, and the changes under test come after that save. A fake ComfyUI stands in where node
 * definitions have to come from a running server.
 */
#include "manager/workflows/mapping_status.h"

#include "manager/app/config.h"
#include "manager/app/files.h"
#include "manager/workflows/mapping_editor_model.h"
#include "manager/workflows/workflow_listing.h"
#include "manager/workflows/workflow_meta.h"
#include "manager/workflows/workflow_parser.h"
#include "tests/support/fake_comfyui.h"
#include "tests/support/json_helpers.h"
#include "tests/support/test_home.h"
#include "tests/workflows/mapping_fixture.h"

#include <gtest/gtest.h>

namespace ostrevan {
namespace {

using test::J;

// A small prompt-form workflow: checkpoint "4", sampler "3" (seed), text
// "6", latent "5" (width/height), image loader "10", video loader "11",
// outputs "9" and "12".
constexpr const char* kMappedApiWorkflow = R"({
  "3": {"class_type": "KSampler", "inputs": {"seed": 5, "steps": 20, "cfg": 7.0, "sampler_name": "euler",
        "scheduler": "normal", "denoise": 1.0, "model": ["4", 0], "positive": ["6", 0], "negative": ["6", 0],
        "latent_image": ["5", 0]}},
  "4": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "m.safetensors"}},
  "5": {"class_type": "EmptyLatentImage", "inputs": {"width": 512, "height": 512, "batch_size": 1}},
  "6": {"class_type": "CLIPTextEncode", "inputs": {"text": "a cat", "clip": ["4", 1]}},
  "8": {"class_type": "VAEDecode", "inputs": {"samples": ["3", 0], "vae": ["4", 2]}},
  "9": {"class_type": "SaveImage", "inputs": {"filename_prefix": "x", "images": ["8", 0]}},
  "10": {"class_type": "LoadImage", "inputs": {"image": "in.png"}},
  "11": {"class_type": "LoadVideo", "inputs": {"file": "in.mp4"}},
  "12": {"class_type": "PreviewImage", "inputs": {"images": ["8", 0]}}
})";

// Graph form whose only widgets belong to a node type the parser cannot
// name without definitions; "2" is an output.
constexpr const char* kOpaqueGraph = R"({
  "last_node_id": 2, "last_link_id": 0,
  "nodes": [
    {"id": 1, "type": "MysteryNode", "mode": 0, "inputs": [], "outputs": [], "widgets_values": ["hello", 7]},
    {"id": 2, "type": "PreviewImage", "mode": 0, "inputs": [], "outputs": []}
  ],
  "links": []
})";

// `input_order` gives names to the bare widget values of kOpaqueGraph: "hello" becomes `text` and
// 7 becomes `steps`. There is no `seed` among them, so a seed target on node 1 stays missing even
// with these definitions.
constexpr const char* kMysteryDefinitions = R"({
  "MysteryNode": {"input": {"required": {"text": ["STRING", {}], "steps": ["INT", {"default": 1}]}},
                  "input_order": {"required": ["text", "steps"]}, "output": [], "output_node": false},
  "PreviewImage": {"input": {"required": {"images": ["IMAGE"]}}, "input_order": {"required": ["images"]},
                   "output": [], "output_node": true}
})";

// Gives the tests their temporary home and the steps they share. The helpers that assert return
// void, as ASSERT_* requires, and a failed assert inside one leaves that helper, not the calling
// test.
class MappingStatusTest : public test::HomeTest {
protected:
    // This is the starting config for each test here. A test that needs a server saves another
    // config afterwards, still with a closed `port`, so answers can only come from the local port
    // it names.
    void SetUp() override {
        // Nothing answers on the configured ComfyUI unless a test says so.
        ASSERT_TRUE(save_config(J(QStringLiteral(R"({"port": %1})").arg(test::closed_port()).toStdString())));
    }

    // Returns the full path, which the calls under test take. Different names keep several
    // workflows side by side in one test. A manifest.json written to the same `wf` folder applies
    // to them, and the listing test uses that folder as its workflow directory.
    QString workflow(const char* text = kMappedApiWorkflow,
                     const QString& name = QStringLiteral("flow.json")) {
        home.write(QStringLiteral("wf/") + name, QByteArray(text));
        return home.file(QStringLiteral("wf/") + name);
    }

    // Starts `comfy` with the mystery node's definitions as the local ComfyUI.
    static void start_local_comfyui(test::FakeComfyUI& comfy) {
        // The definitions are set before the server starts, so its first answer already carries
        // them. The config comes last because it needs the server's port.
        comfy.set_object_info(kMysteryDefinitions);
        comfy.start();
        ASSERT_TRUE(save_config(
            J(QStringLiteral(R"({"comfyui_source": "local", "local_comfyui_port": %1, "port": %2})")
                  .arg(comfy.port())
                  .arg(test::closed_port())
                  .toStdString())));
    }

    // Saves the mapping as the editor would (identity and hashes filled in).
    static void save_mapping(const QString& path, Json mapping) {
        // The stored hashes describe the workflow file as it is at this moment. A test that wants
        // "changed" in the tooltip has to rewrite the file after this call.
        const SaveMappingResult saved = _save_workflow_mapping(path, mapping);
        ASSERT_TRUE(saved.status.ok) << saved.status.message.toStdString();
    }
};

// ------------------------------------------------------------------ targets

TEST(MappingTargets, ParamTargetAndToken) {
    // A pair needs both a node and an input, while a token needs just one usable name. That is why
    // {"node_key": "3"} has the token "3" but no pair, and why a bare text or number can still
    // name a node.
    struct Case {
        const char* target;
        bool has_pair;
        const char* node;
        const char* input;
        const char* token;
    };
    // The rows fix the order in which keys are tried: an empty `node_key` gives way to `node`,
    // `target` wins over `title`, and `title` over `name`. Surrounding blanks are cut, the number
    // 12 becomes the text "12", and null gives an empty token.
    const Case cases[] = {
        {R"({"node_key": " 3 ", "input_name": " seed "})", true, "3", "seed", "3"},
        {R"({"node": "6", "input": "text"})", true, "6", "text", "6"},
        {R"({"node_key": "", "node": "7", "input_name": "x"})", true, "7", "x", "7"},
        {R"({"node_key": "3"})", false, "", "", "3"},
        {R"({"target": "T", "title": "U"})", false, "", "", "T"},
        {R"({"title": "  U  ", "name": "V"})", false, "", "", "U"},
        {R"(" 10 ")", false, "", "", "10"},
        {R"(12)", false, "", "", "12"},
        {R"(null)", false, "", "", ""},
    };
    for (const Case& c : cases) {
        const Json t = J(c.target);
        const auto pair = _workflow_param_target(t);
        ASSERT_EQ(pair.has_value(), c.has_pair) << c.target;
        // Rows without a pair leave the node and input columns empty, and those columns are not
        // compared.
        if (pair) {
            EXPECT_EQ(pair->first, QString::fromUtf8(c.node)) << c.target;
            EXPECT_EQ(pair->second, QString::fromUtf8(c.input)) << c.target;
        }
        EXPECT_EQ(_workflow_target_token(t), QString::fromUtf8(c.token)) << c.target;
    }
}

// ----------------------------------------------------------------- problems

TEST_F(MappingStatusTest, ProblemsOfAPromptFormWorkflow) {
    // One workflow serves the whole table. The sidecars are passed in as JSON and not saved, so
    // hashes and manifests play no part in these results.
    const QString path = workflow();
    struct Case {
        const char* sidecar;
        QStringList problems;
    };
    // Single roles give one problem each, and resolution gives one however many of its targets are
    // wrong. Reference images, videos, outputs and exposed controls are counted: of "10", "a", "b"
    // and "" the empty one is skipped and two are missing. A seed entry without an input name is
    // no pair and raises nothing. Existing nodes can still be wrong: "12" is an image preview, so
    // it fails as a video input. An empty `objects` falls through to `foreground`, whose missing
    // node is reported under the name objects. The role " AUX " passes after trimming and
    // lower-casing.
    const Case cases[] = {
        {R"({"prompt": {"node_key": "6", "input_name": "text"}, "seed": {"node_key": "3", "input_name": "seed"},
             "model": {"node": "4", "input": "ckpt_name"},
             "resolution": {"mode": "patch_node_inputs", "targets": [{"node_key": "5", "input_name": "width"}]},
             "image_inputs": {"primary": {"node_key": "10"}, "reference": ["10"]},
             "video_inputs": [{"node_key": "11"}], "outputs": [{"node_key": "9", "role": "Primary"}],
             "exposed_params": [{"node_key": "3", "input_name": "steps"}]})",
         {}},
        {R"({"prompt": {"node_key": "6", "input_name": "txt"}, "seed": {"node_key": "99", "input_name": "seed"},
             "model": {"node_key": "4", "input_name": "ckpt"}})",
         {"prompt target missing", "seed target missing", "model target missing"}},
        {R"({"prompt": null, "seed": {"node_key": "3"}})", {}},
        {R"({"resolution": {"targets": [{"node_key": "5", "input_name": "w"}, {"node_key": "5", "input_name": "h"}]}})",
         {"resolution target missing"}},
        {R"({"resolution": {"targets": [{"node_key": "5", "input_name": "width"}, {"node_key": "8", "input_name": "h"}]}})",
         {"resolution target missing"}},
        // `style` null: the role is read from `style_image`; a bare key text is a node key.
        {R"({"image_inputs": {"style": null, "style_image": {"node_key": "77"}, "depth": "10", "alpha": "42"}})",
         {"style image missing", "alpha image missing"}},
        {R"({"image_inputs": {"objects": "", "objects_image": null, "foreground": {"node_key": "x"}}})",
         {"objects image missing"}},
        {R"({"image_inputs": {"reference_images": [{"node_key": "10"}, {"node_key": "a"}, "b", ""]}})",
         {"2 reference image target(s) missing"}},
        {R"({"video_inputs": [{"node_key": "11"}, {"node_key": "12"}], "outputs": [{"node_key": "9"}, {"node_key": "1"},
             {"node_key": "2"}]})",
         {"1 video input target(s) missing", "2 output target(s) missing"}},
        {R"({"outputs": [{"node_key": "9", "role": "beauty"}, {"node_key": "12", "role": "crypto"},
             {"node_key": "12", "role": " AUX "}]})",
         {"invalid output role(s)"}},
        {R"({"exposed_params": [{"node_key": "3", "input_name": "cfg"}, {"node_key": "3", "input_name": "nope"},
             {"node_key": "0", "input_name": "steps"}]})",
         {"2 exposed control target(s) missing"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_workflow_mapping_problems(path, J(c.sidecar)), c.problems) << c.sidecar;
    }
}

// Targets cannot be checked without a parsed workflow, so the one parse problem replaces the list.
// The sidecar names two targets that would otherwise be reported, which shows that those checks
// are left out.
TEST_F(MappingStatusTest, UnparsableWorkflowGivesOneProblem) {
    const QString path = workflow(R"({"not": "a workflow"})");
    const Json sidecar =
        J(R"({"prompt": {"node_key": "1", "input_name": "x"}, "outputs": [{"node_key": "z"}]})");
    EXPECT_EQ(_workflow_mapping_problems(path, sidecar), QStringList{"workflow could not be parsed"});
    // A file that does not exist is reported in the same words as one whose JSON is no workflow.
    EXPECT_EQ(_workflow_mapping_problems(home.file("wf/absent.json"), sidecar),
              QStringList{"workflow could not be parsed"});
}

// Without definitions the widget values have no names, so a missing parameter would say nothing
// about the mapping. Prompt, seed, model, resolution and exposed controls are passed over,
// although most of them point at nodes that do not exist. Image, video and output targets need
// just the nodes and are still checked.
TEST_F(MappingStatusTest, GraphWithoutParametersSkipsParameterChecksWhileComfyUIIsDown) {
    const QString path = workflow(kOpaqueGraph);
    const Json sidecar = J(R"({
      "prompt": {"node_key": "1", "input_name": "anything"}, "seed": {"node_key": "404", "input_name": "seed"},
      "model": {"node_key": "x", "input_name": "y"},
      "resolution": {"targets": [{"node_key": "q", "input_name": "w"}]},
      "exposed_params": [{"node_key": "1", "input_name": "nothing"}],
      "image_inputs": {"primary": {"node_key": "2"}},
      "video_inputs": ["5"], "outputs": [{"node_key": "2"}, {"node_key": "8"}]})");
    // Node "2" exists but is an output, not an image loader, so it fails as the primary image and
    // passes as an output. Nodes "5" and "8" are not in the graph at all, which gives one missing
    // video input and one missing output.
    EXPECT_EQ(_workflow_mapping_problems(path, sidecar),
              (QStringList{"primary image missing", "1 video input target(s) missing",
                           "1 output target(s) missing"}));
}

TEST_F(MappingStatusTest, GraphWithoutParametersIsParsedAgainWithTheRunningComfyUIsDefinitions) {
    test::FakeComfyUI comfy;
    start_local_comfyui(comfy);
    const QString path = workflow(kOpaqueGraph);
    const Json sidecar = J(R"({"prompt": {"node_key": "1", "input_name": "text"},
                               "seed": {"node_key": "1", "input_name": "seed"}})");
    // The prompt target is found because the definitions call the first widget `text`. The seed
    // problem shows that parameter checks are switched on again, as the same graph gives none
    // while the server is down.
    EXPECT_EQ(_workflow_mapping_problems(path, sidecar), QStringList{"seed target missing"});
    // A request must have reached the fake server, which ties the names to its definitions and not
    // to something built into the parser.
    EXPECT_FALSE(comfy.requests_to(test::kRouteObjectInfo).empty());
}

// With ComfyUI up, a mapping saved from the editor's own suggestions (the
// editor parses with the engine's definitions) is not shown as broken, and a
// listing asks the engine for its definitions once, not once per card.
TEST_F(MappingStatusTest, MappingFromTheEditorsSuggestionsPassesWhileComfyUIRuns) {
    test::FakeComfyUI comfy;  // serves the captured object_info.json
    comfy.start();
    Json settings = J(QStringLiteral(R"({"comfyui_source": "local", "local_comfyui_port": %1, "port": %2})")
                          .arg(comfy.port())
                          .arg(test::closed_port())
                          .toStdString());
    // The folder is set on the parsed object and not pasted into the JSON text above, so a path
    // with backslashes or quotes needs no escaping by hand.
    settings["local_workflows_dir"] = u8(home.file(QStringLiteral("wf")));
    ASSERT_TRUE(save_config(settings));
    // The editor side parses with the same captured definitions that the fake server hands out.
    // Both sides then see the same node types, and a problem found below would come from the
    // mapping rules and not from differing definitions.
    const Json definitions =
        read_json_file(test::fixture_path(QStringLiteral("object_info.json"))).value_or(Json());
    ASSERT_TRUE(definitions.is_object());
    // Two workflows are needed for the request count further down: with a single card, one request
    // per listing and one request per card would look the same.
    const char* const fixtures[] = {"ltxv_i2v_bypassed_guide.json", "hunyuan_i2v_muted_models.json"};
    QStringList paths;
    for (const char* name : fixtures) {
        SCOPED_TRACE(name);
        const QString path = workflow(test::fixture_bytes(name).constData(), QString::fromLatin1(name));
        paths << path;
        QString error;
        const std::optional<Json> parsed = parse_workflow(path, definitions, &error);
        ASSERT_TRUE(parsed) << error.toStdString();
        MappingEditorInputs in;
        in.workflow_path = path;
        in.parsed = *parsed;
        const MappingEditorModel editor(in, test::empty_model_catalog());
        // The editor's initial controls are saved untouched, as if the user had opened Setup and
        // pressed Save. No earlier sidecar is passed in, so the mapping rests on the parsed
        // workflow alone.
        save_mapping(path, editor.build_mapping(editor.initial_controls()));

        EXPECT_EQ(_workflow_mapping_problems(path, _load_workflow_mapping_sidecar(path)), QStringList());
        const WorkflowMappingReport report = workflow_mapping_report(path);
        // Just the opening words are ruled out, since the summary that follows differs from
        // fixture to fixture.
        EXPECT_FALSE(report.status.text.startsWith(QStringLiteral("Still blocked")))
            << report.status.text.toStdString();
        EXPECT_TRUE(report.tooltip_details.contains(QStringLiteral("Problems: none")))
            << report.tooltip_details.toStdString();
    }

    // The count is taken after the loop because the single calls above can ask the server
    // themselves. Only the difference made by the listing is of interest: one request for two
    // cards.
    const std::size_t before = comfy.requests_to(test::kRouteObjectInfo).size();
    const WorkflowListing listing =
        collect_workflow_listing(load_config(), home.file(QStringLiteral("no-comfy")));
    EXPECT_EQ(comfy.requests_to(test::kRouteObjectInfo).size(), before + 1);
    ASSERT_EQ(listing.user_reports.size(), 2u);
    ASSERT_TRUE(listing.node_definitions);
    for (const auto& report : listing.user_reports) {
        // The entries are pointers, so an empty one has to stop the test before it is read below.
        ASSERT_TRUE(report);
        EXPECT_TRUE(report->tooltip_details.contains(QStringLiteral("Problems: none")))
            << report->tooltip_details.toStdString();
    }
}

// Graph form with a named node beside one that only the server defines: the
// parse without definitions is incomplete, so parameter targets are checked
// only once the running ComfyUI's definitions name every node.
TEST_F(MappingStatusTest, GraphWithUnnamedValuesIsIncompleteUntilTheDefinitionsNameThem) {
    // Node 3 gets its `text` name without a server, so the parameter list is not empty here,
    // unlike in kOpaqueGraph. An empty list alone is therefore not enough to tell that a parse is
    // incomplete; the unnamed values of node 1 count as well.
    const QString path = workflow(R"({"nodes": [
      {"id": 1, "type": "MysteryNode", "mode": 0, "inputs": [], "outputs": [], "widgets_values": ["hello", 7]},
      {"id": 3, "type": "CLIPTextEncode", "mode": 0, "inputs": [], "outputs": [], "widgets_values": ["a cat"]}],
      "links": []})");
    const Json sidecar = J(R"({"prompt": {"node_key": "1", "input_name": "text"},
                               "seed": {"node_key": "3", "input_name": "seed"}})");
    // Node 3 has no `seed` input, yet nothing is reported: while some values have no name, a
    // missing target cannot be told from an unnamed one.
    EXPECT_EQ(_workflow_mapping_problems(path, sidecar), QStringList{});

    test::FakeComfyUI comfy;
    start_local_comfyui(comfy);
    // Neither file has changed since the first call, so the new result comes from the server
    // alone. Node 1 now has its `text`, and the seed target is reported as missing.
    EXPECT_EQ(_workflow_mapping_problems(path, sidecar), QStringList{"seed target missing"});
}

// ------------------------------------------------------------ labels, texts

TEST(MappingLabels, LabelsInProblemOrderEachOnceAtMostFour) {
    struct Case {
        QStringList problems;
        QStringList labels;
    };
    // Counts are dropped before labels are compared, so "2 output target(s) missing" and "1 output
    // target(s) missing" merge into one "outputs". Problem texts are trimmed and matched without
    // regard to case, and an unknown text becomes its own label. The last row has six problems and
    // keeps the first four.
    const Case cases[] = {
        {{}, {}},
        {{"  Prompt Target Missing ", "3 reference image target(s) missing", "workflow could not be parsed"},
         {"prompt", "reference images", "workflow parsing"}},
        {{"2 output target(s) missing", "1 output target(s) missing", "invalid output role(s)"},
         {"outputs", "output roles"}},
        {{"something odd", "2 exposed control target(s) missing"}, {"something odd", "controls"}},
        {{"alpha image missing", "depth image missing", "normal image missing", "background image missing",
          "objects image missing", "1 video input target(s) missing"},
         {"alpha", "depth", "normal", "background"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(_workflow_mapping_problem_labels(c.problems), c.labels)
            << c.problems.join('|').toStdString();
}

// The summary is the short line used in the status, and the details are the longer line for the
// tooltip. Both leave out parts that have nothing to say, so an empty sidecar gives two empty
// texts.
TEST(MappingTexts, SummaryAndDetails) {
    struct Case {
        const char* sidecar;
        const char* summary;
        const char* details;
    };
    // Counts take in targets written as objects but not bare key texts. In the third row two of
    // the three references, `style_image` and `foreground` make "4 image", while "2" and the depth
    // "6" are left out; one of the two videos counts. Modes get short names, such as "res mapped"
    // for patch_node_inputs, and an unknown mode like "odd" is shown as it is.
    const Case cases[] = {
        {R"({})", "", ""},
        {R"({"prompt": {"node_key": "6"}, "seed": {"node_key": "3"}, "model": null,
             "image_inputs": {"primary": {"node_key": "10"}},
             "outputs": [{"node_key": "9", "role": "primary"}, {"node_key": "12", "role": "aux"}],
             "resolution": {"mode": "patch_node_inputs"},
             "ownership": {"prompt": "houdini", "seed": " Houdini ", "model": "workflow", "resolution": "houdini"}})",
         "prompt \u2022 seed \u2022 1 image \u2022 2 output (primary, aux) \u2022 res mapped \u2022 owns "
         "prompt, seed",
         "Ownership: prompt=houdini, seed=houdini, model=workflow, res=houdini \u2022 Outputs: primary, aux "
         "\u2022 "
         "Resolution mode: patch_node_inputs"},
        {R"({"image_inputs": {"reference": [{"node_key": "1"}, "2", {"node_key": "3"}], "style": null,
             "style_image": {"node_key": "4"}, "objects": null, "foreground": {"node_key": "5"}, "depth": "6"},
             "video_inputs": [{"node_key": "7"}, "8"], "exposed_params": [{"node_key": "1"}, {"node_key": "2"}],
             "resolution": {"mode": " workflow_owned "}})",
         "4 image \u2022 1 video \u2022 2 control \u2022 res workflow", "Resolution mode: workflow_owned"},
        {R"({"outputs": [{"role": "a"}, {"role": "B"}, {"role": "a"}, {"role": "c"}, {"role": "d"}, {"role": "e"}, {}],
             "resolution": {"mode": "legacy_auto_patch"}})",
         "7 output (a, b, c\u2026) \u2022 res legacy",
         "Outputs: a, b, c, d\u2026 \u2022 Resolution mode: legacy_auto_patch"},
        {R"({"resolution": {"mode": "odd"}, "ownership": {"model": "houdini"}})", "res odd \u2022 owns model",
         "Ownership: model=houdini \u2022 Resolution mode: odd"},
    };
    for (const Case& c : cases) {
        // The output count covers entries without a role, but the role list is lower-cased, free
        // of repeats and cut after three. Seven outputs with a, B, a, c, d, e and no role read "7
        // output (a, b, c…)". Resolution is left out of the "owns" part even when houdini owns it.
        EXPECT_EQ(_workflow_mapping_summary(J(c.sidecar)), QString::fromUtf8(c.summary)) << c.sidecar;
        // The details cut the roles after four instead of three, and list the owner of each field
        // given, including resolution, which is shortened to "res".
        EXPECT_EQ(_workflow_mapping_details(J(c.sidecar)), QString::fromUtf8(c.details)) << c.sidecar;
    }
}

// ------------------------------------------------- status, callout, tooltip

TEST_F(MappingStatusTest, WithoutSidecarSetupIsRequired) {
    const QString path = workflow();
    EXPECT_EQ(_workflow_mapping_status(path).kind, "warn");
    EXPECT_EQ(_workflow_mapping_status(path).text, "Setup required");
    EXPECT_EQ(_workflow_mapping_tooltip(path), "Workflow: " + path +
                                                   "\nSidecar: " + _workflow_mapping_sidecar_path(path) +
                                                   "\nStatus: no DCC setup saved yet");
    // With no manifest, the list follows what the workflow offers: flow.json has a prompt, a
    // checkpoint, a seed, both kinds of loader and outputs. The graph-form file in the last test
    // offers just an output and gets "Missing: outputs".
    EXPECT_EQ(_workflow_mapping_actionable_card_text(path),
              "Missing: prompt, model, seed, image roles, video inputs, outputs\n"
              "Next: open Setup, confirm the mapped fields, then Save.");
    EXPECT_EQ(_workflow_mapping_actionable_state(path).kind, "warn");
    EXPECT_FALSE(_workflow_mapping_ready(path));
    // Prompt-form JSON already names its inputs, so there is no format note.
    EXPECT_EQ(_workflow_format_note(path), "");
}

TEST_F(MappingStatusTest, GraphFormCalloutCarriesTheFirstNoteAndTheFormatNote) {
    const QString path = workflow(kOpaqueGraph, QStringLiteral("opaque.json"));
    // The manifest entry is found by its id, which is the workflow's file name without the
    // extension. The blank first note is skipped, the next one is trimmed and used, and "second"
    // is dropped.
    home.write("wf/manifest.json", R"({"workflows": [{"id": "opaque", "setup_expectations":
        {"required": ["outputs"], "notes": ["  ", " Map the SaveImage node. ", "second"]}}]})");
    // Only the opening is checked here; the last test holds the full wording. The note itself is
    // reused below to show that it ends the callout.
    const QString note = _workflow_format_note(path);
    EXPECT_TRUE(note.startsWith("Note: this is UI/workflow-format JSON")) << note.toStdString();
    EXPECT_EQ(_workflow_mapping_actionable_card_text(path),
              "Missing: outputs\nNext: open Setup, confirm the mapped fields, then Save.\nMap the SaveImage "
              "node.\n" +
                  note);
    EXPECT_EQ(_workflow_format_note(home.file("wf/missing.json")), "");
}

TEST_F(MappingStatusTest, ReadyMappingAndItsTooltip) {
    const QString path = workflow();
    // Node 6 holds the text and node 3 the seed, so both targets exist. Ownership differs between
    // them on purpose: "owns" names just prompt, while the ownership line shows both.
    save_mapping(path, J(R"({"prompt": {"node_key": "6", "input_name": "text"},
        "seed": {"node_key": "3", "input_name": "seed"}, "ownership": {"prompt": "houdini", "seed": "workflow"},
        "outputs": [{"node_key": "9", "role": "primary"}], "resolution": {"mode": "workflow_owned", "targets": []}})"));
    const MappingStatus status = _workflow_mapping_status(path);
    EXPECT_EQ(status.kind, "ok");
    EXPECT_EQ(status.text,
              "Ready (prompt \u2022 seed \u2022 1 output (primary) \u2022 res workflow \u2022 owns prompt)");
    EXPECT_TRUE(_workflow_mapping_ready(path));
    EXPECT_EQ(_workflow_mapping_actionable_state(path).kind, "ok");
    EXPECT_EQ(
        _workflow_mapping_actionable_card_text(path),
        "Ready: setup confirmed\nOwnership: prompt=houdini, seed=workflow \u2022 Outputs: primary \u2022 "
        "Resolution mode: workflow_owned");
    // The workflow has not been written since the save, so both comparisons read "match".
    // Ownership shows up twice, once within the details and once on a line of its own.
    EXPECT_EQ(
        _workflow_mapping_tooltip(path),
        "Workflow: " + path + "\nSidecar: " + _workflow_mapping_sidecar_path(path) +
            "\nSummary: prompt \u2022 seed \u2022 1 output (primary) \u2022 res workflow \u2022 owns prompt"
            "\nDetails: Ownership: prompt=houdini, seed=workflow \u2022 Outputs: primary \u2022 Resolution "
            "mode: "
            "workflow_owned"
            "\nExact file hash: match\nSemantic fingerprint: match"
            "\nOwnership: prompt=houdini, seed=workflow\nProblems: none");
}

TEST_F(MappingStatusTest, ReindentedWorkflowStaysReadyButTheHashChanges) {
    const QString path = workflow();
    save_mapping(path, J(R"({"prompt": {"node_key": "6", "input_name": "text"}})"));
    // Writing the same JSON in compact form changes the bytes but no value. That separates the two
    // checks: the exact hash differs and the semantic fingerprint does not.
    ASSERT_TRUE(
        write_file_atomic(path, QByteArray::fromStdString(dump_json(J(kMappedApiWorkflow), kJsonCompact))));
    // Seed, model and outputs are unmapped, and the mapping is ready all the same. Of the fields
    // the callout lists before a first save, these do not hold back a saved mapping here.
    EXPECT_EQ(_workflow_mapping_status(path).text, "Ready (prompt)");
    const QString tip = _workflow_mapping_tooltip(path);
    EXPECT_TRUE(tip.contains("\nExact file hash: changed\nSemantic fingerprint: match\n"))
        << tip.toStdString();
    EXPECT_TRUE(_workflow_mapping_ready(path));
}

TEST_F(MappingStatusTest, StructuralChangeNeedsReview) {
    const QString path = workflow();
    save_mapping(path, J(R"({"prompt": {"node_key": "6", "input_name": "text"}})"));
    Json changed = J(kMappedApiWorkflow);
    // Only a text value changes, and the mapped node and input still exist. The need for review
    // therefore comes from the fingerprint, which covers input values, and not from a missing
    // target.
    changed["6"]["inputs"]["text"] = "a dog";
    ASSERT_TRUE(write_file_atomic(path, QByteArray::fromStdString(dump_json(changed))));
    EXPECT_EQ(_workflow_mapping_status(path).text, "Needs review (prompt)");
    EXPECT_EQ(_workflow_mapping_actionable_card_text(path),
              "Review: workflow structure changed\nNext: reopen Setup, confirm prompt / model / outputs, "
              "then Save.");
    EXPECT_FALSE(_workflow_mapping_ready(path));
    EXPECT_TRUE(
        _workflow_mapping_tooltip(path).contains("\nDetails: Workflow changed structurally\nExact file hash: "
                                                 "changed\nSemantic fingerprint: changed\n"));
    // This mapping has no ownership, outputs or resolution to describe, so the change notice is
    // the whole text.
    EXPECT_EQ(_workflow_mapping_details_for_workflow(path, _load_workflow_mapping_sidecar(path)),
              "Workflow changed structurally");
}

TEST_F(MappingStatusTest, TwelveProblemsInTooltipAndCallout) {
    const QString path = workflow();
    // None of the targets names a node of the workflow, which gives four parameter problems, seven
    // image roles and one reference list: twelve in total.
    save_mapping(
        path,
        J(R"({"prompt": {"node_key": "1", "input_name": "a"}, "seed": {"node_key": "1", "input_name": "b"},
        "model": {"node_key": "1", "input_name": "c"}, "resolution": {"mode": "patch_node_inputs",
        "targets": [{"node_key": "1", "input_name": "w"}]},
        "image_inputs": {"primary": "p", "style": "s", "alpha": "a", "depth": "d", "normal": "n", "background": "b",
                         "objects": "o", "reference": ["r"]}})"));
    const QString tip = _workflow_mapping_tooltip(path);
    const QStringList lines = tip.split('\n');
    const qsizetype at = lines.indexOf("Problems:");
    ASSERT_GE(at, 0) << tip.toStdString();
    // The tooltip lists eight problems and sums up the rest: 12 - 8 = 4, hence "+4 more".
    EXPECT_EQ(lines.mid(at + 1),
              (QStringList{"- prompt target missing", "- seed target missing", "- model target missing",
                           "- resolution target missing", "- primary image missing", "- style image missing",
                           "- alpha image missing", "- depth image missing", "- +4 more"}));
    // The details line has a tighter limit of three problems, followed by an ellipsis.
    EXPECT_TRUE(
        tip.contains("Issues: prompt target missing, seed target missing, model target missing, \u2026"));
    // The image roles are bare texts here, which the summary does not count, so no image part
    // appears in the brackets although the problems above name those roles.
    EXPECT_EQ(
        _workflow_mapping_status(path).text,
        "Still blocked \u2014 mapping needs attention [prompt \u2022 seed \u2022 model \u2022 res mapped]");
    EXPECT_EQ(_workflow_mapping_actionable_card_text(path),
              "Missing: prompt, seed, model, resolution\nNext: fix the mapping in Setup, then Save again.");
    EXPECT_FALSE(_workflow_mapping_ready(path));
}

// A null prompt is no problem for _workflow_mapping_problems, as the table above shows. Readiness
// adds what the workflow is expected to have mapped, and that is where "Missing: prompt" comes
// from.
TEST_F(MappingStatusTest, ExpectedPromptMustBeMappedToBeReady) {
    const QString path = workflow();
    save_mapping(path, J(R"({"prompt": null, "outputs": [{"node_key": "9", "role": "primary"}]})"));
    // The badge reads the same rule as the buttons: not "Ready" while not ready.
    EXPECT_EQ(_workflow_mapping_status(path).kind, "warn");
    EXPECT_TRUE(_workflow_mapping_status(path).text.startsWith(QStringLiteral("Still blocked")));
    EXPECT_EQ(_workflow_mapping_actionable_card_text(path),
              "Missing: prompt\nNext: fix the mapping in Setup, then Save again.");
    EXPECT_FALSE(_workflow_mapping_ready(path));
    // A manifest beside the file that expects outputs only makes it ready.
    home.write("wf/manifest.json",
               R"({"workflows": [{"id": "flow", "setup_expectations": {"required": ["outputs"]}}]})");
    // Neither the sidecar nor the workflow was touched, so the manifest alone turns the result. It
    // has to be picked up by calls made after earlier ones already gave "not ready".
    EXPECT_TRUE(_workflow_mapping_ready(path));
    EXPECT_EQ(_workflow_mapping_status(path).kind, "ok");
}

// The report that the cards use (all texts computed once) and each single
// call give the texts written out here by hand: a mapping with a problem, a
// graph-form file without a mapping, and a ready mapping.
TEST_F(MappingStatusTest, ReportAndSingleCallsGiveTheExpectedTexts) {
    // This mapping fails in two ways: "beauty" is not an accepted role, and the expected prompt is
    // not mapped. The missing prompt comes first in the texts.
    const QString blocked = workflow(kMappedApiWorkflow, QStringLiteral("blocked.json"));
    save_mapping(blocked, J(R"({"outputs": [{"node_key": "9", "role": "beauty"}]})"));
    const QString fresh = workflow(kOpaqueGraph, QStringLiteral("fresh.json"));
    const QString ready = workflow(kMappedApiWorkflow, QStringLiteral("ready.json"));
    save_mapping(ready, J(R"({"prompt": {"node_key": "6", "input_name": "text"}})"));
    // Sidecar paths are spelled out from this folder instead of being asked from the code, which
    // pins the naming rule: "blocked.json" goes with "blocked.ostrevan.houdini.json".
    const QString dir = home.file(QStringLiteral("wf/"));

    // The rows fill WorkflowMappingReport by position: status kind and text, tooltip, callout
    // text, callout kind, ready. Reordering its members means reordering these rows, and two texts
    // swapped by mistake would still compile.
    const struct {
        QString path;
        WorkflowMappingReport expected;
    } cases[] = {
        {blocked,
         {{"warn", "Still blocked \u2014 mapping needs attention [1 output (beauty)]"},
          "Workflow: " + blocked + "\nSidecar: " + dir + "blocked.ostrevan.houdini.json" +
              "\nSummary: 1 output (beauty)\nDetails: Outputs: beauty \u2022 Issues: prompt target missing, "
              "invalid "
              "output role(s)\nExact file hash: match\nSemantic fingerprint: match\nProblems:\n- prompt "
              "target missing"
              "\n- invalid output role(s)",
          "Missing: prompt, output roles\nNext: fix the mapping in Setup, then Save again.",
          "warn",
          false}},
        {fresh,
         {{"warn", "Setup required"},
          "Workflow: " + fresh + "\nSidecar: " + dir + "fresh.ostrevan.houdini.json" +
              "\nStatus: no DCC setup saved yet",
          "Missing: outputs\nNext: open Setup, confirm the mapped fields, then Save.\n"
          "Note: this is UI/workflow-format JSON, so matching can depend on the active Engine exposing the "
          "right "
          "node definitions.",
          "warn",
          false}},
        {ready,
         {{"ok", "Ready (prompt)"},
          "Workflow: " + ready + "\nSidecar: " + dir + "ready.ostrevan.houdini.json" +
              "\nSummary: prompt\nExact file hash: match\nSemantic fingerprint: match\nProblems: none",
          "Ready: setup confirmed",
          "ok",
          true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const WorkflowMappingReport& want = c.expected;
        const WorkflowMappingReport report = workflow_mapping_report(c.path);
        EXPECT_EQ(report.status.kind, want.status.kind);
        EXPECT_EQ(report.status.text, want.status.text);
        // The table gives the whole tool tip; the report keeps it without the paths.
        EXPECT_EQ(workflow_mapping_tooltip(c.path, report), want.tooltip_details);
        // The check covers the workflow's own path; the tooltip function above gets that path as
        // an argument and adds it.
        EXPECT_FALSE(report.tooltip_details.contains(c.path)) << report.tooltip_details.toStdString();
        EXPECT_EQ(report.callout_text, want.callout_text);
        EXPECT_EQ(report.callout_kind, want.callout_kind);
        EXPECT_EQ(report.ready, want.ready);

        // The single calls are held against the table and not against the report, so an error
        // shared by both ways of computing the texts still shows up.
        EXPECT_EQ(_workflow_mapping_status(c.path).kind, want.status.kind);
        EXPECT_EQ(_workflow_mapping_status(c.path).text, want.status.text);
        EXPECT_EQ(_workflow_mapping_tooltip(c.path), want.tooltip_details);
        EXPECT_EQ(_workflow_mapping_actionable_card_text(c.path), want.callout_text);
        EXPECT_EQ(_workflow_mapping_actionable_state(c.path).kind, want.callout_kind);
        EXPECT_EQ(_workflow_mapping_ready(c.path), want.ready);
    }
}

}  // namespace
}  // namespace ostrevan
