/*
 * Checks the functions that query a ComfyUI server, scan workflow files and prepare the
 * environment for installers. The server tests talk to FakeComfyUI, a local server that records
 * its requests and whose reply can be replaced for each route. The scan tests read fixtures or
 * write small JSON texts into the test home and compare the node types or pack ids found. A failed
 * fetch or scan comes back as an empty optional, in most of the functions with an error text
 * beside it, while a valid source with nothing to report gives an empty value. Most tests are
 * tables whose case name is put into the failure trace.
 */
#include "manager/engine/comfy_api.h"

#include "tests/support/fake_comfyui.h"
#include "tests/support/test_home.h"

#include <QDir>

#include <gtest/gtest.h>

#include <chrono>

namespace ostrevan {
namespace {

using namespace std::chrono_literals;
using test::FakeComfyUI;
using test::FakeReply;

// Each test gets a new fixture and so its own server; replies and recorded requests do not carry
// over.
class ComfyQueriesTest : public test::HomeTest {
protected:
    FakeComfyUI comfy;
    void SetUp() override { comfy.start(); }
};

TEST_F(ComfyQueriesTest, CheckServerIsTrueOnlyForA200) {
    EXPECT_TRUE(check_server(comfy.url()));
    const auto seen = comfy.requests_to(test::kRouteSystemStats);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/system_stats");
    EXPECT_EQ(seen[0].header("User-Agent"), "") << "no special headers";

    struct Case {
        const char* name;
        FakeReply reply;
    };
    FakeReply server_error;
    server_error.status = 500;
    // 201 is a success in HTTP as well, yet the check must say no: the status has to be exactly
    // 200.
    FakeReply created;
    created.status = 201;
    FakeReply dropped;
    dropped.close = true;
    for (const Case& c : {Case{"500", server_error}, Case{"201", created}, Case{"dropped", dropped}}) {
        SCOPED_TRACE(c.name);
        comfy.set_reply(test::kRouteSystemStats, c.reply);
        EXPECT_FALSE(check_server(comfy.url(), 5.0));
    }
    // An address where the connection fails and a text that is no address at all both give false,
    // like a bad status.
    EXPECT_FALSE(check_server(test::closed_url()));
    EXPECT_FALSE(check_server(QStringLiteral("not a url")));
}

TEST_F(ComfyQueriesTest, CheckServerGivesUpAtItsTimeOutOnAServerThatNeverAnswers) {
    FakeReply hang;
    hang.hang = true;
    comfy.set_reply(test::kRouteSystemStats, hang);
    EXPECT_FALSE(check_server(comfy.url(), 0.3));
    comfy.release_hanging();
    // Shows that the request did reach the server, so the false above came from the time-out and
    // not from a failed connection.
    EXPECT_TRUE(comfy.wait_for_requests(test::kRouteSystemStats, 1));
    // A server that answers well after the time-out given, but before the
    // default one: only a check that keeps to its own time-out says no.
    FakeReply late;
    late.delay = 1s;
    comfy.set_reply(test::kRouteSystemStats, late);
    EXPECT_FALSE(check_server(comfy.url(), 0.3));
    // The same reply, 1 s late, fits within 5 s and counts as a yes.
    EXPECT_TRUE(check_server(comfy.url(), 5.0));
}

TEST_F(ComfyQueriesTest, NodeTypesAndDefinitionsFromTheRealObjectInfo) {
    QString error;
    const auto types = get_installed_node_types(comfy.url(), 15.0, &error);
    ASSERT_TRUE(types) << error.toStdString();
    EXPECT_EQ(types->size(), 496);
    EXPECT_TRUE(types->contains(QStringLiteral("KSampler")));
    EXPECT_TRUE(types->contains(QStringLiteral("CheckpointLoaderSimple")));
    EXPECT_FALSE(types->contains(QStringLiteral("Reroute")));

    const auto defs = get_node_definitions(comfy.url(), 15.0, &error);
    ASSERT_TRUE(defs);
    ASSERT_TRUE(defs->is_object());
    EXPECT_EQ(defs->size(), 496u);
    EXPECT_EQ(qstr(defs->begin().key()), types->first()) << "key order is the answer's";
    EXPECT_EQ(json_string((*defs)["KSampler"], "name"), QStringLiteral("KSampler"));
    // One request for each function: the definitions are fetched again rather than taken from the
    // earlier answer.
    EXPECT_EQ(comfy.requests_to(test::kRouteObjectInfo).size(), 2u);
}

TEST_F(ComfyQueriesTest, ObjectInfoFailuresAreReported) {
    // The two functions part ways on a list, which is valid JSON but no object: the node types
    // fail with an error, while the definitions succeed with an empty object. A 500 fails in both,
    // although its body "{}" would parse, so the status counts before the body.
    struct Case {
        const char* name;
        int status;
        const char* body;
        bool types_ok;
        bool defs_ok;  // then an empty object
    };
    for (const Case& c :
         {Case{"a list", 200, "[1, 2]", false, true}, Case{"not json", 200, "<html>", false, false},
          Case{"server error", 500, "{}", false, false}, Case{"empty object", 200, "{}", true, true}}) {
        SCOPED_TRACE(c.name);
        FakeReply reply;
        reply.status = c.status;
        reply.body = c.body;
        comfy.set_reply(test::kRouteObjectInfo, reply);
        QString error;
        const auto types = get_installed_node_types(comfy.url(), 15.0, &error);
        EXPECT_EQ(types.has_value(), c.types_ok);
        if (!c.types_ok) {
            EXPECT_FALSE(error.isEmpty());
        } else {
            EXPECT_TRUE(types->isEmpty());
        }
        const auto defs = get_node_definitions(comfy.url(), 15.0, &error);
        EXPECT_EQ(defs.has_value(), c.defs_ok);
        if (c.defs_ok) {
            EXPECT_EQ(*defs, Json::object());
        }
    }

    FakeReply hang;
    hang.hang = true;
    comfy.set_reply(test::kRouteObjectInfo, hang);
    QString error;
    // A time-out is reported like the other failures, with no value and an error text. The 0.2 s
    // keeps the test from waiting out the usual 15.
    EXPECT_FALSE(get_installed_node_types(comfy.url(), 0.2, &error));
    EXPECT_FALSE(error.isEmpty());
    comfy.release_hanging();
    EXPECT_FALSE(get_node_definitions(test::closed_url(), 15.0, &error));
}

TEST(ComfyNodeTypes, IgnorableTypes) {
    // A type is ignorable when nothing is left of it after trimming, or when the whole text has
    // the shape of a UUID: hex digits in groups of 8, 4, 4, 4 and 12, in upper or lower case. The
    // near misses each break one part of that rule: a 13th digit in the last group, an extra
    // character in front, underscores for hyphens, and g, which is no hex digit.
    struct Case {
        const char* type;
        bool ignorable;
    };
    for (const Case& c :
         {Case{"", true}, Case{"   ", true}, Case{"a1b2c3d4-0000-4abc-8def-0123456789ab", true},
          Case{" A1B2C3D4-0000-4ABC-8DEF-0123456789AB ", true},
          Case{"a1b2c3d4-0000-4abc-8def-0123456789abc", false},  // one digit too many
          Case{"xa1b2c3d4-0000-4abc-8def-0123456789ab", false},
          Case{"a1b2c3d4_0000_4abc_8def_0123456789ab", false},
          Case{"g1b2c3d4-0000-4abc-8def-0123456789ab", false}, Case{"KSampler", false},
          Case{"Reroute", false}}) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(is_ignorable_node_type(QString::fromUtf8(c.type)), c.ignorable);
    }
    EXPECT_TRUE(is_ignorable_node_type(Json(nullptr)));
    // Null counts as an empty type, but a number is not ignorable by this rule. The scan has to
    // drop types that are not text by itself, as the "type must be text" case below shows.
    EXPECT_FALSE(is_ignorable_node_type(Json(5)));
}

TEST(ComfyNodeTypes, RealWorkflowsInDocumentOrder) {
    // Each type is expected once, at the place where the scan first meets it. The lists are
    // compared as they stand, so a change in the order of the scan fails here even when the same
    // types are found.
    struct Case {
        const char* file;
        QStringList expected;
    };
    const std::vector<Case> cases = {
        {"default_graph.json",
         {"CLIPTextEncode", "EmptyLatentImage", "KSampler", "VAEDecode", "SaveImage",
          "CheckpointLoaderSimple"}},
        {"workflow_api.json",
         {"KSampler", "CheckpointLoaderSimple", "EmptyLatentImage", "CLIPTextEncode", "VAEDecode",
          "SaveImage"}},
        {"reroute_legacy_nodes.json", {"CheckpointLoaderSimple", "VAEDecode"}},  // no Reroute
        {"primitive_legacy_nodes.json", {"KSampler", "CLIPTextEncode"}},         // no PrimitiveNode
        {"liveportrait_vhs_graph.json",
         {"DownloadAndLoadLivePortraitModels", "VHS_LoadVideo", "LivePortraitProcess", "VHS_VideoCombine",
          "LoadImage"}},
        // Subgraph and group-node files count the nodes inside, never link or slot types.
        {"02_qwen_Image_edit_subgraphed.json",
         {"SaveImage", "LoadImage", "CFGNorm", "VAELoader", "CLIPLoader", "UNETLoader",
          "TextEncodeQwenImageEditPlus", "ImageScaleToTotalPixels", "ModelSamplingAuraFlow", "VAEDecode",
          "PreviewImage", "KSampler", "LoraLoaderModelOnly", "EmptySD3LatentImage", "VAEEncode"}},
        {"nested-subgraph-stale-proxy-widgets.json",
         {"SaveImage", "CheckpointLoaderSimple", "EmptyLatentImage", "KSampler", "VAEDecode",
          "CLIPTextEncode"}},
        {"group_ksampler_external_latent.json",
         {"EmptyLatentImage", "CheckpointLoaderSimple", "CLIPTextEncode", "KSampler", "VAEDecode",
          "SaveImage"}},
        {"ltxv_i2v_bypassed_guide.json",
         {"CLIPLoader", "CLIPTextEncode", "CheckpointLoaderSimple", "LTXVScheduler", "LTXVAddGuide",
          "EmptyLTXVLatentVideo", "LTXVPreprocess", "KSamplerSelect", "LoadImage", "VAEDecode", "SaveWEBM",
          "SaveAnimatedWEBP", "SamplerCustom", "LTXVCropGuides", "LTXVConditioning"}},  // no Note
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        QString error;
        const auto types =
            extract_workflow_node_types(test::fixture_path(QString::fromLatin1(c.file)), &error);
        ASSERT_TRUE(types) << error.toStdString();
        EXPECT_EQ(*types, c.expected);
    }
}

class ComfyScanTest : public test::HomeTest {
protected:
    // Writes the text below the test home and returns the path for the scanners. The tables use
    // one name for all their cases, so a later write has to replace the file of the case before.
    QString file(const char* name, const QByteArray& text) {
        home.write(QString::fromLatin1(name), text);
        return home.file(QString::fromLatin1(name));
    }
};

// The two workflow forms are told apart by "nodes". A list there means the graph form, whose nodes
// carry "type"; otherwise each top-level object with a text "class_type" is a node, even one
// stored under the key "nodes". Reroute and the note and primitive nodes are left out of the graph
// form, while the API form counts Reroute. Types are trimmed before they are compared, so "
// KSampler " and "KSampler" make one entry.
TEST_F(ComfyScanTest, NeededNodeTypesTable) {
    struct Case {
        const char* name;
        QByteArray json;
        // An empty list is a different result: the file was read and needs no node types.
        std::optional<QStringList> expected;  // nothing: the scan fails
    };
    // The third case traces how instances are resolved. Node 1 has the type "My Sub", the id of a
    // subgraph definition, so the ImageInvert inside it is listed. Node 2 has "workflow>grp",
    // which names an entry of groupNodes, so its CLIPTextEncode is listed. The instance types
    // themselves do not appear, and neither do IMAGE, VAE, CONDITIONING and INT, which also stand
    // under a "type" key but belong to slots, links, reroute points and widgets.
    const std::vector<Case> cases = {
        {"pseudo nodes and subgraph instances are left out",
         R"({"nodes": [{"id": 1, "type": "Reroute"}, {"id": 2, "type": " Note "}, {"id": 3, "type": "MarkdownNote"},
                       {"id": 4, "type": "PrimitiveNode"}, {"id": 5, "type": "a1b2c3d4-0000-4abc-8def-0123456789ab"},
                       {"id": 6, "type": " KSampler "}, {"id": 7, "type": "KSampler"}]})",
         QStringList{"KSampler"}},
        {"nodes of subgraph definitions after the root; a node-like value elsewhere is no node",
         R"({"nodes": [{"id": 1, "type": "Outer", "inputs": [{"name": "x", "type": "IMAGE", "link": 3}]}],
             "definitions": {"subgraphs": [{"nodes": [{"id": 9, "type": "Inner",
                 "properties": {"nested": {"widgets_values": [], "type": "Innermost"}}}]}]}})",
         QStringList{"Outer", "Inner"}},
        {"links, subgraph slots, reroute points and floating links are no nodes; named instances count as "
         "their insides",
         R"({"nodes": [{"id": 1, "type": "My Sub", "inputs": [{"name": "image", "type": "IMAGE", "link": 1}]},
                       {"id": 2, "type": "workflow>grp"}],
             "links": [{"id": 1, "origin_id": 3, "origin_slot": 0, "target_id": 1, "target_slot": 0, "type": "IMAGE"}],
             "floatingLinks": [{"id": 5, "origin_id": 3, "origin_slot": 0, "target_id": -1, "target_slot": 0, "type": "VAE"}],
             "extra": {"reroutes": [{"id": 1, "pos": [0, 0], "linkIds": [1], "type": "CONDITIONING"}],
                       "groupNodes": {"grp": {"nodes": [{"index": 0, "type": "CLIPTextEncode", "inputs": []}],
                                              "links": [], "external": []}}},
             "definitions": {"subgraphs": [{"id": "My Sub", "inputNode": {"id": -10}, "outputNode": {"id": -20},
                 "inputs": [{"id": "i1", "name": "image", "type": "IMAGE", "linkIds": [2]}],
                 "outputs": [{"id": "o1", "name": "IMAGE", "type": "IMAGE", "linkIds": [3]}],
                 "widgets": [{"id": 4, "name": "seed", "type": "INT"}],
                 "nodes": [{"id": 4, "type": "ImageInvert", "inputs": [{"name": "image", "type": "IMAGE", "link": 2}]}],
                 "links": [{"id": 2, "origin_id": -10, "origin_slot": 0, "target_id": 4, "target_slot": 0, "type": "IMAGE"},
                           {"id": 3, "origin_id": 4, "origin_slot": 0, "target_id": -20, "target_slot": 0, "type": "IMAGE"}]}]}})",
         QStringList{"ImageInvert", "CLIPTextEncode"}},
        {"a type without marker keys is no node",
         R"({"nodes": [], "extra": {"thing": {"type": "NotANode", "name": "x"}}})", QStringList{}},
        {"type must be text", R"({"nodes": [{"id": 1, "type": 5}, {"id": 2, "type": "  "}]})", QStringList{}},
        {"api form counts Reroute and skips ignorable ones",
         R"({"1": {"class_type": "Reroute"}, "2": {"class_type": null}, "3": {"class_type": " LoadImage "},
             "4": {"inputs": {}}, "5": "text", "6": {"class_type": "a1b2c3d4-0000-4abc-8def-0123456789ab"}})",
         QStringList{"Reroute", "LoadImage"}},
        {"nodes that is not a list makes it api form",
         R"({"nodes": {"class_type": "FromNodesKey"}, "7": {"class_type": "SaveImage"}})",
         QStringList{"FromNodesKey", "SaveImage"}},
        {"byte-order mark", "\xEF\xBB\xBF{\"1\": {\"class_type\": \"KSampler\"}}", QStringList{"KSampler"}},
        {"top level is a list", R"([{"class_type": "KSampler"}])", std::nullopt},
        {"not json", "{nodes: []", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        const auto types = extract_workflow_node_types(file("wf.json", c.json), &error);
        // Comparing the optionals covers both outcomes: a failed scan equals std::nullopt and
        // never an empty list.
        EXPECT_EQ(types, c.expected);
        if (!c.expected) {
            EXPECT_FALSE(error.isEmpty());
        }
    }
    QString error;
    // A file that cannot be opened fails in the same way as one that does not parse.
    EXPECT_FALSE(extract_workflow_node_types(home.file(QStringLiteral("missing.json")), &error));
    EXPECT_FALSE(error.isEmpty());
}

TEST_F(ComfyScanTest, PackIdsTable) {
    using Info = NodePackInfo;
    // There are two levels of "nothing" here. An empty expected means that the file is not JSON; a
    // null inside the map means that the type occurs but names no usable pack. A list at the top
    // gives an empty map, whereas the node type scan above treats it as a failure.
    struct Case {
        const char* name;
        QByteArray json;
        std::optional<Info> expected;
    };
    // aux_id is chosen before it is trimmed. Three blanks are not empty, so they win over "pack"
    // and then trim away to null, while an empty or null aux_id falls back to cnr_id. A later node
    // of the same type replaces the earlier entry: "Pack" first has "first", then occurs without
    // properties, and ends as null. Reroute stays in this map, unlike in the list of needed types;
    // UUID types are dropped from both.
    const std::vector<Case> cases = {
        {"aux_id before cnr_id, trimmed",
         R"({"nodes": [{"id": 1, "type": "VHS_LoadVideo", "properties": {"aux_id": " Kosinkadink/VHS ", "cnr_id": "vhs"}},
                       {"id": 2, "type": "KSampler", "properties": {"cnr_id": "comfy-core"}}]})",
         Info{{"VHS_LoadVideo", QStringLiteral("Kosinkadink/VHS")},
              {"KSampler", QStringLiteral("comfy-core")}}},
        {"the last node of a type decides, also with null",
         R"({"nodes": [{"id": 1, "type": "Pack", "properties": {"cnr_id": "first"}}, {"id": 2, "type": "Other"},
                       {"id": 3, "type": "Pack"}]})",
         Info{{"Pack", std::nullopt}, {"Other", std::nullopt}}},
        {"blank aux_id gives null without cnr_id",
         R"({"nodes": [{"id": 1, "type": "A", "properties": {"aux_id": "   ", "cnr_id": "pack"}}]})",
         Info{{"A", std::nullopt}}},
        {"empty aux_id falls back to cnr_id",
         R"({"nodes": [{"id": 1, "type": "A", "properties": {"aux_id": "", "cnr_id": "pack"}},
                       {"id": 2, "type": "B", "properties": {"aux_id": null, "cnr_id": " p2 "}}]})",
         Info{{"A", QStringLiteral("pack")}, {"B", QStringLiteral("p2")}}},
        {"properties that are not an object",
         R"({"nodes": [{"id": 1, "type": "A", "properties": ["cnr_id", "x"]}]})", Info{{"A", std::nullopt}}},
        {"pseudo nodes stay, ignorable types go",
         R"({"nodes": [{"id": 1, "type": "Reroute"}, {"id": 2, "type": "a1b2c3d4-0000-4abc-8def-0123456789ab",
                        "properties": {"cnr_id": "x"}}]})",
         Info{{"Reroute", std::nullopt}}},
        {"api form gives nothing", R"({"1": {"class_type": "KSampler"}})", Info{}},
        {"a list at the top gives nothing", R"([1, 2])", Info{}},
        {"not json", "nope", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto info = extract_node_pack_info(file("wf.json", c.json));
        EXPECT_EQ(info, c.expected);
    }
}

TEST(ComfyInstallEnvironment, SearchPathIsExtendedInFront) {
    // Four fixed directories go in front in a fixed order, leaving out those that are already
    // entries of the path; the existing entries keep their places. With "/usr/local/bin:/usr/bin"
    // only /opt/homebrew/bin and /bin are missing, so those two are added. When all four are
    // present the path comes back unchanged. An empty path gives just the four, with no separator
    // left at the end, which many shells would read as the current directory.
    struct Case {
        const char* path;
        char separator;
        const char* expected;
    };
    // The separator is an argument, so both systems' rules are tested on one host. Splitting at
    // ';' keeps "C:\Tools" whole in spite of its colon.
    const Case cases[] = {
        {"", ':', "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"},
        {"/home/u/tools", ':', "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/home/u/tools"},
        // Judged per entry: "/bin" inside "/usr/bin" or "/home/u/bin" does not count.
        {"/usr/bin", ':', "/opt/homebrew/bin:/usr/local/bin:/bin:/usr/bin"},
        {"/home/u/bin", ':', "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/home/u/bin"},
        {"/usr/bin:/home/u/bin", ':', "/opt/homebrew/bin:/usr/local/bin:/bin:/usr/bin:/home/u/bin"},
        {"/usr/local/bin:/usr/bin", ':', "/opt/homebrew/bin:/bin:/usr/local/bin:/usr/bin"},
        {"/usr/local/bin:/opt/homebrew/bin", ':', "/usr/bin:/bin:/usr/local/bin:/opt/homebrew/bin"},
        {"/bin:/usr/bin:/usr/local/bin:/opt/homebrew/bin", ':',
         "/bin:/usr/bin:/usr/local/bin:/opt/homebrew/bin"},
        // An entry with a trailing slash is another text.
        {"/usr/bin/", ':', "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/bin/"},
        {"C:\\Tools", ';', "/opt/homebrew/bin;/usr/local/bin;/usr/bin;/bin;C:\\Tools"},
        {"/usr/bin;/bin", ';', "/opt/homebrew/bin;/usr/local/bin;/usr/bin;/bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.separator);
        EXPECT_EQ(extended_search_path(QString::fromUtf8(c.path), QLatin1Char(c.separator)),
                  QString::fromUtf8(c.expected));
    }
    // The system's separator by default.
    const QString sep = QDir::listSeparator();
    // The expected text is written with colons and then converted, so the check also holds where
    // the system separates entries with a semicolon.
    EXPECT_EQ(extended_search_path(QStringLiteral("/x")),
              QStringLiteral("/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/x").replace(':', sep));
    const ProcessEnvironment env = installer_environment(true);
    // Makes Python pass its output on at once, so that whoever reads an installer's pipe sees the
    // lines as they are written.
    EXPECT_EQ(env.value(QStringLiteral("PYTHONUNBUFFERED")), QStringLiteral("1"));
    // With 0, git fails instead of asking for credentials on the terminal, where an installer
    // without a user at the keyboard would wait for good. Only the argument true sets it.
    EXPECT_EQ(env.value(QStringLiteral("GIT_TERMINAL_PROMPT")), QStringLiteral("0"));
    EXPECT_EQ(env.value(QStringLiteral("PATH")), extended_search_path(qEnvironmentVariable("PATH")));
    // HOME comes through as it is in the current process, while PATH above is the inherited one
    // with the directories added.
    EXPECT_EQ(env.value(QStringLiteral("HOME")), qEnvironmentVariable("HOME"));
    EXPECT_FALSE(installer_environment(false).contains(QStringLiteral("GIT_TERMINAL_PROMPT")));
}

}  // namespace
}  // namespace ostrevan
