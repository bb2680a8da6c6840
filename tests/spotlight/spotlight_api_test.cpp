// The Spotlight client against the stand-in service: URL building, the
// gates, the record conversions, replies of every form, the account token
// in its three modes, and where the token may go.
#include "manager/spotlight/spotlight_api.h"

#include "manager/account/account_session.h"
#include "manager/app/config.h"
#include "tests/support/fake_account_backend.h"
#include "tests/support/fake_spotlight.h"
#include "tests/support/test_home.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace ostrevan {
namespace {

using test::FakeAccountBackend;
using test::FakeSpotlightService;
using test::HomeTest;

// The text must be valid JSON: the result of parse_json is dereferenced without a check, so this
// helper is for literals written in the tests and not for replies, which may be broken.
Json json(const char* text) {
    return *parse_json(text);
}

// Runs the call and hands its SpotlightApiError back by value, so a test can look at message,
// status and payload together. An exception of another type is not caught here and fails the test
// by itself.
template <class F>
SpotlightApiError api_error(F&& call) {
    try {
        call();
    } catch (const SpotlightApiError& e) {
        return e;
    }
    // ADD_FAILURE is used because FAIL and the ASSERT macros return without a value and so need a
    // void function. The test is marked as failed and goes on with an empty error, whose
    // comparisons may then fail as well.
    ADD_FAILURE() << "no SpotlightApiError raised";
    return SpotlightApiError(QString());
}

// Fixture for what the client works out by itself: addresses, headers and gates. It starts no
// service, so a test that sends a request belongs in one of the fixtures further down.
class SpotlightClientTest : public HomeTest {};

// ---- construction and URLs ----

TEST_F(SpotlightClientTest, BuildsUrlsUnderTheBaseWithOneApiAndFormEncodedQueries) {
    // One row is a base address, a path, a query written as a JSON object, and the whole address
    // they must give.
    struct Case {
        const char* base;
        const char* path;
        const char* query;
        const char* url;
    };
    // A base ending in the segment "api" and a path starting with it share that one segment, with
    // or without a slash at the end; "apis" is another segment, so there both stay. In the query,
    // keys keep the order they are written in, blank text and null drop their key, a list repeats
    // it (tag=x&tag=y+z), a space becomes "+", "&" becomes %26, and false is spelled "False".
    const Case cases[] = {
        {"https://s.example.test", "/api/spotlight/layout", "{}",
         "https://s.example.test/api/spotlight/layout"},
        {"https://s.example.test/api", "/api/spotlight/layout", "{}",
         "https://s.example.test/api/spotlight/layout"},
        {"https://s.example.test/api/", "/api/spotlight/layout", "{}",
         "https://s.example.test/api/spotlight/layout"},
        {"https://s.example.test/v2/", "api/spotlight/feed", "{}",
         "https://s.example.test/v2/api/spotlight/feed"},
        {"https://s.example.test/api", "//spotlight/x", "{}", "https://s.example.test/api/spotlight/x"},
        {"https://s.example.test/apis", "/api/spotlight/x", "{}",
         "https://s.example.test/apis/api/spotlight/x"},
        {"https://s.example.test", "/api/f", R"({"sort": "new", "q": "a b&c", "empty": "  ", "none": null})",
         "https://s.example.test/api/f?sort=new&q=a+b%26c"},
        {"https://s.example.test", "/api/f", R"({"tag": ["x", "y z"], "n": 3, "off": false})",
         "https://s.example.test/api/f?tag=x&tag=y+z&n=3&off=False"},
    };
    for (const Case& c : cases) {
        const SpotlightApiClient client(QString::fromLatin1(c.base));
        // The base is part of the failure text because several rows share the same path and query
        // and differ in nothing else.
        EXPECT_EQ(client._build_url(QString::fromLatin1(c.path), json(c.query)), QString::fromLatin1(c.url))
            << c.base;
    }
}

TEST_F(SpotlightClientTest, BaseUrlComesFromTheArgumentThenTheEnvironmentThenTheSettingThenTheDefault) {
    // The setting is stored first and stays in place while the argument and the environment are
    // tried, so the checks below show that both outrank it and not merely that they work alone.
    ASSERT_TRUE(update_config([](Json& s) {
                    s["spotlight_api_base_url"] = "  https://setting.example.test/api/ ";
                }).ok);
    // The context is a copy: a change to it reaches the client after install() and not before,
    // which is why install() is called again once the field has been cleared.
    AppContext context = app_context();
    context.env.spotlight_api_base_url = QStringLiteral("https://env.example.test//");
    AppContext::install(context);
    // Surrounding blanks and the slash at the end are cut from the argument. The same holds for
    // the two sources below, where even the double slash of the environment's address goes.
    EXPECT_EQ(SpotlightApiClient(QStringLiteral(" https://arg.example.test/ ")).base_url,
              QStringLiteral("https://arg.example.test"));
    EXPECT_EQ(SpotlightApiClient().base_url, QStringLiteral("https://env.example.test"));
    // An empty environment address counts as not given, so the choice falls through to the
    // setting. Its "/api" is kept in base_url; _build_url is what avoids doubling it.
    context.env.spotlight_api_base_url.clear();
    AppContext::install(context);
    EXPECT_EQ(SpotlightApiClient().base_url, QStringLiteral("https://setting.example.test/api"));
    // The key is erased, not set to empty text, so this step covers a missing setting. With all
    // three sources gone the built-in address is left, and the same client shows the default
    // timeout of 15 seconds.
    ASSERT_TRUE(update_config([](Json& s) { s.erase("spotlight_api_base_url"); }).ok);
    const SpotlightApiClient fallback;
    EXPECT_EQ(fallback.base_url, QString::fromLatin1(DEFAULT_SPOTLIGHT_API_BASE_URL));
    EXPECT_EQ(fallback.timeout_seconds, 15.0);
    EXPECT_EQ(fallback.supabase_url, app_context().env.supabase_url);
}

TEST_F(SpotlightClientTest, TheEnvironmentAddressIsReadOnceIntoTheContextAndTheTestHomeClosesIt) {
    // The fixture has installed an address of its own. Without it a client made without an
    // argument could reach the real service from a test.
    EXPECT_EQ(app_context().env.spotlight_api_base_url, test::closed_url());
    // The variable is set just for the one for_home() call and removed before the checks. The
    // value must therefore have been copied into the context: reading the environment later would
    // find nothing.
    qputenv("OV_SPOTLIGHT_API_BASE_URL", "  https://once.example.test/  ");
    const AppContext read = AppContext::for_home(home.path());
    qunsetenv("OV_SPOTLIGHT_API_BASE_URL");
    // Reading trims the blanks but leaves the slash at the end, which the client cuts when it
    // takes the address over.
    EXPECT_EQ(read.env.spotlight_api_base_url, QStringLiteral("https://once.example.test/"));
    // A context read without the variable has an empty address. The closed address seen above thus
    // comes from the fixture and not from for_home().
    EXPECT_TRUE(AppContext::for_home(home.path()).env.spotlight_api_base_url.isEmpty());
}

TEST_F(SpotlightClientTest, HeadersCarryTheAgentTheKeyAndTheBodyType) {
    SpotlightApiClient client(QStringLiteral("https://s.example.test"));
    client.supabase_anon_key = QStringLiteral("anon");
    // The argument says whether the request has a body, and Content-Type is there for that case.
    // The key is set by hand above so the expected list does not depend on the environment.
    const HttpHeaders with_body = client._build_headers(true);
    const HttpHeaders expected{{QStringLiteral("Accept"), QStringLiteral("application/json")},
                               {QStringLiteral("User-Agent"), QStringLiteral("OstrevanManager/Spotlight")},
                               {QStringLiteral("Content-Type"), QStringLiteral("application/json")},
                               {QStringLiteral("apikey"), QStringLiteral("anon")}};
    EXPECT_EQ(with_body, expected);
    client.supabase_anon_key.clear();
    // Without a key and without a body, Accept and User-Agent remain. An empty key must leave its
    // header out and not send it blank.
    EXPECT_EQ(client._build_headers(false).size(), 2u);
}

TEST(SpotlightFeedQueryTest, QueryKeepsSortAndSetFieldsOnly) {
    // The plugin is trimmed and put in lower case, and a blank sort falls back to "new" where a
    // blank in another field would drop it. Type and cursor are unset here and must not show up as
    // empty parameters.
    SpotlightFeedQuery houdini;
    houdini.plugin = QStringLiteral(" Houdini ");
    houdini.sort = QStringLiteral("  ");
    const Json q = houdini.to_query();
    EXPECT_EQ(q, json(R"({"sort": "new", "plugin": "houdini"})"));
    const SpotlightApiClient client(QStringLiteral("https://s.example.test"));
    EXPECT_EQ(client._build_url(QStringLiteral("/api/spotlight/feed"), q),
              QStringLiteral("https://s.example.test/api/spotlight/feed?sort=new&plugin=houdini"));
    // The values are given by position: sort, plugin, type, cursor. The first three are lowered;
    // the cursor is trimmed, and note that asset type travels under the key "type".
    SpotlightFeedQuery full{QStringLiteral("Top"), QStringLiteral("Blender"), QStringLiteral("Video"),
                            QStringLiteral(" c1 ")};
    EXPECT_EQ(full.to_query(),
              json(R"({"sort": "top", "plugin": "blender", "type": "video", "cursor": "c1"})"));
}

// ---- gates ----

TEST(SpotlightGatesTest, SettingTruthValueWithOffTexts) {
    struct Case {
        const char* value;
        bool on;
    };
    // Numbers are on unless zero, and lists and objects are on unless empty, so [0] is on. Text is
    // off when it is blank or, trimmed and in any case, one of "false", "off", "no" and "0". Other
    // text is on, even a word like "enabled" that is no plain yes.
    const Case cases[] = {
        {"true", true},        {"false", false},      {"0", false},
        {"1", true},           {"0.0", false},        {"2.5", true},
        {"null", false},       {R"("")", false},      {R"("  ")", false},
        {"[]", false},         {"{}", false},         {"[0]", true},
        {R"({"a": 1})", true}, {R"("false")", false}, {R"(" FALSE ")", false},
        {R"("Off")", false},   {R"("no")", false},    {R"("0")", false},
        {R"("yes")", true},    {R"("true")", true},   {R"("enabled")", true},
    };
    for (const Case& c : cases) EXPECT_EQ(spotlight_setting_enabled(json(c.value)), c.on) << c.value;
}

TEST(SpotlightGatesTest, PageAndClientFollowTheFlagsAndTheSetting) {
    // The page and the client are two answers from the same input: a static page may be shown
    // while the live client stays off, so each row states both.
    struct Case {
        SpotlightFlags flags;
        const char* settings;
        bool env_default;
        bool page;
        bool client;
    };
    // The flags are given by position: disabled, static page, client included. The default value
    // acts like {false, true-less static, true}, that is, the setting and the environment default
    // are left to decide.
    const SpotlightFlags build{};
    const SpotlightFlags disabled{true, false, true};
    const SpotlightFlags disabled_static{true, true, false};
    const SpotlightFlags static_mode{false, true, true};
    const SpotlightFlags static_without_client{false, true, false};
    const SpotlightFlags without_client{false, false, false};
    // The rows go from the strongest rule to the weakest. Disabled beats static, static shows the
    // page even where the setting says false, and without a client the setting cannot switch
    // anything on. After that the setting decides, and env_default counts just when the settings
    // are an object without the key: "{}" follows it, while "[]" and "null" are off although the
    // default is true.
    const Case cases[] = {
        {disabled, R"({"enable_spotlight": true})", true, false, false},
        {disabled_static, "{}", true, false, false},
        {static_mode, R"({"enable_spotlight": false})", false, true, false},
        {static_without_client, "[]", true, true, false},
        {without_client, R"({"enable_spotlight": true})", true, false, false},
        {build, R"({"enable_spotlight": false})", true, false, false},
        {build, R"({"enable_spotlight": "false"})", true, false, false},
        {build, R"({"enable_spotlight": true})", false, true, true},
        {build, R"({"enable_spotlight": "yes"})", false, true, true},
        {build, "{}", true, true, true},
        {build, "{}", false, false, false},
        {build, "[]", true, false, false},
        {build, "null", true, false, false},
    };
    for (const Case& c : cases) {
        const Json settings = json(c.settings);
        EXPECT_EQ(_spotlight_feature_enabled(settings, c.flags, c.env_default), c.page) << c.settings;
        EXPECT_EQ(_spotlight_live_feed_enabled(settings, c.flags, c.env_default), c.client) << c.settings;
    }
}

TEST_F(SpotlightClientTest, EnvironmentDefaultDecidesOnlyWithoutTheSetting) {
    struct Case {
        const char* env;
        const char* settings;
        bool on;
    };
    // The rows with a setting pair it with the opposite environment value, so a wrong order of the
    // two would show. "  Yes " also covers trimming and case for the variable.
    const Case cases[] = {
        {"  Yes ", "{}", true},
        {"0", "{}", false},
        {"0", R"({"enable_spotlight": true})", true},
        {"1", R"({"enable_spotlight": false})", false},
        {"on", R"({"enable_spotlight": "off"})", false},
    };
    for (const Case& c : cases) {
        // The order matters: the variable must be set before for_home() reads it, and it is
        // removed right after so that it reaches neither the next row nor another test. The gates
        // then see the installed context and not the environment.
        qputenv("OSTREVAN_ENABLE_SPOTLIGHT", c.env);
        AppContext::install(AppContext::for_home(home.path()));
        qunsetenv("OSTREVAN_ENABLE_SPOTLIGHT");
        // These calls leave out the flags and the default, so they take the build's own flags and
        // the environment value from the installed context. With those flags page and client
        // agree, hence one expected value for both.
        EXPECT_EQ(_spotlight_live_feed_enabled(json(c.settings)), c.on) << c.env << " " << c.settings;
        EXPECT_EQ(_spotlight_feature_enabled(json(c.settings)), c.on) << c.env << " " << c.settings;
    }
}

// ---- records ----

TEST(SpotlightRecordsTest, ConversionsOfTextCountAndFlag) {
    // Each value goes through all three conversions, because the same reply field may be read as
    // text, as a count or as a flag, and the three treat odd values differently.
    struct Case {
        const char* value;  // null: missing
        const char* text;
        qint64 count;  // fallback 9
        bool flag;
    };
    // Halves round to the even neighbour: 2.5 gives 2, 3.5 gives 4, -1.5 gives -2, and numeric
    // text does the same. The fallback 9 stands for what is no finite number: missing, null,
    // blank, "x7", a list, "nan", or 1e400, which overflows to infinity. False and zero are empty
    // as text but count as 0. Blank text is a true flag here, although it is off as a setting.
    const Case cases[] = {
        {nullptr, "", 9, false},      {"null", "", 9, false},       {"false", "", 0, false},
        {"true", "True", 1, true},    {"0", "", 0, false},          {"0.0", "", 0, false},
        {R"("  ")", "", 9, true},     {R"(" ab ")", "ab", 9, true}, {"2.5", "2.5", 2, true},
        {"3.5", "3.5", 4, true},      {R"("2.5")", "2.5", 2, true}, {R"(" 3.5 ")", "3.5", 4, true},
        {R"("7")", "7", 7, true},     {R"("x7")", "x7", 9, true},   {"-1.5", "-1.5", -2, true},
        {"[1]", "[1]", 9, true},      {"{}", "", 9, false},         {"1e400", "Infinity", 9, true},
        {R"("nan")", "nan", 9, true}, {R"("inf")", "inf", 9, true}, {"12", "12", 12, true},
    };
    for (const Case& c : cases) {
        // The optional owns the value and p points into it, so it has to live until the three
        // checks are done. A null pointer stands for a key the reply does not have, which is not
        // the same input as a JSON null.
        std::optional<Json> value;
        if (c.value) value = json(c.value);
        const Json* p = value ? &*value : nullptr;
        EXPECT_EQ(spotlight_text(p), QString::fromLatin1(c.text)) << (c.value ? c.value : "missing");
        EXPECT_EQ(_coerce_int(p, 9), c.count) << (c.value ? c.value : "missing");
        EXPECT_EQ(spotlight_flag(p), c.flag) << (c.value ? c.value : "missing");
    }
}

TEST(SpotlightRecordsTest, FeedItemTakesFallbackKeysAndKeepsHttpsLinksOnly) {
    // The reply mixes the first-choice keys with their fallbacks: thumbnail_url is there but
    // empty, so thumbnail is used, and "url" and "author" stand in for keys that are missing. The
    // id is a number and comment_count a text, to show that both are converted.
    const Json raw = json(R"({"id": 12, "title": " T ", "description": null, "type": "IMAGE",
        "source_plugin": "Houdini", "thumbnail_url": "", "thumbnail": "https://cdn.example.test/t.png",
        "url": "http://plain.example.test/a", "author": "ann", "heart_count": 0, "like_count": 7,
        "comment_count": "3", "featured": 1, "created_at": "2024-01-01"})");
    const SpotlightFeedItem item = SpotlightFeedItem::from_json(raw);
    EXPECT_EQ(item.id, QStringLiteral("12"));
    EXPECT_EQ(item.title, QStringLiteral("T"));
    EXPECT_EQ(item.description, QString());
    EXPECT_EQ(item.asset_type, QStringLiteral("image"));
    EXPECT_EQ(item.source_plugin, QStringLiteral("houdini"));
    EXPECT_EQ(item.thumbnail_url, QStringLiteral("https://cdn.example.test/t.png"));
    EXPECT_EQ(item.public_url, QString());  // plain http is not kept
    EXPECT_EQ(item.author_handle, QStringLiteral("ann"));
    // A heart_count of 0 is passed over like a missing one, so like_count gives 7. The last check
    // of this test has 5 and 7 and must keep 5: the two are neither added nor compared.
    EXPECT_EQ(item.heart_count, 7);
    EXPECT_EQ(item.comment_count, 3);
    EXPECT_TRUE(item.featured);
    EXPECT_EQ(item.created_at, QStringLiteral("2024-01-01"));
    // The reply is kept unchanged beside the converted fields, so a value dropped above, such as
    // the plain http link, can still be found in raw.
    EXPECT_EQ(item.raw, raw);
    EXPECT_EQ(SpotlightFeedItem::from_json(json(R"({"heart_count": 5, "like_count": 7})")).heart_count, 5);
}

TEST(SpotlightRecordsTest, HttpsUrlRule) {
    struct Case {
        const char* url;
        bool kept;
    };
    const Case cases[] = {{"https://a.example.test/x.png", true},
                          {" https://a.example.test/x ", true},
                          {"http://a.example.test/x.png", false},
                          {"file:///etc/passwd", false},
                          {"javascript:alert(1)", false},
                          {"https:///nohost", false},
                          {"/local/path.png", false},
                          {"", false}};
    for (const Case& c : cases) {
        // Just kept or dropped is checked. A dropped link is empty text and no error, so one bad
        // address does not cost the whole record.
        EXPECT_EQ(spotlight_https_url(QString::fromLatin1(c.url)).isEmpty(), !c.kept) << c.url;
    }
}

TEST(SpotlightRecordsTest, AssetDetailCountsCommentsAndReadsTheAuthorObject) {
    // The record is split over two levels: what the inner "asset" object lacks, here the id, comes
    // from the outer one. The comment list holds a number between its objects to show that such
    // entries are skipped.
    const SpotlightAssetDetail with_asset = SpotlightAssetDetail::from_json(json(R"({"id": "outer",
        "asset": {"title": "A", "type": "Video", "public_url": "https://x.example.test/p", "metadata": {"k": 1}},
        "author": {"name": "no handle"}, "like_count": 2.5, "liked_by_me": true,
        "comments": [{"id": "c1", "author": "bo", "body": " hi ", "can_delete": true}, 5, {"id": "c2"}, {"id": "c3"}]})"));
    EXPECT_EQ(with_asset.asset_id, QStringLiteral("outer"));
    EXPECT_EQ(with_asset.title, QStringLiteral("A"));
    EXPECT_EQ(with_asset.asset_type, QStringLiteral("video"));
    EXPECT_EQ(with_asset.public_url, QStringLiteral("https://x.example.test/p"));
    // An author object is read for its handle alone; its name must not take the handle's place.
    EXPECT_EQ(with_asset.author_handle, QString());
    EXPECT_EQ(with_asset.like_count, 2);
    EXPECT_TRUE(with_asset.liked_by_me);
    ASSERT_EQ(with_asset.comments.size(), 3u);
    // The reply gives no comment_count, so the comments that could be read are counted: four
    // entries less the number make 3.
    EXPECT_EQ(with_asset.comment_count, 3);
    EXPECT_EQ(with_asset.comments[0].author_handle, QStringLiteral("bo"));
    EXPECT_EQ(with_asset.comments[0].body, QStringLiteral("hi"));
    EXPECT_TRUE(with_asset.comments[0].can_delete);
    EXPECT_EQ(with_asset.metadata, json(R"({"k": 1})"));

    // Here "asset" is a list and not an object, so the outer level is the record itself. The
    // stated comment_count of 10 holds although no comments came with it, and metadata that is no
    // object becomes an empty one.
    const SpotlightAssetDetail flat = SpotlightAssetDetail::from_json(json(
        R"({"id": "a1", "title": "Flat", "author_handle": "cy", "comment_count": 10, "metadata": [1], "asset": []})"));
    EXPECT_EQ(flat.asset_id, QStringLiteral("a1"));
    EXPECT_EQ(flat.title, QStringLiteral("Flat"));
    EXPECT_EQ(flat.author_handle, QStringLiteral("cy"));
    EXPECT_EQ(flat.comment_count, 10);
    EXPECT_EQ(flat.metadata, Json::object());
    EXPECT_EQ(SpotlightAssetDetail::from_json(json(R"({"author": {"handle": " dee "}})")).author_handle,
              QStringLiteral("dee"));
}

TEST(SpotlightRecordsTest, EditorialPostAndActionResult) {
    // The raw string needs the delimiter j: the text contains void(0) followed by a quote, and
    // those two characters would end a plain raw string there.
    const SpotlightEditorialPost post = SpotlightEditorialPost::from_json(json(R"j({"id": "p", "kind": "NEWS",
        "title": "T", "subtitle": "S", "body_md": "# B", "hero_url": "https://h.example.test/h.webp",
        "cta_label": "Go", "cta_url": "javascript:void(0)", "published_at": "d1", "expires_at": "d2", "order_hint": "4.5"})j"));
    EXPECT_EQ(post.kind, QStringLiteral("news"));
    EXPECT_EQ(post.body_md, QStringLiteral("# B"));
    // The picture came under hero_url, the fallback for a missing hero_image_url.
    EXPECT_EQ(post.hero_image_url, QStringLiteral("https://h.example.test/h.webp"));
    EXPECT_EQ(post.cta_label, QStringLiteral("Go"));
    // The link of the button is dropped by the https rule while its label stays, so a label alone
    // does not mean that there is something to open.
    EXPECT_EQ(post.cta_url, QString());
    EXPECT_EQ(post.published_at, QStringLiteral("d1"));
    EXPECT_EQ(post.expires_at, QStringLiteral("d2"));
    // The text "4.5" takes the same path as the counts: read as a number, then rounded to the even
    // neighbour, 4.
    EXPECT_EQ(post.order_hint, 4);

    struct Case {
        const char* reply;
        bool ok;
        const char* message;
        qint64 likes;
    };
    // A reply counts as success unless it says otherwise: ok is false just where the key is there
    // with a false value, and 0 is one. A list or a bare text has no keys, so it is a success
    // without message or likes, and raw is an empty object.
    const Case cases[] = {{R"({"like_count": 3, "message": " done "})", true, "done", 3},
                          {R"({"ok": false, "message": "no"})", false, "no", 0},
                          {R"({"ok": 0})", false, "", 0},
                          {"[1, 2]", true, "", 0},
                          {R"("text")", true, "", 0}};
    for (const Case& c : cases) {
        const SpotlightActionResult r = SpotlightActionResult::from_json(json(c.reply));
        EXPECT_EQ(r.ok, c.ok) << c.reply;
        EXPECT_EQ(r.message, QString::fromLatin1(c.message)) << c.reply;
        EXPECT_EQ(r.like_count, c.likes) << c.reply;
        EXPECT_EQ(r.raw, json(c.reply).is_object() ? json(c.reply) : Json::object()) << c.reply;
    }
}

// ---- replies from the stand-in ----

class SpotlightServiceTest : public HomeTest {
protected:
    // Builds a new client on each call, so settings changed on one do not carry over to the next.
    // The key is fixed here, and the 5 seconds keep a stuck request from holding up the whole run.
    SpotlightApiClient client() const {
        SpotlightApiClient c(service.url(), 5.0);
        c.supabase_anon_key = QStringLiteral("anon-key");
        return c;
    }
    FakeSpotlightService service;
};

TEST_F(SpotlightServiceTest, LayoutRepliesOfEveryForm) {
    // A row is either a success, with its layout, or an error, with message, status and payload.
    // The fields of the other kind are left at their empty values.
    struct Case {
        const char* name;
        FakeSpotlightService::Reply reply;
        std::optional<Json> layout;  // nothing: an error
        QString message;
        int status;
        std::optional<Json> payload;
    };
    // Shared by the two rows where the JSON is sound but is no object. The HTTP exchange itself
    // succeeded there, so these errors have status 0 and no payload.
    const QString invalid = QStringLiteral("Invalid spotlight layout payload.");
    // On success an empty body is an empty layout, and text that is no JSON is wrapped with ok and
    // raw. The byte 0xff and the "a" are separate literals because "\xffa" would be read as one
    // escape. On an error status the message is the first non-blank of error, message and details,
    // trimmed; failing those it names the status. The payload is the body as parsed, or {"raw":
    // ...} for other text.
    const Case cases[] = {
        {"object",
         {200, R"({"rows": {"mix": [{"title": "x"}]}})"},
         json(R"({"rows": {"mix": [{"title": "x"}]}})"),
         {},
         0,
         {}},
        {"empty body", {200, ""}, Json::object(), {}, 0, {}},
        {"blank body", {204, ""}, Json::object(), {}, 0, {}},
        {"not JSON",
         {200, "<html>hi</html>", "text/html"},
         json(R"({"ok": true, "raw": "<html>hi</html>"})"),
         {},
         0,
         {}},
        {"bad UTF-8 replaced",
         {200,
          "\xff"
          "a",
          "text/plain"},
         json(R"({"ok": true, "raw": "\ufffda"})"),
         {},
         0,
         {}},
        {"a list", {200, "[1, 2]"}, std::nullopt, invalid, 0, {}},
        {"a number", {200, "3"}, std::nullopt, invalid, 0, {}},
        {"error text",
         {500, R"({"error": "  Boom  ", "message": "m"})"},
         std::nullopt,
         QStringLiteral("Boom"),
         500,
         json(R"({"error": "  Boom  ", "message": "m"})")},
        {"message when error is empty",
         {503, R"({"error": "", "message": "Later"})"},
         std::nullopt,
         QStringLiteral("Later"),
         503,
         json(R"({"error": "", "message": "Later"})")},
        {"details",
         {400, R"({"details": "bad"})"},
         std::nullopt,
         QStringLiteral("bad"),
         400,
         json(R"({"details": "bad"})")},
        {"error body not JSON",
         {500, "oops", "text/plain"},
         std::nullopt,
         QStringLiteral("Spotlight request failed (HTTP 500)."),
         500,
         json(R"({"raw": "oops"})")},
        {"error body a list",
         {502, "[1]"},
         std::nullopt,
         QStringLiteral("Spotlight request failed (HTTP 502)."),
         502,
         json("[1]")},
        {"empty error body",
         {404, ""},
         std::nullopt,
         QStringLiteral("Spotlight request failed (HTTP 404)."),
         404,
         Json::object()},
    };
    for (const Case& c : cases) {
        // The rows share one path, and each replaces the reply of the row before, so a reply has
        // to be set before its request.
        service.set_reply("/api/spotlight/layout", c.reply);
        if (c.layout) {
            EXPECT_EQ(client().get_layout(), *c.layout) << c.name;
            continue;
        }
        const SpotlightApiError e = api_error([&] { client().get_layout(); });
        EXPECT_EQ(e.message(), c.message) << c.name;
        EXPECT_EQ(e.status_code, c.status) << c.name;
        // The payload is optional: an empty error body gives an empty object, while an invalid
        // layout gives no payload at all, and the comparison tells the two apart.
        EXPECT_EQ(e.payload, c.payload) << c.name;
    }
}

// A layout or article that never ends is cut off at the answer's limit and
// fails its request like an unreachable service.
TEST_F(SpotlightServiceTest, AnAnswerThatNeverEndsFailsAtItsLimit) {
    // Blanks are fitting filler: they are legal before a JSON value, so the answer cannot be
    // turned down early for its content.
    FakeSpotlightService::Reply endless{200, std::string(4096, ' ')};
    endless.endless = true;
    service.set_reply("/api/spotlight/layout", endless);
    service.set_reply("/api/spotlight/posts", endless);
    SpotlightApiClient c = client();
    // The time limit is set far above what the test needs, so that the size limit is what ends the
    // request. The limit of 64 * 1024 is the 65536 named in the expected message.
    c.timeout_seconds = 60.0;
    c.max_answer_bytes = 64 * 1024;
    const QString expected =
        QStringLiteral("Spotlight request failed: The answer is larger than 65536 bytes");
    EXPECT_EQ(api_error([&] { c.get_layout(); }).message(), expected);
    EXPECT_EQ(api_error([&] { c.get_editorial_posts(); }).message(), expected);
}

TEST_F(SpotlightServiceTest, RequestsCarryMethodPathHeadersAndBody) {
    // The client is made directly and not by client(): the base must end in "/api/", and the key
    // must be the one of the context, which the journal check below compares.
    const SpotlightApiClient c(service.url() + QStringLiteral("/api/"), 5.0);
    // The list holds a text between two objects. It is skipped and does not fail the page, so two
    // items are left, and the cursor comes back trimmed.
    service.set_reply(
        "/api/spotlight/feed",
        {200, R"({"items": [{"id": "1", "title": "one"}, "skip", {"id": "2"}], "next_cursor": " n2 "})"});
    SpotlightFeedQuery query;
    query.plugin = QStringLiteral(" Houdini ");
    const SpotlightFeedPage page = c.get_feed(query);
    ASSERT_EQ(page.items.size(), 2u);
    EXPECT_EQ(page.items[0].title, QStringLiteral("one"));
    EXPECT_EQ(page.next_cursor, QStringLiteral("n2"));
    const auto journal = service.journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].method, "GET");
    EXPECT_EQ(journal[0].path, "/api/spotlight/feed");  // not /api/api/...
    EXPECT_EQ(journal[0].query, "sort=new&plugin=houdini");
    EXPECT_EQ(journal[0].accept, "application/json");
    EXPECT_EQ(journal[0].user_agent, "OstrevanManager/Spotlight");
    EXPECT_EQ(journal[0].apikey, app_context().env.supabase_anon_key.toStdString());
    // No account is signed in, so the feed is asked for without an Authorization header. A GET has
    // no body and therefore no content type either.
    EXPECT_EQ(journal[0].authorization, "");
    EXPECT_EQ(journal[0].content_type, "");
}

TEST_F(SpotlightServiceTest, OperationsReachTheirPathsAndShapeTheirResults) {
    // The id is given with blanks around it and one inside. The outer ones are trimmed, the inner
    // one belongs to the id and must survive the encoding in the address.
    service.set_reply("/api/spotlight/asset/a b/c",
                      {200, R"({"asset": {"id": "ab"}, "comments": [{}, {}]})"});
    service.set_reply("/api/spotlight/posts", {200, R"([{"id": "p1"}, 3, {"id": "p2"}])"});
    service.set_reply("/api/spotlight/artist/z", {200, R"({"name": "Zed"})"});
    const SpotlightApiClient c = client();
    const SpotlightAssetDetail detail = c.get_asset_detail(QStringLiteral(" a b/c "));
    EXPECT_EQ(detail.asset_id, QStringLiteral("ab"));
    EXPECT_EQ(detail.comment_count, 2);
    ASSERT_EQ(c.get_editorial_posts().size(), 2u);
    // The posts may come as a bare list or as an object with "items", and both must work. Anything
    // else gives an empty list, unlike the three operations in the table below, which raise an
    // error.
    service.set_reply("/api/spotlight/posts", {200, R"({"items": [{"id": "p3"}]})"});
    ASSERT_EQ(c.get_editorial_posts().size(), 1u);
    service.set_reply("/api/spotlight/posts", {200, R"("nothing")"});
    EXPECT_TRUE(c.get_editorial_posts().empty());
    EXPECT_EQ(c.get_artist_page(QStringLiteral("z")), json(R"({"name": "Zed"})"));
    const auto journal = service.journal();
    // An assertion and not an expectation, because front() on an empty journal would be undefined.
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.front().path, "/api/spotlight/asset/a b/c");  // the server decodes %20

    struct Invalid {
        const char* path;
        std::function<void()> call;
        const char* message;
    };
    // Each operation has its own message for a reply of the wrong form. The lambdas hold the
    // client by reference, which is fine as they are called within this test.
    const Invalid invalid[] = {
        {"/api/spotlight/feed", [&] { c.get_feed(); }, "Invalid feed response payload."},
        {"/api/spotlight/asset/x", [&] { c.get_asset_detail(QStringLiteral("x")); },
         "Invalid asset response payload."},
        {"/api/spotlight/artist/x", [&] { c.get_artist_page(QStringLiteral("x")); },
         "Invalid artist payload."},
    };
    for (const Invalid& i : invalid) {
        service.set_reply(i.path, {200, "[]"});
        const SpotlightApiError e = api_error(i.call);
        EXPECT_EQ(e.message(), QString::fromLatin1(i.message)) << i.path;
        // The service answered 200, but the status of the error is 0: a status is reported just
        // when the service itself refused.
        EXPECT_EQ(e.status_code, 0) << i.path;
    }
}

TEST_F(SpotlightServiceTest, ArgumentChecksComeBeforeAnyRequest) {
    const SpotlightApiClient c = client();
    struct Case {
        std::function<void()> call;
        const char* message;
    };
    // Blank text counts as missing, in ids and in the comment body. The operations that change
    // something need an account token, and still these errors have status 0 and not 401: arguments
    // are looked at before the token is.
    const Case cases[] = {
        {[&] { c.get_asset_detail(QStringLiteral("  ")); }, "Asset id is required."},
        {[&] { c.get_artist_page(QString()); }, "Artist id is required."},
        {[&] { c.set_like(QStringLiteral(" "), true); }, "Asset id is required."},
        {[&] { c.add_comment(QString(), QStringLiteral("text")); }, "Asset id is required."},
        {[&] { c.add_comment(QStringLiteral("a"), QStringLiteral("  ")); }, "Comment body is required."},
        {[&] { c.delete_comment(QString()); }, "Comment id is required."},
        {[&] { c.report_asset(QString(), QStringLiteral("r")); }, "Asset id is required."},
        {[&] { c.report_comment(QStringLiteral(" "), QStringLiteral("r")); }, "Comment id is required."},
    };
    for (const Case& k : cases) {
        const SpotlightApiError e = api_error(k.call);
        EXPECT_EQ(e.message(), QString::fromLatin1(k.message));
        EXPECT_EQ(e.status_code, 0);
    }
    // The messages alone would not show when the check ran; the empty journal shows that none of
    // these calls reached the service.
    EXPECT_TRUE(service.journal().empty());
}

TEST_F(SpotlightServiceTest, AHangingOrMissingServiceFailsWithStatusZero) {
    service.hang();
    // The short limit of 0.3 seconds is what ends this request, so it also sets how long the test
    // waits.
    SpotlightApiClient hanging(service.url(), 0.3);
    SpotlightApiError e = api_error([&] { hanging.get_layout(); });
    EXPECT_TRUE(e.message().startsWith(QStringLiteral("Spotlight request failed: ")))
        << e.message().toStdString();
    // Something must follow the prefix: the reason given by the network layer. Its wording is not
    // fixed here, since it may differ between systems.
    EXPECT_GT(e.message().size(), QStringLiteral("Spotlight request failed: ").size());
    EXPECT_EQ(e.status_code, 0);
    // No reply means no payload, which differs from the empty object that an empty error body
    // gives.
    EXPECT_FALSE(e.payload.has_value());
    service.release();

    // The second way to fail: nothing listens at this address, so the connection itself is
    // refused. It must look the same to the caller as the timeout.
    SpotlightApiClient closed(test::closed_url(), 2.0);
    e = api_error([&] { closed.get_layout(); });
    EXPECT_TRUE(e.message().startsWith(QStringLiteral("Spotlight request failed: ")))
        << e.message().toStdString();
    EXPECT_EQ(e.status_code, 0);
}

// ---- the account token ----

class SpotlightTokenTest : public HomeTest {
protected:
    // The backend is made here and not as a plain member because a test replaces it between its
    // rows. It starts with one account for the password grant and one session for the stored and
    // the refresh token.
    void SetUp() override {
        backend = std::make_unique<FakeAccountBackend>(home.path());
        backend->add_account("ann@example.test", "pw-1");
        backend->add_session("good-access", "good-refresh");
    }
    // The backend goes first, while the test home it was made for still exists, and puts the
    // environment it changed back.
    void TearDown() override { backend.reset(); }

    // Counts the token requests of the current backend. A new backend starts at zero, so in the
    // table below the number belongs to one row.
    int grants() const { return backend->count("/auth/v1/token"); }
    // Stores what a password grant needs: the switch, the address and the password of the account
    // added in SetUp. A failing ASSERT leaves this function but not the test that called it.
    static void remember() {
        ASSERT_TRUE(update_config([](Json& s) {
                        s["remember_login_credentials"] = true;
                        s["remembered_login_email"] = "ann@example.test";
                        s["remembered_login_password"] = "pw-1";
                    }).ok);
    }

    std::unique_ptr<FakeAccountBackend> backend;
    FakeSpotlightService service;
};

TEST_F(SpotlightTokenTest, TokenModesTakeTheSessionsOrder) {
    struct Case {
        const char* name;
        const char* access;
        const char* refresh;
        bool remembered;
        bool required;              // set_like instead of get_layout
        std::string authorization;  // empty: no header
        int grants;
        int error_status;  // -1: succeeds
    };
    // The order is stored token, refresh grant, password grant, none; each row takes away what the
    // row before relied on. An optional request goes out without a header when no token can be
    // had, even after a refused refresh, which still costs one grant. A required one fails with
    // 401. Minted tokens are numbered per backend, hence "-1" in both rows.
    const Case cases[] = {
        {"stored token", "good-access", "good-refresh", false, false, "Bearer good-access", 0, -1},
        {"refresh grant", "", "good-refresh", false, false, "Bearer minted-access-1", 1, -1},
        {"password grant", "", "", true, false, "Bearer minted-access-1", 1, -1},
        {"no token, optional", "", "", false, false, "", 0, -1},
        {"refused refresh, optional", "", "bad-refresh", false, false, "", 1, -1},
        {"stored token, required", "good-access", "", false, true, "Bearer good-access", 0, -1},
        {"no token, required", "", "", false, true, "", 0, 401},
    };
    for (const Case& c : cases) {
        // Each case starts from a signed-out account and a fresh backend;
        // what it stores next stands for a sign-in, which ends the sign-out.
        ASSERT_TRUE(account_sign_out().ok);
        ASSERT_TRUE(update_config([](Json& s) { s.erase("account_signed_out"); }).ok);
        backend.reset();  // it puts SSL_CERT_FILE back before the next one sets it
        backend = std::make_unique<FakeAccountBackend>(home.path());
        backend->add_account("ann@example.test", "pw-1");
        backend->add_session("good-access", "good-refresh");
        // The first characters are tested, so this asks whether either text is non-empty. With
        // both empty nothing is saved, and the account stays without a session.
        if (*c.access || *c.refresh) {
            ASSERT_TRUE(_save_session(QString::fromLatin1(c.access), QString::fromLatin1(c.refresh)).ok);
        }
        if (c.remembered) remember();
        service.set_reply("/api/spotlight/asset/a1/like", {200, R"({"like_count": 4})"});
        // The service lives through all rows and its journal grows, so requests are counted from
        // here. The backend is replaced for each row and needs no such mark.
        const size_t before = service.journal().size();
        const SpotlightApiClient client(service.url(), 5.0);
        if (c.error_status < 0) {
            if (c.required) {
                EXPECT_EQ(client.set_like(QStringLiteral("a1"), true).like_count, 4) << c.name;
            } else {
                EXPECT_TRUE(client.get_layout().is_object()) << c.name;
            }
            const auto journal = service.journal();
            ASSERT_EQ(journal.size(), before + 1) << c.name;
            EXPECT_EQ(journal.back().authorization, c.authorization) << c.name;
            EXPECT_EQ(journal.back().method, c.required ? "POST" : "GET") << c.name;
        } else {
            // Status 401 is made by the client itself: the journal has not grown, so the service
            // never saw the request.
            const SpotlightApiError e = api_error([&] { client.set_like(QStringLiteral("a1"), true); });
            EXPECT_EQ(e.message(), QStringLiteral("Please sign in again to use Spotlight interactions."))
                << c.name;
            EXPECT_EQ(e.status_code, c.error_status) << c.name;
            EXPECT_EQ(service.journal().size(), before) << c.name;
        }
        // This is checked for failing rows as well: a signed-out account without credentials must
        // not cause a token request.
        EXPECT_EQ(grants(), c.grants) << c.name;
    }
}

TEST_F(SpotlightTokenTest, ATokenTheServiceRefusesIsDroppedSoTheNextRequestRenews) {
    ASSERT_TRUE(_save_session(QStringLiteral("good-access"), QStringLiteral("good-refresh")).ok);
    // The service refuses a token that the account still holds to be good, as happens when it was
    // revoked before its time ran out.
    service.refuse_token("good-access");
    const SpotlightApiClient client(service.url(), 5.0);
    // The layout needs no token, yet the refused one is neither ignored nor replaced within the
    // call: the caller gets the 401 with the service's own message.
    const SpotlightApiError e = api_error([&] { client.get_layout(); });
    EXPECT_EQ(e.status_code, 401);
    EXPECT_EQ(e.message(), QStringLiteral("Invalid token"));
    EXPECT_EQ(grants(), 0);  // no retry
    // The same client succeeds now: the refused access token was dropped, the refresh token was
    // kept, and one grant renews it. Had the stored token stayed, this call would fail like the
    // first.
    EXPECT_TRUE(client.get_layout().is_object());
    EXPECT_EQ(grants(), 1);
    EXPECT_EQ(service.journal().back().authorization, "Bearer minted-access-1");
}

TEST_F(SpotlightTokenTest, TheTokenGoesToHttpsOrLoopbackAddressesOnly) {
    // The access token is left empty on purpose. Each use of a token must then begin with a grant,
    // so the grant count shows whether the client tried to get one.
    ASSERT_TRUE(_save_session(QString(), QStringLiteral("good-refresh")).ok);
    // This service speaks https with the backend's certificates, the ones the backend's
    // SSL_CERT_FILE stands for. The fixture's own service is the plain one that the redirects
    // below point to.
    FakeSpotlightService secure(backend->certificates());
    const SpotlightApiClient over_https(secure.url(), 5.0);
    EXPECT_TRUE(over_https.get_layout().is_object());
    EXPECT_EQ(secure.journal().back().authorization, "Bearer minted-access-1");
    EXPECT_EQ(grants(), 1);

    // A redirect does not take the exchange, nor the token, off https; on
    // a plain loopback address a request with the token follows none.
    const std::string plain_layout = service.url().toStdString() + "/api/spotlight/layout";
    secure.set_reply("/api/spotlight/layout", {302, "", "text/plain", plain_layout});
    // The redirect from https to plain http is refused by the transport, which looks like a failed
    // request with status 0. On the plain loopback hop the redirect is not followed at all, so its
    // 302 arrives as an ordinary error status.
    EXPECT_EQ(api_error([&] { over_https.get_layout(); }).status_code, 0);
    FakeSpotlightService hop;
    hop.set_reply("/api/spotlight/layout", {302, "", "text/plain", plain_layout});
    EXPECT_EQ(api_error([&] { SpotlightApiClient(hop.url(), 5.0).get_layout(); }).status_code, 302);
    // The target of both redirects was never asked, so neither the request nor its token got
    // there. The grant count is still 1: the minted token was stored and used again.
    EXPECT_EQ(service.count("/api/spotlight/layout"), 0);
    EXPECT_EQ(grants(), 1);

    // A plain-http address elsewhere: no token is fetched or sent. The
    // address takes no connection (documentation range), so the request
    // itself fails fast.
    const SpotlightApiClient plain(QStringLiteral("http://192.0.2.1:9"), 0.3);
    // An operation that needs the token fails with 401 before it connects. The layout does not
    // need one, so it is tried without and fails on the connection, with status 0. A refresh token
    // is stored all the while, and the unchanged count shows that it was not used.
    EXPECT_EQ(api_error([&] { plain.set_like(QStringLiteral("a1"), true); }).status_code, 401);
    EXPECT_EQ(api_error([&] { plain.get_layout(); }).status_code, 0);
    EXPECT_EQ(grants(), 1);
}

}  // namespace
}  // namespace ostrevan
