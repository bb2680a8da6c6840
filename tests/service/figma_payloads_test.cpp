/*
 * Checks how workflow entries of the service state become the JSON payloads listed for Figma. The
 * tests write workflow files, some with a sidecar, into a test home and then enter at one of three
 * levels: finding an entry's file, describing one workflow, or listing a whole ServiceState. Node
 * definitions reach the code as an argument or through two queries, a check of the engine followed
 * by a request for definitions, and some graphs can be described only with them. Many expectations
 * compare compact JSON text, so key order counts as well as content.
 */
#include "manager/service/figma_payloads.h"

#include "manager/service/service_state.h"
#include "tests/support/fake_comfyui.h"
#include "tests/support/sample_workflows.h"
#include "tests/support/test_home.h"

#include "tests/support/json_helpers.h"

#include <gtest/gtest.h>

#include <QDir>

#include <mutex>
#include <vector>

namespace ostrevan {
namespace {

using test::J;

using test::compact;

// An API-form workflow with a prompt, a seed, a resolution and three images.
constexpr char kApiWorkflow[] = R"({
  "1": {"class_type": "GeminiImage", "_meta": {"title": " Gemini "},
        "inputs": {"prompt": "a cat", "seed": 7, "resolution": "1K", "images": ["2", 0]}},
  "2": {"class_type": "LoadImage", "_meta": {"title": "First"}, "inputs": {"image": "a.png"}},
  "3": {"class_type": "LoadImage", "_meta": {"title": "Second"}, "inputs": {"image": "b.png"}},
  "4": {"class_type": "LoadImage", "inputs": {"image": "c.png"}},
  "5": {"class_type": "SaveImage", "inputs": {"filename_prefix": "x", "images": ["1", 0]}}
})";

// Fixture with one helper per place a workflow can live and one per level that is called. The
// helpers write below the test home, so the file has to be written before the call that is meant
// to find it.
class FigmaPayloads : public test::BridgeHomeTest {
protected:
    // A workflow file in the extracted package folder of the cache.
    QString cached(const QString& id, const QByteArray& text) {
        // Entries that carry only an id are looked up in this folder, so a test that lists by id
        // writes its files through here.
        home.write(".ostrevan/workflows/workflows/" + id + ".json", text);
        return home.file(".ostrevan/workflows/workflows/" + id + ".json");
    }
    // Writes a workflow outside the cache, reachable only by its path. A sidecar goes beside it
    // under the same stem: flow.json gets flow.ostrevan.houdini.json. The replacement is
    // case-sensitive, so a sidecar needs a name in lower-case ".json"; with "Upper.JSON" the name
    // would stay the same and the sidecar would overwrite the workflow. An empty sidecar writes
    // nothing and does not remove an earlier one.
    QString user_file(const QString& name, const QByteArray& text, const QByteArray& sidecar = {}) {
        home.write("flows/" + name, text);
        if (!sidecar.isEmpty()) {
            home.write("flows/" + QString(name).replace(QStringLiteral(".json"),
                                                        QStringLiteral(".ostrevan.houdini.json")),
                       sidecar);
        }
        return home.file("flows/" + name);
    }
    // Describes one file with null definitions, so what the payload says comes from the workflow,
    // its sidecar and the entry. Keys in `extra` are merged over the entry after the path is set.
    // A missing payload records a failure and yields an empty object, because EXPECT does not stop
    // the test.
    Json payload(const QString& path, const Json& extra = Json::object()) {
        Json entry = Json::object();
        entry["path"] = u8(path);
        entry.update(extra);
        auto p = _build_figma_workflow_payload(entry, Json());
        EXPECT_TRUE(p.has_value()) << path.toStdString();
        return p.value_or(Json::object());
    }
    // Runs the whole listing with default-built queries and timings. `workflows` is passed through
    // unchecked, so a test can also hand in something that is not an array.
    static Json list_of(const Json& workflows) {
        ServiceState state;
        state.comfyui_url = test::closed_url();
        state.workflows = workflows;
        return _collect_figma_workflows(state, {}, {});
    }
};

TEST_F(FigmaPayloads, DescribesAWorkflowWithoutSidecarFromTheParser) {
    const Json p = payload(user_file("my_cool_flow2x.json", kApiWorkflow));
    // Collecting the keys in iteration order pins their sequence too: it is not alphabetical, so
    // the JSON type has to keep insertion order.
    std::vector<std::string> keys;
    for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "source", "workflow_version",
                                              "prompt", "prompt_target", "seed_target", "image_inputs",
                                              "video_inputs", "image_input", "additional_image_inputs",
                                              "resolution", "exposed_params"}));
    EXPECT_EQ(p["id"], "my_cool_flow2x");
    // Without a name in entry or sidecar, the name is made from the id: underscores become spaces
    // and each word is capitalised. A letter after a digit counts as a word start, hence "flow2x"
    // gives "Flow2X".
    EXPECT_EQ(p["name"], "My Cool Flow2X");
    // The parts are joined with a bullet. With no version known there is no third part.
    EXPECT_EQ(p["description"], "Custom workflow: my_cool_flow2x.json \u2022 Local");
    EXPECT_EQ(p["source"], "Local");
    EXPECT_TRUE(p["workflow_version"].is_null());
    EXPECT_EQ(compact(p["prompt"]), compact(J(kApiWorkflow)));
    EXPECT_EQ(compact(p["prompt_target"]), R"({"node_key": "1", "input_name": "prompt"})");
    EXPECT_EQ(compact(p["seed_target"]), R"({"node_key": "1", "input_name": "seed"})");
    // The three LoadImage nodes are taken in order: the first becomes primary, the others
    // reference_1 and reference_2. Node 4 has no _meta title, so its class type stands in as the
    // title.
    EXPECT_EQ(
        compact(p["image_inputs"]),
        R"([{"key": "primary", "label": "Primary image", "targets": [{"node_key": "2", "input_name": "image", "node_title": "First", "node_type": "LoadImage"}]}, )"
        R"({"key": "reference_1", "label": "Reference image 1", "targets": [{"node_key": "3", "input_name": "image", "node_title": "Second", "node_type": "LoadImage"}]}, )"
        R"({"key": "reference_2", "label": "Reference image 2", "targets": [{"node_key": "4", "input_name": "image", "node_title": "LoadImage", "node_type": "LoadImage"}]}])");
    EXPECT_EQ(compact(p["image_input"]), R"({"node_key": "2", "input_name": "image"})");
    // With no sidecar mapping, all three loaders appear here, the primary one included.
    EXPECT_EQ(p["additional_image_inputs"].size(), 3u);
    EXPECT_EQ(
        compact(p["additional_image_inputs"][1]),
        R"({"node_key": "3", "input_name": "image", "node_title": "Second", "current_image": "b.png"})");
    // The "resolution" input of node 1 does not become a resolution target; it is offered among
    // the exposed parameters below.
    EXPECT_EQ(compact(p["resolution"]), R"({"mode": "workflow_owned", "targets": []})");
    // The prompt, the linked "images" input and the loaders' file names are not offered as
    // parameters. With no definitions at hand the type follows the JSON value: 7 gives INT and
    // "1K" gives STRING. The title " Gemini " arrives trimmed.
    EXPECT_EQ(
        compact(p["exposed_params"]),
        R"([{"node_key": "1", "input_name": "seed", "label": "Seed", "node_title": "Gemini", "node_type": "GeminiImage", "value_type": "INT", "default_value": 7}, )"
        R"({"node_key": "1", "input_name": "resolution", "label": "Resolution", "node_title": "Gemini", "node_type": "GeminiImage", "value_type": "STRING", "default_value": "1K"}])");
    EXPECT_TRUE(p["video_inputs"].empty());
}

TEST_F(FigmaPayloads, TakesTargetsFromTheSidecar) {
    // The sidecar mixes usable values with padded, blank, null, repeated and wrongly typed ones.
    // The expectations below show which are trimmed, which are dropped and which fall back.
    const QString path = user_file("flow.json", kApiWorkflow, R"({
      "ostrevan_mapping_version": 1,
      "workflow_identity": {"version": " V3 "},
      "workflow_version": 5,
      "prompt": {"node_key": " 1 ", "input_name": " prompt "},
      "seed": {"node_key": "1", "input_name": ""},
      "resolution": {"mode": " patch_node_inputs ", "targets": [{"node_key": "1", "input_name": "w"}, {"node_key": ""}, 3]},
      "image_inputs": {"primary": {"node_key": "3", "node_title": " Main "}, "style": null,
                       "reference": [{"node_key": "2"}, {"node_key": "4", "node_type": " T "}],
                       "reference_images": [{"node_key": "4"}], "Primary": {"node_key": "2"},
                       "mask_image": [{"node_key": ""}, {"node_key": "4"}]},
      "video_inputs": [{"node_key": "9", "node_title": " Drive "}, {"node_key": "9"}, {"node_key": "8", "node_type": "VHS_LoadVideo"}],
      "exposed_params": [{"node_key": "1", "input_name": "seed", "label": " My seed "},
                         {"node_key": "1", "input_name": "seed"},
                         {"node_key": "1", "input_name": "images"},
                         {"node_key": "5", "input_name": "filename_prefix", "value_type": "text"},
                         {"node_key": "99", "input_name": "x", "node_title": " T "}],
      "display_name": "  Shown  "
    })");
    // The entry competes with the sidecar: its id and description are used, but the sidecar's
    // display_name wins over its name.
    const Json p = payload(
        path, J(R"({"id": " flow-id ", "name": "ignored", "source": " Local ", "description": " Mine "})"));
    EXPECT_EQ(p["id"], "flow-id");
    EXPECT_EQ(p["name"], "Shown");
    EXPECT_EQ(p["description"], "Mine \u2022 Local \u2022 v3");
    // The identity's " V3 " is trimmed, read without regard to case and preferred to
    // workflow_version 5 and mapping version 1.
    EXPECT_EQ(p["workflow_version"], 3);
    EXPECT_EQ(compact(p["prompt_target"]), R"({"node_key": "1", "input_name": "prompt"})");
    // An unusable sidecar seed falls back to the parser's.
    EXPECT_EQ(compact(p["seed_target"]), R"({"node_key": "1", "input_name": "seed"})");
    // The target with a blank node key and the bare number 3 are dropped. The target "w" stays
    // although node 1 has no such input, so targets are not checked against the workflow.
    EXPECT_EQ(compact(p["resolution"]),
              R"({"mode": "patch_node_inputs", "targets": [{"node_key": "1", "input_name": "w"}]})");
    // Null "style" gives no group, and "Primary" adds no second one beside "primary". Blank
    // targets are dropped inside a group, but node 4 may stand in three groups, as repeats are not
    // removed across them. A missing input name becomes "image", while missing titles and types
    // stay empty and are not filled in from the workflow.
    EXPECT_EQ(
        compact(p["image_inputs"]),
        R"([{"key": "primary", "label": "Primary image", "targets": [{"node_key": "3", "input_name": "image", "node_title": "Main", "node_type": ""}]}, )"
        R"({"key": "reference", "label": "Reference image", "targets": [{"node_key": "2", "input_name": "image", "node_title": "", "node_type": ""}, {"node_key": "4", "input_name": "image", "node_title": "", "node_type": "T"}]}, )"
        R"({"key": "reference_images", "label": "Reference image", "targets": [{"node_key": "4", "input_name": "image", "node_title": "", "node_type": ""}]}, )"
        R"({"key": "mask_image", "label": "Mask Image", "targets": [{"node_key": "4", "input_name": "image", "node_title": "", "node_type": ""}]}])");
    // The single image follows the sidecar's primary, node 3, where the parser alone would pick
    // node 2.
    EXPECT_EQ(compact(p["image_input"]), R"({"node_key": "3", "input_name": "image"})");
    EXPECT_TRUE(p["additional_image_inputs"].empty());  // every loader is mapped
    // The second entry for node 9 is dropped. The node key serves as the key, the title as the
    // label with "Driving video" as fallback, and a missing type becomes "LoadVideo". Neither node
    // exists in the workflow, so the mapping is taken at its word.
    EXPECT_EQ(
        compact(p["video_inputs"]),
        R"([{"key": "9", "label": "Drive", "targets": [{"node_key": "9", "input_name": "video", "node_title": "Drive", "node_type": "LoadVideo"}]}, )"
        R"({"key": "8", "label": "Driving video", "targets": [{"node_key": "8", "input_name": "video", "node_title": "", "node_type": "VHS_LoadVideo"}]}])");
    // A repeated node and input pair keeps its first entry, so "My seed" stays. Title, type and
    // default are filled in where the workflow has a plain value, as for seed and filename_prefix.
    // The linked "images" input and the absent node 99 are kept with empty or null fields and the
    // STRING type. A given value_type is upper-cased.
    EXPECT_EQ(
        compact(p["exposed_params"]),
        R"([{"node_key": "1", "input_name": "seed", "label": "My seed", "node_title": "Gemini", "node_type": "GeminiImage", "value_type": "INT", "default_value": 7}, )"
        R"({"node_key": "1", "input_name": "images", "label": "images", "node_title": "", "node_type": "", "value_type": "STRING", "default_value": null}, )"
        R"({"node_key": "5", "input_name": "filename_prefix", "label": "filename_prefix", "node_title": "SaveImage", "node_type": "SaveImage", "value_type": "TEXT", "default_value": "x"}, )"
        R"({"node_key": "99", "input_name": "x", "label": "x", "node_title": "T", "node_type": "", "value_type": "STRING", "default_value": null}])");
}

TEST_F(FigmaPayloads, SingleImageFromTheReferenceListsAndControlLimits) {
    // No primary: the first reference with a node key; the parser's limits travel.
    const QString path = user_file("g.json", test::fixture_bytes("default_graph.json"), R"({
      "prompt": {"node_key": "6", "input_name": "text"},
      "image_inputs": {"primary": {"node_key": " "}, "reference": [], "reference_images": [{"node_key": ""}, {"node_key": "12"}]},
      "exposed_params": [{"node_key": "3", "input_name": "sampler_name"}, {"node_key": "3", "input_name": "seed"}]
    })");
    const Json p = payload(path);
    // The primary's key is blank once trimmed and "reference" is empty, so the search goes on to
    // reference_images, skips its blank first item and takes node 12.
    EXPECT_EQ(compact(p["image_input"]), R"({"node_key": "12", "input_name": "image"})");
    // The sidecar names only node and input. The type, options, default and limits are added from
    // what the parser knows, even though payload() passes no definitions.
    EXPECT_EQ(p["exposed_params"][0]["value_type"], "COMBO");
    EXPECT_EQ(p["exposed_params"][0]["options"].size(), 42u);
    EXPECT_EQ(p["exposed_params"][0]["default_value"], "euler");
    // This is 2^64 - 1, beyond both a signed 64-bit integer and the exact range of a double.
    // Comparing the dumped text shows that it stays an unsigned integer and is not rounded.
    EXPECT_EQ(dump_json(p["exposed_params"][1]["max_value"]), "18446744073709551615");
    EXPECT_EQ(p["exposed_params"][1]["min_value"], 0);
}

TEST_F(FigmaPayloads, VersionRules) {
    // The version is sought in workflow_identity.version, then workflow_version, then
    // ostrevan_mapping_version, and an unusable value passes the search on. In the second case 0
    // and "0" are refused, leaving 1; in the third, true is no number, leaving 4. The last two run
    // out of candidates: an identity that is no object, "x", a mapping version given as text, the
    // fraction 2.5 and true. No version means null and no suffix.
    struct Case {
        const char* sidecar;
        std::optional<int> version;
    } cases[] = {
        {R"({"workflow_identity": {"version": "v3"}})", 3},
        {R"({"workflow_identity": {"version": 0}, "workflow_version": "0", "ostrevan_mapping_version": 1})",
         1},
        {R"({"workflow_identity": {"version": true}, "workflow_version": 4})", 4},
        {R"({"workflow_identity": "v2", "workflow_version": "x", "ostrevan_mapping_version": "1"})",
         std::nullopt},
        {R"({"workflow_version": 2.5, "ostrevan_mapping_version": true})", std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case overwrites the same workflow and sidecar. This works because no case has an
        // empty sidecar, which would leave the previous one in place.
        const QString path = user_file("v.json", kApiWorkflow, c.sidecar);
        const Json p = payload(path);
        if (c.version) {
            EXPECT_EQ(p["workflow_version"], *c.version) << c.sidecar;
            EXPECT_TRUE(
                p["description"].get<std::string>().ends_with(" \u2022 v" + std::to_string(*c.version)));
        } else {
            EXPECT_TRUE(p["workflow_version"].is_null()) << c.sidecar;
            EXPECT_EQ(p["description"], "Custom workflow: v.json \u2022 Local");
        }
    }
}

TEST_F(FigmaPayloads, FindsTheWorkflowFile) {
    // The upper-case suffix checks that ".JSON" is accepted as a workflow file.
    const QString upper = user_file("Upper.JSON", kApiWorkflow);
    const QString pkg = cached("pkg", kApiWorkflow);
    // The next writes cover the other folders an id can lead to: the one directly under
    // .ostrevan/workflows and the one shipped with the bridge. The id "both" exists in the
    // extracted package and in the bridge, to show which comes first.
    home.write(".ostrevan/workflows/old.json", kApiWorkflow);
    home.write("bridge/workflows/shipped.json", kApiWorkflow);
    home.write(".ostrevan/workflows/workflows/both.json", kApiWorkflow);
    home.write("bridge/workflows/both.json", kApiWorkflow);
    home.write("flows/notjson.txt", kApiWorkflow);
    // A usable path decides, with "~" standing for the test home. If the file does not exist or is
    // not JSON by its suffix, the id is tried after trimming: notjson.txt exists, yet " old "
    // leads to old.json. For "both" the extracted package wins over the shipped file. An id with
    // "../" in it finds nothing, and neither does an unknown id or a dead path without an id.
    struct Case {
        Json entry;
        std::optional<QString> want;
    } cases[] = {
        {J(R"({"path": ")" + u8(upper) + R"("})"), upper},
        {J(R"({"path": "~/flows/Upper.JSON"})"), upper},
        {J(R"({"path": "/nowhere/x.json", "id": "pkg"})"), pkg},
        {J(R"({"path": ")" + u8(home.file("flows/notjson.txt")) + R"(", "id": " old "})"),
         home.file(".ostrevan/workflows/old.json")},
        {J(R"({"id": "shipped"})"), home.file("bridge/workflows/shipped.json")},
        {J(R"({"id": "both"})"), home.file(".ostrevan/workflows/workflows/both.json")},
        {J(R"({"id": "../../flows/Upper"})"), std::nullopt},
        {J(R"({"id": "missing"})"), std::nullopt},
        {J(R"({"path": "/nowhere/x.json"})"), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_resolve_workflow_path(c.entry), c.want) << compact(c.entry);
    }
}

TEST_F(FigmaPayloads, LeavesOutWhatCannotBeDescribed) {
    cached("good", kApiWorkflow);
    cached("dup", kApiWorkflow);
    // These four files exist but fail for different reasons: JSON that is cut off, an API workflow
    // that yields no prompt target, an editor graph holding just a note, and JSON whose top level
    // is a list.
    cached("broken", "{\"1\": ");
    cached("noprompt", R"({"1": {"class_type": "CLIPTextEncode", "inputs": {"text": "x"}}})");
    cached("muted", R"({"nodes": [{"id": 1, "type": "Note", "widgets_values": ["x"]}], "links": []})");
    cached("listfile", "[1]");
    // A damaged sidecar reads as empty: the parser describes the workflow.
    home.write(".ostrevan/workflows/workflows/damaged.json", kApiWorkflow);
    home.write(".ostrevan/workflows/workflows/damaged.ostrevan.houdini.json", "{oops");
    // Besides the files above, the list holds an id without a file, an item that is no object, and
    // "good" a second time under another name.
    const Json list = list_of(J(R"([
      {"id": "good", "name": "First"}, {"id": "broken"}, {"id": "noprompt"}, {"id": "muted"}, {"id": "listfile"},
      {"id": "nofile"}, "x", {"id": "good", "name": "Second"}, {"id": "dup", "name": "dup"}, {"id": "damaged"}
    ])"));
    std::vector<std::string> got;
    for (const Json& p : list) got.push_back(p["id"].get<std::string>() + "/" + p["name"].get<std::string>());
    // The survivors keep the order of the entries, and the first of two entries with the same id
    // wins. A given name is used as it stands ("dup"), while a missing one is made from the id
    // ("Damaged").
    EXPECT_EQ(got, (std::vector<std::string>{"good/First", "dup/dup", "damaged/Damaged"}));
    EXPECT_EQ(list[2]["image_inputs"].size(), 3u);
    EXPECT_TRUE(list_of(Json::array()).empty());
    // A single object in place of the array counts as an empty list; it is not read as one entry.
    EXPECT_TRUE(list_of(J(R"({"id": "good"})")).empty());
}

// Subgraph templates are described by the nodes inside them, under path ids.
TEST_F(FigmaPayloads, SubgraphTemplateOffersTheNodesInside) {
    // The template's nodes keep their widget values by position, so definitions are needed to give
    // those values input names.
    const auto defs = parse_json(test::fixture_bytes("object_info.json").toStdString());
    ASSERT_TRUE(defs);
    Json entry = Json::object();
    entry["path"] = u8(cached("qwen", test::fixture_bytes("02_qwen_Image_edit_subgraphed.json")));
    const std::optional<Json> p = _build_figma_workflow_payload(entry, *defs);
    ASSERT_TRUE(p);
    // The first text encoder inside is the first parameter named "prompt".
    EXPECT_EQ(compact((*p)["prompt_target"]), R"({"node_key": "115:110", "input_name": "prompt"})");
    // A path id joins the subgraph node's id and the inner node's id: "115:3" is node 3 inside
    // node 115. The image loader "78" below has no prefix because it sits at the top level.
    EXPECT_EQ(compact((*p)["seed_target"]), R"({"node_key": "115:3", "input_name": "seed"})");
    EXPECT_EQ(compact((*p)["image_input"]), R"({"node_key": "78", "input_name": "image"})");
    EXPECT_EQ((*p)["prompt"]["115:3"]["class_type"], "KSampler");
    // The subgraph node is replaced by its contents, so its own id must not remain in the prompt.
    EXPECT_FALSE((*p)["prompt"].contains("115"));
}

// A node whose values cannot be named without definitions makes the prompt
// incomplete: it is not served until the definitions are at hand.
TEST_F(FigmaPayloads, LeavesOutAPromptWithUnnamedValues) {
    // Both nodes hold bare values without input names. Node 1 has the prompt; node 2 is there to
    // be unknown at first.
    const QByteArray graph = R"({"nodes": [
      {"id": 1, "type": "MyGen", "inputs": [], "widgets_values": ["a cat"]},
      {"id": 2, "type": "MyUpscaler", "widgets_values": [4, "lanczos"]}], "links": []})";
    Json entry = Json::object();
    entry["path"] = u8(cached("partly", graph));
    Json defs = J(
        R"({"MyGen": {"input": {"required": {"prompt": ["STRING", {}]}}, "input_order": {"required": ["prompt"]}}})");
    // The prompt node could be named already, but the unknown upscaler alone is enough to hold the
    // workflow back.
    EXPECT_FALSE(_build_figma_workflow_payload(entry, defs));
    defs["MyUpscaler"] = J(R"({"input": {"required": {"factor": ["INT", {}], "method": ["STRING", {}]}},
                               "input_order": {"required": ["factor", "method"]}})");
    const std::optional<Json> p = _build_figma_workflow_payload(entry, defs);
    ASSERT_TRUE(p);
    EXPECT_EQ(compact((*p)["prompt_target"]), R"({"node_key": "1", "input_name": "prompt"})");
    // The values [4, "lanczos"] are matched to names by position in input_order: factor takes 4
    // and method takes "lanczos".
    EXPECT_EQ(compact((*p)["prompt"]["2"]["inputs"]), R"({"factor": 4, "method": "lanczos"})");
}

// The fake ComfyUI behind the two queries: records what was asked.
struct FakeComfyUI {
    // By default the engine counts as down, so a test has to set this to get as far as the
    // definitions request.
    bool reachable = false;
    bool definitions_fail = false;
    Json definitions = Json::object();
    // Guards `calls` inside the queries. The tests read `calls` without the lock, after the
    // listing has returned.
    std::mutex mutex;
    std::vector<std::pair<QString, double>> calls;

    // The returned functions hold a pointer to this object, so it must outlive their use. They
    // receive only the base address; the route is appended here to tell the two questions apart in
    // `calls`.
    FigmaComfyUIQueries queries() {
        return {[this](const QString& url, double timeout) {
                    std::lock_guard lock(mutex);
                    calls.emplace_back(url + "/system_stats", timeout);
                    return reachable;
                },
                [this](const QString& url, double timeout) -> std::optional<Json> {
                    std::lock_guard lock(mutex);
                    calls.emplace_back(url + "/object_info", timeout);
                    // Thrown after the call is recorded, so a failed request still counts.
                    if (definitions_fail) throw std::runtime_error("bad answer");
                    return definitions;
                }};
    }
};

using test::kCustomDefinitions;
using test::kCustomGraph;

TEST_F(FigmaPayloads, AsksComfyUIAtMostTwiceWithShortTimeouts) {
    Json workflows = Json::array();
    for (int i = 0; i < 50; ++i) {
        const QString id = QStringLiteral("wf%1").arg(i);
        // Only the first of the fifty workflows depends on definitions, so the length of the list
        // tells whether they arrived: 50 with them, 49 without.
        cached(id, i == 0 ? QByteArray(kCustomGraph) : QByteArray(kApiWorkflow));
        workflows.push_back(Json::object({{"id", u8(id)}}));
    }
    ServiceState state;
    state.comfyui_url = QStringLiteral("http://127.0.0.1:9/");
    state.workflows = workflows;

    FakeComfyUI silent;  // never answers: the check fails
    Json list = _collect_figma_workflows(state, silent.queries());
    EXPECT_EQ(list.size(), 49u);  // the custom graph has no usable prompt without definitions
    // One check serves the whole list of fifty, and its failure means that definitions are not
    // requested. ASSERT guards the indexing that follows.
    ASSERT_EQ(silent.calls.size(), 1u);
    // The state's address ends in a slash and the recorded one has a single slash before the
    // route, so the trailing slash is removed before the query is called.
    EXPECT_EQ(silent.calls[0].first, "http://127.0.0.1:9/system_stats");
    EXPECT_EQ(silent.calls[0].second, 0.75);

    FakeComfyUI answering;
    answering.reachable = true;
    answering.definitions = J(kCustomDefinitions);
    list = _collect_figma_workflows(state, answering.queries());
    ASSERT_EQ(answering.calls.size(), 2u);
    EXPECT_EQ(answering.calls[1].first, "http://127.0.0.1:9/object_info");
    EXPECT_EQ(answering.calls[1].second, 1.5);
    ASSERT_EQ(list.size(), 50u);
    // With definitions the editor graph is turned into API form, and its positional values get the
    // input names "prompt" and "count".
    EXPECT_EQ(
        compact(list[0]["prompt"]),
        R"({"1": {"inputs": {"prompt": "hello", "count": 3}, "class_type": "MyPromptNode", "_meta": {"title": "My prompt"}}})");

    FakeComfyUI failing;
    failing.reachable = true;
    failing.definitions_fail = true;
    // The exception from the definitions query does not leave the listing. The result is the same
    // as without definitions, and the two recorded calls show that nothing is tried again.
    EXPECT_EQ(_collect_figma_workflows(state, failing.queries()).size(), 49u);
    EXPECT_EQ(failing.calls.size(), 2u);

    // Empty URL: the default address; nothing listed: nothing asked.
    state.comfyui_url.clear();
    FakeComfyUI fresh;
    _collect_figma_workflows(state, fresh.queries());
    EXPECT_EQ(fresh.calls[0].first, "http://127.0.0.1:8288/system_stats");
    // With an empty list the check itself is skipped, so an empty state costs no waiting.
    state.workflows = Json::array();
    FakeComfyUI idle;
    _collect_figma_workflows(state, idle.queries());
    EXPECT_TRUE(idle.calls.empty());
}

// The same against a real server on 127.0.0.1 through the manager's queries.
TEST_F(FigmaPayloads, ListingAgainstAComfyUIThatNeverAnswers) {
    Json workflows = Json::array();
    for (int i = 0; i < 50; ++i) {
        const QString id = QStringLiteral("wf%1").arg(i);
        cached(id, i == 0 ? test::fixture_bytes("default_graph.json") : QByteArray(kApiWorkflow));
        workflows.push_back(Json::object({{"id", u8(id)}}));
    }
    // The qualifier matters: this is the HTTP server from the test support, not the struct of the
    // same name above.
    test::FakeComfyUI comfy;
    test::FakeReply hang;
    // The check is accepted but gets no answer, so the listing can only go on once its own timeout
    // has passed.
    hang.hang = true;
    comfy.set_reply(test::kRouteSystemStats, hang);
    comfy.start();
    ServiceState state;
    state.comfyui_url = comfy.url();
    state.workflows = workflows;
    EXPECT_EQ(_collect_figma_workflows(state).size(), 49u);
    // Lets go of the held reply once the listing has returned; the counts below then show the one
    // check and no definitions request.
    comfy.release_hanging();
    EXPECT_TRUE(comfy.wait_for_requests(test::kRouteSystemStats, 1));
    EXPECT_EQ(comfy.requests().size(), 1u);

    // An answering ComfyUI: one check, one definitions request.
    test::FakeComfyUI answering;
    answering.start();
    state.comfyui_url = answering.url() + "/";
    // The count is 49 here as well, so the default graph is left out with or without an answer.
    // What differs between the two halves is the requests counted below.
    EXPECT_EQ(_collect_figma_workflows(state).size(), 49u);
    EXPECT_EQ(answering.requests_to(test::kRouteSystemStats).size(), 1u);
    EXPECT_EQ(answering.requests_to(test::kRouteObjectInfo).size(), 1u);
    EXPECT_EQ(answering.requests().size(), 2u);
}

TEST(FigmaTitleCase, Table) {
    // A letter is upper-cased when no letter stands before it and lower-cased otherwise. So "MASK"
    // becomes "Mask", the x in "v2x" follows a digit and becomes X, and the é after the apostrophe
    // becomes É. Leading blanks are kept.
    const std::pair<const char*, const char*> cases[] = {
        {"my cool flow", "My Cool Flow"},
        {"MASK IMAGE", "Mask Image"},
        {"v2x model", "V2X Model"},
        {"l'été", "L'Été"},
        {"", ""},
        {"  a", "  A"},
    };
    // Converting from UTF-8 makes the accented letters single characters, which the capitalisation
    // needs.
    for (const auto& [in, want] : cases)
        EXPECT_EQ(figma_title_case(QString::fromUtf8(in)), QString::fromUtf8(want)) << in;
}

}  // namespace
}  // namespace ostrevan

#include "manager/app/logging.h"
#include "manager/workflows/workflow_meta.h"

#include <QFile>

namespace ostrevan {
namespace {

// The fixture comes from the unnamed namespace above, which is the same one here because both
// blocks are in one source file.
TEST_F(FigmaPayloads, AWorkflowFileAboveTheSizeLimitIsLeftOutWithALogLine) {
    // Logging has to be running before the listing, or the line checked at the end would not reach
    // this file.
    ASSERT_TRUE(init_logging(home.file("manager.log")));
    cached("good", kApiWorkflow);
    // A describable workflow, padded with blanks past the limit.
    const QString huge = cached("huge", kApiWorkflow);
    {
        // The inner block closes the file, and so writes out its buffer, before the listing reads
        // it. Trailing blanks leave the JSON valid, so size is the only reason to refuse it.
        QFile file(huge);
        ASSERT_TRUE(file.open(QIODevice::Append));
        const QByteArray blanks(1024 * 1024, ' ');
        while (file.size() <= MAX_WORKFLOW_FILE_BYTES) ASSERT_EQ(file.write(blanks), blanks.size());
    }
    // The large file comes first, to show that leaving it out does not end the listing.
    const Json list = list_of(J(R"([{"id": "huge", "name": "Huge"}, {"id": "good", "name": "Good"}])"));
    // Logging is ended before the log file is read back.
    shutdown_logging();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], "good");
    // The message names the full path and the reason, so a missing workflow can be traced from the
    // log.
    EXPECT_TRUE(home.read("manager.log")
                    .contains(QStringLiteral(
                                  "Workflow %1 left out of the Figma list: The file is larger than 16 MiB.")
                                  .arg(huge)
                                  .toUtf8()));
}

}  // namespace
}  // namespace ostrevan
