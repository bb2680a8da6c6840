/*
 * Checks, on small hand-made graphs and parameter records, how a ComfyUI prompt graph is turned
 * into suggested mapping targets. The tests climb from the bottom up: first the rules that judge a
 * single parameter, then the search that follows links back from samplers to text nodes, then the
 * grouping, labels and roles, and last suggest_mapping_targets, which takes a whole parse result.
 * Parameters are mostly compared as "node key:input name" strings in list order, so a changed
 * order fails as well as a changed choice. Tests share no state and build their own graphs or read
 * them from fixture files, so they can run in any order.
 */
#include "manager/workflows/workflow_targets.h"

#include "tests/support/json_helpers.h"
#include "tests/support/test_home.h"

#include <gtest/gtest.h>

namespace ostrevan {
namespace {

using test::J;

// A fixture that can't be read fails the test through EXPECT_TRUE but doesn't stop it. The empty
// object returned instead lets the caller run on without touching an empty optional.
Json targets_fixture(const char* name) {
    auto value = read_json_file(test::fixture_path(QString::fromLatin1(name)));
    EXPECT_TRUE(value.has_value()) << name;
    return value.value_or(Json::object());
}

// "key:input" of every prompt candidate, in order.
QStringList candidate_values(const Json& candidates) {
    QStringList out;
    for (const Json& c : candidates) out << mapping_param_value(c);
    return out;
}

// Same result as candidate_values, but for the collected groups, which are std::vector<Json> and
// not one Json array.
QStringList values_of(const std::vector<Json>& params) {
    QStringList out;
    for (const Json& p : params) out << mapping_param_value(p);
    return out;
}

// Builds a record in the shape of the parser's "params" entries. Options are an empty array unless
// given, so a COMBO record made without them can match only by its names.
Json param(const char* key, const char* input, const char* title, const char* type, const char* value_type,
           Json options = Json::array()) {
    Json p = Json::object();
    p["node_key"] = key;
    p["input_name"] = input;
    p["node_title"] = title;
    p["node_type"] = type;
    p["value_type"] = value_type;
    p["options"] = std::move(options);
    // Null marks the record as one made here: the prompt search fills default_value with the
    // node's text, and CollectAddsPromptTargetsTheParserMisses tells the two kinds apart by it.
    p["default_value"] = nullptr;
    return p;
}

// ------------------------------------------------------------- likeness rules

TEST(WorkflowTargets, PromptLikeness) {
    struct Case {
        const char* title;
        const char* type;
        const char* input;
        const char* vt;
        bool expected;
    };
    // Rows differ in one field at a time where possible. "text" with INT passes because the type
    // CLIPTextEncode holds "text", while PromptNode with INT fails because its type holds neither
    // "text" nor "string". "system_prompt" is refused although title, type and value type all
    // speak for it. A title with "Prompt" helps "value" only as long as the value type fits, and
    // doesn't help "caption" at all.
    const Case cases[] = {
        {"", "", " Prompt ", "INT", true},  // rule 1 wins over everything
        {"Prompt", "CLIPTextEncode", "system_prompt", "STRING", false},
        {"", "CLIPTextEncode", "text", "", true},
        {"", "CLIPTextEncode", "text", "string", true},
        {"", "CLIPTextEncode", "text", "INT", true},  // the type holds "text"
        {"", "PromptNode", "value", "INT", false},
        {"", "PrimitiveStringMultiline", "value", "INT", true},  // type holds "string"
        {"", "TextEncodeQwen", "text", "COMBO", true},           // type holds "text"
        {"", "CLIPTextEncode", "clip", "STRING", false},
        {"My Prompt", "Anything", "value", "STRING", true},  // rule 4
        {"My Prompt", "Anything", "value", "BOOLEAN", false},
        {"My Prompt", "Anything", "caption", "STRING", false},
        {"Notes", "Anything", "text", "STRING", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_manager_is_prompt_like_param(c.title, c.type, c.input, c.vt), c.expected)
            << c.title << "/" << c.type << "/" << c.input << "/" << c.vt;
    }
}

TEST(WorkflowTargets, ModelLikeness) {
    struct Case {
        Json param;
        bool expected;
    };
    // Known input names such as ckpt_name match whatever the value type, after trimming and
    // ignoring case. Everything looser needs COMBO, itself in either case: a word in the type,
    // title or input name, or an option that looks like a model file, as " Weights.PTH " does.
    // "vae_choice" shows that "vae" in the input name is not enough, and "dpmpp_2m" that ordinary
    // options don't count.
    const Case cases[] = {
        {param("1", "ckpt_name", "", "", "STRING"), true},
        {param("1", " UNET_NAME ", "", "", ""), true},
        {param("1", "lora_name", "Load LoRA", "LoraLoader", "COMBO"), true},    // type token "loader"
        {param("1", "lora_name", "Load LoRA", "LoraLoader", "STRING"), false},  // only COMBO widens
        {param("1", "vae_choice", "Pick", "Sel", "COMBO"), false},
        {param("1", "pick", "Model picker", "Sel", "COMBO"), true},
        {param("1", "my_ckpt", "Pick", "Sel", "combo"), true},
        {param("1", "pick", "Pick", "Sel", "COMBO", J(R"(["a", " Weights.PTH "])")), true},
        {param("1", "sampler_name", "KSampler", "KSampler", "COMBO", J(R"(["euler", "dpmpp_2m"])")), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_manager_is_model_like_param(c.param), c.expected) << dump_json(c.param, kJsonCompact);
    }
}

// -------------------------------------------------------------- prompt search

TEST(WorkflowTargets, PromptSearchOnApiFixtures) {
    // Worked out by hand: KSampler's positive and negative lead to the two
    // CLIPTextEncode nodes; nothing else has a prompt entry input.
    const Json api = targets_fixture("workflow_api.json");
    const Json found = _manager_find_prompt_targets(api);
    EXPECT_EQ(candidate_values(found), (QStringList{"6:text", "7:text"}));
    // Comparing the dumped text also fixes the order of the keys. The record carries the node's
    // present text as default_value, which the parser's own record may lack.
    EXPECT_EQ(
        dump_json(found[0], kJsonCompact),
        R"j({"node_key": "6", "node_title": "CLIP Text Encode (Prompt)", "node_type": "CLIPTextEncode", )j"
        R"("input_name": "text", "value_type": "STRING", )"
        R"("default_value": "beautiful scenery nature glass bottle landscape, , purple galaxy bottle,"})");
    EXPECT_EQ(candidate_values(_manager_find_prompt_targets(targets_fixture("workflow_lora_api.json"))),
              (QStringList{"6:text", "7:text"}));
    EXPECT_TRUE(_manager_find_prompt_targets(targets_fixture("liveportrait_vhs_api.json")).empty());
    // A null graph and an array in place of an object both give an empty list, so callers need not
    // check the shape first.
    EXPECT_TRUE(_manager_find_prompt_targets(Json()).empty());
    EXPECT_TRUE(_manager_find_prompt_targets(J("[1, 2]")).empty());
}

TEST(WorkflowTargets, PromptSearchRefusals) {
    // Node 2 gives only "prompt": "system_prompt" is refused by name and "text" holds a number.
    // Node 3 is refused for "text" and "string" because of its type and title, not its value,
    // since "also url" is no address; "negative" is still taken. Node 4 has a path-like type but
    // is kept for the "Prompt" in its title. Nodes 5 and 6 give nothing: a blank input name, a
    // link to a node that doesn't exist, and a string where a node should be.
    const Json graph = J(R"({
      "1": {"class_type": "KSampler", "inputs": {"positive": ["2", 0], "negative": ["3", 0], "seed": 1}},
      "2": {"class_type": "GeminiGenerate", "_meta": {"title": "LLM"},
            "inputs": {"system_prompt": "be terse", "prompt": "a cat", "temperature": 0.5, "text": 5}},
      "3": {"class_type": "StringFromUrl", "_meta": {"title": "Image URL"},
            "inputs": {"text": "http://x", "negative": "ugly", "string": "also url"}},
      "4": {"class_type": "VideoPathNode", "_meta": {"title": "Video Prompt"}, "inputs": {"value": "kept: title has prompt"}},
      "5": {"class_type": "Note", "inputs": {" ": "blank name", "prompt": ["9", 0]}},
      "6": "not a node",
      "7": {"class_type": "Anything", "_meta": {"title": ""}, "inputs": {"text": "title falls back to the type"}}
    })");
    const Json found = _manager_find_prompt_targets(graph);
    EXPECT_EQ(candidate_values(found), (QStringList{"2:prompt", "3:negative", "4:value", "7:text"}));
    // An empty title in _meta is treated like a missing one, so the record shows the class type.
    EXPECT_EQ(found[3]["node_title"], "Anything");
}

TEST(WorkflowTargets, PromptWalkStopsNineNodesDeep) {
    // A chain that only the walk reaches: "caption" is no entry input, but a
    // "string" type makes the walk accept it.
    Json graph = J(R"({"k": {"class_type": "KSampler", "inputs": {"positive": ["n0", 0]}}})");
    // Appended, not "c" + std::to_string(i): GCC 12 at -O3 warns wrongly on that.
    const auto numbered = [](const char* prefix, int i) {
        std::string text = prefix;
        text += std::to_string(i);
        return text;
    };
    // Twelve nodes are built, three more than the walk may visit, so the end of the result comes
    // from the depth limit and not from the end of the chain.
    for (int i = 0; i < 12; ++i) {
        Json node = J(R"({"class_type": "StringChain", "inputs": {}})");
        node["inputs"]["caption"] = numbered("c", i);
        // This link is what carries the walk from one node to the next: n0 points to n1, and so
        // on.
        node["inputs"]["conditioning"] = Json::array({numbered("n", i + 1), 0});
        graph[numbered("n", i)] = node;
    }
    QStringList expected;
    // Nine entries, n0 to n8: n0 hangs directly on the sampler and n8 is eight links further. n9
    // to n11 hold captions of the same kind and must stay out.
    for (int i = 0; i <= 8; ++i) expected << QStringLiteral("n%1:caption").arg(i);
    EXPECT_EQ(candidate_values(_manager_find_prompt_targets(graph)), expected);
}

TEST(WorkflowTargets, PromptWalkEndsOnCyclesAndBrokenLinks) {
    // Nodes a and b point at each other and b also at itself, so a walk that kept no record of
    // visited nodes or depth would not end. Both sampler inputs lead to b, yet b:note may be
    // listed only once. The node "broken" has links that are empty or whose source is null or an
    // object, and "bad_inputs" has an array for its inputs; both are passed over. The link [7, 0]
    // must find the node whose key is the string "7".
    const Json graph = J(R"({
      "a": {"class_type": "ConditioningCombine", "inputs": {"conditioning": ["b", 0], "text": ["b", 0]}},
      "b": {"class_type": "StringMix", "inputs": {"conditioning": ["a", 0], "positive": ["b", 0], "note": "in b"}},
      "s": {"class_type": "KSampler", "inputs": {"positive": ["a", 0], "negative": ["b", 0]}},
      "self": {"class_type": "StringSelf", "inputs": {"prompt": ["self", 0], "caption": "own"}},
      "broken": {"class_type": 5, "_meta": "bad", "inputs": {"positive": [], "negative": [null, 0], "text": [{"k": 1}]}},
      "bad_inputs": {"class_type": "StringX", "inputs": ["text", "x"]},
      "numeric": {"class_type": "KSampler", "inputs": {"positive": [7, 0]}},
      "7": {"class_type": "StringNum", "inputs": {"caption": "from a numeric link"}}
    })");
    EXPECT_EQ(candidate_values(_manager_find_prompt_targets(graph)),
              (QStringList{"b:note", "self:caption", "7:caption"}));
    // Normalisation over a self-link looks one step only.
    const Json target = J(R"({"node_key": "self", "input_name": "prompt"})");
    // The link leads from the node back to itself, where "prompt" is linked again and "caption" is
    // no entry input, so there is nothing better to move to and the target comes back as given.
    EXPECT_EQ(_normalize_manager_prompt_target(graph, target), target);
}

// ------------------------------------------------------------- normalisation

TEST(WorkflowTargets, NormaliseMovesToTheFeedingTextNode) {
    // Each text node shows one outcome: 5 is fed by a string node, 6 by a number node, 7 by a node
    // whose own "text" is linked further, and 8 has a blank source and a missing one.
    const Json graph = J(R"({
      "5": {"class_type": "CLIPTextEncode", "inputs": {"text": ["10", 0], "clip": ["4", 1]}},
      "10": {"class_type": "PrimitiveStringMultiline", "_meta": {"title": "Scene"}, "inputs": {"value": "a red barn"}},
      "6": {"class_type": "CLIPTextEncode", "inputs": {"text": ["11", 0]}},
      "11": {"class_type": "PrimitiveInt", "_meta": {"title": "Number"}, "inputs": {"value": 4}},
      "7": {"class_type": "CLIPTextEncode", "inputs": {"text": ["12", 0]}},
      "12": {"class_type": "ShowText", "inputs": {"text": ["13", 0], "prompt": "p"}},
      "8": {"class_type": "CLIPTextEncode", "inputs": {"text": [" ", 0], "other": ["99", 0]}}
    })");
    // The target may use the short names "node" and "input", and spaces around the key are
    // trimmed. The result is a full record for node 10 with the long names, because the text to
    // edit is there and not in node 5.
    EXPECT_EQ(dump_json(_normalize_manager_prompt_target(graph, J(R"({"node": " 5 ", "input": "text"})")),
                        kJsonCompact),
              R"({"node_key": "10", "input_name": "value", "node_title": "Scene", )"
              R"("node_type": "PrimitiveStringMultiline", "value_type": "STRING", "label": "value"})");
    // A linked "text" is passed over; "prompt" is taken by rule 1.
    EXPECT_EQ(_normalize_manager_prompt_target(graph,
                                               J(R"({"node_key": "7", "input_name": "text"})"))["input_name"],
              "prompt");

    // When the move isn't possible the target is handed back whole, including fields the function
    // doesn't know, such as "extra". Even a node missing from the graph is no reason to drop it.
    const char* unchanged[] = {
        R"({"node_key": "6", "input_name": "text"})",    // feeding node has no prompt-like text
        R"({"node_key": "10", "input_name": "value"})",  // not linked
        R"({"node_key": "8", "input_name": "text"})",    // blank source
        R"({"node_key": "8", "input_name": "other"})",   // source missing
        R"({"node_key": "77", "input_name": "text"})",   // node missing
        R"({"node_key": "5", "input_name": "missing", "extra": 1})",
    };
    for (const char* t : unchanged) EXPECT_EQ(_normalize_manager_prompt_target(graph, J(t)), J(t)) << t;

    // Null is kept for targets that name nothing: not an object, or without a usable node key or
    // input name. Callers can thus tell "no target" from "target left where it was".
    const char* null_targets[] = {R"("5:text")", "null", R"({"node_key": "5"})", R"({"input_name": "text"})",
                                  R"({"node_key": " ", "input_name": "text"})"};
    for (const char* t : null_targets)
        EXPECT_TRUE(_normalize_manager_prompt_target(graph, J(t)).is_null()) << t;
}

// --------------------------------------------------------- mapping candidates

TEST(WorkflowTargets, ParamKindsAndLabels) {
    struct Case {
        Json p;
        MappingParamKind kind;
        const char* label;
    };
    // The seed, width and height kinds also match longer input names such as my_seed and
    // tile_width. A label is title, bullet, input and key; if title and input differ only in case
    // the input is dropped, as in "Width [5]". Without a title the input stands alone, and without
    // both the key is used twice, giving "9 [9]".
    const Case cases[] = {
        {param("6", "text", "CLIP Text Encode (Prompt)", "CLIPTextEncode", "STRING"),
         MappingParamKind::Prompt, "CLIP Text Encode (Prompt) • text [6]"},
        {param("3", "seed", "KSampler", "KSampler", "INT"), MappingParamKind::Seed, "KSampler • seed [3]"},
        {param("3", "my_seed", "Seed", "X", "INT"), MappingParamKind::Seed, "Seed • my_seed [3]"},
        {param("4", "ckpt_name", "Load Checkpoint", "CheckpointLoaderSimple", "COMBO"),
         MappingParamKind::Model, "Load Checkpoint • ckpt_name [4]"},
        {param("5", "width", "Width", "EmptyLatentImage", "INT"), MappingParamKind::Width, "Width [5]"},
        {param("5", "tile_width", "", "X", "INT"), MappingParamKind::Width, "tile_width [5]"},
        {param("5", "out_height", "Latent", "X", "INT"), MappingParamKind::Height, "Latent • out_height [5]"},
        {param("3", "steps", "", "", "INT"), MappingParamKind::Control, "steps [3]"},
        {param("9", "", "", "", ""), MappingParamKind::Control, "9 [9]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classify_mapping_param(c.p), c.kind) << c.label;
        // The expected labels contain a bullet, which takes three bytes in UTF-8; read as Latin-1
        // it would become three characters and the comparison would fail.
        EXPECT_EQ(_param_label(c.p), QString::fromUtf8(c.label));
    }
    EXPECT_EQ(_input_label(J(R"({"node_key": "4", "node_title": "Load Image"})")),
              QStringLiteral("Load Image [4]"));
    // The key is a number here and must still print as 9. Output labels also add the node type in
    // brackets, which input labels don't.
    EXPECT_EQ(_output_label(J(R"({"node_key": 9, "node_title": "Save Image", "node_type": "SaveImage"})")),
              QStringLiteral("Save Image (SaveImage) [9]"));
}

TEST(WorkflowTargets, CollectAddsPromptTargetsTheParserMisses) {
    // The parser lists 2:caption as a plain STRING control; the prompt search
    // still offers it, and 2:text appears only through the search.
    Json parsed = Json::object();
    parsed["prompt"] = J(R"({
      "1": {"class_type": "KSampler", "inputs": {"positive": ["2", 0], "seed": 3}},
      "2": {"class_type": "StringConcat", "inputs": {"caption": "a", "text": "b"}}
    })");
    parsed["params"] = Json::array({param("1", "seed", "KSampler", "KSampler", "INT"),
                                    param("2", "caption", "StringConcat", "StringConcat", "STRING")});
    const MappingParamItems items = _collect_param_items(parsed);
    EXPECT_EQ(values_of(items.prompt), (QStringList{"2:caption", "2:text"}));
    EXPECT_EQ(values_of(items.seed), (QStringList{"1:seed"}));
    // The groups may overlap: 2:caption is offered as a prompt and remains a control, while
    // 2:text, known only from the search, isn't added to the controls.
    EXPECT_EQ(values_of(items.control), (QStringList{"2:caption"}));

    const MappingParamIndex index = _param_by_value(parsed);
    // The parser's two records come first in their own order, then what only the search found.
    // 2:caption is found by both and still has a single entry.
    ASSERT_EQ(index.entries.size(), 3u);
    EXPECT_EQ(index.entries[1].first, QStringLiteral("2:caption"));
    EXPECT_TRUE(index.entries[1].second["default_value"].is_null());  // the parser's record keeps the value
    EXPECT_EQ(index.entries[2].second["default_value"], "b");
}

// ---------------------------------------------------- image and output roles

TEST(WorkflowTargets, DefaultImageKeys) {
    const Json single = J(R"([{"node_key": "7", "node_title": "Depth Z"}])");
    // None of the words occurs in "Depth Z", so the last argument decides: true falls back to the
    // first image, false gives an empty key, as two lines below.
    EXPECT_EQ(_default_image_key(single, {"load image", "editor", "source"}, true), QStringLiteral("7"));
    EXPECT_EQ(_default_image_key(single, {"depth", "z"}, false), QStringLiteral("7"));
    EXPECT_EQ(_default_image_key(single, {"style"}, false), QString());
    // The fallback has nothing to fall back to, so an empty list gives an empty key and not an
    // error.
    EXPECT_EQ(_default_image_key(J("[]"), {"x"}, true), QString());
    const Json many =
        J(R"([{"node_key": "1", "node_title": "Pizza"}, {"node_key": "2", "node_title": " STYLE ref"}])");
    EXPECT_EQ(_default_image_key(many, {"z"}, false), QStringLiteral("1"));  // "z" matches any z
    // Words and titles are compared trimmed and without regard to case. The blank word must be
    // skipped: an empty string is contained in every title and would have picked "1".
    EXPECT_EQ(_default_image_key(many, {" Style ", ""}, false), QStringLiteral("2"));
    EXPECT_EQ(_default_image_key(many, {"", "  "}, true), QStringLiteral("1"));
}

TEST(WorkflowTargets, OutputRoleRule) {
    struct Case {
        const char* title;
        const char* type;
        const char* role;
    };
    // Several rows fix which rule goes first: "Hero Mask" is objects although "Mask" alone is
    // alpha, and a title with "video" gives video. A lone z counts as depth in "Z" and "Pass z"
    // but not inside "Zebra", which is stricter than the image search above, where z matches
    // "Pizza". The node type alone can also decide, as with VHS_VideoCombine and PreviewAny.
    const Case cases[] = {
        {"Save Image", "SaveImage", "aux"},
        {"Preview Image", "PreviewImage", "preview"},
        {"Depth", "SaveImage", "depth"},
        {"Mask", "SaveImage", "alpha"},
        {"Background Plate", "SaveImage", "background"},
        {"Z", "SaveImage", "depth"},
        {"Pass z", "SaveImage", "depth"},
        {"Normal Map", "SaveImage", "normal"},
        {"Depth Pass", "SaveImage", "depth"},
        {"Hero Mask", "SaveImage", "objects"},
        {"Anything", "VHS_VideoCombine", "video"},
        {"Matte video", "SaveImage", "video"},
        {"Zebra", "SaveImage", "aux"},
        {"Final", "PreviewAny", "preview"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(_suggest_output_role(c.title, c.type), QString::fromLatin1(c.role)) << c.title;
}

TEST(WorkflowTargets, HeroAndSelectedOutputs) {
    const Json outputs = J(R"([
      {"node_key": "9", "node_title": "Save Image", "node_type": "SaveImage"},
      {"node_key": "12", "node_title": "Preview Image", "node_type": "PreviewImage"},
      {"node_key": "15", "node_title": "Depth", "node_type": "SaveImage"}])");
    // The preview wins although it is neither first nor last. With titles that give no hint, as in
    // the next check, the last output is taken.
    EXPECT_EQ(_suggest_primary_output_key(outputs), QStringLiteral("12"));
    EXPECT_EQ(_suggest_primary_output_key(
                  J(R"([{"node_key": "9", "node_title": "A"}, {"node_key": "10", "node_title": "B"}])")),
              QStringLiteral("10"));
    EXPECT_EQ(_suggest_primary_output_key(J(R"([{"node_key": "", "node_title": "A"}])")), QString());

    const auto roles = [](const Json& entries) {
        QStringList out;
        for (const Json& e : entries) out << json_string(e, "role");
        return out;
    };
    // "auto" and an empty role both leave the choice to the title and type rule.
    const std::vector<OutputChoice> all{{"9", "auto"}, {"12", "auto"}, {"15", ""}};
    // The hero's role is replaced by primary, so 12 loses "preview". With no hero, the next check
    // turns the first aux output, 9, into primary and leaves the others alone.
    EXPECT_EQ(roles(_selected_outputs(all, "12", outputs)), (QStringList{"aux", "primary", "depth"}));
    EXPECT_EQ(roles(_selected_outputs(all, "", outputs)), (QStringList{"primary", "preview", "depth"}));
    // A hero that is not checked leaves no primary; a set role wins over the rule.
    EXPECT_EQ(roles(_selected_outputs({{"9", "normal"}, {"15", "auto"}}, "12", outputs)),
              (QStringList{"normal", "depth"}));
    // Unknown keys are aux, so the first becomes primary without a hero.
    const Json unknown = _selected_outputs({{"15", "auto"}, {"77", "auto"}, {"", "aux"}}, " ", outputs);
    // The entry with the empty key is dropped, and the blank hero counts as none. Output 15 comes
    // first but keeps depth, as only an aux output can step in as primary. Key 77 has no title or
    // type to copy, so those fields are left out.
    EXPECT_EQ(
        dump_json(unknown, kJsonCompact),
        R"([{"node_key": "15", "enabled": true, "node_title": "Depth", "node_type": "SaveImage", "role": "depth"}, )"
        R"({"node_key": "77", "enabled": true, "role": "primary"}])");
}

TEST(WorkflowTargets, RecommendedControls) {
    std::vector<Json> controls;
    for (int i = 0; i < 10; ++i)
        controls.push_back(param(std::to_string(i).c_str(), "choice", "", "", "COMBO"));
    controls.insert(controls.begin(), param("a", " CFG ", "", "", "FLOAT"));
    // Placed ahead of every other control, so that the check on the first result proves batch_size
    // is skipped and not merely sorted later.
    controls.insert(controls.begin(), param("b", "batch_size", "", "", "INT"));
    const QStringList recommended = _recommended_exposed_values(controls);
    // Eleven of the twelve controls qualify and the list is cut at eight: CFG and choices 0 to 6,
    // which makes 6:choice the last. The skipped batch_size uses up no place.
    EXPECT_EQ(recommended.size(), 8);
    // The name is matched trimmed and without regard to case, but the value keeps its spaces, so
    // that it still equals the "key:input" string of the record.
    EXPECT_EQ(recommended.front(), QStringLiteral("a: CFG "));
    EXPECT_EQ(recommended.back(), QStringLiteral("6:choice"));
}

TEST(WorkflowTargets, TargetsWritten) {
    Json parsed = Json::object();
    parsed["prompt"] = J(R"({
      "5": {"class_type": "CLIPTextEncode", "inputs": {"text": ["10", 0]}},
      "10": {"class_type": "PrimitiveString", "inputs": {"value": "hi"}}})");
    parsed["params"] = Json::array({param("10", "value", "PrimitiveString", "PrimitiveString", "STRING")});
    const MappingParamIndex index = _param_by_value(parsed);

    // The last argument asks for the move to the feeding node: 5:text is linked to node 10, so the
    // target becomes 10:value with its full record. With false, the next check stays on node 5 and
    // gets only key and input.
    EXPECT_EQ(dump_json(_param_target("5:text", index, parsed["prompt"], true), kJsonCompact),
              R"({"node_key": "10", "input_name": "value", "node_title": "PrimitiveString", )"
              R"("node_type": "PrimitiveString", "value_type": "STRING", "label": "value"})");
    EXPECT_EQ(dump_json(_param_target("5:text", index, parsed["prompt"], false), kJsonCompact),
              R"({"node_key": "5", "input_name": "text"})");
    // Without a colon the value can't be split into node and input, so there is no target; an
    // empty value gives null as well.
    EXPECT_TRUE(_param_target("nocolon", index, parsed["prompt"], false).is_null());
    EXPECT_TRUE(_param_target("", index, parsed["prompt"], true).is_null());
    // Here label stands third, whereas _param_target puts it last. The text comparison holds both
    // orders fixed.
    EXPECT_EQ(
        dump_json(_exposed_param_target("10:value", index), kJsonCompact),
        R"({"node_key": "10", "input_name": "value", "label": "value", "node_title": "PrimitiveString", )"
        R"("node_type": "PrimitiveString", "value_type": "STRING"})");

    const Json images = J(R"([{"node_key": "4", "node_title": "Plate", "node_type": "LoadImageMask"}])");
    // The target is written with the plain type LoadImage although the input is a LoadImageMask;
    // the video target below likewise turns VHS_LoadVideo into LoadVideo.
    EXPECT_EQ(dump_json(_image_target("4", images), kJsonCompact),
              R"({"node_key": "4", "node_title": "Plate", "node_type": "LoadImage"})");
    // A key that isn't in the list still gives a target holding just the key, so a choice isn't
    // lost when its node is unknown. Only an empty key gives null.
    EXPECT_EQ(dump_json(_image_target("5", images), kJsonCompact), R"({"node_key": "5"})");
    EXPECT_TRUE(_image_target("", images).is_null());
    const Json videos = J(R"([{"node_key": "8", "node_title": "Clip", "node_type": "VHS_LoadVideo"}])");
    EXPECT_EQ(dump_json(_video_target("8", videos), kJsonCompact),
              R"({"node_key": "8", "node_title": "Clip", "node_type": "LoadVideo"})");
}

TEST(WorkflowTargets, SuggestionForASmallParse) {
    Json parsed = Json::object();
    parsed["prompt"] = targets_fixture("workflow_api.json");
    // One candidate each for seed, model and width, but two for height, since target_height on
    // node 50 counts too.
    parsed["params"] =
        Json::array({param("3", "seed", "KSampler", "KSampler", "INT"),
                     param("3", "steps", "KSampler", "KSampler", "INT"),
                     param("3", "sampler_name", "KSampler", "KSampler", "COMBO", J(R"(["euler", "ddim"])")),
                     param("4", "ckpt_name", "Load Checkpoint", "CheckpointLoaderSimple", "COMBO"),
                     param("5", "width", "Empty Latent Image", "EmptyLatentImage", "INT"),
                     param("5", "height", "Empty Latent Image", "EmptyLatentImage", "INT"),
                     param("50", "target_height", "Resize", "Resize", "INT"),
                     param("6", "text", "CLIP Text Encode (Prompt)", "CLIPTextEncode", "STRING"),
                     param("7", "text", "CLIP Text Encode (Prompt)", "CLIPTextEncode", "STRING")});
    parsed["image_inputs"] =
        J(R"([{"node_key": "20", "node_title": "Style Ref"}, {"node_key": "21", "node_title": "Mask"}])");
    // The second entry has an empty key, so it can't be addressed and must not appear among the
    // suggested video inputs.
    parsed["video_inputs"] =
        J(R"([{"node_key": "30", "node_title": "Clip"}, {"node_key": "", "node_title": "x"}])");
    parsed["outputs"] = J(R"([{"node_key": "9", "node_title": "Save Image", "node_type": "SaveImage"}])");

    const MappingSuggestion s = suggest_mapping_targets(parsed);
    EXPECT_EQ(s.prompt, QStringLiteral("6:text"));
    EXPECT_EQ(s.seed, QStringLiteral("3:seed"));
    EXPECT_EQ(s.model, QStringLiteral("4:ckpt_name"));
    EXPECT_EQ(s.width, QStringLiteral("5:width"));
    EXPECT_EQ(s.height, QString());  // two height candidates: none chosen
    // One image may fill two roles: 20 matches style by its title and is also primary, because no
    // title matches there and primary falls back to the first image. The other roles have no
    // fallback and stay empty. Comparing the whole vector also fixes the order of the roles.
    std::vector<std::pair<std::string_view, QString>> roles{
        {"primary", "20"}, {"reference", ""}, {"style", "20"},    {"alpha", "21"},
        {"depth", ""},     {"normal", ""},    {"background", ""}, {"objects", ""}};
    EXPECT_EQ(s.image_roles, roles);
    EXPECT_EQ(s.video_inputs, (QStringList{"30"}));
    EXPECT_EQ(s.outputs, (QStringList{"9"}));
    EXPECT_EQ(s.hero_output, QStringLiteral("9"));
    // Only controls are offered here: seed, model, size and prompt parameters belong to other
    // groups, and that includes the two heights although neither was chosen.
    EXPECT_EQ(s.exposed_params, (QStringList{"3:steps", "3:sampler_name"}));

    // A parse result without any of its sections gives empty suggestions and doesn't fail on the
    // missing keys.
    const MappingSuggestion empty = suggest_mapping_targets(Json::object());
    EXPECT_TRUE(empty.prompt.isEmpty() && empty.outputs.isEmpty() && empty.hero_output.isEmpty());
}

}  // namespace
}  // namespace ostrevan
