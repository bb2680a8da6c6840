/*
 * Checks the model catalog from lookup to refresh: matching a value against rows, the hint text
 * built from the matches, the filter on download addresses, the merge of rows from several files,
 * and the download that renews the cached copy. The matching, hint and link tests pass their JSON
 * in directly. The fixture tests install an AppContext that points into a temporary home, write
 * files there and then call functions that find those files through it. Refresh tests also run an
 * HTTP server in the same process, whose handler shares its reply and counters with the test under
 * a mutex.
 */
#include "manager/workflows/model_catalog.h"

#include "manager/app/app_context.h"
#include "manager/app/files.h"
#include "tests/support/json_helpers.h"
#include "tests/support/local_server.h"
#include "tests/support/test_home.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace ostrevan {
namespace {

using test::HomeTest;
using test::J;

// Keeps the order of the rows, so one comparison with a list checks both which rows came back and
// how they were ranked.
QStringList filenames(const std::vector<Json>& rows) {
    QStringList out;
    for (const Json& row : rows) out << json_string(row, "filename");
    return out;
}

// Shared by the matching and the layer tests, so a changed row affects both. The last row differs
// from the first only in letter case and a trailing blank of the file name, which makes it a
// duplicate; the bare string has to be skipped. "b model" stands before "a model" so that sorting
// by file name can be told from catalog order.
const char* kPublicList = R"({"models": [
  {"name": "SDXL Base 1.0", "type": "checkpoint", "base": "SDXL", "save_path": "checkpoints",
   "filename": "sd_xl_base_1.0.safetensors",
   "url": "https://huggingface.co/stabilityai/stable-diffusion-xl-base-1.0/resolve/main/sd_xl_base_1.0.safetensors"},
  {"name": "FLUX.1 [schnell]", "base": "FLUX.1", "save_path": "diffusion_models", "filename": "flux1-schnell.safetensors",
   "url": "https://huggingface.co/black-forest-labs/FLUX.1-schnell/resolve/main/flux1-schnell.safetensors"},
  {"name": "b model", "filename": "b-model.safetensors", "save_path": "loras", "source": "civitai"},
  {"name": "a model", "filename": "a-model.safetensors", "save_path": "loras"},
  {"name": "model", "filename": "model.safetensors"},
  {"name": "shared.safetensors", "filename": "shared.safetensors", "save_path": "public"},
  "not a row",
  {"name": "SDXL Base 1.0", "filename": "SD_XL_BASE_1.0.safetensors ", "save_path": "duplicate"}
]})";

// ------------------------------------------------------------------ matching

TEST(ModelCatalogMatching, ScoresAndOrder) {
    const Json catalog = J(kPublicList);
    struct Case {
        const char* value;
        std::vector<QString> expected;  // file names, best first
    };
    // In the normalised case "sd xl base" becomes "sdxlbase", which lies inside
    // "sdxlbase10safetensors"; neither the plain file name nor the plain display name contains the
    // text with its blanks. " Flux 1 Schnell " and "FLUX.1 [schnell]" both become "flux1schnell"
    // and so are equal.
    const Case cases[] = {
        // Another letter case: the row itself, its duplicate identity dropped.
        {"SD_XL_BASE_1.0.SAFETENSORS", {"sd_xl_base_1.0.safetensors"}},
        // A folder in front of a known file name.
        {"SDXL/sd_xl_base_1.0.safetensors", {"sd_xl_base_1.0.safetensors"}},
        // Differs from the display name only in punctuation, blanks and case.
        {" Flux 1 Schnell ", {"flux1-schnell.safetensors"}},
        // Five characters inside a file name are too few; six match.
        {"xl_ba", {}},
        {"xl_bas", {"sd_xl_base_1.0.safetensors"}},
        // Only the normalised forms share it.
        {"sd xl base", {"sd_xl_base_1.0.safetensors"}},
        // Exact (0) before inside (3); ties by file name, not catalog order.
        {"model.safetensors", {"model.safetensors", "a-model.safetensors", "b-model.safetensors"}},
        {"", {}},
        {"   ", {}},
        {"unknown-model.ckpt", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(filenames(find_model_catalog_matches(QString::fromUtf8(c.value), catalog)),
                  QStringList(c.expected.begin(), c.expected.end()))
            << c.value;
    }
}

// Identity is made of display name and file name together. " FIRST " with "Same.safetensors"
// becomes "first" with "same.safetensors", equal to the first row, and is dropped. "Second" shares
// only the file name and stays, which leaves two rows with equal scores.
TEST(ModelCatalogMatching, TiesKeepCatalogOrderAndIdentityIsTrimmedLowerCase) {
    const Json catalog = J(R"({"models": [
      {"name": "First", "filename": "same.safetensors"},
      {"name": "Second", "filename": "same.safetensors"},
      {"name": " FIRST ", "filename": "Same.safetensors"}
    ]})");
    const std::vector<Json> matches = find_model_catalog_matches("same.safetensors", catalog);
    // Must stop the test on a wrong count, because the next lines index both elements.
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(json_string(matches[0], "name"), "First");
    EXPECT_EQ(json_string(matches[1], "name"), "Second");
}

TEST(ModelCatalogMatching, AliasesAndRowsWithoutFileName) {
    // The second row has nothing but blank keys and the first has two blank aliases, so a lookup
    // that treated an empty key as contained in the value would return extra rows below.
    const Json catalog = J(R"({"models": [
      {"name": "Hosted thing", "aliases": ["", "  ", "Other Name"]},
      {"name": "", "filename": "", "aliases": []}
    ]})");
    EXPECT_EQ(find_model_catalog_matches("other name", catalog).size(), 1u);
    // Without a file name a value ending in a key is no score-1 match, and
    // blank keys never match anything.
    EXPECT_TRUE(find_model_catalog_matches("x/hosted thing", catalog).empty());
    EXPECT_EQ(find_model_catalog_matches("hosted thing", catalog).size(), 1u);
}

// Lower-cases the text and keeps ASCII letters and digits alone. Accented letters are dropped, not
// reduced to their base letter: "Ünï-côde" keeps n, c, d and e. Text made of punctuation ends up
// empty, so a caller has to be ready for an empty key.
TEST(ModelCatalogMatching, NormalizedKey) {
    EXPECT_EQ(_normalize_model_key("  FLUX.1 [Schnell]_fp8 "), "flux1schnellfp8");
    EXPECT_EQ(_normalize_model_key("Ünï-côde"), "ncde");
    EXPECT_EQ(_normalize_model_key("..."), "");
}

TEST(ModelCatalogHint, Texts) {
    struct Case {
        const char* rows;
        const char* text;
    };
    // The text describes the first row; further rows add only the count, and an API-only first row
    // leaves even that out. The file name is preferred and the display name stands in for it.
    // Availability is compared trimmed and without regard to case, as " API_Only " shows. The
    // "javascript:" row needs the raw string delimiter j, because its text contains a parenthesis
    // followed by a quote, which would end a plain raw string early.
    const Case cases[] = {
        {R"([])", ""},
        {R"([{"filename": " x.safetensors ", "name": "X", "save_path": "loras"}])",
         "Downloadable match: x.safetensors → loras."},
        {R"([{"name": "Only Name", "source": "civitai", "url": "https://a/b"}, {"name": "other"}])",
         "Downloadable match: Only Name. Source: civitai. Download URL available. 2 catalog match(es) "
         "found."},
        {R"([{"filename": "m.safetensors", "save_path": "checkpoints", "source": "ostrevan_manifest",
              "base": "wf-1", "workflow_name": "Flow One", "url": "https://x/m"}])",
         "Downloadable match: m.safetensors → checkpoints. Source: Ostrevan workflow manifest (wf-1, Flow "
         "One). "
         "Download URL available."},
        {R"([{"filename": "m.safetensors", "source": "ostrevan_manifest", "base": "", "workflow_name": ""}])",
         "Downloadable match: m.safetensors. Source: Ostrevan workflow manifest."},
        {R"([{"filename": "api-thing", "availability": " API_Only ", "notes": "Hosted."}, {"name": "x"}])",
         "Known API-only model: api-thing. Hosted."},
        {R"([{"name": "api-thing", "availability": "api_only"}])", "Known API-only model: api-thing."},
        // Addresses that no download takes offer none.
        {R"j([{"name": "J", "url": "javascript:alert(1)"}])j", "Downloadable match: J."},
        {R"([{"name": "F", "url": "file:///etc/passwd"}])", "Downloadable match: F."},
        {R"([{"name": "H", "url": "http://models.example/h.safetensors"}])", "Downloadable match: H."},
        {R"([{"name": "N", "url": "https:///no-host"}])", "Downloadable match: N."},
        {R"([{"name": "S", "url": "HTTPS://models.example/s"}])",
         "Downloadable match: S. Download URL available."},
    };
    for (const Case& c : cases) {
        // Kept in a named variable because begin() and end() have to come from the same object;
        // two separate calls of J would give iterators into different arrays.
        const Json rows = J(c.rows);
        EXPECT_EQ(describe_model_catalog_matches(std::vector<Json>(rows.begin(), rows.end())),
                  QString::fromUtf8(c.text))
            << c.rows;
    }
}

TEST(ModelCatalogLinks, OnlyHttpsAddressesWithAHost) {
    struct Case {
        const char* url;
        const char* expected;
    };
    const Case cases[] = {
        {"https://huggingface.co/a/b/resolve/main/c.safetensors",
         "https://huggingface.co/a/b/resolve/main/c.safetensors"},
        {"HTTPS://example.org/x", "HTTPS://example.org/x"},
        {"http://example.org/x", ""},
        {"file:///etc/passwd", ""},
        {"javascript:alert(1)", ""},
        {"https:///nohost", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        Json row = Json::object();
        row["url"] = c.url;
        EXPECT_EQ(model_catalog_download_url(row), QString::fromUtf8(c.expected)) << c.url;
    }
    // A value of the wrong type counts as no address; a number here must not throw, since rows
    // come from files and downloads.
    EXPECT_EQ(model_catalog_download_url(J(R"({"url": 5})")), "");
}

// -------------------------------------------------------------------- layers

class ModelCatalogFiles : public HomeTest {
protected:
    // Places the program's own files two levels below the home, at app/manager. That leaves room
    // for a manifest both one and two levels up while the search still finds it inside the
    // temporary home. The context has to be installed before a catalog is loaded, because the
    // loading functions take no path.
    void SetUp() override {
        AppContext context = home.context();
        context.own_files_dir = home.file("app/manager");
        AppContext::install(context);
        QDir().mkpath(context.own_files_dir);
    }
    void write_baseline(const char* text) { home.write("app/manager/model_catalog.json", text); }
    // The same path that a refresh writes, so this stands in for a copy downloaded earlier.
    void write_cached(const char* text) {
        home.write(".ostrevan/catalogs/comfyui_manager_model_list.json", text);
    }
    void write_manifest(const char* text) { home.write("app/workflows/manifest.json", text); }
};

// Gives four rows: the shared file once for apple and once for nvidia, the SDXL file, and the
// local one. The blank file name, the "junk" strings, the "cpu" value that is no list and the
// models given as a plain list without platforms give none.
const char* kManifest = R"({
  "workflows": [
    {"id": "flow-1", "name": "Flow One", "models": {
       "apple": [{"filename": " shared.safetensors ", "dest": " checkpoints ", "url": " https://m.example/shared "}],
       "nvidia": [{"filename": "shared.safetensors", "dest": "other"}, {"filename": "  "}, "junk",
                  {"filename": "sd_xl_base_1.0.safetensors", "name": "SDXL Base 1.0"}],
       "cpu": "not a list"}},
    {"name": "Listed only", "models": [{"filename": "plain-list.safetensors"}]},
    "junk"
  ],
  "local_workflows": [
    {"name": "Local Flow", "models": {"nvidia": [{"filename": "local.safetensors"}]}}
  ]
})";

TEST_F(ModelCatalogFiles, WithoutAnyFileTheBuiltInRowsRemain) {
    // json_find returns a pointer into the catalog, so the rows are copied out within the same
    // expression, while a catalog returned as a temporary still exists.
    EXPECT_EQ(filenames(json_find(load_model_catalog(), "models")->get<std::vector<Json>>()),
              (QStringList{"gemini-2.5-flash-image", "kling-video-o1"}));
    // Called without a catalog, the lookup loads the merged one itself. "Nano Banana" shares no
    // text with the file name it finds, so the match has to come through another key of the row.
    const std::vector<Json> matches = find_model_catalog_matches("Nano Banana");
    ASSERT_FALSE(matches.empty());
    EXPECT_EQ(json_string(matches[0], "filename"), "gemini-2.5-flash-image");
    EXPECT_EQ(describe_model_catalog_matches(matches),
              "Known API-only model: gemini-2.5-flash-image. Hosted/API model. No local ComfyUI download is "
              "expected.");
    EXPECT_EQ(filenames(find_model_catalog_matches("kling omni")), (QStringList{"kling-video-o1"}));
}

TEST_F(ModelCatalogFiles, ManifestRows) {
    write_manifest(kManifest);
    const std::vector<Json> rows = _workflow_manifest_catalog_models();
    ASSERT_EQ(rows.size(), 4u);
    // The file name, "dest" and "url" are trimmed, "dest" becomes "save_path", and the file name
    // serves as the display name. The platform is the key under which the list stood.
    EXPECT_EQ(test::compact(rows[0]),
              test::compact(J(R"({"name": "shared.safetensors", "filename": "shared.safetensors",
                "save_path": "checkpoints", "url": "https://m.example/shared", "base": "flow-1",
                "source": "ostrevan_manifest", "workflow_id": "flow-1", "workflow_name": "Flow One", "platform": "apple"})")));
    EXPECT_EQ(json_string(rows[1], "platform"), "nvidia");
    // This workflow has no "id", so its name takes that place in both "workflow_id" and "base".
    EXPECT_EQ(json_string(rows[3], "workflow_id"), "Local Flow");
    EXPECT_EQ(json_string(rows[3], "base"), "Local Flow");

    // One row per file although two platforms list it; the first wins.
    const std::vector<Json> matches = find_model_catalog_matches("shared.safetensors");
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(describe_model_catalog_matches(matches),
              "Downloadable match: shared.safetensors → checkpoints. Source: Ostrevan workflow manifest "
              "(flow-1, Flow One). Download URL available.");
    // Manifest rows, then the built-in rows.
    EXPECT_EQ(filenames(json_find(load_ostrevan_model_supplement(), "models")->get<std::vector<Json>>()),
              (QStringList{"shared.safetensors", "sd_xl_base_1.0.safetensors", "local.safetensors",
                           "gemini-2.5-flash-image", "kling-video-o1"}));
}

TEST_F(ModelCatalogFiles, ManifestIsFoundInAFolderAboveTheOwnFiles) {
    // Two levels above app/manager; found as long as no nearer folder has a manifest.
    home.write("workflows/manifest.json", kManifest);
    EXPECT_EQ(_find_workflow_manifest_path(), home.file("workflows/manifest.json"));
    write_manifest(R"({"workflows": []})");  // nearer wins
    EXPECT_EQ(_find_workflow_manifest_path(), home.file("app/workflows/manifest.json"));
    // The nearest manifest is used even when it lists nothing: the four rows of the farther one
    // must not show through.
    EXPECT_TRUE(_workflow_manifest_catalog_models().empty());
}

TEST_F(ModelCatalogFiles, LayersAndTheirFallbacks) {
    write_manifest(kManifest);
    write_baseline(R"({"models": [{"name": "Baseline", "filename": "baseline.safetensors"}]})");
    // Loads the catalog again on each call, so a file written between two calls shows in the next
    // result without any reset.
    auto merged = [] {
        return filenames(json_find(load_model_catalog(), "models")->get<std::vector<Json>>());
    };
    const QStringList supplement{"shared.safetensors", "sd_xl_base_1.0.safetensors", "local.safetensors",
                                 "gemini-2.5-flash-image", "kling-video-o1"};

    EXPECT_EQ(merged(), QStringList{"baseline.safetensors"} + supplement);

    // A downloaded copy replaces the baseline; its row of the same identity
    // as a manifest row wins, a manifest row of another display name stays.
    write_cached(kPublicList);
    // Of the eight public entries the bare string and the duplicate fall out, leaving six. Of the
    // five supplement rows "shared.safetensors" has the same display and file name as a public row
    // and is dropped, so four follow. The SDXL file appears twice: its manifest row carries the
    // file name as display name, not "SDXL Base 1.0", and therefore has another identity.
    QStringList expected{"sd_xl_base_1.0.safetensors", "flux1-schnell.safetensors",
                         "b-model.safetensors",        "a-model.safetensors",
                         "model.safetensors",          "shared.safetensors",
                         "sd_xl_base_1.0.safetensors", "local.safetensors",
                         "gemini-2.5-flash-image",     "kling-video-o1"};
    EXPECT_EQ(merged(), expected);
    EXPECT_EQ(json_string(find_model_catalog_matches("shared.safetensors")[0], "save_path"), "public");
    // Both SDXL rows match exactly and share a file name, so catalog order decides and the
    // downloaded row comes first. The manifest entry names no folder, which is how the two are
    // told apart.
    EXPECT_EQ(json_string(find_model_catalog_matches("sd_xl_base_1.0.safetensors")[0], "save_path"),
              "checkpoints");

    // An unusable copy falls back to the baseline; a byte-order mark is no
    // reason to.
    for (const char* bad : {"{not json", R"({"models": {}})", R"([1, 2])", ""}) {
        write_cached(bad);
        EXPECT_EQ(merged(), QStringList{"baseline.safetensors"} + supplement) << bad;
    }
    // An ordinary string literal, because a raw one would keep the escapes as text. The brace
    // after the last byte is no hex digit and so ends that escape.
    write_cached("\xEF\xBB\xBF{\"models\": [{\"name\": \"Bom\", \"filename\": \"bom.safetensors\"}]}");
    EXPECT_EQ(merged(), QStringList{"bom.safetensors"} + supplement);

    // No usable list at all: the supplement alone.
    write_cached("{}");
    write_baseline("[]");
    EXPECT_EQ(merged(), supplement);
}

TEST_F(ModelCatalogFiles, ShippedBaselineIsUsable) {
    // Reads the file from the source tree through a path fixed at compile time, not from the
    // temporary home.
    const Json baseline =
        _read_catalog(QStringLiteral(OSTREVAN_SOURCE_DIR "/manager/workflows/model_catalog.json"));
    const Json* models = json_find(baseline, "models");
    // Stops here if the list is absent, since the loop and the last check dereference the pointer.
    ASSERT_TRUE(models && models->size() >= 10);
    for (const Json& row : *models) {
        EXPECT_FALSE(json_string(row, "filename").isEmpty()) << test::compact(row);
        EXPECT_FALSE(json_string(row, "save_path").isEmpty()) << test::compact(row);
        EXPECT_FALSE(model_catalog_download_url(row).isEmpty()) << test::compact(row);
    }
    // Nothing in it shadows another row.
    EXPECT_EQ(_merge_catalog_models(models->get<std::vector<Json>>()).size(), models->size());
}

// ------------------------------------------------------------------- refresh

TEST(ModelCatalogAddress, DefaultAndOverride) {
    test::TestHome home;
    // Asked separately because qgetenv returns an empty array both for an unset variable and for
    // one set to nothing, and the two need different restoring at the end.
    const bool had = qEnvironmentVariableIsSet("OSTREVAN_MODEL_CATALOG_URL");
    const QByteArray old = qgetenv("OSTREVAN_MODEL_CATALOG_URL");
    qunsetenv("OSTREVAN_MODEL_CATALOG_URL");
    EXPECT_EQ(AppContext::for_home(home.path()).env.model_catalog_url,
              QLatin1String(MODEL_CATALOG_HOST) + QLatin1String(MODEL_CATALOG_PATH));
    qputenv("OSTREVAN_MODEL_CATALOG_URL", "http://127.0.0.1:9/list.json");
    EXPECT_EQ(AppContext::for_home(home.path()).env.model_catalog_url, "http://127.0.0.1:9/list.json");
    // The environment belongs to the whole process; leaving the override in place would send later
    // tests to an address they did not choose.
    if (had) {
        qputenv("OSTREVAN_MODEL_CATALOG_URL", old);
    } else {
        qunsetenv("OSTREVAN_MODEL_CATALOG_URL");
    }
}

class ModelCatalogRefresh : public HomeTest {
protected:
    // Routes are registered before the server starts, and the address is read after the start. The
    // context then points the refresh at this server, so no test here depends on the network.
    void SetUp() override {
        server.server().Get("/model-list.json", [this](const httplib::Request& req, httplib::Response& res) {
            // The handler runs on a thread of the server while the test changes the reply or reads
            // the counter.
            std::lock_guard lock(mutex);
            ++hits;
            user_agent = req.get_header_value("User-Agent");
            res.status = status;
            res.set_content(body, "application/json");
        });
        server.server().Get("/endless-list.json", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/json", [](size_t offset, httplib::DataSink& sink) {
                // The first chunk opens a list and the later ones are 65536 blanks each, so the
                // body stays a valid beginning of JSON and never closes. Returning the result of
                // write ends the stream once the client has hung up.
                const std::string chunk =
                    offset == 0 ? std::string(R"({"models": [)") : std::string(65536, ' ');
                return sink.write(chunk.data(), chunk.size());
            });
        });
        server.start();
        AppContext context = home.context();
        context.env.model_catalog_url = server.url() + QStringLiteral("/model-list.json");
        AppContext::install(context);
    }
    void age_copy(int days) {
        QFile file(_cached_catalog_path());
        // Setting a file time needs an open file, and ReadWrite leaves the content as it is, where
        // WriteOnly would truncate it. A failed ASSERT returns from this helper alone; the calling
        // test goes on.
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(
            file.setFileTime(QDateTime::currentDateTime().addDays(-days), QFileDevice::FileModificationTime));
    }
    // Changes status and body under one lock, so a request sees either the old pair or the new
    // pair.
    void serve(int new_status, std::string new_body) {
        std::lock_guard lock(mutex);
        status = new_status;
        body = std::move(new_body);
    }
    int hit_count() {
        std::lock_guard lock(mutex);
        return hits;
    }

    std::mutex mutex;
    int hits = 0;
    int status = 200;
    std::string body = R"({"models": [{"name": "Ünïcode", "filename": "u.safetensors"}]})";
    std::string user_agent;
    test::LocalServer server;  // last: stopped before what its handler uses goes away
};

TEST_F(ModelCatalogRefresh, DownloadsWritesAndThenStaysFresh) {
    const Status first = refresh_model_catalog_if_due();
    EXPECT_TRUE(first.ok) << first.message.toStdString();
    EXPECT_EQ(first.message, "updated");
    EXPECT_EQ(user_agent, "OstrevanManager");
    // The server sent the list on one line. The saved copy is written out anew: indented by two
    // blanks, keys in their received order, "Ü" as UTF-8 and not as an escape, and no newline at
    // the end.
    EXPECT_EQ(
        home.read(".ostrevan/catalogs/comfyui_manager_model_list.json"),
        QByteArray(
            "{\n  \"models\": [\n    {\n      \"name\": \"Ünïcode\",\n      \"filename\": \"u.safetensors\"\n"
            "    }\n  ]\n}"));
    EXPECT_FALSE(QFileInfo::exists(home.file(".ostrevan/catalogs/comfyui_manager_model_list.tmp")));
    EXPECT_EQ(filenames(find_model_catalog_matches("u.safetensors")), QStringList{"u.safetensors"});

    // A copy four days old is fresh: no request.
    age_copy(4);
    const Status second = refresh_model_catalog_if_due();
    EXPECT_TRUE(second.ok);
    EXPECT_EQ(second.message, "fresh");
    EXPECT_EQ(hit_count(), 1);

    // Forced, it is fetched anyway.
    EXPECT_EQ(refresh_model_catalog(true).message, "updated");
    EXPECT_EQ(hit_count(), 2);
}

TEST_F(ModelCatalogRefresh, FailuresKeepTheOldCopy) {
    const QByteArray old_copy = R"({"models": [{"name": "Old", "filename": "old.safetensors"}]})";
    struct Case {
        int status;
        std::string body;
        const char* text;  // the start of the failure's text
    };
    // The last case sends a well-formed list with status 500, so the status alone has to be enough
    // to refuse it.
    const Case cases[] = {
        {200, R"({"models": {"a": 1}})", "Remote model catalog returned an invalid format"},
        {200, R"([{"models": []}])", "Remote model catalog returned an invalid format"},
        {200, "<html>", "Remote model catalog is not valid JSON"},
        {500, R"({"models": []})", "Model catalog download failed: HTTP 500"},
    };
    for (const Case& c : cases) {
        // Writing the file sets its time to now, so the ageing has to follow it. Eight days make
        // the copy due; a fresh one would be answered without a request and the prepared failure
        // would never be met.
        home.write(".ostrevan/catalogs/comfyui_manager_model_list.json", old_copy);
        age_copy(8);
        serve(c.status, c.body);
        const Status result = refresh_model_catalog_if_due();
        EXPECT_FALSE(result.ok) << c.text;
        EXPECT_TRUE(result.message.startsWith(QLatin1String(c.text))) << result.message.toStdString();
        EXPECT_EQ(home.read(".ostrevan/catalogs/comfyui_manager_model_list.json"), old_copy);
        EXPECT_EQ(filenames(find_model_catalog_matches("old.safetensors")), QStringList{"old.safetensors"});
    }
    // The direct call throws where refresh_model_catalog_if_due returns a Status. The server still
    // answers with the 500 of the last case.
    EXPECT_THROW(refresh_model_catalog(true), ModelCatalogError);
}

// A list that never ends is cut off at the download's limit: the refresh
// fails as a broken download would, the old copy stays and no part of the
// download is left behind.
TEST_F(ModelCatalogRefresh, AListThatNeverEndsFailsAtTheLimitAndKeepsTheOldCopy) {
    const QByteArray old_copy = R"({"models": [{"name": "Old", "filename": "old.safetensors"}]})";
    home.write(".ostrevan/catalogs/comfyui_manager_model_list.json", old_copy);
    AppContext context = home.context();
    context.env.model_catalog_url = server.url() + QStringLiteral("/endless-list.json");
    AppContext::install(context);
    ModelCatalogTimings timings;
    // The limit is 65536 bytes. The opening chunk has 12 bytes and the first block of blanks
    // brings the body to 65548, so the second chunk already passes it.
    timings.download_max_bytes = 64 * 1024;
    try {
        refresh_model_catalog(true, timings);
        ADD_FAILURE() << "an endless list was taken";
    } catch (const ModelCatalogError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Model catalog download failed: The answer is larger than 65536 bytes");
    }
    EXPECT_EQ(home.read(".ostrevan/catalogs/comfyui_manager_model_list.json"), old_copy);
    // Hidden files are listed as well, so a temporary file with a leading dot would also be
    // noticed.
    EXPECT_EQ(QDir(home.file(".ostrevan/catalogs")).entryList(QDir::Files | QDir::Hidden),
              QStringList{"comfyui_manager_model_list.json"});
}

TEST_F(ModelCatalogRefresh, UnreachableListAndUnwritableFolder) {
    AppContext context = home.context();
    context.env.model_catalog_url = test::closed_url() + QStringLiteral("/model-list.json");
    AppContext::install(context);
    const Status refused = refresh_model_catalog_if_due();
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.message.startsWith(QLatin1String("Model catalog download failed: ")))
        << refused.message.toStdString();
    // The fixture's server is running throughout; no hits show that the refresh went to the
    // configured address and nowhere else.
    EXPECT_EQ(hit_count(), 0);

    // The catalogs folder cannot be made below a regular file (the refused
    // refresh made the folder for its download).
    context.env.model_catalog_url = server.url() + QStringLiteral("/model-list.json");
    AppContext::install(context);
    ASSERT_TRUE(QDir(home.file(".ostrevan/catalogs")).removeRecursively());
    home.write(".ostrevan/catalogs", "a file");
    // No copy was ever stored in this test, so the refresh is due without ageing anything. The
    // failure must come back as a Status, and its wording is left open.
    const Status unwritable = refresh_model_catalog_if_due();
    EXPECT_FALSE(unwritable.ok);
    EXPECT_FALSE(unwritable.message.isEmpty());
    EXPECT_EQ(home.read(".ostrevan/catalogs"), "a file");
}

}  // namespace
}  // namespace ostrevan
