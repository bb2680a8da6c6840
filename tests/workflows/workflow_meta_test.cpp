/*
 * Tests the functions that locate, read, interpret and write workflow files, the mapping sidecars
 * beside them and the manifests that list them. Pure rules such as slugs, version parsing and
 * model selection are checked with tables of inputs and expected results, and rules about files
 * run in a fixture that writes small files below a home folder. Most file tests follow one path:
 * write a workflow, a sidecar or a manifest, call the reader with the workflow's path, then
 * compare what it made of the content. The manifest searches also depend on the installed
 * AppContext, so a test sets the bridge folder before it asks for candidates. The save tests go
 * the other way, from a mapping in memory to bytes on disk and back through the same sidecar
 * reader.
 */
#include "manager/workflows/workflow_meta.h"

#include "manager/app/app_context.h"
#include "manager/app/files.h"
#include "tests/support/json_helpers.h"
#include "tests/support/test_home.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <thread>

namespace ostrevan {
namespace {

using test::HomeTest;

using test::J;

// A typed empty optional, so that "no version" can stand in a table row and also directly as an
// operand of EXPECT_EQ.
std::optional<qint64> none() {
    return std::nullopt;
}

// ------------------------------------------------------------ names and slugs

TEST(WorkflowNames, SidecarPathUsesTheStemBesideTheFile) {
    struct Case {
        const char* workflow;
        const char* sidecar;
    };
    // Only the last extension is cut off, so "my.flow.v2.json" keeps "my.flow.v2". A name that is
    // nothing but a leading dot and text has no extension to cut: ".json" stays whole and the
    // sidecar suffix follows it.
    const Case cases[] = {
        {"/w/flow.json", "/w/flow.ostrevan.houdini.json"},
        {"/w/my.flow.v2.json", "/w/my.flow.v2.ostrevan.houdini.json"},
        {"/w/noext", "/w/noext.ostrevan.houdini.json"},
        {"/w/.json", "/w/.json.ostrevan.houdini.json"},
        {"rel/a.json", "rel/a.ostrevan.houdini.json"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_workflow_mapping_sidecar_path(QString::fromUtf8(c.workflow)), QString::fromUtf8(c.sidecar))
            << c.workflow;
    }
}

// The suffix has to match exactly and at the end of the path. In the last case it is the name of a
// folder, and the file inside, inner.json, does not count as a sidecar.
TEST(WorkflowNames, SidecarSuffixIsCaseSensitive) {
    EXPECT_TRUE(_is_workflow_mapping_sidecar_file("/w/flow.ostrevan.houdini.json"));
    EXPECT_FALSE(_is_workflow_mapping_sidecar_file("/w/flow.OSTREVAN.HOUDINI.JSON"));
    EXPECT_FALSE(_is_workflow_mapping_sidecar_file("/w/flow.json"));
    EXPECT_FALSE(_is_workflow_mapping_sidecar_file("/w/flow.ostrevan.houdini.json/inner.json"));
}

TEST(WorkflowNames, Slugify) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A run of characters other than ASCII letters, digits, dot, underscore and hyphen becomes one
    // underscore, and then dots, underscores and hyphens are trimmed from both ends. "  My Flow
    // (beta)!  " first gives "_My_Flow_beta_" and then "My_Flow_beta". Dots inside the name
    // survive, as in "a_.._b". When trimming leaves nothing, as with "...", the result is
    // "workflow".
    const Case cases[] = {
        {"  My Flow (beta)!  ", "My_Flow_beta"},
        {"...", "workflow"},
        {"", "workflow"},
        {"a/../b", "a_.._b"},
        {"-_.keep.me_-", "keep.me"},
        {"Ünïcode wörk", "n_code_w_rk"},
        {"x   y\t\tz", "x_y_z"},
        {"ok-name_1.2", "ok-name_1.2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_slugify_workflow_id(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
    }
}

// ------------------------------------------------------------------ versions

TEST(WorkflowVersions, Coerce) {
    struct Case {
        const char* json;
        std::optional<qint64> expected;
    };
    // A version is a positive whole number, or a text holding one after trimming, with at most one
    // leading "v" in either case and spaces allowed after it. "V 3" gives 3 and "007" gives 7.
    // Floats are refused even when whole, so 3.0 has no version, and so are booleans, zero,
    // negatives and numbers too large for qint64.
    const Case cases[] = {
        {"3", 3},
        {"\"3\"", 3},
        {"\" v3 \"", 3},
        {"\"V 3\"", 3},
        {"\"007\"", 7},
        {"0", none()},
        {"-1", none()},
        {"2.5", none()},
        {"3.0", none()},
        {"true", none()},
        {"false", none()},
        {"\"0\"", none()},
        {"\"-1\"", none()},
        {"\"3.0\"", none()},
        {"\"v\"", none()},
        {"\"vv3\"", none()},
        {"\"\"", none()},
        {"null", none()},
        {"[3]", none()},
        {"{}", none()},
        {"123456789012345678901234567890", none()},
        {"\"3a\"", none()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_coerce_workflow_version(J(c.json)), c.expected) << c.json;
    }
}

TEST(WorkflowVersions, FromSidecar) {
    struct Case {
        const char* sidecar;
        std::optional<qint64> expected;
    };
    // The sources are tried in turn: the identity's version, then workflow_version, then
    // ostrevan_mapping_version. A value that does not coerce passes the turn on: in the fourth row
    // "3.0" and 0 both fail and the mapping version 1 is used. The last source is stricter than
    // the others, since "1" as a text is refused there while workflow_version accepts "4".
    const Case cases[] = {
        {R"({"workflow_identity": {"version": "v2"}, "workflow_version": 5})", 2},
        {R"({"ostrevan_mapping_version": 1})", 1},
        {R"({"workflow_identity": {"version": "3.0"}, "workflow_version": 0})", none()},
        {R"({"workflow_identity": {"version": "3.0"}, "workflow_version": 0, "ostrevan_mapping_version": 1})",
         1},
        {R"({"workflow_identity": {"version": 0}, "workflow_version": "4"})", 4},
        {R"({"workflow_identity": "v7", "workflow_version": 6})", 6},
        {R"({"ostrevan_mapping_version": true})", none()},
        {R"({"ostrevan_mapping_version": "1"})", none()},
        {R"({})", none()},
        {R"([])", none()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_workflow_version_from_sidecar(J(c.sidecar)), c.expected) << c.sidecar;
    }
}

// Base for the tests that need real files. It adds two helpers to HomeTest: one writes a file and
// hands back its full path, the other changes the bridge folder that the manifest searches look
// in.
class WorkflowFilesTest : public HomeTest {
protected:
    // Returns the full path so that a test can write a file and pass it to a reader in one
    // expression. Tests call it again with the same name to replace a file's content between two
    // reads.
    QString put(const QString& relative, const QByteArray& bytes) {
        home.write(relative, bytes);
        return home.file(relative);
    }
    // Installs a changed copy of the current context, so the data folder and the other settings
    // keep their values. An empty string stands for having no bridge folder.
    void set_bridge(const QString& dir) {
        AppContext context = AppContext::current();
        context.bridge_dir = dir;
        AppContext::install(context);
    }
};

TEST_F(WorkflowFilesTest, DisplayVersionPrefersTheEntryThenTheSidecar) {
    const QString wf = put("flows/a.json", "{}");
    put("flows/a.ostrevan.houdini.json", R"({"workflow_identity": {"version": 4}})");
    // The entry's "v2" wins although the sidecar beside the workflow says 4. In the next check "x"
    // is not a version, so the entry is treated as if it had none and the sidecar's 4 is used.
    EXPECT_EQ(_workflow_display_version(J(R"({"version": "v2"})"), wf), 2);
    EXPECT_EQ(_workflow_display_version(J(R"({"version": "x"})"), wf), 4);
    EXPECT_EQ(_workflow_display_version(Json::object(), wf), 4);
    // Without a path there is no sidecar to look beside, and with a path to a workflow that has no
    // sidecar the result is the same: no version, and no made-up default.
    EXPECT_EQ(_workflow_display_version(Json::object()), none());
    EXPECT_EQ(_workflow_display_version(Json::object(), home.file("flows/missing.json")), none());
}

TEST_F(WorkflowFilesTest, DamagedSidecarsReadAsEmpty) {
    // The workflow file itself is not created. The sidecar is found from the path alone, so
    // loading it does not need the workflow to exist.
    const QString wf = home.file("flows/a.json");
    // The first two texts do not parse. The other three are valid JSON but not objects, and they
    // must end up as the same empty object, so callers can look up keys without checking the type
    // first.
    const char* contents[] = {"", "{not json", "[1, 2]", "\"text\"", "null"};
    for (const char* text : contents) {
        put("flows/a.ostrevan.houdini.json", text);
        const Json sidecar = _load_workflow_mapping_sidecar(wf);
        EXPECT_TRUE(sidecar.is_object() && sidecar.empty()) << text;
        EXPECT_EQ(_workflow_display_name_from_sidecar(sidecar), QString());
    }
    // A UTF-8 byte order mark ahead of the JSON is skipped, and the display name comes back
    // trimmed: "  Nice  " reads as "Nice".
    put("flows/a.ostrevan.houdini.json", "\xEF\xBB\xBF{\"display_name\": \"  Nice  \"}");
    EXPECT_EQ(_workflow_display_name_from_sidecar(_load_workflow_mapping_sidecar(wf)),
              QStringLiteral("Nice"));
    // A folder standing where the sidecar should be is unreadable, not fatal.
    QFile::remove(home.file("flows/a.ostrevan.houdini.json"));
    // The regular file has to be removed first, because a folder cannot be created where a file
    // already has that name.
    QDir().mkpath(home.file("flows/a.ostrevan.houdini.json"));
    EXPECT_TRUE(_load_workflow_mapping_sidecar(wf).empty());
}

// A memo serves what was read while it lives, on its own thread only,
// errors included; once it ends the files are read afresh.
TEST_F(WorkflowFilesTest, ReadMemoKeepsFirstReadsOnItsThreadWhileItLasts) {
    const QString wf = put("flows/a.json", R"({"name": "first"})");
    put("flows/a.ostrevan.houdini.json", R"({"display_name": "One"})");
    const QString broken = put("flows/b.json", "{not json");
    // Goes through read_workflow_json on each call, so the answer depends on whether a memo is
    // active on the calling thread.
    const auto name = [](const QString& path) {
        return read_workflow_json(path).value_or(Json()).value("name", std::string());
    };
    {
        // The inner braces set the memo's lifetime: it becomes the current one when constructed
        // and stops being so at the closing brace. The checks that need a fresh read stand after
        // that brace.
        const WorkflowReadMemo memo;
        EXPECT_EQ(WorkflowReadMemo::current(), &memo);
        EXPECT_EQ(name(wf), "first");
        EXPECT_EQ(_workflow_display_name_from_sidecar(_load_workflow_mapping_sidecar(wf)),
                  QStringLiteral("One"));
        QString first_error;
        // Reads the broken file while the memo is active, so that the failure and its message are
        // remembered too. Without this first read the later check on b.json would find the
        // repaired file.
        EXPECT_FALSE(read_workflow_json(broken, &first_error).has_value());
        // All three files change on disk while the memo lives. The reads that follow must still
        // give "first" and "One", and must still fail for b.json although it now holds valid JSON.
        put("flows/a.json", R"({"name": "second"})");
        put("flows/a.ostrevan.houdini.json", R"({"display_name": "Two"})");
        put("flows/b.json", "{}");
        EXPECT_EQ(name(wf), "first");
        EXPECT_EQ(_workflow_display_name_from_sidecar(_load_workflow_mapping_sidecar(wf)),
                  QStringLiteral("One"));
        QString again_error;
        EXPECT_FALSE(read_workflow_json(broken, &again_error).has_value());
        EXPECT_FALSE(first_error.isEmpty());
        EXPECT_EQ(again_error, first_error);
        std::string elsewhere;
        // The new thread has no memo of its own, so it reads the disk and gets "second" while this
        // thread still gets "first". The join comes before elsewhere is read, which keeps the two
        // threads from touching the string at the same time.
        std::thread([&] { elsewhere = name(wf); }).join();
        EXPECT_EQ(elsewhere, "second");
    }
    // With the memo gone the same three reads now see the changed files: "second", "Two", and a
    // b.json that parses.
    EXPECT_EQ(WorkflowReadMemo::current(), nullptr);
    EXPECT_EQ(name(wf), "second");
    EXPECT_EQ(_workflow_display_name_from_sidecar(_load_workflow_mapping_sidecar(wf)), QStringLiteral("Two"));
    EXPECT_TRUE(read_workflow_json(broken).has_value());
}

TEST_F(WorkflowFilesTest, LoadJsonUtf8ReportsErrors) {
    QString error;
    EXPECT_FALSE(_load_json_utf8(home.file("none.json"), &error).has_value());
    EXPECT_FALSE(error.isEmpty());
    // The same string is used for both failures. Clearing it shows that the second call wrote its
    // own message and did not merely leave the first one standing.
    error.clear();
    EXPECT_FALSE(_load_json_utf8(put("bad.json", "{"), &error).has_value());
    EXPECT_FALSE(error.isEmpty());
    // This reader accepts a root that is not an object: the array comes back as it is, with the
    // byte order mark skipped.
    const auto ok = _load_json_utf8(put("bom.json", "\xEF\xBB\xBF[1]"), &error);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, J("[1]"));
}

// ----------------------------------------------------------------- manifests

TEST_F(WorkflowFilesTest, ManifestSections) {
    // The section mixes objects with a number and a text, and only the objects are kept, in their
    // order: four elements give two entries. The second section is an object where a list is
    // expected, so it reads as empty, and a manifest whose root is a list has no sections at all.
    const Json manifest =
        J(R"({"workflows": [{"id": "a"}, 3, "x", {"id": "b"}], "local_workflows": {"id": "c"}})");
    const auto hosted = manifest_section(manifest, "workflows");
    ASSERT_EQ(hosted.size(), 2u);
    EXPECT_EQ(hosted[1], J(R"({"id": "b"})"));
    EXPECT_TRUE(manifest_section(manifest, "local_workflows").empty());
    EXPECT_TRUE(manifest_section(J("[1]"), "workflows").empty());

    // A manifest has to parse and have an object as its root. An empty object is enough, so m4 is
    // accepted while the list in m1, the cut-off text in m2 and the missing m3 are not.
    EXPECT_FALSE(read_workflows_manifest(put("m1.json", "[]")).has_value());
    EXPECT_FALSE(read_workflows_manifest(put("m2.json", "{")).has_value());
    EXPECT_FALSE(read_workflows_manifest(home.file("m3.json")).has_value());
    EXPECT_TRUE(read_workflows_manifest(put("m4.json", "\xEF\xBB\xBF{}")).has_value());
}

TEST_F(WorkflowFilesTest, CandidateOrdersReaderByReader) {
    const QString data = home.context().data_dir;
    const QString bridge = home.file("bridge");
    set_bridge(bridge);
    const QString pkg = data + "/workflows/workflows/manifest.json";
    const QString old = data + "/workflows/manifest.json";
    const QString shipped = bridge + "/workflows/manifest.json";

    // No manifest has been written here, so these lists hold places to look and not files that
    // were found. Their order matters because a reader that stops at the first match gives a
    // different answer when two entries are swapped.
    EXPECT_EQ(listing_manifest_candidates(), (QStringList{pkg, old, shipped}));
    // For one workflow the manifest in its own folder comes before the shared ones, so a manifest
    // kept beside a workflow can override them.
    EXPECT_EQ(mapping_manifest_candidates(home.file("user/flow.json")),
              (QStringList{home.file("user/manifest.json"), pkg, old, shipped}));
    // The same three places as for the listing, but with the first two swapped.
    EXPECT_EQ(local_card_manifest_candidates(), (QStringList{old, pkg, shipped}));
    // The sync works from the two folders it is given and leaves the installed context out, which
    // is why neither the data folder nor the bridge folder appears here.
    EXPECT_EQ(sync_manifest_candidates("/state", "/wf"),
              (QStringList{"/state/workflows/workflows/manifest.json", "/state/workflows/manifest.json",
                           "/wf/manifest.json"}));

    // Without a bridge folder its manifest is not a candidate.
    set_bridge(QString());
    EXPECT_EQ(listing_manifest_candidates(), (QStringList{pkg, old}));
}

TEST_F(WorkflowFilesTest, LocalCardCandidatesReadEachFileOnce) {
    // The bridge folder's workflows are a link to the package's: one path.
    put(".ostrevan/workflows/manifest.json", "{}");
    // The bridge folder has to exist before the link can be placed inside it.
    QDir().mkpath(home.file("bridge"));
    ASSERT_TRUE(QFile::link(home.file(".ostrevan/workflows"), home.file("bridge/workflows")));
    set_bridge(home.file("bridge"));
    const QString data = home.context().data_dir;
    // The bridge's manifest, followed through the link, is the same file as the first candidate,
    // so it is dropped and its entries are not read twice. The second path stays in the list
    // although no such file exists.
    EXPECT_EQ(local_card_manifest_candidates(),
              (QStringList{data + "/workflows/manifest.json", data + "/workflows/workflows/manifest.json"}));
}

TEST_F(WorkflowFilesTest, ModelCatalogCandidatesWalkUp) {
    put("app/workflows/manifest.json", "{}");
    put("app/lib/workflows/other.json", "{}");
    QDir().mkpath(home.file("app/lib/modules"));
    // The walk starts at app/lib/modules, which has no workflows folder. One level up,
    // app/lib/workflows exists but holds no manifest.json, so it does not end the walk, and the
    // manifest below app is taken. The resource folder's path is added after it without a check
    // that the file exists.
    EXPECT_EQ(
        model_catalog_manifest_candidates(home.file("app/lib/modules"), home.file("res")),
        (QStringList{home.file("app/workflows/manifest.json"), home.file("res/workflows/manifest.json")}));
    put("app/lib/modules/workflows/manifest.json", "{}");
    // The walk ends at the nearest manifest: now that modules has its own, the one below app is no
    // longer listed. With no resource folder passed, nothing is added after it.
    EXPECT_EQ(model_catalog_manifest_candidates(home.file("app/lib/modules")),
              (QStringList{home.file("app/lib/modules/workflows/manifest.json")}));
}

TEST_F(WorkflowFilesTest, ListingReadsOnlyTheFirstExistingManifest) {
    set_bridge(home.file("bridge"));
    put("bridge/workflows/manifest.json", R"({"workflows": [{"id": "shipped"}]})");
    // The two places in the data folder come first but have no file yet, so the bridge's manifest
    // is the first that exists. The result also names its folder, the place from which workflow
    // files are resolved.
    ListingManifest chosen = listing_manifest();
    EXPECT_EQ(chosen.path, home.file("bridge/workflows/manifest.json"));
    EXPECT_EQ(chosen.dir, home.file("bridge/workflows"));
    EXPECT_EQ(listing_hosted_entries(chosen.manifest).size(), 1u);

    // An existing but damaged package manifest stops the search: nothing listed.
    put(".ostrevan/workflows/manifest.json", "{broken");
    chosen = listing_manifest();
    EXPECT_EQ(chosen.path, home.file(".ostrevan/workflows/manifest.json"));
    EXPECT_TRUE(chosen.manifest.empty());

    // The start-up merge goes on to the next candidate instead.
    QString used;
    // The two searches differ on damage. The listing commits to the first file that exists, while
    // this one goes on until a file gives an object, and reports through its second argument which
    // file that was.
    const auto merged = first_manifest_object(listing_manifest_candidates(), &used);
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(used, home.file("bridge/workflows/manifest.json"));
}

TEST(WorkflowManifest, SelectionPerReader) {
    // The entries differ in one respect each: a missing runtime, a kind with odd case and spaces,
    // another kind, a runtime that is a text, a blank id and no id. The readers below draw the
    // line between them in different places.
    const Json manifest = J(R"({
      "workflows": [
        {"id": "no_runtime"},
        {"id": "hosted", "runtime": {"kind": "  HOSTED_API "}},
        {"id": "other", "runtime": {"kind": "local"}},
        {"id": "odd", "runtime": "hosted_api"},
        {"id": "  ", "runtime": {"kind": "hosted_api"}},
        {"runtime": {"kind": "hosted_api"}}
      ],
      "local_workflows": [{"id": "LOCAL_a"}, {"name": "no id"}, {"id": 7}]
    })");
    const auto ids = [](const std::vector<Json>& entries) {
        QStringList out;
        for (const Json& e : entries)
            out << (e.contains("id") ? json_to_text(e["id"]) : QStringLiteral("<none>"));
        return out;
    };
    // The listing is lenient: it drops an entry only when the runtime names another kind, here
    // "local". Entries with no runtime, with a runtime that is no object, or without a usable id
    // stay in.
    EXPECT_EQ(ids(listing_hosted_entries(manifest)),
              (QStringList{"no_runtime", "hosted", "odd", "  ", "<none>"}));
    EXPECT_EQ(ids(listing_local_entries(manifest)), (QStringList{"LOCAL_a", "<none>", "7"}));
    // The sync demands more: the kind must be hosted_api after trimming and lowercasing, and the
    // id must not be blank. Of the six entries that leaves one. Local entries need no runtime, but
    // those without an id are dropped.
    EXPECT_EQ(ids(sync_hosted_entries(manifest)), (QStringList{"hosted"}));
    EXPECT_EQ(ids(sync_local_entries(manifest)), (QStringList{"LOCAL_a", "7"}));
}

TEST(WorkflowManifest, EntriesForTheState) {
    const Json hosted = make_manifest_workflow_entry(J(R"({"id": "a", "source": "x", "name": "A"})"), "API");
    // Compared as text because the order of the keys counts. An existing source is overwritten
    // where it stands, between id and name, while an entry without one gets it at the end.
    EXPECT_EQ(dump_json(hosted, kJsonCompact), R"({"id": "a", "source": "API", "name": "A"})");
    const Json local = make_manifest_workflow_entry(J(R"({"id": "b"})"), "OstrevanLocal");
    EXPECT_EQ(dump_json(local, kJsonCompact), R"({"id": "b", "source": "OstrevanLocal"})");

    // The version is passed as the number 3 but stored as the text "3". When no version is passed,
    // the key is left out and not written as null, as the check after this one shows.
    EXPECT_EQ(dump_json(make_user_workflow_entry("/w/My Flow.json", "My Flow", "Local", 3), kJsonCompact),
              R"({"id": "My Flow", "name": "My Flow", "description": "Local workflow: My Flow.json", )"
              R"("category": "Local", "source": "Local", "path": "/w/My Flow.json", "version": "3"})");
    EXPECT_FALSE(make_user_workflow_entry("/w/a.json", "A", "AutoLocal").contains("version"));
}

TEST(WorkflowManifest, WorkflowFilesStayBesideTheManifest) {
    // The id becomes a file name in the manifest's folder with ".json" added. An id that climbs
    // out with "..", an absolute path or a blank id gives no path at all, and it is not rewritten
    // into one that would fit.
    EXPECT_EQ(manifest_workflow_file("/m", "flow"), std::optional<QString>("/m/flow.json"));
    EXPECT_FALSE(manifest_workflow_file("/m", "../../etc/passwd").has_value());
    EXPECT_FALSE(manifest_workflow_file("/m", "/etc/passwd").has_value());
    EXPECT_FALSE(manifest_workflow_file("/m", " ").has_value());
}

TEST(WorkflowManifest, ModelsForPlatform) {
    struct Case {
        const char* entry;
        const char* platform;
        const char* expected;
    };
    // A plain list serves all platforms. In an object the platform's own key decides as soon as it
    // is present, even with an empty list, so the fourth row gives [] and does not borrow the
    // other list. Only when the key is missing is the list under "nvidia" used, and a list under a
    // different key, as in the fifth row, is not.
    const Case cases[] = {
        {R"({"models": [{"filename": "a"}]})", "apple", R"([{"filename": "a"}])"},
        {R"({"models": {"nvidia": [{"filename": "n"}], "apple": [{"filename": "m"}]}})", "apple",
         R"([{"filename": "m"}])"},
        {R"({"models": {"nvidia": [{"filename": "n"}]}})", "apple", R"([{"filename": "n"}])"},
        {R"({"models": {"nvidia": [{"filename": "n"}], "apple": []}})", "apple", "[]"},
        {R"({"models": {"amd": [{"filename": "x"}]}})", "apple", "[]"},
        {R"({"models": "x"})", "nvidia", "[]"},
        {R"({})", "nvidia", "[]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(workflow_models_for_platform(J(c.entry), c.platform), J(c.expected)) << c.entry;
    }
}

TEST(WorkflowManifest, ModelFilesStayInTheModelsFolder) {
    // The folder in dest is optional: without it the file lies directly in the models folder.
    EXPECT_EQ(model_spec_file_path("/c/models", J(R"({"dest": "checkpoints", "filename": "a.safetensors"})")),
              std::optional<QString>("/c/models/checkpoints/a.safetensors"));
    EXPECT_EQ(model_spec_file_path("/c/models", J(R"({"filename": "a.bin"})")),
              std::optional<QString>("/c/models/a.bin"));
    // None of these gives a path. The first climbs out through dest and the second through
    // filename, where "checkpoints/../../../x" would end above the models folder. The third has an
    // absolute dest, and the last has no file name.
    const char* unsafe[] = {
        R"({"dest": "../..", "filename": "a"})",
        R"({"dest": "checkpoints", "filename": "../../../x"})",
        R"({"dest": "/etc", "filename": "x"})",
        R"({"dest": "loras", "filename": ""})",
    };
    for (const char* spec : unsafe)
        EXPECT_FALSE(model_spec_file_path("/c/models", J(spec)).has_value()) << spec;
}

// --------------------------------------- manifest entries of one workflow

TEST_F(WorkflowFilesTest, ManifestSearchForAWorkflowFile) {
    set_bridge(home.file("bridge"));
    const QString wf = put("user/flow.json", "{}");
    // Beside the file: matching entry without a resolution object.
    put("user/manifest.json", R"({"workflows": [{"id": " flow ", "name": "beside", "resolution": "x"}]})");
    // Package: a local entry with a resolution.
    put(".ostrevan/workflows/workflows/manifest.json",
        R"({"workflows": [{"id": "other"}], "local_workflows": [{"id": "flow", "name": "pkg", "resolution": {"mode": "input_locked"}}]})");
    put("bridge/workflows/manifest.json",
        R"({"workflows": [{"id": "flow", "resolution": {"mode": "bridge"}}]})");

    // The entry beside the file matches, since " flow " is compared trimmed, but its resolution is
    // a text, so the search goes on. In the package manifest the hosted section has no "flow",
    // while the local section has one with an object, and that ends the search before the bridge
    // manifest is reached.
    EXPECT_EQ(_workflow_resolution_policy(Json::object(), wf), J(R"({"mode": "input_locked"})"));
    // A resolution in the entry that was passed in wins over the manifests, and with neither an
    // entry nor a path the policy is an empty object.
    EXPECT_EQ(_workflow_resolution_policy(J(R"({"resolution": {"mode": "entry"}})"), wf),
              J(R"({"mode": "entry"})"));
    EXPECT_EQ(_workflow_resolution_policy(Json::object()), Json::object());
    // Here the first matching entry is taken whole, whether or not it has a usable resolution. For
    // the same workflow the policy therefore comes from the package manifest and the info from the
    // one beside the file.
    EXPECT_EQ(json_string(_workflow_manifest_info(wf), "name"), QStringLiteral("beside"));
    // An entry passed in is returned as it is, without a search and without comparing its id with
    // the file's name.
    EXPECT_EQ(_workflow_manifest_info(wf, J(R"({"id": "given"})")), J(R"({"id": "given"})"));
    EXPECT_EQ(_workflow_manifest_info(QString()), Json::object());
    EXPECT_EQ(_workflow_manifest_info(home.file("user/unknown.json")), Json::object());

    // A damaged first manifest is passed over.
    put("user/manifest.json", "{oops");
    EXPECT_EQ(json_string(_workflow_manifest_info(wf), "name"), QStringLiteral("pkg"));
}

TEST_F(WorkflowFilesTest, SetupExpectationsLists) {
    const QString wf = put("user/flow.json", "{}");
    put("user/manifest.json", R"({"workflows": [{"id": "flow", "setup_expectations": {
        "required": ["  Prompt ", "", "outputs"],
        "optional": [" Seed", "  ", 3],
        "notes": ["", "  Keep Case  ", "Second"]}}]})");
    // Optional bits are trimmed and lowercased so they can be compared, blank ones are dropped and
    // a number becomes text: " Seed", "  " and 3 give "seed" and "3". Notes are shown to people,
    // so they are trimmed but keep their case.
    EXPECT_EQ(_workflow_optional_setup_bits(wf), (QStringList{"seed", "3"}));
    EXPECT_EQ(_workflow_setup_notes(wf), (QStringList{"Keep Case", "Second"}));
    // This returns the stored object untouched, spaces and blank entries included. The tidying
    // belongs to the functions that build the lists.
    EXPECT_EQ(_workflow_setup_expectations(wf)["required"], J(R"(["  Prompt ", "", "outputs"])"));

    put("user/manifest.json",
        R"({"workflows": [{"id": "flow", "setup_expectations": {"optional": "seed", "notes": {}}}]})");
    // A text or an object where a list is expected counts as an empty list, and the text is not
    // taken as a single entry. In the same way, expectations that are a list read as an empty
    // object.
    EXPECT_TRUE(_workflow_optional_setup_bits(wf).isEmpty());
    EXPECT_TRUE(_workflow_setup_notes(wf).isEmpty());
    put("user/manifest.json", R"({"workflows": [{"id": "flow", "setup_expectations": []}]})");
    EXPECT_EQ(_workflow_setup_expectations(wf), Json::object());
}

TEST_F(WorkflowFilesTest, ExpectedSetupBits) {
    // From the manifest's `required` list when it gives one.
    const QString wf = put("user/flow.json", test::fixture_bytes("default_graph.json"));
    put("user/manifest.json",
        R"({"workflows": [{"id": "flow", "setup_expectations": {"required": ["  Prompt ", "", "outputs"]}}]})");
    EXPECT_EQ(_workflow_expected_setup_bits(wf), (QStringList{"prompt", "outputs"}));
    put("user/manifest.json",
        R"({"workflows": [{"id": "flow", "setup_expectations": {"required": [" ", ""]}}]})");
    // Once its blanks are dropped this required list is empty, which counts as no list given, so
    // the bits are worked out from the graph.
    EXPECT_EQ(_workflow_expected_setup_bits(wf), (QStringList{"prompt", "model", "seed", "outputs"}));
    // An entry passed by the editor replaces the manifest.
    EXPECT_EQ(
        _workflow_expected_setup_bits(wf, J(R"({"id": "x", "setup_expectations": {"required": ["Seed"]}})")),
        (QStringList{"seed"}));

    // From the graph otherwise (worked out by hand from the fixtures).
    struct Case {
        const char* fixture;
        QStringList bits;
    };
    // The comparison includes the order, so the bits must come in this sequence: prompt, model,
    // seed, image roles, video inputs, outputs. The liveportrait pair describes one expectation
    // for two file formats and must give the same list.
    const Case cases[] = {
        {"default_graph.json", {"prompt", "model", "seed", "outputs"}},
        {"ltxv_i2v_bypassed_guide.json", {"prompt", "model", "seed", "image roles", "outputs"}},
        {"large_reroutes_groups_primitive.json", {"prompt", "model", "seed", "image roles", "outputs"}},
        {"liveportrait_vhs_api.json", {"image roles", "video inputs", "outputs"}},
        // Loaders and named widgets make neither prompt nor model required.
        {"load_video_core.json", {"video inputs"}},
        {"liveportrait_vhs_graph.json", {"image roles", "video inputs", "outputs"}},
    };
    for (const Case& c : cases) {
        // The copies go into graphs, away from the manifest in user, so no required list answers
        // before the graph is looked at.
        const QString path = put(QStringLiteral("graphs/") + c.fixture, test::fixture_bytes(c.fixture));
        EXPECT_EQ(_workflow_expected_setup_bits(path), c.bits) << c.fixture;
    }
    // Unparseable files fall back to the widget capabilities, else prompt and outputs.
    EXPECT_EQ(_workflow_expected_setup_bits(put("graphs/list.json", "[1, 2]")),
              (QStringList{"prompt", "outputs"}));
    EXPECT_EQ(_workflow_expected_setup_bits(home.file("graphs/missing.json")),
              (QStringList{"prompt", "outputs"}));
    // An empty object does parse, so it does not take the fallback used for the two files before
    // it. Its graph has nothing to set up, and outputs alone remains.
    EXPECT_EQ(_workflow_expected_setup_bits(put("graphs/empty.json", "{}")), (QStringList{"outputs"}));
}

TEST_F(WorkflowFilesTest, RawWidgetCapabilities) {
    struct Case {
        const char* file;
        const char* caps;
    };
    // An empty object means that no node list could be read, while three false values mean the
    // nodes were read and had nothing to offer. In a node of a suitable type or title the first
    // widget stands for the prompt, the second for the model, and a whole number among the first
    // six for the seed. So [null, "m"] gives a model without a prompt, and the same widgets on a
    // KSampler count for nothing.
    const Case cases[] = {
        {R"({"1": {"class_type": "KSampler", "inputs": {}}})", "{}"},
        {"not json", "{}"},
        {R"({"nodes": [{"type": "GeminiImageGen", "widgets_values": ["a cat", "gemini-pro", true, 42]}]})",
         R"({"prompt": true, "model": true, "seed": true})"},
        {R"({"nodes": [{"type": "KSampler", "widgets_values": ["text", "model", 5]}]})",
         R"({"prompt": false, "model": false, "seed": false})"},
        // Title from the S&R name; blank texts and a seventh widget count for nothing.
        {R"({"nodes": [{"type": "Custom", "title": " ", "properties": {"Node name for S&R": "Flux Gen"},
             "widgets_values": [" ", "  ", 1.5, false, "x", "y", 7]}]})",
         R"({"prompt": false, "model": false, "seed": false})"},
        // A loader's file name, upload widget and choices are no prompt or model; named
        // widgets give their names, which are neither either.
        {R"({"nodes": [{"type": "VHS_LoadVideo", "widgets_values": {"video": "a.mp4", "force_rate": 0}}]})",
         R"({"prompt": false, "model": false, "seed": false})"},
        {R"({"nodes": [{"type": "LoadVideo", "widgets_values": ["clip.mp4", "image"]},
                       {"type": "LoadImage", "title": "Load Image", "widgets_values": ["a.png", "image", 3]}]})",
         R"({"prompt": false, "model": false, "seed": true})"},
        {R"({"nodes": [{"type": "VHS_VideoCombine", "widgets_values": {"frame_rate": 24, "filename_prefix": "x"}}]})",
         R"({"prompt": false, "model": false, "seed": false})"},
        {R"({"nodes": [{"type": "ImageGenerator", "widgets_values": ["a cat", "model-x"]}]})",
         R"({"prompt": true, "model": true, "seed": false})"},
        {R"({"nodes": [{"type": "NanoBanana", "widgets_values": [null, "m"]}, {"type": "LoadImage", "widgets_values": "x"}]})",
         R"({"prompt": false, "model": true, "seed": false})"},
        // The nodes inside a subgraph instance count.
        {R"({"nodes": [{"id": 1, "type": "aaaaaaaa-0000-4000-8000-000000000001"}],
             "definitions": {"subgraphs": [{"id": "aaaaaaaa-0000-4000-8000-000000000001", "inputs": [], "outputs": [],
                 "nodes": [{"id": 2, "type": "GeminiImageGen", "widgets_values": ["a cat", "gemini-pro", true, 42]}],
                 "links": []}]}})",
         R"({"prompt": true, "model": true, "seed": true})"},
    };
    for (const Case& c : cases) {
        // The rows share one file name, so each result has to come from the content written just
        // before the call.
        EXPECT_EQ(_workflow_raw_widget_capabilities(put("caps.json", c.file)), J(c.caps)) << c.file;
    }
}

TEST(WorkflowManifest, ResolutionPolicyText) {
    struct Case {
        const char* policy;
        const char* text;
    };
    // The parts that apply are joined with bullets, and underscores in the mode become spaces. The
    // size appears only when both sides are positive whole numbers: 1024 and 576 give "default
    // 1024x576", while 0, 512.0 or true as one side drops it. The camera lock must be the boolean
    // true, so "yes" is ignored. With no part left the text is empty and has no "Resolution:" in
    // front.
    const Case cases[] = {
        {R"({})", ""},
        {R"({"mode": "input_locked", "owner_default": "workflow", "lock_to_camera": true, "default_width": 1024, "default_height": 576})",
         "Resolution: input locked • owner workflow • camera/input locked • default 1024x576"},
        {R"({"mode": "explicit_dimensions", "default_width": 512, "default_height": 0})",
         "Resolution: explicit dimensions"},
        {R"({"lock_to_camera": "yes", "default_width": 512.0, "default_height": 512})", ""},
        {R"({"default_width": true, "default_height": 5})", ""},
        {R"({"owner_default": "  host "})", "Resolution: owner host"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_workflow_resolution_policy_text(J(c.policy)), QString::fromUtf8(c.text)) << c.policy;
    }
}

// ------------------------------------------------- targets read back

TEST(WorkflowSidecar, TargetsReadBackWithTheirOlderKeys) {
    // A blank node_key counts as missing, so the older key node is read instead, and the result is
    // trimmed. These two functions expect an object: the bare text "6" gives an empty key here,
    // unlike in the table below.
    EXPECT_EQ(mapping_target_node_key(J(R"({"node_key": " ", "node": " 6 "})")), QStringLiteral("6"));
    EXPECT_EQ(mapping_target_input_name(J(R"({"input": "text"})")), QStringLiteral("text"));
    EXPECT_EQ(mapping_target_node_key(J("\"6\"")), QString());

    struct Case {
        const char* target;
        const char* key;
    };
    // Accepts more shapes than the function above: a bare text is itself the key, trimmed, and an
    // object may name the node by target, title or name, with title ahead of name. A number works
    // as the value of target but not on its own, so 7 gives "7" in the third row and a bare 5
    // gives nothing.
    const Case cases[] = {
        {R"({"node_key": "9"})", "9"},
        {R"({"node_key": "", "node": "8"})", "8"},
        {R"({"target": 7})", "7"},
        {R"({"title": "Save", "name": "n"})", "Save"},
        {R"({"name": " n "})", "n"},
        {R"(" 12 ")", "12"},
        {"null", ""},
        {"5", ""},
        {"{}", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mapping_node_target_key(J(c.target)), QString::fromLatin1(c.key)) << c.target;

    // Here the newer key of a role is left null or empty, and where there is an older key it holds
    // the value to fall back to: style_image for style, reference_images for reference, foreground
    // for objects.
    const Json images = J(R"({"primary": null, "style": "", "style_image": {"node_key": "3"},
        "reference": [], "reference_images": [{"node_key": "4"}], "objects_image": null, "foreground": "5",
        "alpha": {}, "alpha_image": null, "depth": "  "})");
    // An empty text, list or object counts as unset and sends the lookup to the older key. If that
    // is unset too, as for alpha, the value is null and not the empty object that was stored.
    EXPECT_TRUE(sidecar_image_role_value(images, "primary").is_null());
    EXPECT_EQ(sidecar_image_role_value(images, "style"), J(R"({"node_key": "3"})"));
    EXPECT_EQ(sidecar_image_role_value(images, "reference"), J(R"([{"node_key": "4"}])"));
    EXPECT_EQ(sidecar_image_role_value(images, "objects"), J("\"5\""));
    EXPECT_TRUE(sidecar_image_role_value(images, "alpha").is_null());
    EXPECT_TRUE(sidecar_image_role_value(images, "depth").is_null());

    // Being mapped is a different question from having a value. The empty object of alpha counts
    // as mapped although its value reads as null, and the text "5" of objects is a value that does
    // not count as mapped.
    EXPECT_TRUE(sidecar_image_role_mapped(images, "style"));
    EXPECT_TRUE(sidecar_image_role_mapped(images, "reference"));
    EXPECT_TRUE(sidecar_image_role_mapped(images, "alpha"));     // an object, even an empty one
    EXPECT_FALSE(sidecar_image_role_mapped(images, "objects"));  // a bare text is no object
    EXPECT_FALSE(sidecar_image_role_mapped(images, "primary"));
    EXPECT_FALSE(sidecar_image_role_mapped(J("[]"), "primary"));
}

// ------------------------------------------------------ hash and fingerprint

TEST(WorkflowFingerprint, CanonicalJson) {
    // Expected texts as Python's json.dumps(sort_keys=True, separators=(",", ":"),
    // ensure_ascii=False) writes them.
    const Json value = J(
        R"({"a":1.0E2,"B":[1e-5,1e16,2.5e20,0.5,7,-0.0,"\u00e9\u0001\n\"\\\u007f\b\f\r\t"],)"
        R"("é":NaN,"c":-Infinity,"d":123456789012345678901234567890,"a":{"z":1,"y":[]},"e":[true,false,null]})");
    // The key "a" appears twice and the later object replaces 1.0E2. Keys sort by their code, so
    // "B" comes before "a" and "é" comes last. Exponents get a sign and two digits, 1e-5 becoming
    // 1e-05, the long integer keeps all its digits, and the character 0x7F is written raw while
    // 0x01 is escaped.
    EXPECT_EQ(workflow_canonical_json(value),
              "{\"B\":[1e-05,1e+16,2.5e+20,0.5,7,-0.0,\"\xC3\xA9\\u0001\\n\\\"\\\\\x7F\\b\\f\\r\\t\"],"
              "\"a\":{\"y\":[],\"z\":1},\"c\":-Infinity,\"d\":123456789012345678901234567890,"
              "\"e\":[true,false,null],\"\xC3\xA9\":NaN}");
    // Tested on its own because the duplicate key above hides this number: a float that is whole
    // keeps its ".0", which sets it apart from the integer 100.
    EXPECT_EQ(workflow_canonical_json(J(R"({"x": 1.0E2})")), R"({"x":100.0})");
    EXPECT_EQ(workflow_canonical_json(J(R"({"a": 1, "B": 2})")), R"({"B":2,"a":1})");
}

TEST_F(WorkflowFilesTest, HashAndFingerprintOfFixtures) {
    // Digests worked out with Python's hashlib over the file bytes and over
    // the canonical text of each fixture.
    struct Case {
        const char* file;
        const char* hash;
        const char* fingerprint;
    };
    const Case cases[] = {
        {"workflow_api.json", "sha256:ceb6916922fca91bc7dfa5c8bbba745fe444bf19496f0e4a271e274b090e278b",
         "sha256:cac2225934ce43eb36ed5b56360805becdde9704bd7508aee594df497c7c7801"},
        {"default_graph.json", "sha256:9eebceeaae486f5d1fd34beae50bf53942aa6244e3929177533a052945f0553b",
         "sha256:c82226bc545317b0c32bcdbd607cdda39be87682f87e89b5b875549e01479084"},
        {"large_reroutes_groups_primitive.json",
         "sha256:cf61b690bf31214a34564b5152bd22ee3e5a99b11810b08167bb1564a0ca8076",
         "sha256:d828e451a16aee1245c77d6843fc447af3c3efeddf9d1198d2739cad10b99c09"},
    };
    for (const Case& c : cases) {
        // Reads the fixture where it lies. The hash covers the exact bytes, so changing even the
        // line endings of a fixture makes its expected hash wrong.
        const QString path = test::fixture_path(c.file);
        EXPECT_EQ(_workflow_graph_hash(path), QString::fromLatin1(c.hash)) << c.file;
        EXPECT_EQ(_workflow_graph_fingerprint(path), QString::fromLatin1(c.fingerprint)) << c.file;
    }
    EXPECT_EQ(_workflow_graph_hash(home.file("missing.json")), QString());
    EXPECT_EQ(_workflow_graph_fingerprint(home.file("missing.json")), QString());
    // Python cannot encode a lone surrogate, so such a file has no fingerprint;
    // a proper pair and an escaped backslash before "u" are fine.
    EXPECT_EQ(_workflow_graph_fingerprint(put("lone.json", R"({"a": "\ud800x"})")), QString());
    // The second half of a pair standing alone is refused just as the first half was.
    EXPECT_EQ(_workflow_graph_fingerprint(put("low.json", R"(["\udc00"])")), QString());
    EXPECT_FALSE(_workflow_graph_fingerprint(put("pair.json", R"(["\ud83c\udfac", "\\ud800"])")).isEmpty());
    // An escaped pair and the same character written as UTF-8 are one value, and the canonical
    // text writes both the same way, so the fingerprints agree.
    EXPECT_EQ(_workflow_graph_fingerprint(put("pair.json", R"(["\ud83c\udfac"])")),
              _workflow_graph_fingerprint(put("raw.json", "[\"\xF0\x9F\x8E\xAC\"]")));
    const QString text = put("text.json", "not json");
    // The hash needs nothing but bytes, so a file that is not JSON still has one. The fingerprint
    // needs a parsed value and stays empty.
    EXPECT_FALSE(_workflow_graph_hash(text).isEmpty());
    EXPECT_EQ(_workflow_graph_fingerprint(text), QString());
}

TEST_F(WorkflowFilesTest, ReindentChangesTheHashNotTheFingerprint) {
    const QString a = put("a.json", R"({"b": [1, 2], "a": {"x": "é"}})");
    // Holds the same data as a.json with a byte order mark, line breaks, the keys swapped and "é"
    // escaped. None of that reaches the canonical text. In c.json the list is reversed, and since
    // the order of a list is data the fingerprint must differ.
    const QString b = put("b.json", "\xEF\xBB\xBF{\n  \"a\": {\"x\": \"\\u00e9\"},\n  \"b\": [1,2]\n}\n");
    const QString c = put("c.json", R"({"b": [2, 1], "a": {"x": "é"}})");
    EXPECT_NE(_workflow_graph_hash(a), _workflow_graph_hash(b));
    EXPECT_EQ(_workflow_graph_fingerprint(a), _workflow_graph_fingerprint(b));
    EXPECT_NE(_workflow_graph_fingerprint(a), _workflow_graph_fingerprint(c));

    const QString ha = _workflow_graph_hash(a), hb = _workflow_graph_hash(b);
    const QString fa = _workflow_graph_fingerprint(a), fc = _workflow_graph_fingerprint(c);
    // The stored hash and fingerprint come first, then the current pair. From a to b the hashes
    // differ but the fingerprints agree, so it is no structural change; from a to c both differ,
    // so it is.
    EXPECT_FALSE(workflow_changed_structurally(ha, fa, hb, _workflow_graph_fingerprint(b)));
    EXPECT_TRUE(workflow_changed_structurally(ha, fa, _workflow_graph_hash(c), fc));
    // With an empty stored fingerprint any change of bytes counts.
    EXPECT_TRUE(workflow_changed_structurally(ha, QString(), hb, _workflow_graph_fingerprint(b)));
    // Equal hashes settle the question before the missing fingerprint matters. In the last check
    // there is no stored hash to compare with, and that is not reported as a change.
    EXPECT_FALSE(workflow_changed_structurally(ha, QString(), ha, fa));
    EXPECT_FALSE(workflow_changed_structurally(QString(), QString(), hb, QString()));
}

// --------------------------------------------------------------- the writers

TEST(WorkflowSidecar, BytesFollowTheWriter) {
    const Json sidecar =
        J(R"({"ostrevan_mapping_version": 1, "ownership": {"prompt": "houdini"}, "prompt": null,
        "resolution": {"mode": "workflow_owned", "targets": []}, "image_inputs": {}, "display_name": "Ünï 🎬"})");
    // Spells out the format: two spaces of indent, keys in the order they were inserted, empty
    // lists and objects on one line, non-ASCII text as plain UTF-8, and no line break after the
    // closing brace.
    QByteArray expected =
        "{\n"
        "  \"ostrevan_mapping_version\": 1,\n"
        "  \"ownership\": {\n"
        "    \"prompt\": \"houdini\"\n"
        "  },\n"
        "  \"prompt\": null,\n"
        "  \"resolution\": {\n"
        "    \"mode\": \"workflow_owned\",\n"
        "    \"targets\": []\n"
        "  },\n"
        "  \"image_inputs\": {},\n"
        "  \"display_name\": \"\xC3\x9Cn\xC3\xAF \xF0\x9F\x8E\xAC\"\n"
        "}";
#ifdef Q_OS_WIN
    // On Windows the writer ends lines with a carriage return and a line feed, so the expected
    // bytes have to follow.
    expected.replace("\n", "\r\n");
#endif
    EXPECT_EQ(workflow_sidecar_bytes(sidecar), expected);
}

TEST_F(WorkflowFilesTest, SaveCompletesTheMappingAndRoundTrips) {
    const QString wf =
        put("user/My Flow.json", R"({"1": {"class_type": "KSampler", "inputs": {"seed": 5}}})");
    // The values to be corrected are mixed in on purpose: a blank workflow id, a file name that
    // does not match, a version written as "v3", a conflicting workflow_version of 9 and a display
    // name with spaces around it.
    Json mapping = J(R"({
      "ostrevan_mapping_version": 1,
      "workflow_identity": {"workflow_id": "", "filename": "old.json", "version": "v3"},
      "workflow_version": 9,
      "ownership": {"prompt": "houdini", "seed": "workflow", "resolution": "houdini", "model": "workflow"},
      "prompt": {"node_key": "6", "input_name": "text", "node_title": "Positive", "node_type": "CLIPTextEncode", "value_type": "STRING", "label": "text"},
      "seed": null,
      "model": null,
      "resolution": {"mode": "patch_node_inputs", "targets": []},
      "image_inputs": {"primary": null, "reference": [], "style": null, "alpha": null, "depth": null, "normal": null, "background": null, "objects": null},
      "video_inputs": [],
      "outputs": [{"node_key": "9", "enabled": true, "role": "primary"}],
      "exposed_params": [],
      "display_name": "  Ünï Flow  "
    })");
    // The call completes the mapping it is given, in place, so the checks below can look at the
    // caller's own object as well as at the file.
    const SaveMappingResult saved = _save_workflow_mapping(wf, mapping);
    ASSERT_TRUE(saved.status.ok) << saved.status.message.toStdString();
    EXPECT_EQ(saved.sidecar_path, home.file("user/My Flow.ostrevan.houdini.json"));

    const Json& identity = mapping["workflow_identity"];
    // The blank id becomes the file's stem and the old file name is replaced. The identity's "v3"
    // wins over 9 and is stored as the number 3, which workflow_version then takes over as well.
    // The hash and the fingerprint are added after the existing keys.
    EXPECT_EQ(
        dump_json(identity, kJsonCompact),
        "{\"workflow_id\": \"My Flow\", \"filename\": \"My Flow.json\", \"version\": 3, \"graph_hash\": \"" +
            u8(_workflow_graph_hash(wf)) + "\", \"graph_fingerprint\": \"" +
            u8(_workflow_graph_fingerprint(wf)) + "\"}");
    EXPECT_EQ(mapping["workflow_version"], 3);
    EXPECT_EQ(mapping["display_name"], "Ünï Flow");

    // The file holds exactly the writer's bytes and reads back as the same mapping.
    EXPECT_EQ(home.read("user/My Flow.ostrevan.houdini.json"), workflow_sidecar_bytes(mapping));
    const Json back = _load_workflow_mapping_sidecar(wf);
    // Comparing the dumped texts also checks the order of the keys.
    EXPECT_EQ(dump_json(back, kJsonCompact), dump_json(mapping, kJsonCompact));
    EXPECT_EQ(_workflow_version_from_sidecar(back), 3);
    EXPECT_EQ(_workflow_display_name_from_sidecar(back), QStringLiteral("Ünï Flow"));
    // No file with "tmp" in its name may be left beside the workflow after a successful save.
    EXPECT_FALSE(QDir(home.file("user")).entryList(QDir::Files).join(",").contains("tmp"));
}

TEST_F(WorkflowFilesTest, SaveFillsDefaults) {
    const QString wf = put("user/a.json", "{}");
    // An identity that is no object is replaced by a new one, a blank display name is removed and
    // not stored as an empty text, and with no version given anywhere both version fields become
    // 1.
    Json mapping = J(R"({"workflow_identity": "broken", "display_name": "   ", "prompt": null})");
    ASSERT_TRUE(_save_workflow_mapping(wf, mapping).status.ok);
    EXPECT_FALSE(mapping.contains("display_name"));
    EXPECT_EQ(mapping["workflow_identity"]["workflow_id"], "a");
    EXPECT_EQ(mapping["workflow_identity"]["version"], 1);
    EXPECT_EQ(mapping["workflow_version"], 1);
    EXPECT_EQ(_workflow_version_from_sidecar(_load_workflow_mapping_sidecar(wf)), 1);

    // A kept workflow id and a version taken from workflow_version.
    Json second = J(R"({"workflow_identity": {"workflow_id": "keep"}, "workflow_version": "v4"})");
    ASSERT_TRUE(_save_workflow_mapping(wf, second).status.ok);
    EXPECT_EQ(second["workflow_identity"]["workflow_id"], "keep");
    EXPECT_EQ(second["workflow_identity"]["version"], 4);
}

TEST_F(WorkflowFilesTest, FailedWriteLeavesTheOldSidecar) {
    const QString wf = put("user/a.json", "{}");
    put("user/a.ostrevan.houdini.json", R"({"keep": 1})");
    // A workflow below a regular file: the write must fail and say so.
    put("blocker", "x");
    Json mapping = Json::object();
    // The sidecar's folder would have to be "blocker", which is a regular file, so it cannot be
    // created. The caller learns of this through the status and its message.
    const SaveMappingResult failed = _save_workflow_mapping(home.file("blocker/b.json"), mapping);
    EXPECT_FALSE(failed.status.ok);
    EXPECT_FALSE(failed.status.message.isEmpty());
    EXPECT_EQ(home.read("user/a.ostrevan.houdini.json"), QByteArray(R"({"keep": 1})"));
    // Setting the version writes the same kind of file and has to report the same failure.
    EXPECT_FALSE(set_workflow_setup_version(home.file("blocker/b.json"), 2).ok);
}

TEST_F(WorkflowFilesTest, VersionChooserKeepsEverythingElse) {
    const QString wf = put("user/a.json", "{}");
    put("user/a.ostrevan.houdini.json",
        R"({"zeta": [1, 2.50], "workflow_identity": {"graph_hash": "sha256:old", "version": 1}, "ostrevan_mapping_version": 1})");
    ASSERT_TRUE(set_workflow_setup_version(wf, 7).ok);
    // The version changes inside the identity where it stands, and workflow_version is added at
    // the end. The stored graph hash stays "sha256:old": choosing a version does not recompute it.
    // The file passes through the same writer as a full save, so 2.50 comes out as 2.5.
    EXPECT_EQ(home.read("user/a.ostrevan.houdini.json"),
              workflow_sidecar_bytes(
                  J(R"({"zeta": [1, 2.5], "workflow_identity": {"graph_hash": "sha256:old", "version": 7}, )"
                    R"("ostrevan_mapping_version": 1, "workflow_version": 7})")));

    // A non-object identity is replaced where it stood; a missing sidecar is made.
    put("user/a.ostrevan.houdini.json", R"({"workflow_identity": 5, "x": 1})");
    ASSERT_TRUE(set_workflow_setup_version(wf, 2).ok);
    EXPECT_EQ(dump_json(_load_workflow_mapping_sidecar(wf), kJsonCompact),
              R"({"workflow_identity": {"version": 2}, "x": 1, "workflow_version": 2})");
    const QString other = put("user/b.json", "{}");
    ASSERT_TRUE(set_workflow_setup_version(other, 3).ok);
    EXPECT_EQ(_workflow_version_from_sidecar(_load_workflow_mapping_sidecar(other)), 3);
    // Zero is refused here just as it is when versions are read, so a setting that would read back
    // as no version cannot be stored.
    EXPECT_FALSE(set_workflow_setup_version(other, 0).ok);
}

}  // namespace
}  // namespace ostrevan

namespace ostrevan {
namespace {

TEST_F(WorkflowFilesTest, WorkflowFilesAboveTheSizeLimitAreNeverParsed) {
    home.write("flows/small.json", "{\"1\": {}}");
    QString error;
    // The string starts out empty and must stay so after a successful read. That also means the
    // message checked further down comes from the large file.
    EXPECT_TRUE(read_workflow_json(home.file("flows/small.json"), &error).has_value());
    EXPECT_TRUE(error.isEmpty());

    // Valid JSON when read: the size alone refuses it.
    home.write("flows/huge.json", "{\"1\": {}}");
    QFile huge(home.file("flows/huge.json"));
    // ReadWrite keeps the existing content. Writing one byte at the offset MAX_WORKFLOW_FILE_BYTES
    // extends the file to exactly one byte over the limit without building the whole content in
    // memory.
    ASSERT_TRUE(huge.open(QIODevice::ReadWrite));
    ASSERT_TRUE(huge.seek(MAX_WORKFLOW_FILE_BYTES));
    ASSERT_EQ(huge.write(" "), 1);
    // Closing flushes the written byte, so that the size checked next is the size on disk.
    huge.close();
    ASSERT_EQ(QFileInfo(huge).size(), MAX_WORKFLOW_FILE_BYTES + 1);
    EXPECT_FALSE(read_workflow_json(home.file("flows/huge.json"), &error).has_value());
    EXPECT_EQ(error, QStringLiteral("The file is larger than 16 MiB."));
    QString page_error;
    // Both readers apply the same limit and give the same message.
    EXPECT_FALSE(_load_json_utf8(home.file("flows/huge.json"), &page_error).has_value());
    EXPECT_EQ(page_error, error);
    // The limit covers the fingerprint and also the hash, which otherwise accepts files that are
    // not JSON. An empty hash can therefore mean a file that is too large as well as one that is
    // missing.
    EXPECT_TRUE(_workflow_graph_fingerprint(home.file("flows/huge.json")).isEmpty());
    EXPECT_TRUE(_workflow_graph_hash(home.file("flows/huge.json")).isEmpty());
}

}  // namespace
}  // namespace ostrevan
