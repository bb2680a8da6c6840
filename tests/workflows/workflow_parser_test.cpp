/*
 * Checks that saved editor graphs become the prompt a server runs. A test loads a fixture or
 * builds a small graph, sends it through `workflow_to_prompt`, and compares the result with an API
 * export or with inputs written out by hand. Many tests run twice, with the definitions of
 * `object_info` and with a null `Json`, which selects the built-in set. Later tests expand
 * subgraphs and group nodes into inner nodes with path ids such as 115:3, and check refusals and
 * warnings through `convert_noting`. Parameter, image and video lookups read the finished prompt,
 * and the file tests run the whole chain from disk.
 */
#include "manager/workflows/workflow_parser.h"

#include "manager/app/files.h"
#include "tests/support/test_home.h"

#include "tests/support/json_helpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

// GCC 12 at -O3 warns falsely (-Warray-bounds and -Wstringop-overflow) on the memcpy inside
// std::string's operator+ once it is inlined into these tests' text
// building: the kind of false positive GCC's meta-bugs 56456 and 88443
// collect. Only these warnings are off, and only in this file (popped at
// its end, as the unity build joins files).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif

namespace ostrevan {
namespace {

using test::fixture_bytes;
using test::fixture_path;

using test::J;

// A parse failure is recorded with the fixture's name and a null value is returned, so the calling
// test goes on and may report further failures that stem from this one.
Json fixture(const char* name) {
    auto parsed = parse_json(fixture_bytes(QString::fromUtf8(name)).toStdString());
    EXPECT_TRUE(parsed.has_value()) << name;
    return parsed.value_or(Json());
}

// Parsed once and then shared by the tests of the process. It is handed out const; a test that
// needs an extra node type copies it first, as LinkRulesOnBuiltGraphs does.
const Json& object_info() {
    static const Json defs = fixture("object_info.json");
    return defs;
}

// For graphs that must convert. A refusal is recorded with its reason and an empty object is
// returned, so later lookups in the result fail too. Warnings are not asked for here; tests that
// care about them use `convert_noting`. Passing `Json()` as `defs` tests the built-in definitions.
Json convert(const Json& workflow, const Json& defs = object_info()) {
    QString error;
    auto prompt = workflow_to_prompt(workflow, defs, &error);
    EXPECT_TRUE(prompt.has_value()) << error.toStdString();
    return prompt.value_or(Json::object());
}

// A link in a prompt is a pair of the source node's id as text and the number of its output slot,
// so node 1, slot 2 is ["1", 2]. An id written as a number would not compare equal.
Json link(const char* node, int slot) {
    return Json::array({node, slot});
}

// The set sorts the names as text, so two objects with the same keys in a different order give
// equal sets. Tests that care about order walk the object or compare its dumped text.
std::set<std::string> keys_of(const Json& object) {
    std::set<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.insert(it.key());
    return out;
}

// Compares two prompts on node ids, class types and links, and on every
// literal value except those listed as "node/input" in `edited`; inputs in
// `ignored` ("node/input" or "node/*") may be absent on either side.
void expect_same_prompt(const Json& got, const Json& want, const std::set<std::string>& edited,
                        const std::set<std::string>& ignored = {}) {
    // The loop looks nodes of `want` up in `got` by key, so the key sets must match first. A
    // failed ASSERT leaves this helper only; the calling test carries on after it.
    ASSERT_EQ(keys_of(got), keys_of(want));
    for (auto it = want.begin(); it != want.end(); ++it) {
        const std::string& key = it.key();
        SCOPED_TRACE("node " + key);
        const Json& g = got[key];
        const Json& w = it.value();
        EXPECT_EQ(g["class_type"], w["class_type"]);
        const bool positional_unknown = ignored.count(key + "/*") > 0;
        // Names from both sides are joined, so an input that exists only in `got` is noticed as
        // well as one that is missing from it.
        std::set<std::string> names = keys_of(w["inputs"]);
        for (const auto& n : keys_of(g["inputs"])) names.insert(n);
        for (const std::string& name : names) {
            const std::string id = key + "/" + name;
            const Json* gv = json_find(g["inputs"], name);
            const Json* wv = json_find(w["inputs"], name);
            // One array on either side is enough to make this a link. A literal that took the
            // place of a link, or the reverse, is therefore reported even when the input is listed
            // in `edited` or `ignored`.
            const bool is_link = (wv && wv->is_array()) || (gv && gv->is_array());
            if (!is_link && (edited.count(id) || ignored.count(id) || positional_unknown)) continue;
            // Both pointers are read on the next line, and `json_find` gives null for a name that
            // is absent, so this has to stop the helper rather than only record a failure.
            ASSERT_TRUE(gv && wv) << "input " << id << " only on one side";
            EXPECT_EQ(*gv, *wv) << "input " << id;
        }
    }
}

TEST(WorkflowParserPairs, DefaultGraphMatchesItsApiExport) {
    const Json want = fixture("workflow_api.json");
    const Json graph = fixture("default_graph.json");
    // With the server's definitions, and with none (the built-in core set).
    for (const Json& defs : {object_info(), Json()}) {
        const Json got = convert(graph, defs);
        // The checkpoint name differs between the graph and its export, so it is left out here and
        // its value from the graph is checked by the next line.
        expect_same_prompt(got, want, {"4/ckpt_name"});
        EXPECT_EQ(got["4"]["inputs"]["ckpt_name"], "v1-5-pruned-emaonly-fp16.safetensors");
        // `expect_same_prompt` does not look at `_meta`, so the titles are compared here, node by
        // node.
        for (auto it = want.begin(); it != want.end(); ++it) {
            EXPECT_EQ(got[it.key()]["_meta"]["title"], it.value()["_meta"]["title"]) << it.key();
        }
        // Inputs keep the export's order: widgets first, then links.
        EXPECT_EQ(dump_json(got["3"]["inputs"], kJsonCompact).substr(0, 30),
                  dump_json(want["3"]["inputs"], kJsonCompact).substr(0, 30));
    }
}

TEST(WorkflowParserPairs, LivePortraitGraphMatchesItsApiExport) {
    const Json got = convert(fixture("liveportrait_vhs_graph.json"));
    const Json want = fixture("liveportrait_vhs_api.json");
    // The first list holds values that differ between the two files; `video` is checked by hand
    // below. Node 30 has no definition, so its positional values have no names to compare, while
    // the export does name them. The `upload` key exists because the older export wrote the button
    // as an input.
    expect_same_prompt(got, want,
                       {"8/video", "23/filename_prefix", "23/save_metadata", "23/save_output", "4/image"},
                       {"4/upload", "30/*"});
    // Object-form widget values: UI-only keys are not inputs.
    EXPECT_FALSE(got["8"]["inputs"].contains("videopreview"));
    EXPECT_FALSE(got["8"]["inputs"].contains("choose video to upload"));
    EXPECT_FALSE(got["23"]["inputs"].contains("videopreview"));
    EXPECT_EQ(got["8"]["inputs"]["video"], "d0.mp4");
    // The upload button of the image loader is no input.
    EXPECT_EQ(got["4"]["inputs"], J(R"({"image": "SD3_00017_.png"})"));
    // Unlinked optional inputs stay out; the link from output slot 1 stays.
    EXPECT_FALSE(got["23"]["inputs"].contains("audio"));
    EXPECT_FALSE(got["8"]["inputs"].contains("vae"));
    // The slot number matters as much as the node. The images come from the second output of node
    // 30, and a conversion that assumed slot 0 would still look well formed.
    EXPECT_EQ(got["23"]["inputs"]["images"], link("30", 1));
}

// Every graph fixture converts; what comes out is a sendable prompt: no
// editor-only node, every link names an emitted node and a numeric slot.
TEST(WorkflowParserFixtures, EveryGraphConvertsToAConsistentPrompt) {
    const char* files[] = {"default_graph.json",
                           "hunyuan_i2v_muted_models.json",
                           "large_reroutes_groups_primitive.json",
                           "liveportrait_vhs_graph.json",
                           "load_video_core.json",
                           "ltxv_i2v_bypassed_guide.json",
                           "primitive_legacy_nodes.json",
                           "reroute_legacy_nodes.json",
                           "txt2img2video_groups.json",
                           "02_qwen_Image_edit_subgraphed.json",
                           "nested-subgraph-stale-proxy-widgets.json",
                           "group_ksampler_external_latent.json"};
    // Each file runs with the server's definitions and with the built-in ones. The second run
    // meets more node types it has no definition for, and the links must hold together all the
    // same.
    for (const char* file : files) {
        SCOPED_TRACE(file);
        const Json graph = fixture(file);
        // A file in API form would come back unchanged and pass the checks below without any
        // conversion, so the graph form is made sure of first.
        ASSERT_TRUE(is_workflow_format(graph));
        for (const Json& defs : {object_info(), Json()}) {
            QString error;
            // Declared inside the loop so that warnings of one run are not counted against the
            // next.
            WorkflowIssues issues;
            const Json prompt = workflow_to_prompt(graph, defs, &error, &issues).value_or(Json::object());
            ASSERT_FALSE(prompt.empty()) << error.toStdString();
            // The real files hold no corrupt links.
            EXPECT_TRUE(issues.warnings.isEmpty()) << issues.warnings.join('\n').toStdString();
            for (auto it = prompt.begin(); it != prompt.end(); ++it) {
                const std::string type = it.value()["class_type"];
                EXPECT_TRUE(type != "Reroute" && type != "PrimitiveNode" && type != "Note") << type;
                for (auto in = it.value()["inputs"].begin(); in != it.value()["inputs"].end(); ++in) {
                    if (!in.value().is_array()) continue;
                    // The size is asserted before the two elements are read. In the next check the
                    // test for a string comes first in the `&&`, so `get` is not called on an id
                    // of another type.
                    ASSERT_EQ(in.value().size(), 2u) << it.key() << "/" << in.key();
                    EXPECT_TRUE(in.value()[0].is_string() &&
                                prompt.contains(in.value()[0].get<std::string>()))
                        << it.key() << "/" << in.key();
                    EXPECT_TRUE(in.value()[1].is_number_integer());
                }
            }
        }
    }
}

// A primitive node is an editor device that holds a value for other nodes. It must vanish from the
// prompt, and its value must stand in the fed input as a plain literal. Were it left as a link,
// the link would name a node that is not sent.
TEST(WorkflowParserFixtures, PrimitiveValuesReachTheInputsTheyFeed) {
    const Json got = convert(fixture("primitive_legacy_nodes.json"));
    EXPECT_EQ(keys_of(got), (std::set<std::string>{"2", "3", "4", "5"}));
    const Json& k = got["2"]["inputs"];
    EXPECT_EQ(k["seed"], 123456);
    EXPECT_EQ(k["steps"], 20);
    EXPECT_EQ(k["cfg"], 7.5);
    EXPECT_EQ(k["sampler_name"], "euler");
    EXPECT_EQ(k["scheduler"], "normal");
    EXPECT_EQ(k["denoise"], 1);
    EXPECT_FALSE(k.contains("model"));  // unlinked
    EXPECT_EQ(got["3"]["inputs"]["text"], "a red fox in snow");
    // Nodes 3 and 4 end up with the same text. Node 5 keeps its braces as they are: the conversion
    // does not expand a choice such as {a cat|a dog}.
    EXPECT_EQ(got["4"]["inputs"]["text"], "a red fox in snow");
    EXPECT_EQ(got["5"]["inputs"]["text"], "{a cat|a dog}");
}

TEST(WorkflowParserFixtures, ReroutesResolveToTheirSource) {
    const Json got = convert(fixture("reroute_legacy_nodes.json"));
    EXPECT_EQ(keys_of(got), (std::set<std::string>{"1", "4", "5"}));
    // The slot is the one on the real source, here 2, and not the slot of the reroute the link
    // passed through. Both consumers must reach the same end.
    EXPECT_EQ(got["4"]["inputs"]["vae"], link("1", 2));
    EXPECT_EQ(got["5"]["inputs"]["vae"], link("1", 2));
    // An input without a source is left out rather than written as null.
    EXPECT_FALSE(got["4"]["inputs"].contains("samples"));
}

TEST(WorkflowParserFixtures, BypassedNodesPassTheirInputsOnByType) {
    const Json got = convert(fixture("ltxv_i2v_bypassed_guide.json"));
    EXPECT_FALSE(got.contains("84"));  // bypassed guide
    EXPECT_FALSE(got.contains("86"));  // bypassed output node
    EXPECT_FALSE(got.contains("76"));  // notes
    EXPECT_FALSE(got.contains("93"));
    // The three links end on three different slots of node 79. A pass-through that picked the same
    // input for each output would send two of them to the wrong place and still give valid links.
    EXPECT_EQ(got["69"]["inputs"]["positive"], link("79", 0));
    EXPECT_EQ(got["69"]["inputs"]["negative"], link("79", 1));
    EXPECT_EQ(got["72"]["inputs"]["latent_image"], link("79", 2));
    // A title the user gave wins over the definition's display name.
    EXPECT_EQ(got["7"]["_meta"]["title"], "CLIP Text Encode (Negative Prompt)");
    EXPECT_EQ(got["44"]["_meta"]["title"], "Load Checkpoint");
    // The upstream nodes that only fed the bypassed node stay.
    EXPECT_TRUE(got.contains("85"));
    EXPECT_TRUE(got.contains("92"));
    // The control value in the middle of the widgets is skipped.
    const Json& s = got["72"]["inputs"];
    // If the control word were taken for a value, the values after it would move up by one: `cfg`
    // would receive the word and not 3.
    EXPECT_EQ(s["add_noise"], true);
    EXPECT_EQ(s["noise_seed"], 397166166231987);
    EXPECT_EQ(s["cfg"], 3);
}

// Muted nodes differ from bypassed ones in that they pass nothing on. They leave the prompt, and
// the inputs they fed stay unconnected.
TEST(WorkflowParserFixtures, MutedNodesAreLeftOut) {
    const Json got = convert(fixture("hunyuan_i2v_muted_models.json"));
    EXPECT_FALSE(got.contains("8"));
    EXPECT_FALSE(got.contains("84"));
    // The whole object is compared, which also shows that the control value after the seed did not
    // become an input of its own.
    EXPECT_EQ(got["25"]["inputs"], J(R"({"noise_seed": 187330947843879})"));
    // Widgets that the file predates take the definition's default.
    EXPECT_EQ(got["78"]["inputs"]["length"], 57);
    EXPECT_TRUE(got["78"]["inputs"].contains("guidance_type"));
    EXPECT_EQ(
        got["80"]["inputs"]["prompt"],
        "a cute anime girl with massive fennec ears and a big fluffy tail wearing a maid outfit running");
    // One image loader feeding two consumers.
    EXPECT_EQ(got["81"]["inputs"]["image"], link("83", 0));
    EXPECT_EQ(got["78"]["inputs"]["start_image"], link("83", 0));
}

TEST(WorkflowParserFixtures, CoreVideoLoaderSkipsItsUploadWidget) {
    for (const Json& defs : {object_info(), Json()}) {
        const Json got = convert(fixture("load_video_core.json"), defs);
        // Comparing the whole object, not just `file`, is what shows that the upload widget adds
        // no input. Both definition sets must agree on this.
        EXPECT_EQ(got["2"]["inputs"], J(R"({"file": "input_clip.mp4"})"));
    }
}

// The large file: 60 reroutes up to 17 deep, 8 muted previews, a primitive
// feeding two seeds and a custom node nobody defines.
TEST(WorkflowParserFixtures, LargeGraphKeepsEveryLinkOfItsRealNodes) {
    const Json graph = fixture("large_reroutes_groups_primitive.json");
    const Json got = convert(graph);
    // Of the 135 nodes 64 must remain. The 60 are the reroutes, the 1 is the primitive and the 8
    // are the muted previews; none of them may reach the prompt.
    EXPECT_EQ(got.size(), 135u - 60 - 2 - 1 - 8);
    // Node keys come in numeric order, as the editor's export writes them.
    long previous = -1;
    for (auto it = got.begin(); it != got.end(); ++it) {
        EXPECT_LT(previous, std::stol(it.key()));
        previous = std::stol(it.key());
    }
    // One primitive feeds both nodes, so the same seed has to arrive twice.
    EXPECT_EQ(got["23"]["inputs"]["seed"], 89669694035278);
    EXPECT_EQ(got["46"]["inputs"]["seed"], 89669694035278);
    EXPECT_EQ(got["112"]["inputs"]["text"], "landscape");
    EXPECT_EQ(got["113"]["inputs"]["text"], "wyrde-");
    // The placeholders between percent signs are plain text to the conversion and must come
    // through unresolved.
    EXPECT_EQ(got["106"]["inputs"]["filename_prefix"], "%folder.text%/%prefix.text%");
    // Every linked input slot of an emitted node arrives as a link whose
    // source output has the slot's type; the custom node keeps its links.
    std::map<std::string, const Json*> nodes;
    // The map holds pointers into `graph`, which must stay alive and unchanged while they are
    // used. Ids are turned into text to match the keys of the prompt; this works because the file
    // has no inner nodes, so each prompt key is a node id of the file.
    for (const Json& n : graph["nodes"]) nodes[std::to_string(n["id"].get<int>())] = &n;
    int links = 0;
    for (auto it = got.begin(); it != got.end(); ++it) {
        const Json* slots_of_node = json_find(*nodes[it.key()], "inputs");
        if (!slots_of_node) continue;
        for (const Json& slot : *slots_of_node) {
            // Slots without a link have nothing to check. INT slots are fed by the primitive and
            // hold a literal, so the array test below would wrongly fail on them.
            if (slot.value("link", Json()).is_null() || slot["type"] == "INT")
                continue;  // INT: the primitive
            const std::string name = slot["name"];
            const Json* value = json_find(it.value()["inputs"], name);
            ASSERT_TRUE(value && value->is_array()) << it.key() << "/" << name;
            const Json& origin = *nodes[(*value)[0].get<std::string>()];
            // The link was followed through the reroutes, so its end is not written in the file in
            // one place. Comparing the type of the source's output with the type of the slot
            // catches a chain that ended at the wrong slot.
            EXPECT_EQ(origin["outputs"][(*value)[1].get<int>()]["type"], slot["type"])
                << it.key() << "/" << name;
            ++links;
        }
    }
    // Guards the loop itself: if the lookups above skipped everything, the test would otherwise
    // pass without having compared a link.
    EXPECT_GT(links, 100);
    EXPECT_EQ(got["127"]["inputs"]["model"].size(), 2u);
}

// A prompt that is already in API form is passed through. The dumped text is compared, so the
// order of nodes and inputs counts too, and the outcome must not depend on the definitions given.
TEST(WorkflowParser, ApiFormComesBackUnchanged) {
    for (const char* file : {"workflow_api.json", "workflow_lora_api.json", "liveportrait_vhs_api.json"}) {
        const Json api = fixture(file);
        EXPECT_FALSE(is_workflow_format(api));
        EXPECT_EQ(dump_json(convert(api)), dump_json(api)) << file;
        EXPECT_EQ(dump_json(convert(api, Json())), dump_json(api)) << file;
    }
}

// The form is told by shape alone. An empty node list counts as a graph with a link list beside it
// but not on its own, and `nodes` must be an array of objects. Values that are not objects, null
// among them, must give false and not fail.
TEST(WorkflowParser, RecognisesTheGraphForm) {
    struct Case {
        const char* json;
        bool graph;
    } cases[] = {
        {R"({"nodes": [{"id": 1, "type": "KSampler"}], "links": []})", true},
        {R"({"nodes": [], "links": []})", true},
        {R"({"nodes": []})", false},
        {R"({"nodes": {"1": {}}})", false},
        {R"({"nodes": [1, 2]})", false},
        {R"({"3": {"class_type": "KSampler", "inputs": {}}})", false},
        {R"([{"type": "KSampler"}])", false},
        {R"("nodes")", false},
        {"null", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_workflow_format(J(c.json)), c.graph) << c.json;
}

// A refusal must come with a reason in `error`. The object with `name` and `version` is the subtle
// case: it is a JSON object, yet its values are no nodes. An empty object is accepted further down
// because nothing in it contradicts the API form.
TEST(WorkflowParser, RefusesWhatIsNoWorkflow) {
    for (const char* text : {R"([1, 2])", R"("text")", R"({"name": "x", "version": 2})", "null"}) {
        QString error;
        EXPECT_FALSE(workflow_to_prompt(J(text), Json(), &error).has_value()) << text;
        EXPECT_FALSE(error.isEmpty());
    }
    // Nothing to run is a usable answer: an empty prompt.
    EXPECT_EQ(convert(Json::object()), Json::object());
    EXPECT_EQ(convert(J(R"({"nodes": [{"id": 1, "type": "Note", "widgets_values": ["hi"]}], "links": []})")),
              Json::object());
}

// Small graphs built here for the rules the fixtures do not isolate.
Json graph_of(const char* nodes, const char* links) {
    // The two arguments are pasted in as raw JSON, so both must be complete arrays; an empty list
    // has to be written as "[]". Starting from a `std::string` makes the additions work on text
    // rather than on pointers.
    return J(std::string(R"({"nodes": )") + nodes + R"(, "links": )" + links + "}");
}

// A link array reads id, source node, source slot, target node, target slot, type, so
// [5,1,0,2,0,"VAE"] feeds input 0 of node 2 from output 0 of node 1. In the cycle case node 2 asks
// reroute 7, which asks 8, which asks 7 again; the search has to end and leave the input out.
TEST(WorkflowParser, LinkRulesOnBuiltGraphs) {
    struct Case {
        const char* what;
        const char* nodes;
        const char* links;
        // Each case looks at node 2 and leaves the other nodes unchecked. A dropped link means an
        // absent key, hence "{}". For the undefined node, [42,"randomize","fast"] fits its two
        // named widgets once the control word is skipped. Four values against one named widget do
        // not fit, so none is used, since a guess could put a value under the wrong name.
        const char* want_inputs_of_2;
    } cases[] = {
        {"muted source drops the link",
         R"([{"id":1,"type":"VAELoader","mode":2,"widgets_values":["a.safetensors"]},
             {"id":2,"type":"VAEDecode","inputs":[{"name":"vae","type":"VAE","link":5}]}])",
         R"([[5,1,0,2,0,"VAE"]])", R"({})"},
        {"bypass without an input of the type drops the link",
         R"([{"id":1,"type":"CheckpointLoaderSimple","widgets_values":["m"]},
             {"id":3,"type":"CLIPTextEncode","mode":4,"inputs":[{"name":"clip","type":"CLIP","link":6}],"widgets_values":["x"]},
             {"id":2,"type":"KSampler","inputs":[{"name":"positive","type":"CONDITIONING","link":7}],"widgets_values":[1,"fixed",2,3,"euler","normal",1]}])",
         R"([[6,1,1,3,0,"CLIP"],[7,3,0,2,0,"CONDITIONING"]])",
         R"({"seed":1,"steps":2,"cfg":3,"sampler_name":"euler","scheduler":"normal","denoise":1})"},
        {"a cycle of reroutes ends",
         R"([{"id":7,"type":"Reroute","inputs":[{"name":"","type":"*","link":2}]},
             {"id":8,"type":"Reroute","inputs":[{"name":"","type":"*","link":1}]},
             {"id":2,"type":"VAEDecode","inputs":[{"name":"vae","type":"VAE","link":3}]}])",
         R"([[1,7,0,8,0,"*"],[2,8,0,7,0,"*"],[3,7,0,2,1,"VAE"]])", R"({})"},
        {"a link to a node that is not there is dropped",
         R"([{"id":2,"type":"VAEDecode","inputs":[{"name":"vae","type":"VAE","link":9}]}])",
         R"([[9,40,0,2,1,"VAE"]])", R"({})"},
        {"link objects of newer files, string node ids",
         R"([{"id":"a","type":"VAELoader","widgets_values":["v.safetensors"]},
             {"id":2,"type":"VAEDecode","inputs":[{"name":"vae","type":"VAE","link":4}]}])",
         R"([{"id":4,"origin_id":"a","origin_slot":0,"target_id":2,"target_slot":0,"type":"VAE"}])",
         R"({"vae":["a",0]})"},
        {"ids written 007 and 7 name different nodes",
         R"([{"id":"007","type":"EmptyLatentImage","widgets_values":[512,512,1]},
             {"id":7,"type":"VAELoader","widgets_values":["v"]},
             {"id":2,"type":"VAEDecode","inputs":[{"name":"samples","type":"LATENT","link":1},{"name":"vae","type":"VAE","link":2}]}])",
         R"([[1,"007",0,2,0,"LATENT"],[2,7,0,2,1,"VAE"]])", R"({"samples":["007",0],"vae":["7",0]})"},
        {"far apart and negative ids link like small ones",
         R"([{"id":123456789,"type":"VAELoader","widgets_values":["v"]},
             {"id":5,"type":"EmptyLatentImage","widgets_values":[512,512,1]},
             {"id":2,"type":"VAEDecode","inputs":[{"name":"samples","type":"LATENT","link":-3},{"name":"vae","type":"VAE","link":9876543210}]}])",
         R"([[-3,5,0,2,0,"LATENT"],[9876543210,123456789,0,2,1,"VAE"]])",
         R"({"samples":["5",0],"vae":["123456789",0]})"},
        {"set and get nodes pass their value on",
         R"([{"id":1,"type":"VAELoader","widgets_values":["v"]},
             {"id":5,"type":"SetNode","inputs":[{"name":"VAE","type":"VAE","link":1}],"widgets_values":["myvae"]},
             {"id":6,"type":"GetNode","outputs":[{"name":"VAE","type":"VAE","links":[2]}],"widgets_values":["myvae"]},
             {"id":2,"type":"VAEDecode","inputs":[{"name":"vae","type":"VAE","link":2}]}])",
         R"([[1,1,0,5,0,"VAE"],[2,6,0,2,1,"VAE"]])", R"({"vae":["1",0]})"},
        {"widget values of an undefined node named by its widget inputs",
         R"([{"id":2,"type":"MyCustom","inputs":[{"name":"seed","type":"INT","widget":{"name":"seed"},"link":null},
                                               {"name":"mode","type":"COMBO","widget":{"name":"mode"},"link":null}],
              "widgets_values":[42,"randomize","fast"]}])",
         R"([])", R"({"seed":42,"mode":"fast"})"},
        {"a seed input of a custom node takes the control value after it",
         R"([{"id":2,"type":"OldSampler","widgets_values":[5,"randomize",30]}])", R"([])",
         R"({"seed":5,"steps":30})"},
        {"a seed without control value keeps the next widget",
         R"([{"id":2,"type":"OldSampler","widgets_values":[5,30]}])", R"([])", R"({"seed":5,"steps":30})"},
        {"positional values of an undefined node that cannot be named are left out",
         R"([{"id":2,"type":"MyCustom","inputs":[{"name":"seed","type":"INT","widget":{"name":"seed"},"link":null}],
              "widgets_values":["enable",0,"fixed",1024]}])",
         R"([])", R"({})"},
    };
    // A copy, because the shared definitions must not gain a type that other tests would then see.
    Json defs = object_info();
    // The definition does not say that a control value follows the seed, so the values have to
    // decide. With [5,"randomize",30] the word is skipped and `steps` is 30; with [5,30] there is
    // no such word and 30 must not be swallowed.
    defs["OldSampler"] =
        J(R"({"input": {"required": {"seed": ["INT", {"default": 0}], "steps": ["INT", {}]}}})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Json got = convert(graph_of(c.nodes, c.links), defs);
        // Stops the case's checks if node 2 is gone, as the next line looks it up by key.
        ASSERT_TRUE(got.contains("2"));
        EXPECT_EQ(got["2"]["inputs"], J(c.want_inputs_of_2));
    }
}

// Two inner nodes of a group node that share an index share a prompt id; the
// later one's entry stands, and a link the earlier one took from a muted
// node is looked for in that entry too.
TEST(WorkflowParser, NodesSharingAnIdAreCheckedAgainstTheEntryThatStands) {
    // The instance id 7 and the index 3 give both inner nodes the id 7:3. The second one has no
    // link, but its widget value is the array ["1", 0], which looks exactly like a link to node 1.
    // That node is muted and not sent.
    const Json graph = J(R"({
      "nodes": [{"id": 1, "type": "CheckpointLoaderSimple", "mode": 2, "widgets_values": ["m.safetensors"]},
                {"id": 7, "type": "workflow>pair", "inputs": [{"name": "text", "type": "STRING", "link": 1}]}],
      "links": [[1, 1, 0, 7, 0, "STRING"]],
      "extra": {"groupNodes": {"pair": {
        "nodes": [{"index": 3, "type": "CLIPTextEncode", "widgets_values": ["hello"],
                   "inputs": [{"name": "text", "type": "STRING", "widget": {"name": "text"}, "link": null}]},
                  {"index": 3, "type": "CLIPTextEncode", "widgets_values": [["1", 0]]}],
        "links": [], "external": []}}}})");
    const Json got = convert(graph);
    ASSERT_EQ(keys_of(got), std::set<std::string>{"7:3"});
    // The text "hello" is gone because the later entry replaced the earlier one. The later entry's
    // array names a node outside the prompt and is removed as a dead link, which leaves no inputs.
    EXPECT_EQ(got["7:3"]["inputs"], Json::object());
}

TEST(WorkflowParser, DamagedGraphsConvertWithoutFailing) {
    // Wrong types stand where arrays, names and ids are expected, and one reroute feeds itself.
    // NaN, Infinity and 1e300 are here because they fit no integer type: in C++, casting such a
    // value to an integer is undefined behaviour, so ids and slots must be checked for range
    // before a cast.
    const char* graphs[] = {
        R"({"nodes": [{"id": 1, "type": "KSampler", "inputs": 5, "widgets_values": "x", "mode": "4"}], "links": 3})",
        R"({"nodes": [{"id": NaN, "type": "VAEDecode", "inputs": [{"name": "vae", "type": "VAE", "link": 1e300}]},
                      {"id": 2.0, "type": "VAEDecode", "inputs": [null, {"name": 4, "link": "1"}, {"link": Infinity}]}],
            "links": [[1, 2.0, -1e300, 2, 0, "VAE"], [null], {"id": "x"}, 7]})",
        R"({"nodes": [{"id": 1, "type": 7}, {"id": [1], "type": "X"}, {"type": "NoId"}, {"id": 3, "type": "Reroute",
            "inputs": [{"link": 1}]}], "links": [[1, 3, 0, 3, 0, "*"]]})",
        R"({"nodes": [{"id": 5, "type": "PrimitiveNode", "widgets_values": []},
                      {"id": 6, "type": "CLIPTextEncode", "inputs": [{"name": "text", "type": "STRING", "widget": {"name": 3}, "link": 1}],
                       "widgets_values": {"text": 1, "videopreview": {}}}], "links": [[1, 5, 0, 6, 0, "STRING"]]})",
    };
    for (const char* text : graphs) {
        const Json graph = J(text);
        for (const Json& defs : {object_info(), Json()}) {
            // Declared outside the macro so that the result is still there after the statement
            // inside it has run.
            std::optional<Json> prompt;
            EXPECT_NO_THROW(prompt = workflow_to_prompt(graph, defs)) << text;
            // A refusal is an acceptable answer to a damaged graph. What is not acceptable is an
            // exception, or a prompt that is not an object.
            if (!prompt) continue;
            EXPECT_TRUE(prompt->is_object());
            // The parameter reader gets whatever odd values survived the conversion, so it must
            // cope with them as well.
            EXPECT_NO_THROW(extract_params(*prompt, defs));
        }
    }
}

TEST(WorkflowParser, BigIntegersAreKeptExactly) {
    // 2^64-1 and the rounded form older files wrote.
    const std::string text =
        R"({"nodes":[{"id":3,"type":"KSampler","widgets_values":[18446744073709551615,"fixed",20,8,"euler","normal",1],
        "inputs":[{"name":"seed","type":"INT","widget":{"name":"seed","config":["INT",{"max":18446744073709552000}]},"link":null}]}],"links":[]})";
    const auto graph = parse_json(text);
    ASSERT_TRUE(graph);
    const Json got = convert(*graph);
    // The dumped text is compared so that the digits themselves count; a comparison of numbers
    // could hide a rounding that happened on both sides.
    EXPECT_EQ(dump_json(got["3"]["inputs"]["seed"]), "18446744073709551615");
    const auto params = extract_params(got, object_info());
    ASSERT_FALSE(params.empty());
    EXPECT_EQ(params[0]["input_name"], "seed");
    // The rounded maximum in the file's own widget config must not show up here: the limit
    // reported is the exact one.
    EXPECT_EQ(dump_json(params[0]["max_val"]), "18446744073709551615");

    // This number has 30 digits and fits no 64-bit type. It must still be classed as INT and come
    // out digit for digit, not as a FLOAT or in exponent form. No definitions are given, so the
    // value alone decides.
    const auto huge =
        parse_json(R"({"1":{"class_type":"X","inputs":{"seed":123456789012345678901234567890}}})");
    ASSERT_TRUE(huge);
    const Json p = extract_params(*huge);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0]["value_type"], "INT");
    EXPECT_EQ(dump_json(p[0]["default_value"]), "123456789012345678901234567890");
}

// Returns a pointer into `params`, so the array must outlive it; a call on a temporary may be
// compared with null but its result must not be kept. A missing parameter gives null, which tests
// also use to show that an input is no parameter.
const Json* find_param(const Json& params, const char* node, const char* input) {
    for (const Json& p : params) {
        if (p["node_key"] == node && p["input_name"] == input) return &p;
    }
    return nullptr;
}

TEST(WorkflowParser, ParametersOfLiteralInputs) {
    const Json prompt = fixture("workflow_api.json");
    const Json with_defs = extract_params(prompt, object_info());
    EXPECT_EQ(with_defs.size(), 13u);  // no links among them
    const Json* seed = find_param(with_defs, "3", "seed");
    ASSERT_TRUE(seed);
    // Comparing the text fixes the names and order of the fields and the exact digits of the
    // limits. `options` is an empty array, not null, for a parameter without choices.
    EXPECT_EQ(dump_json(*seed, kJsonCompact),
              R"({"node_key": "3", "input_name": "seed", "node_title": "KSampler", "node_type": "KSampler", )"
              R"("value_type": "INT", "default_value": 156680208700286, "options": [], "min_val": 0, )"
              R"("max_val": 18446744073709551615})");
    // The value of a combo is plain text, so only the definition can tell it from a STRING. Its
    // choices are passed on in their order, with "euler" first.
    const Json* sampler = find_param(with_defs, "3", "sampler_name");
    ASSERT_TRUE(sampler);
    EXPECT_EQ((*sampler)["value_type"], "COMBO");
    EXPECT_EQ((*sampler)["options"].size(), 42u);
    EXPECT_EQ((*sampler)["options"][0], "euler");
    const Json* text = find_param(with_defs, "6", "text");
    ASSERT_TRUE(text);
    EXPECT_EQ((*text)["value_type"], "STRING");
    EXPECT_EQ((*text)["node_title"], "CLIP Text Encode (Prompt)");
    EXPECT_EQ((*find_param(with_defs, "4", "ckpt_name"))["options"].size(), 7u);  // V3 and legacy combos
    EXPECT_TRUE(find_param(with_defs, "3", "model") == nullptr);

    // Without definitions the value tells the type.
    const Json bare = extract_params(J(R"({"1": {"class_type": "MyNode", "_meta": {"title": " Mine "},
        "inputs": {"a": true, "b": 3, "c": 2.5, "d": "x", "e": ["2", 0], "f": null, "g": [1, 2, 3]}}})"));
    // Four of the seven inputs count. The link `e`, the null `f` and the list `g` are left out;
    // `g` has three elements, so it is no link, but it is no single value either. The results keep
    // the order of the inputs, which the indexes below rely on.
    ASSERT_EQ(bare.size(), 4u);
    EXPECT_EQ(bare[0]["value_type"], "BOOLEAN");
    EXPECT_EQ(bare[1]["value_type"], "INT");
    EXPECT_EQ(bare[2]["value_type"], "FLOAT");
    EXPECT_EQ(bare[3]["value_type"], "STRING");
    // The title is trimmed: " Mine " becomes "Mine".
    EXPECT_EQ(bare[3]["node_title"], "Mine");
    // The limits are present as null when no definition gives them, so a reader finds the same
    // fields for each parameter.
    EXPECT_TRUE(bare[3]["min_val"].is_null());

    // The upload button that older editors exported is no parameter.
    const Json lp = extract_params(fixture("liveportrait_vhs_api.json"), object_info());
    EXPECT_TRUE(find_param(lp, "4", "upload") == nullptr);
    EXPECT_TRUE(find_param(lp, "4", "image") != nullptr);
    EXPECT_TRUE(find_param(lp, "30", "dsize") != nullptr);  // undefined node: by value
}

// These lookups work on prompts, so graph fixtures go through `convert` first. A loader counts
// when its file is a literal of its own; without a usable prompt the answer is an empty list.
TEST(WorkflowParser, ImageAndVideoInputs) {
    const Json lp = fixture("liveportrait_vhs_api.json");
    EXPECT_EQ(
        dump_json(find_image_inputs(lp), kJsonCompact),
        R"([{"node_key": "4", "node_title": "Load Image", "node_type": "LoadImage", "current_image": "image.png"}])");
    EXPECT_EQ(
        dump_json(find_video_inputs(lp), kJsonCompact),
        R"([{"node_key": "8", "node_title": "Load Video (Upload) \ud83c\udfa5\ud83c\udd65\ud83c\udd57\ud83c\udd62", "node_type": "VHS_LoadVideo"}])");

    const Json ltxv = convert(fixture("ltxv_i2v_bypassed_guide.json"));
    const Json images = find_image_inputs(ltxv);
    // Node 85 is in the list although its one consumer is bypassed, because the conversion keeps
    // such upstream nodes.
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0]["node_key"], "78");
    EXPECT_EQ(images[0]["current_image"], "fox.jpg");
    EXPECT_EQ(images[1]["node_key"], "85");
    EXPECT_TRUE(find_video_inputs(ltxv).empty());

    const Json video = convert(fixture("load_video_core.json"));
    EXPECT_EQ(find_video_inputs(video).size(), 1u);
    EXPECT_TRUE(find_image_inputs(video).empty());
    // An array is no prompt; the lookup answers with an empty list and does not fail on it.
    EXPECT_TRUE(find_image_inputs(Json::array()).empty());
    // A loader whose image comes over a link is no input slot.
    EXPECT_TRUE(
        find_image_inputs(J(R"({"1":{"class_type":"LoadImage","inputs":{"image":["2",0]}}})")).empty());
}

// ------------------------------------------------------------ subgraphs

struct Converted {
    // Empty when the workflow was refused, and `error` then says why. `issues` is separate from
    // that: a conversion can succeed and still carry warnings about dropped links or name nodes
    // whose values it could not place.
    std::optional<Json> prompt;
    QString error;
    WorkflowIssues issues;
};

// Unlike `convert` it records no failure of its own, so a test can expect a refusal and look at
// its reason.
Converted convert_noting(const Json& workflow, const Json& defs = object_info()) {
    Converted c;
    c.prompt = workflow_to_prompt(workflow, defs, &c.error, &c.issues);
    return c;
}

// No prompt node may be a subgraph instance or a group node, and every link
// names a node of the prompt.
void expect_sendable(const Json& prompt, const Json& defs) {
    for (auto it = prompt.begin(); it != prompt.end(); ++it) {
        const std::string type = it.value()["class_type"];
        // An instance that was not expanded has its subgraph's id as its type, which is no key of
        // the definitions, so this line catches it. It also means that the helper suits only
        // graphs whose node types are all defined in `defs`.
        EXPECT_TRUE(defs.contains(type)) << it.key() << " " << type;
        EXPECT_EQ(type.find("workflow>"), std::string::npos) << type;
        for (auto in = it.value()["inputs"].begin(); in != it.value()["inputs"].end(); ++in) {
            if (!in.value().is_array()) continue;
            // The ids are read right after this, so a wrong shape has to end the helper. The test
            // that called it goes on.
            ASSERT_EQ(in.value().size(), 2u);
            EXPECT_TRUE(prompt.contains(in.value()[0].get<std::string>())) << it.key() << "/" << in.key();
        }
    }
}

TEST(WorkflowParserSubgraphs, TemplateExpandsIntoItsInnerNodes) {
    // Node 115 is the instance, and its inner nodes appear under its id: inner node 3 becomes
    // 115:3. Links that crossed the boundary must be joined, so that nothing in the prompt still
    // names 115 alone.
    const Converted c = convert_noting(fixture("02_qwen_Image_edit_subgraphed.json"));
    ASSERT_TRUE(c.prompt) << c.error.toStdString();
    const Json& got = *c.prompt;
    EXPECT_TRUE(c.issues.warnings.isEmpty()) << c.issues.warnings.join('\n').toStdString();
    EXPECT_TRUE(c.issues.unresolved_nodes.isEmpty());
    expect_sendable(got, object_info());
    // 14 inner nodes (no notes) plus the loader and the saver; the bypassed
    // loaders and the instance itself are not sent.
    std::set<std::string> want = {"60",      "78",      "115:3",   "115:8",  "115:37", "115:38",
                                  "115:39",  "115:66",  "115:75",  "115:88", "115:89", "115:93",
                                  "115:110", "115:111", "115:112", "115:116"};
    EXPECT_EQ(keys_of(got), want);
    // Links checked by hand against the file.
    EXPECT_EQ(got["60"]["inputs"]["images"], link("115:8", 0));  // instance output <- VAEDecode 8
    EXPECT_EQ(got["115:93"]["inputs"]["image"], link("78", 0));  // input "image" is subgraph input 4
    EXPECT_EQ(got["115:3"]["inputs"]["model"], link("115:75", 0));
    EXPECT_EQ(got["115:8"]["inputs"]["samples"], link("115:3", 0));
    EXPECT_EQ(got["115:8"]["inputs"]["vae"], link("115:39", 0));
    EXPECT_EQ(got["115:116"]["inputs"]["images"], link("115:8", 0));
    EXPECT_EQ(got["115:89"]["inputs"]["model"], link("115:37", 0));
    // Promoted widgets, in the pairs' order, without a control value.
    EXPECT_EQ(got["115:37"]["inputs"]["unet_name"], "qwen_image_edit_2509_fp8_e4m3fn.safetensors");
    EXPECT_EQ(got["115:89"]["inputs"]["lora_name"], "Qwen-Image-Lightning-4steps-V1.0.safetensors");
    // The seed and the values after it are checked together, because a control value wrongly
    // counted among the promoted widgets would shift `steps`, `cfg` and `sampler_name` by one
    // place.
    EXPECT_EQ(got["115:3"]["inputs"]["seed"], 1118877715456453);
    EXPECT_EQ(got["115:3"]["inputs"]["steps"], 4);
    EXPECT_EQ(got["115:3"]["inputs"]["cfg"], 1);
    EXPECT_EQ(got["115:3"]["inputs"]["sampler_name"], "euler");
    // `rfind` with position 0 looks at the start of the text only, so the result 0 means that the
    // prompt begins with these words.
    EXPECT_EQ(got["115:111"]["inputs"]["prompt"].get<std::string>().rfind("Change the style", 0), 0u);
    // Fed only by the bypassed loaders: left unconnected.
    for (const char* encoder : {"115:110", "115:111"}) {
        EXPECT_FALSE(got[encoder]["inputs"].contains("image2")) << encoder;
        EXPECT_FALSE(got[encoder]["inputs"].contains("image3")) << encoder;
    }
}

// The nested file flattens to the default graph with path ids.
TEST(WorkflowParserSubgraphs, NestedSubgraphsGiveTheDefaultGraphWithPathIds) {
    const Converted c = convert_noting(fixture("nested-subgraph-stale-proxy-widgets.json"));
    ASSERT_TRUE(c.prompt) << c.error.toStdString();
    EXPECT_TRUE(c.issues.warnings.isEmpty()) << c.issues.warnings.join('\n').toStdString();
    expect_sendable(*c.prompt, object_info());
    // Maps the ids of the flat graph to those of the nested one. Nodes 6 and 7 lie two levels
    // down: instance 10 holds instance 11, which holds them, giving 10:11:6 and 10:11:7.
    const std::map<std::string, std::string> path_of = {{"4", "4"},      {"9", "9"},    {"3", "10:3"},
                                                        {"5", "10:5"},   {"8", "10:8"}, {"6", "10:11:6"},
                                                        {"7", "10:11:7"}};
    // The expected prompt is made from the flat graph by renaming its ids, so the two forms must
    // agree on structure and on each literal. No value is excused in the comparison below.
    Json flat = convert(fixture("default_graph.json"));
    Json renamed = Json::object();
    for (auto it = flat.begin(); it != flat.end(); ++it) {
        Json node = it.value();
        for (auto in = node["inputs"].begin(); in != node["inputs"].end(); ++in) {
            // Links name nodes too and must be renamed along with the keys. `at` throws for an id
            // missing from the map, where `operator[]` on a map would quietly add an empty path.
            if (in.value().is_array()) in.value()[0] = path_of.at(in.value()[0].get<std::string>());
        }
        renamed[path_of.at(it.key())] = std::move(node);
    }
    expect_same_prompt(*c.prompt, renamed, {});
    // Path ids keep the outer node before the ones inside it.
    std::vector<std::string> order;
    for (auto it = c.prompt->begin(); it != c.prompt->end(); ++it) order.push_back(it.key());
    // The inner ids are ordered as numbers: 10:8 comes before 10:11:6. An order by text would put
    // 10:11:6 ahead of 10:3, since "1" sorts before "3".
    EXPECT_EQ(order, (std::vector<std::string>{"4", "9", "10:3", "10:5", "10:8", "10:11:6", "10:11:7"}));
}

TEST(WorkflowParserSubgraphs, LegacyGroupNodeExpandsByItsIndexes) {
    const Converted c = convert_noting(fixture("group_ksampler_external_latent.json"));
    ASSERT_TRUE(c.prompt) << c.error.toStdString();
    EXPECT_TRUE(c.issues.warnings.isEmpty()) << c.issues.warnings.join('\n').toStdString();
    const Json& got = *c.prompt;
    expect_sendable(got, object_info());
    EXPECT_EQ(keys_of(got), (std::set<std::string>{"20", "10:1", "10:2", "10:3", "10:4", "10:5", "10:6"}));
    // The values belong to the instance of the group, handed out to its inner nodes. Three links
    // stay inside the group and lead to 10:1, 10:2 and 10:3, while the latent comes from node 20
    // outside it; both kinds have to end up in the same object.
    EXPECT_EQ(
        got["10:4"]["inputs"],
        J(R"({"seed": 42424242, "steps": 17, "cfg": 6.5, "sampler_name": "dpmpp_2m", "scheduler": "karras",
                    "denoise": 0.87, "model": ["10:1", 0], "positive": ["10:2", 0], "negative": ["10:3", 0],
                    "latent_image": ["20", 0]})"));
    EXPECT_EQ(got["10:2"]["inputs"]["clip"], link("10:1", 1));
    EXPECT_EQ(got["10:3"]["inputs"]["text"], "text, watermark");
    EXPECT_EQ(got["10:5"]["inputs"], J(R"({"samples": ["10:4", 0], "vae": ["10:1", 2]})"));
    EXPECT_EQ(got["10:6"]["inputs"], J(R"({"filename_prefix": "ComfyUI", "images": ["10:5", 0]})"));
    EXPECT_EQ(got["10:1"]["inputs"]["ckpt_name"], "v1-5-pruned-emaonly.ckpt");
}

// A definition with an input node, one inner decoder and an inverter, and a
// root graph around an instance of it; cases edit them.
constexpr char kSubgraphId[] = "aaaaaaaa-0000-4000-8000-000000000001";

// Built anew at each call, so an edit in one case cannot reach the next. The ids -10 and -20 stand
// for the subgraph's own inputs and outputs. The instance lists `vae` before `samples` and the
// definition lists them the other way round, so joining by position would swap the two. Data runs
// from 5 and 6 to 7:1, on to 7:2, and out to 8.
Json subgraph_graph() {
    return J(R"({
      "nodes": [
        {"id": 5, "type": "VAELoader", "widgets_values": ["v.safetensors"]},
        {"id": 6, "type": "EmptyLatentImage", "widgets_values": [512, 512, 1]},
        {"id": 7, "type": "aaaaaaaa-0000-4000-8000-000000000001", "mode": 0,
         "inputs": [{"name": "vae", "type": "VAE", "link": 11}, {"name": "samples", "type": "LATENT", "link": 12}],
         "outputs": [{"name": "IMAGE", "type": "IMAGE", "links": [13]}], "properties": {}, "widgets_values": []},
        {"id": 8, "type": "SaveImage", "inputs": [{"name": "images", "type": "IMAGE", "link": 13}],
         "widgets_values": ["out"]}],
      "links": [[11, 5, 0, 7, 0, "VAE"], [12, 6, 0, 7, 1, "LATENT"], [13, 7, 0, 8, 0, "IMAGE"]],
      "definitions": {"subgraphs": [{
        "id": "aaaaaaaa-0000-4000-8000-000000000001", "name": "Decode",
        "inputNode": {"id": -10}, "outputNode": {"id": -20},
        "inputs": [{"name": "samples", "type": "LATENT"}, {"name": "vae", "type": "VAE"}],
        "outputs": [{"name": "IMAGE", "type": "IMAGE"}],
        "nodes": [
          {"id": 1, "type": "VAEDecode", "mode": 0, "inputs": [{"name": "samples", "type": "LATENT", "link": 1},
                                                     {"name": "vae", "type": "VAE", "link": 2}]},
          {"id": 2, "type": "ImageInvert", "mode": 0, "inputs": [{"name": "image", "type": "IMAGE", "link": 3}]}],
        "links": [
          {"id": 1, "origin_id": -10, "origin_slot": 0, "target_id": 1, "target_slot": 0, "type": "LATENT"},
          {"id": 2, "origin_id": -10, "origin_slot": 1, "target_id": 1, "target_slot": 1, "type": "VAE"},
          {"id": 3, "origin_id": 1, "origin_slot": 0, "target_id": 2, "target_slot": 0, "type": "IMAGE"},
          {"id": 4, "origin_id": 2, "origin_slot": 0, "target_id": -20, "target_slot": 0, "type": "IMAGE"}]}]}
    })");
}

// Returns a reference into the array, which adding another node to that array can invalidate; the
// cases fetch it again after such a step. Ids are compared as numbers.
Json& node_with_id(Json& nodes, int id) {
    for (Json& n : nodes) {
        if (n["id"] == id) return n;
    }
    // Gives the function something to refer to when the id is missing. The failure is recorded
    // first, and an edit made to this stand-alone value does not touch the graph.
    static Json none;
    ADD_FAILURE() << "no node " << id;
    return none;
}

// Looks in the first definition, the only one the base graph has, so it must be called before a
// case erases `definitions`.
Json& inner(Json& graph, int id) {
    return node_with_id(graph["definitions"]["subgraphs"][0]["nodes"], id);
}
Json& outer(Json& graph, int id) {
    return node_with_id(graph["nodes"], id);
}

// Each case edits a fresh base graph and states what must come out: the inputs of the whole
// prompt, or the reason for a refusal. What cannot be expanded without guessing is refused, such
// as a missing definition, a subgraph inside itself or a repeated id. Links with a missing end are
// dropped with a warning instead.
TEST(WorkflowParserSubgraphs, InstancesGroupsAndDamageOnBuiltGraphs) {
    struct Case {
        const char* what;
        // Changes the base graph in place before it is converted. The first case leaves it as it
        // is and so shows the result the other cases depart from.
        std::function<void(Json&)> edit;
        const char* want;             // the inputs of each prompt node, or nothing: refused
        const char* error = nullptr;  // part of the refusal
        // Parts of the expected warnings, in any order. Left empty, it demands that there are
        // none.
        std::vector<const char*> warnings = {};
        QStringList unresolved = {};
    };
    const Case cases[] = {
        {"instance input fed from outside by name, output consumed outside", [](Json&) {},
         R"({"5": {"vae_name": "v.safetensors"}, "6": {"width": 512, "height": 512, "batch_size": 1},
             "7:1": {"samples": ["6", 0], "vae": ["5", 0]}, "7:2": {"image": ["7:1", 0]},
             "8": {"filename_prefix": "out", "images": ["7:2", 0]}})"},
        {"a muted instance sends nothing of it", [](Json& g) { outer(g, 7)["mode"] = 2; },
         R"({"5": {"vae_name": "v.safetensors"}, "6": {"width": 512, "height": 512, "batch_size": 1},
             "8": {"filename_prefix": "out"}})"},
        {"a bypassed instance passes its input of the type on",
         [](Json& g) {
             outer(g, 7)["mode"] = 4;
             // The instance gives out an IMAGE but takes in only a VAE and a LATENT, so a bypass
             // would have nothing to pass on. This adds a third input, at index 2, which is the
             // target slot named by link 14 below.
             outer(g, 7)["inputs"].push_back(J(R"({"name": "picture", "type": "IMAGE", "link": 14})"));
             g["nodes"].push_back(
                 J(R"({"id": 9, "type": "LoadImage", "widgets_values": ["a.png", "image"]})"));
             g["links"].push_back(J(R"([14, 9, 0, 7, 2, "IMAGE"])"));
         },
         R"({"5": {"vae_name": "v.safetensors"}, "6": {"width": 512, "height": 512, "batch_size": 1},
             "8": {"filename_prefix": "out", "images": ["9", 0]}, "9": {"image": "a.png"}})"},
        {"a bypassed inner node passes its input on", [](Json& g) { inner(g, 2)["mode"] = 4; },
         R"({"5": {"vae_name": "v.safetensors"}, "6": {"width": 512, "height": 512, "batch_size": 1},
             "7:1": {"samples": ["6", 0], "vae": ["5", 0]}, "8": {"filename_prefix": "out", "images": ["7:1", 0]}})"},
        {"a muted inner node drops what it fed", [](Json& g) { inner(g, 1)["mode"] = 2; },
         R"({"5": {"vae_name": "v.safetensors"}, "6": {"width": 512, "height": 512, "batch_size": 1},
             "7:2": {}, "8": {"filename_prefix": "out", "images": ["7:2", 0]}})"},
        {"promoted widgets: a subgraph input by name, an inner widget, a stale pair",
         [](Json& g) {
             Json& def = g["definitions"]["subgraphs"][0];
             // This becomes the definition's third input, so the link added below starts at slot 2
             // of the input node. The instance gets no input of that name, which leaves the
             // promoted widget as the source of the value.
             def["inputs"].push_back(J(R"({"name": "width", "type": "INT"})"));
             def["nodes"].push_back(J(R"({"id": 3, "type": "EmptyLatentImage", "widgets_values": [64, 64, 1],
                 "inputs": [{"name": "width", "type": "INT", "widget": {"name": "width"}, "link": 5}]})"));
             def["links"].push_back(J(R"({"id": 5, "origin_id": -10, "origin_slot": 2, "target_id": 3,
                                         "target_slot": 0, "type": "INT"})"));
             Json& instance = outer(g, 7);
             // Pairs and values match by position. "-1" means the subgraph's own input, so 768
             // travels through it to `width`; "3" means inner node 3, so 640 becomes its `height`.
             // Node 99 does not exist and its value 5 is ignored. `batch_size` was not promoted
             // and keeps the inner 1.
             instance["properties"]["proxyWidgets"] = J(R"([["-1", "width"], ["3", "height"], ["99", "x"]])");
             instance["widgets_values"] = J(R"([768, 640, 5])");
         },
         R"({"5": {"vae_name": "v.safetensors"}, "6": {"width": 512, "height": 512, "batch_size": 1},
             "7:1": {"samples": ["6", 0], "vae": ["5", 0]}, "7:2": {"image": ["7:1", 0]},
             "7:3": {"width": 768, "height": 640, "batch_size": 1},
             "8": {"filename_prefix": "out", "images": ["7:2", 0]}})"},
        {"a missing definition is refused", [](Json& g) { g["definitions"]["subgraphs"][0]["id"] = "other"; },
         nullptr,
         R"(Node 7 is an instance of subgraph "aaaaaaaa-0000-4000-8000-000000000001", but the workflow holds no definition)"},
        {"a subgraph inside itself is refused",
         [](Json& g) {
             Json& def = g["definitions"]["subgraphs"][0];
             // Places an instance of the definition inside that same definition, which would
             // expand without end. The refusal names the inner instance by its path, 7:4.
             def["nodes"].push_back(J(std::string(R"({"id": 4, "type": ")") + kSubgraphId + R"("})"));
         },
         nullptr,
         R"(Node 7:4 is an instance of subgraph "aaaaaaaa-0000-4000-8000-000000000001", which contains itself)"},
        {"a group node expands into its entry's nodes",
         [](Json& g) {
             // Without subgraph definitions node 7 can only be expanded by its group entry. The
             // type is written with a slash here and with ">" in other cases; both spellings mark
             // a group node.
             g.erase("definitions");
             Json& instance = outer(g, 7);
             instance["type"] = "workflow/decode";
             instance["inputs"] = J(R"([{"name": "samples", "type": "LATENT", "link": 12}])");
             instance["widgets_values"] = J(R"(["b.safetensors"])");
             // The indexes 3 and 4 differ from the places 0 and 1 in the list, so the test shows
             // that links and ids go by index. The link reads source index 3, slot 0, target index
             // 4, slot 1, which is `vae`. The instance's "b.safetensors" replaces the entry's
             // "a.safetensors".
             g["extra"]["groupNodes"]["decode"] = J(R"({
               "nodes": [{"index": 3, "type": "VAELoader", "widgets_values": ["a.safetensors"],
                          "outputs": [{"name": "VAE", "type": "VAE", "links": []}]},
                         {"index": 4, "type": "VAEDecode", "inputs": [{"name": "samples", "type": "LATENT", "link": null},
                                                                      {"name": "vae", "type": "VAE", "link": null}],
                          "outputs": [{"name": "IMAGE", "type": "IMAGE", "links": []}]}],
               "links": [[3, 0, 4, 1, 1, "VAE"]], "external": []})");
             // The instance now has `samples` as its only input, so the latent link moves to slot
             // 0 and the VAE link goes away.
             g["links"] = J(R"([[12, 6, 0, 7, 0, "LATENT"], [13, 7, 0, 8, 0, "IMAGE"]])");
         },
         R"({"5": {"vae_name": "v.safetensors"}, "6": {"width": 512, "height": 512, "batch_size": 1},
             "7:3": {"vae_name": "b.safetensors"}, "7:4": {"samples": ["6", 0], "vae": ["7:3", 0]},
             "8": {"filename_prefix": "out", "images": ["7:4", 0]}})"},
        {"two nodes with one id are refused, naming the id",
         [](Json& g) {
             g["nodes"].push_back(
                 J(R"({"id": 6, "type": "VAELoader", "widgets_values": ["w.safetensors"]})"));
         },
         nullptr, "Two nodes have the id 6;"},
        {"an id written once as a number and once as text is one id",
         [](Json& g) {
             // Node ids are compared by their text, so the number 8 and the string "8" collide.
             // The strings "007" and "7" would not.
             g["nodes"].push_back(J(R"({"id": "8", "type": "VAELoader", "widgets_values": ["w"]})"));
         },
         nullptr, "Two nodes have the id 8;"},
        {"two inner nodes with one id are refused, naming the id and its instance",
         [](Json& g) {
             // An inner id must be unique within its own definition. The message gives the local
             // id 2 and names the instance apart from it, as the file holds no id 7:2 to search
             // for.
             g["definitions"]["subgraphs"][0]["nodes"].push_back(J(R"({"id": 2, "type": "VAEDecode"})"));
         },
         nullptr, "Two nodes have the id 2 inside node 7;"},
        {"a group node without its entry is refused",
         [](Json& g) {
             g.erase("definitions");
             outer(g, 7)["type"] = "workflow>gone";
         },
         nullptr, R"(Node 7 is the group node "workflow>gone", but the workflow holds no definition)"},
        {"corrupt links: missing ends dropped, a wrong slot resolved by the input's link",
         [](Json& g) {
             // Link 12 names slot 5, which node 7 does not have, but the input `samples` names
             // link 12 itself, and that is enough to keep it. Link 13 starts at node 40, which
             // does not exist, so `images` is left out.
             g["links"] =
                 J(R"([[11, 5, 0, 7, 0, "VAE"], [12, 6, 0, 7, 5, "LATENT"], [13, 40, 0, 8, 0, "IMAGE"]])");
             Json& def = g["definitions"]["subgraphs"][0];
             def["links"].push_back(J(R"({"id": 9, "origin_id": 2, "origin_slot": 0, "target_id": 77,
                                         "target_slot": 0, "type": "IMAGE"})"));
             // Both added inputs lead nowhere: link 9 has an end at a missing node, and link 31 is
             // not in the list at all. Node 7:2 must keep its good `image` link and gain neither
             // `mask` nor `other`.
             inner(g, 2)["inputs"].push_back(J(R"({"name": "mask", "type": "MASK", "link": 9})"));
             inner(g, 2)["inputs"].push_back(J(R"({"name": "other", "type": "MASK", "link": 31})"));
         },
         R"({"5": {"vae_name": "v.safetensors"}, "6": {"width": 512, "height": 512, "batch_size": 1},
             "7:1": {"samples": ["6", 0], "vae": ["5", 0]}, "7:2": {"image": ["7:1", 0]},
             "8": {"filename_prefix": "out"}})",
         nullptr,
         {"Link 12 names input slot 5 of node 7", "Link 13 joins node 40",
          "Link 9 inside node 7 joins node 77", "names link 31"}},
        {"a node without definition is named as unresolved",
         [](Json& g) {
             // Three undefined nodes, of which one is reported. The positional values of node 2
             // cannot be named and are lost; node 3 names its value itself; node 4 has no values
             // to lose.
             g["nodes"].push_back(J(R"({"id": 2, "type": "MyCustom", "widgets_values": [3, "soft"]})"));
             g["nodes"].push_back(J(R"({"id": 3, "type": "MyObjects", "widgets_values": {"level": 2}})"));
             g["nodes"].push_back(J(R"({"id": 4, "type": "MyBare"})"));
         },
         R"({"2": {}, "3": {"level": 2}, "4": {}, "5": {"vae_name": "v.safetensors"},
             "6": {"width": 512, "height": 512, "batch_size": 1},
             "7:1": {"samples": ["6", 0], "vae": ["5", 0]}, "7:2": {"image": ["7:1", 0]},
             "8": {"filename_prefix": "out", "images": ["7:2", 0]}})",
         nullptr,
         {},
         {"2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json graph = subgraph_graph();
        c.edit(graph);
        const Converted got = convert_noting(graph);
        // A refused case is checked for its reason and then left, as there is no prompt to look
        // at.
        if (!c.want) {
            EXPECT_FALSE(got.prompt);
            EXPECT_TRUE(got.error.contains(QString::fromUtf8(c.error))) << got.error.toStdString();
            continue;
        }
        ASSERT_TRUE(got.prompt) << got.error.toStdString();
        // Only the inputs are gathered, to keep the expected texts short. They are compared as
        // text, so the order of the nodes and of the inputs within a node counts too.
        Json inputs = Json::object();
        for (auto it = got.prompt->begin(); it != got.prompt->end(); ++it)
            inputs[it.key()] = it.value()["inputs"];
        EXPECT_EQ(dump_json(inputs, kJsonCompact), dump_json(J(c.want), kJsonCompact));
        // The exact number is required first, so a warning that no case listed is a failure even
        // if the expected ones are there.
        ASSERT_EQ(got.issues.warnings.size(), static_cast<qsizetype>(c.warnings.size()))
            << got.issues.warnings.join('\n').toStdString();
        for (std::size_t i = 0; i < c.warnings.size(); ++i) {
            EXPECT_TRUE(got.issues.warnings.join('\n').contains(QString::fromUtf8(c.warnings[i])))
                << c.warnings[i];
        }
        EXPECT_EQ(got.issues.unresolved_nodes, c.unresolved);
    }
}

// Flattened nodes for readers that look at the nodes themselves.
TEST(WorkflowParserSubgraphs, GraphNodesAreTheFlattenedOnes) {
    // The ids come as text at both levels, also for node 20, which is not inside a group. A list
    // and not a set is compared, because the order is part of the result.
    std::vector<std::string> ids;
    for (const Json& n : workflow_graph_nodes(fixture("group_ksampler_external_latent.json"))) {
        ids.push_back(n["id"].get<std::string>());
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"20", "10:1", "10:2", "10:3", "10:4", "10:5", "10:6"}));
    const Json nodes = workflow_graph_nodes(fixture("02_qwen_Image_edit_subgraphed.json"));
    bool inner_sampler = false;
    for (const Json& n : nodes)
        inner_sampler = inner_sampler || (n["id"] == "115:3" && n["type"] == "KSampler");
    EXPECT_TRUE(inner_sampler);
    // A workflow in API form has no editor nodes, so the list is empty and there is no error.
    EXPECT_TRUE(workflow_graph_nodes(fixture("workflow_api.json")).empty());
}

// A long chain of reroutes with a consumer at every step resolves once.
TEST(WorkflowParserSubgraphs, LongRerouteChainsResolveToTheirSource) {
    // The chain is 3000 reroutes deep. A search that called itself at each step would nest that
    // far for the last consumer, and one that began afresh for each consumer would walk the same
    // reroutes again and again.
    Json graph = J(R"({"nodes": [{"id": 1, "type": "VAELoader", "widgets_values": ["v"]}], "links": []})");
    const int chain = 3000;
    for (int i = 0; i < chain; ++i) {
        const int id = 100 + i;
        graph["nodes"].push_back(
            Json{{"id", id},
                 {"type", "Reroute"},
                 {"inputs", Json::array({Json{{"name", ""}, {"type", "*"}, {"link", id}}})}});
        // The link has the id of the reroute it enters. The first reroute, 100, takes its value
        // from node 1; after that 101 takes it from 100, and so on to 3099.
        graph["links"].push_back(Json::array({id, i == 0 ? 1 : id - 1, 0, id, 0, "*"}));
        // Each hundredth reroute gets a consumer: at i = 99 reroute 199 feeds node 10099. The
        // offset of 10000 keeps these ids, and the link ids equal to them, clear of the reroutes'
        // range.
        if (i % 100 == 99) {
            const int consumer = 10000 + i;
            graph["nodes"].push_back(
                Json{{"id", consumer},
                     {"type", "VAEDecode"},
                     {"inputs", Json::array({Json{{"name", "vae"}, {"type", "VAE"}, {"link", consumer}}})}});
            graph["links"].push_back(Json::array({consumer, id, 0, consumer, 0, "VAE"}));
        }
    }
    const Converted c = convert_noting(graph);
    ASSERT_TRUE(c.prompt);
    // `first` would be invalid on an empty list, but the streamed text is evaluated only when the
    // check fails, and then there is at least one warning.
    EXPECT_TRUE(c.issues.warnings.isEmpty()) << c.issues.warnings.first().toStdString();
    // The loader and 30 consumers, 31 in all: no reroute is sent.
    EXPECT_EQ(c.prompt->size(), 1u + chain / 100);
    for (auto it = c.prompt->begin(); it != c.prompt->end(); ++it) {
        if (it.key() != "1") {
            EXPECT_EQ(it.value()["inputs"]["vae"], link("1", 0)) << it.key();
        }
    }
}

class WorkflowParserFiles : public test::HomeTest {};

TEST_F(WorkflowParserFiles, ParsesAFileOfEitherForm) {
    QString error;
    // The file goes through reading, conversion and the lookups in one call, so the result has to
    // agree with what the tests above get step by step.
    auto graph = parse_workflow(fixture_path("default_graph.json"), object_info(), &error);
    ASSERT_TRUE(graph) << error.toStdString();
    EXPECT_EQ(keys_of(*graph),
              (std::set<std::string>{"prompt", "params", "image_inputs", "video_inputs", "outputs"}));
    EXPECT_EQ((*graph)["prompt"].size(), 7u);
    EXPECT_EQ(dump_json((*graph)["outputs"], kJsonCompact),
              R"([{"node_key": "9", "node_title": "Save Image", "node_type": "SaveImage"}])");
    EXPECT_TRUE(find_param((*graph)["params"], "3", "seed"));

    // Neither definitions nor an error target are passed; both may be left out. The API form takes
    // the same path and yields the same parts.
    auto api = parse_workflow(fixture_path("liveportrait_vhs_api.json"));
    ASSERT_TRUE(api);
    // VideoCombine is no known definition here; its name marks it an output.
    EXPECT_EQ((*api)["outputs"].size(), 1u);
    EXPECT_EQ((*api)["image_inputs"].size(), 1u);
    EXPECT_EQ((*api)["video_inputs"].size(), 1u);

    // Muted previews are no outputs.
    auto large = parse_workflow(fixture_path("large_reroutes_groups_primitive.json"), object_info());
    ASSERT_TRUE(large);
    EXPECT_EQ((*large)["outputs"].size(), 9u);
}

TEST_F(WorkflowParserFiles, FailsOnFilesItCannotUse) {
    // The three unusable files fail at different stages: one does not exist, one breaks off in the
    // middle of the JSON, and one is valid JSON but no workflow. Each must set `error`.
    home.write("bad.json", "{\"nodes\": [");
    home.write("list.json", "[1, 2]");
    // The three bytes in front are the UTF-8 byte order mark, which some editors write. It is no
    // part of the JSON and must be passed over, not reported as a syntax error.
    home.write("bom.json", "\xEF\xBB\xBF{\"1\": {\"class_type\": \"SaveImage\", \"inputs\": {}}}");
    for (const char* name : {"missing.json", "bad.json", "list.json"}) {
        QString error;
        EXPECT_FALSE(parse_workflow(home.file(QString::fromUtf8(name)), Json(), &error)) << name;
        EXPECT_FALSE(error.isEmpty()) << name;
    }
    auto bom = parse_workflow(home.file("bom.json"));
    ASSERT_TRUE(bom);
    EXPECT_EQ((*bom)["outputs"].size(), 1u);
}

// Without a server's definitions the built-in ones (a resource of the
// program) name the widget values of the common core nodes.
TEST(WorkflowParser, BuiltInDefinitionsNameWidgetsWithoutAServer) {
    // Each case is a single node, so what is tested is just the naming of its widget values. The
    // first one also needs the built-in set to skip the control word: of its seven values "fixed"
    // goes, and six inputs remain.
    struct Case {
        const char* node;
        const char* want_inputs;
    } cases[] = {
        {R"({"id":1,"type":"KSampler","widgets_values":[5,"fixed",20,7.5,"euler","normal",1]})",
         R"({"seed":5,"steps":20,"cfg":7.5,"sampler_name":"euler","scheduler":"normal","denoise":1})"},
        {R"({"id":1,"type":"EmptyLatentImage","widgets_values":[512,768,2]})",
         R"({"width":512,"height":768,"batch_size":2})"},
        {R"({"id":1,"type":"CheckpointLoaderSimple","widgets_values":["model.safetensors"]})",
         R"({"ckpt_name":"model.safetensors"})"},
        {R"({"id":1,"type":"CLIPTextEncode","widgets_values":["a cat"]})", R"({"text":"a cat"})"},
    };
    for (const Case& c : cases) {
        const Json workflow = {{"nodes", Json::array({J(c.node)})}, {"links", Json::array()}};
        // The null `Json` in place of definitions is what selects the built-in set; an omitted
        // argument would bring in those of `object_info` and test something else.
        const Json prompt = convert(workflow, Json());
        ASSERT_TRUE(prompt.contains("1")) << c.node;
        EXPECT_EQ(prompt["1"]["inputs"], J(c.want_inputs)) << c.node;
    }
}

}  // namespace
}  // namespace ostrevan

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic pop
#endif
