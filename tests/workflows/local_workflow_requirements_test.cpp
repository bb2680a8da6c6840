/*
 * Pins down how a workflow's metadata and graph become lists of models, custom nodes and node
 * types to install, and how installed state, tokens and the .env file are handled. Manifests,
 * graphs and model folders are written below a temporary home, then the functions are called and
 * their results compared exactly, including order. Pure string rules are tables of input and
 * expected output. The ComfyEnvTest cases work on one .env file in steps, so later checks there
 * build on what earlier ones left behind.
 */
#include "manager/workflows/local_workflow_requirements.h"

#include "manager/app/files.h"
#include "manager/engine/comfy_api.h"
#include "tests/support/json_helpers.h"
#include "tests/support/test_home.h"
#include "tests/workflows/local_setup_fixture.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace ostrevan {
namespace {

using test::compact;
using test::HomeTest;
using test::J;

// A graph-form workflow whose nodes name their packs.
QByteArray graph_with_packs(const std::vector<std::pair<const char*, const char*>>& type_and_pack) {
    // A null pack leaves properties empty, so the node names no pack, as a built-in one would. Ids
    // count up from 1 in the order given.
    Json nodes = Json::array();
    int id = 1;
    for (const auto& [type, pack] : type_and_pack) {
        Json node = {{"id", id++}, {"type", type}, {"properties", Json::object()}};
        if (pack) node["properties"]["aux_id"] = pack;
        nodes.push_back(node);
    }
    return QByteArray::fromStdString(dump_json(Json{{"nodes", nodes}, {"links", Json::array()}}));
}

class LocalRequirementsTest : public HomeTest {
protected:
    void SetUp() override { data_manifest = home.file(QStringLiteral(".ostrevan/workflows/manifest.json")); }
    // An ASSERT needs a void function and leaves only this helper: after a failed write the
    // calling test still goes on.
    void write_manifest(const QString& path, const Json& manifest) {
        ASSERT_TRUE(test::put_file(path, QByteArray::fromStdString(dump_json(manifest))));
    }
    QString data_manifest;
};

TEST_F(LocalRequirementsTest, SetupKeysOfAProductLocalEntryComeFromTheManifestFiles) {
    // The id "flow" appears in both lists on purpose. The first match supplies models, and the
    // second may fill only what is still open, so required_nodes comes from it while its models
    // text is passed over.
    write_manifest(data_manifest, J(R"({"local_workflows": [
        {"id": "flow", "models": [{"dest": "a", "filename": "from-manifest.bin"}], "description": "manifest text"}],
        "workflows": [{"id": "flow", "required_nodes": ["X"], "models": "ignored, already filled"}]})"));
    // The padded id must still match "flow". The entry's own models give way to the manifest's,
    // but its description stays, because that is not a setup key.
    const Json entry = J(R"({"id": " flow ", "source": "OstrevanLocal", "description": "own",
                             "models": [{"dest": "b", "filename": "own.bin"}]})");
    const Json merged = local_workflow_metadata(entry, {});
    EXPECT_EQ(compact(merged["models"]), R"([{"dest": "a", "filename": "from-manifest.bin"}])");
    EXPECT_EQ(compact(merged["required_nodes"]), R"(["X"])");
    EXPECT_EQ(merged["description"], "own");
    EXPECT_FALSE(merged.contains("custom_nodes"));

    // A user entry that has all four keys is its own answer.
    const Json full = J(
        R"({"id": "flow", "models": [1], "custom_nodes": [2], "required_custom_nodes": [3], "required_nodes": [4]})");
    // The manifest has other models for the same id, so equality shows that nothing was merged in.
    EXPECT_EQ(local_workflow_metadata(full, {}), full);
    // Without an id the file's stem names it.
    const Json by_stem =
        local_workflow_metadata(J(R"({"name": "n"})"), QStringLiteral("/somewhere/flow.json"));
    // Only the path's text is needed here: "flow" is taken from flow.json, and the test creates no
    // such file.
    EXPECT_EQ(compact(by_stem["required_nodes"]), R"(["X"])");
}

TEST_F(LocalRequirementsTest, ModelsForThisMachine) {
    struct Case {
        const char* models;
        const char* platform;
        size_t count;
    };
    // A plain list applies to every platform, while an object is looked up by platform. An empty
    // list under the platform's own key is an answer, so "apple" gets 0 and does not borrow the
    // nvidia list. "unknown" does get the nvidia list, and text in place of a list yields nothing.
    const Case cases[] = {
        {R"([{"filename": "a"}, {"filename": "b"}])", "apple", 2},
        {R"({"apple": [{"filename": "a"}], "nvidia": [{"filename": "n"}, {"filename": "m"}]})", "apple", 1},
        {R"({"apple": [], "nvidia": [{"filename": "n"}]})", "apple", 0},
        {R"({"nvidia": [{"filename": "n"}]})", "unknown", 1},
        {R"({"amd": [{"filename": "x"}]})", "nvidia", 0},
        {R"("text")", "nvidia", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.models) + " on " + c.platform);
        Json meta = Json::object();
        meta["models"] = J(c.models);
        EXPECT_EQ(resolve_local_models(meta, QString::fromLatin1(c.platform)).size(), c.count);
    }
}

TEST_F(LocalRequirementsTest, CustomNodesFromTheManifestThenInferredOnce) {
    // A and A2 share a pack and must give one entry. C uses plain http and D is a bare name, so
    // neither yields a git URL; E repeats a listed pack in other letter case, and F names none.
    home.write(QStringLiteral("flow.json"), graph_with_packs({{"A", "Owner/PackA"},
                                                              {"A2", "Owner/PackA"},
                                                              {"B", "https://git.example.test/owner/packb"},
                                                              {"C", "http://plain.example.test/c"},
                                                              {"D", "registry-name"},
                                                              {"E", "owner/listed"},
                                                              {"F", nullptr}}));
    // Of six items two survive: the empty text, the number and the object without a URL are
    // dropped, and the last is the first again in other letter case. With PackA and packb inferred
    // from the graph that makes four.
    const Json meta = J(R"({"custom_nodes": [" https://github.com/Owner/Listed.git ", "", 5,
        {"repo": "https://git.example.test/x/NodeX", "folder": "sub/NodeX-dir", "name": "Node X"},
        {"name": "no url"}, "https://GITHUB.com/owner/listed.git"]})");
    bool listed = false;
    const auto nodes = resolve_local_custom_nodes(meta, home.file(QStringLiteral("flow.json")), &listed);
    EXPECT_TRUE(listed);
    // An ASSERT, because the indexing below would run past the end of a shorter result.
    ASSERT_EQ(nodes.size(), 4u);
    EXPECT_EQ(compact(nodes[0]), R"({"url": "https://github.com/Owner/Listed.git"})");
    // The repo value is copied into url and the original keys stay. No .git is added to this
    // listed URL, unlike the inferred ones below.
    EXPECT_EQ(
        compact(nodes[1]),
        R"({"repo": "https://git.example.test/x/NodeX", "folder": "sub/NodeX-dir", "name": "Node X", "url": "https://git.example.test/x/NodeX"})");
    EXPECT_EQ(compact(nodes[2]),
              R"({"url": "https://github.com/Owner/PackA.git", "name": "PackA", "folder": "PackA"})");
    EXPECT_EQ(compact(nodes[3]),
              R"({"url": "https://git.example.test/owner/packb.git", "name": "packb", "folder": "packb"})");
    // Only the last part of "sub/NodeX-dir" names the folder. Without a name the display name
    // comes from the URL, less its .git ending.
    EXPECT_EQ(custom_node_folder_name(nodes[1]), QStringLiteral("NodeX-dir"));
    EXPECT_EQ(custom_node_display_name(nodes[1]), QStringLiteral("Node X"));
    EXPECT_EQ(custom_node_display_name(nodes[0]), QStringLiteral("Listed"));

    // A value that is no list: no custom nodes, nothing inferred.
    const auto none = resolve_local_custom_nodes(J(R"({"custom_nodes": "x"})"),
                                                 home.file(QStringLiteral("flow.json")), &listed);
    // listed is still true from the call above, so the false checked below proves that the
    // function resets it.
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(listed);
    // required_custom_nodes stands in for an absent list.
    EXPECT_EQ(
        resolve_local_custom_nodes(J(R"({"required_custom_nodes": ["https://a.test/r.git"]})"), {}).size(),
        1u);
}

TEST(LocalRequirements, PackIdToGitUrl) {
    struct Case {
        const char* id;
        const char* url;
    };
    // An empty URL means the id cannot be cloned. The short form needs exactly one slash and no
    // space inside, and outer spaces are trimmed; an https address gets .git once, and plain http
    // is refused.
    const Case cases[] = {
        {"owner/repo", "https://github.com/owner/repo.git"},
        {" Owner_1/re.po-x ", "https://github.com/Owner_1/re.po-x.git"},
        {"https://host.test/a/b", "https://host.test/a/b.git"},
        {"https://host.test/a/b.git", "https://host.test/a/b.git"},
        {"http://host.test/a/b", ""},
        {"comfyui-registry-name", ""},
        {"owner/repo/extra", ""},
        {"owner/re po", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pack_id_to_git_url(QString::fromLatin1(c.id)), QString::fromLatin1(c.url)) << c.id;
}

TEST(LocalRequirements, FolderNameOfACustomNode) {
    struct Case {
        const char* entry;
        const char* folder;
    };
    // A usable folder wins over the URL, and a blank one lets dir speak. The JSON text c\\d is
    // c\d, so a backslash separates parts too. ".." would point outside custom_nodes and is passed
    // over for the URL's name; a URL without a path ends at the fixed fallback.
    const Case cases[] = {
        {R"({"url": "https://h.test/o/Pack.git"})", "Pack"},
        {R"({"url": "https://h.test/o/Pack/"})", "Pack"},
        {R"({"url": "https://h.test/o/Pack", "folder": "a/b"})", "b"},
        {R"({"url": "https://h.test/o/Pack", "folder": " ", "dir": "c\\d"})", "d"},
        {R"({"url": "https://h.test/o/Pack", "repo_name": "R"})", "R"},
        {R"({"url": "https://h.test/o/Pack", "folder": ".."})", "Pack"},
        {R"({"url": "https://h.test/"})", "custom-node"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(custom_node_folder_name(J(c.entry)), QString::fromLatin1(c.folder)) << c.entry;
}

TEST_F(LocalRequirementsTest, InstalledTests) {
    const QString models = home.file(QStringLiteral("ComfyUI/models"));
    const QString nodes = home.file(QStringLiteral("ComfyUI/custom_nodes"));
    home.write(QStringLiteral("ComfyUI/models/ckpt/a.bin"), "a");
    // An empty list counts as installed, since nothing is missing.
    EXPECT_TRUE(local_models_installed(models, {}));
    EXPECT_TRUE(local_models_installed(models, {J(R"({"dest": "ckpt", "filename": "a.bin"})")}));
    // One missing file is enough to fail the whole list, although a.bin is there.
    EXPECT_FALSE(local_models_installed(models, {J(R"({"dest": "ckpt", "filename": "a.bin"})"),
                                                 J(R"({"dest": "ckpt", "filename": "b.bin"})")}));
    // This path leads back to the existing a.bin, so the refusal is due to the ".." in dest and
    // not to a missing file.
    EXPECT_FALSE(local_models_installed(models, {J(R"({"dest": "../models/ckpt", "filename": "a.bin"})")}));
    EXPECT_FALSE(local_models_installed(models, {J(R"({"dest": "ckpt"})")}));

    const Json pack = J(R"({"url": "https://h.test/o/Pack.git"})");
    EXPECT_FALSE(custom_node_installed(nodes, pack));
    // An empty folder with the pack's name is enough to count as installed; the marker written
    // below takes that back.
    QDir().mkpath(nodes + QStringLiteral("/Pack"));
    EXPECT_TRUE(custom_node_installed(nodes, pack));
    home.write(QStringLiteral("ComfyUI/custom_nodes/Pack/") + QLatin1String(kIncompleteInstallMarker), "x");
    EXPECT_FALSE(custom_node_installed(nodes, pack)) << "an unfinished install is not installed";
    EXPECT_TRUE(local_custom_nodes_installed(nodes, {}));
}

TEST_F(LocalRequirementsTest, RequiredRuntimeNodes) {
    // Zeta and Alpha count because their nodes name a pack. Core names none and is taken as built
    // in, and the UUID-shaped type is left out even though it has a pack.
    home.write(QStringLiteral("flow.json"),
               graph_with_packs({{"Zeta", "o/p"},
                                 {"Core", nullptr},
                                 {"Alpha", "o/q"},
                                 {"12345678-1234-1234-1234-123456789abc", "o/p"}}));
    const Json meta = J(R"({"required_nodes": [" Listed ", "", "Alpha"]})");
    // Alpha is both listed and in the graph but appears once, and the result is sorted rather than
    // in graph order.
    EXPECT_EQ(required_runtime_nodes(meta, home.file(QStringLiteral("flow.json"))),
              QStringList({"Alpha", "Listed", "Zeta"}));
    // An absent graph is no error: the listed names alone remain.
    EXPECT_EQ(required_runtime_nodes(meta, home.file(QStringLiteral("missing.json"))),
              QStringList({"Alpha", "Listed"}));
}

TEST(LocalRequirements, ModelSourcesAndAlternateNames) {
    const Json m = J(
        R"({"url": " https://a ", "fallback_urls": ["https://b", "https://a", ""], "fallback_url": "https://c",
                         "alternate_filenames": [], "alt_filenames": [" x.bin ", "x.bin", ""], "aliases": ["never"]})");
    EXPECT_EQ(model_urls(m), QStringList({"https://a", "https://b", "https://c"}));
    EXPECT_EQ(model_alternate_filenames(m), QStringList({"x.bin"}));
    // aliases is the only key here, but a bare string is not accepted as a list.
    EXPECT_TRUE(model_alternate_filenames(J(R"({"aliases": "x.bin"})")).isEmpty());
}

TEST(LocalRequirements, TokenRuleForHosts) {
    struct Case {
        const char* url;
        bool allowed;
    };
    // The token may go out only over https and only to the hub's domain or a name below it,
    // compared without letter case. evilhuggingface.co shares the ending but lacks the dot before
    // it, the next row has the name at the front of another domain, and the last has it only in
    // the path.
    const Case cases[] = {
        {"https://huggingface.co/a", true},
        {"https://HuggingFace.co/a", true},
        {"https://cdn-lfs.huggingface.co/a", true},
        {"http://huggingface.co/a", false},
        {"https://evilhuggingface.co/a", false},
        {"https://huggingface.co.evil.test/a", false},
        {"https://example.test/huggingface.co", false},
    };
    for (const Case& c : cases) EXPECT_EQ(hub_token_allowed(QString::fromLatin1(c.url)), c.allowed) << c.url;
}

class ComfyEnvTest : public HomeTest {
protected:
    QString dir() const { return home.file(QStringLiteral("ComfyUI")); }
    QString env() const { return dir() + QStringLiteral("/.env"); }
};

TEST_F(ComfyEnvTest, UpsertKeepsOtherLinesAndIsOwnerOnly) {
    // The first HF_TOKEN line is replaced in place and loses its carriage return, while the second
    // stays as it was. The other lines, even the one holding two spaces, must survive unchanged,
    // and the key not yet present goes to the end. The blank key is dropped without failing the
    // call.
    home.write(QStringLiteral("ComfyUI/.env"),
               "# my settings\nHF_TOKEN=old\r\nOTHER = 1\n\nHF_TOKEN=second\n  \n");
    ASSERT_TRUE(upsert_comfy_env(dir(), {{QStringLiteral("HF_TOKEN"), QStringLiteral(" new ")},
                                         {QStringLiteral("HUGGINGFACE_HUB_TOKEN"), QStringLiteral("new")},
                                         {QStringLiteral(" "), QStringLiteral("dropped")}}));
    EXPECT_EQ(home.read(QStringLiteral("ComfyUI/.env")),
              "# my settings\nHF_TOKEN=new\nOTHER = 1\n\nHF_TOKEN=second\n  \nHUGGINGFACE_HUB_TOKEN=new\n");
    // The file existed before the call, so the update has to set the owner-only mode as well as
    // the text.
    EXPECT_EQ(test::file_mode(env()), 0600);
}

TEST_F(ComfyEnvTest, NothingIsWrittenThatWouldBreakTheFile) {
    // A new file is created owner-only.
    ASSERT_TRUE(upsert_comfy_env(dir(), {{QStringLiteral("HF_TOKEN"), QStringLiteral("t")}}));
    EXPECT_EQ(home.read(QStringLiteral("ComfyUI/.env")), "HF_TOKEN=t\n");
    EXPECT_EQ(test::file_mode(env()), 0600);

    struct Case {
        const char* name;
        QString value;
    };
    // Written as it stands, the first value would add a line "EVIL=1" and so a second setting.
    // Each refused value must leave the file exactly as the first call made it.
    for (const Case& c :
         {Case{"line break", QStringLiteral("a\nEVIL=1")}, Case{"carriage return", QStringLiteral("a\rb")},
          Case{"escape", QStringLiteral("a\x1b[2Jb")},
          Case{"line separator", QStringLiteral("a") + QChar(0x2028) + QStringLiteral("b")}}) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(upsert_comfy_env(dir(), {{QStringLiteral("HF_TOKEN"), c.value}}));
        EXPECT_EQ(home.read(QStringLiteral("ComfyUI/.env")), "HF_TOKEN=t\n");
    }
    // A file that cannot be decoded is left alone.
    home.write(QStringLiteral("ComfyUI/.env"), "KEEP=\xff\xfe\n");
    // The bytes ff fe are not valid UTF-8. Rewriting the file from decoded text would damage the
    // KEEP line, so the call fails although the new value itself is fine.
    EXPECT_FALSE(upsert_comfy_env(dir(), {{QStringLiteral("HF_TOKEN"), QStringLiteral("t")}}));
    EXPECT_EQ(home.read(QStringLiteral("ComfyUI/.env")), "KEEP=\xff\xfe\n");
    // A folder below a regular file cannot be made.
    home.write(QStringLiteral("file"), "x");
    EXPECT_FALSE(upsert_comfy_env(home.file(QStringLiteral("file/ComfyUI")),
                                  {{QStringLiteral("HF_TOKEN"), QStringLiteral("t")}}));
}

TEST_F(ComfyEnvTest, TokenLookupOrder) {
    struct Env {
        const char* name;
        QByteArray old;
        bool had;
    };
    // Saves the process environment, which other tests in this run share. had tells a variable set
    // to empty text from an unset one, as qgetenv returns an empty array for both. The checks
    // below are EXPECTs, so a failed one still reaches the restoring loop.
    Env vars[] = {{"HF_TOKEN", qgetenv("HF_TOKEN"), qEnvironmentVariableIsSet("HF_TOKEN")},
                  {"HUGGINGFACE_HUB_TOKEN", qgetenv("HUGGINGFACE_HUB_TOKEN"),
                   qEnvironmentVariableIsSet("HUGGINGFACE_HUB_TOKEN")}};
    qunsetenv("HF_TOKEN");
    qunsetenv("HUGGINGFACE_HUB_TOKEN");
    EXPECT_EQ(huggingface_token(dir()), QString());
    // A blank HF_TOKEN does not end the search; the second name in the file supplies the token.
    home.write(QStringLiteral("ComfyUI/.env"), "HF_TOKEN=  \nHUGGINGFACE_HUB_TOKEN=from-file\n");
    EXPECT_EQ(huggingface_token(dir()), QStringLiteral("from-file"));
    // The environment comes before the file, and its value is trimmed. HF_TOKEN, set next, then
    // wins over this variable.
    qputenv("HUGGINGFACE_HUB_TOKEN", " from-env ");
    EXPECT_EQ(huggingface_token(dir()), QStringLiteral("from-env"));
    qputenv("HF_TOKEN", "first");
    EXPECT_EQ(huggingface_token(dir()), QStringLiteral("first"));
    for (const Env& v : vars) {
        if (v.had) {
            qputenv(v.name, v.old);
        } else {
            qunsetenv(v.name);
        }
    }
}

TEST_F(ComfyEnvTest, AliasIsLinkedOrCopied) {
    home.write(QStringLiteral("m/old.bin"), "weights");
    EXPECT_FALSE(materialize_model_alias(home.file(QStringLiteral("m/none.bin")),
                                         home.file(QStringLiteral("m/new.bin"))));
    // The folder m/sub does not exist yet, so the call has to create it. Only the content is
    // compared, which holds for a link as well as for a copy.
    EXPECT_TRUE(materialize_model_alias(home.file(QStringLiteral("m/old.bin")),
                                        home.file(QStringLiteral("m/sub/new.bin"))));
    EXPECT_EQ(home.read(QStringLiteral("m/sub/new.bin")), "weights");
    home.write(QStringLiteral("file"), "x");
    // The source exists here, so the failure comes from the target: its parent is a regular file
    // and cannot hold the alias.
    EXPECT_FALSE(materialize_model_alias(home.file(QStringLiteral("m/old.bin")),
                                         home.file(QStringLiteral("file/new.bin"))));
}

}  // namespace
}  // namespace ostrevan
