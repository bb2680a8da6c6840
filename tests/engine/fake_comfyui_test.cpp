// The fake ComfyUI that later tests rely on: its default answers, its
// programming and ComfyUI's guard against web pages.
#include "tests/support/fake_comfyui.h"

#include "manager/app/http_client.h"
#include "tests/support/test_home.h"

#include <gtest/gtest.h>

namespace ostrevan {
namespace {

using namespace std::chrono_literals;
using test::FakeComfyUI;
using test::FakeReply;

// gtest builds a new fixture object for every test, so prompts, uploads, user files and programmed
// replies of one test do not reach the next. The exact counts checked below, such as two uploads
// and three status requests, rest on this.
class FakeComfyUITest : public test::HomeTest {
protected:
    void SetUp() override { comfy.start(); }

    // Sends one request and blocks for the reply, bounded by the 5 s time-out so that a stuck fake
    // fails the test instead of hanging it. The path is appended to the fake's URL as it stands:
    // callers write the query and escapes such as %2F themselves.
    HttpResponse call(const QString& method, const QString& path, const QByteArray& body = {},
                      HttpHeaders headers = {}) {
        HttpRequest req;
        req.method = method;
        req.url = comfy.url() + path;
        req.body = body;
        req.headers = std::move(headers);
        req.timeout = 5s;
        return http_request(req);
    }
    // A body that does not parse becomes a null Json, so comparisons and contains() on it fail as
    // plain expectations. Taking a string out of it with get() would throw, so the status is
    // asserted before the prompt id is read.
    Json json_of(const HttpResponse& r) {
        const auto j = parse_json(r.body.toStdString());
        return j ? *j : Json();
    }

    FakeComfyUI comfy;
};

TEST_F(FakeComfyUITest, PromptUploadHistoryViewAndUserData) {
    HttpResponse r = call(QStringLiteral("POST"), QStringLiteral("/prompt"),
                          R"({"prompt": {"3": {"class_type": "KSampler"}}, "client_id": "c1"})");
    ASSERT_EQ(r.status, 200);
    const std::string id = json_of(r)["prompt_id"].get<std::string>();
    EXPECT_EQ(comfy.prompt_ids(), std::vector<std::string>{id});
    EXPECT_EQ(json_of(r)["node_errors"], Json::object());
    // Valid JSON without a "prompt" key: the refusal must carry both the 400 and the error type
    // that a client can branch on.
    r = call(QStringLiteral("POST"), QStringLiteral("/prompt"), R"({"client_id": "c1"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json_of(r)["error"]["type"], "no_prompt");

    // A queued prompt with no history entry gives an empty object. After set_history the same
    // request gives an object keyed by the prompt id.
    EXPECT_EQ(json_of(call(QStringLiteral("GET"), QStringLiteral("/history/") + qstr(id))), Json::object());
    comfy.set_history(id, Json{{"outputs", {{"9", {{"images", Json::array()}}}}}});
    EXPECT_TRUE(json_of(call(QStringLiteral("GET"), QStringLiteral("/history/") + qstr(id))).contains(id));

    // Two parts divided by the boundary XyZ; the closing delimiter ends in two more dashes. The
    // CRLF before a delimiter belongs to the delimiter, so the image is just the seven bytes
    // PNGDATA, as checked below.
    const QByteArray multipart =
        "--XyZ\r\nContent-Disposition: form-data; name=\"image\"; filename=\"in.png\"\r\nContent-Type: "
        "image/png\r\n\r\nPNGDATA\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"subfolder\"\r\n\r\nostrevan\r\n--XyZ--\r\n";
    const HttpHeaders form = {
        {QStringLiteral("Content-Type"), QStringLiteral("multipart/form-data; boundary=XyZ")}};
    r = call(QStringLiteral("POST"), QStringLiteral("/upload/image"), multipart, form);
    EXPECT_EQ(json_of(r), (Json{{"name", "in.png"}, {"subfolder", "ostrevan"}, {"type", "input"}}));
    // The same form again must not replace the first upload: the stored name gets a counter, and
    // the client has to use the name from the reply, not the one it sent.
    r = call(QStringLiteral("POST"), QStringLiteral("/upload/image"), multipart, form);
    EXPECT_EQ(json_of(r)["name"], "in (1).png");
    const auto uploads = comfy.requests_to(test::kRouteUploadImage);
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].files.at("image"), std::make_pair(std::string("in.png"), std::string("PNGDATA")));
    EXPECT_EQ(uploads[0].param("subfolder"), "ostrevan");

    EXPECT_EQ(call(QStringLiteral("GET"), QStringLiteral("/view?filename=out.png&type=output")).status, 404);
    // No content type is passed here and the bytes are no real PNG, yet the reply must be labelled
    // image/png.
    comfy.set_view_file("out.png", "IMAGE");
    r = call(QStringLiteral("GET"), QStringLiteral("/view?filename=out.png&type=output"));
    EXPECT_EQ(r.body, "IMAGE");
    EXPECT_EQ(r.header(QStringLiteral("Content-Type")), QStringLiteral("image/png"));

    // The escaped slash keeps folder and file in one path segment, and the fake stores them under
    // the decoded name workflows/a.json. Requests with and without the /api prefix reach the same
    // store: the file is written with it and read back without it.
    EXPECT_EQ(call(QStringLiteral("GET"), QStringLiteral("/api/userdata/workflows%2Fa.json")).status, 404);
    EXPECT_EQ(call(QStringLiteral("POST"), QStringLiteral("/api/userdata/workflows%2Fa.json"), "{}").status,
              200);
    EXPECT_EQ(comfy.userdata_file("workflows/a.json"), std::optional<std::string>("{}"));
    // With overwrite=false an existing file gives 409. The read that follows still gets "{}",
    // which proves that "x" was not stored.
    EXPECT_EQ(
        call(QStringLiteral("POST"), QStringLiteral("/userdata/workflows%2Fa.json?overwrite=false"), "x")
            .status,
        409);
    EXPECT_EQ(call(QStringLiteral("GET"), QStringLiteral("/userdata/workflows%2Fa.json")).body, "{}");
    EXPECT_EQ(json_of(call(QStringLiteral("GET"), QStringLiteral("/userdata?dir=workflows"))),
              Json::array({"a.json"}));
    EXPECT_EQ(call(QStringLiteral("DELETE"), QStringLiteral("/api/userdata/workflows%2Fa.json")).status, 204);
    EXPECT_FALSE(comfy.userdata_file("workflows/a.json"));
}

TEST_F(FakeComfyUITest, ProgrammedRepliesAndRecording) {
    FakeReply reply;
    reply.status = 503;
    reply.body = "busy";
    reply.content_type = "text/plain";
    reply.headers = {{"Retry-After", "1"}};
    comfy.set_reply(test::kRouteSystemStats, reply);
    HttpResponse r = call(QStringLiteral("GET"), QStringLiteral("/system_stats"), {},
                          {{QStringLiteral("X-Probe"), QStringLiteral("1")}});
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "busy");
    EXPECT_EQ(r.header(QStringLiteral("Retry-After")), QStringLiteral("1"));

    // A fresh reply drops the 503, body and header set above. Closing the connection without an
    // answer shows up at the client as status 0 with an error kind.
    reply = FakeReply{};
    reply.close = true;
    comfy.set_reply(test::kRouteSystemStats, reply);
    r = call(QStringLiteral("GET"), QStringLiteral("/system_stats"));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.error_kind, HttpError::None);

    comfy.clear_reply(test::kRouteSystemStats);
    r = call(QStringLiteral("GET"), QStringLiteral("/system_stats"));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(json_of(r)["devices"].is_array());

    // All three requests are recorded, the one cut off included, which is why the last reply is at
    // index 2. The header was sent as X-Probe and is looked up in lower case.
    const auto seen = comfy.requests_to(test::kRouteSystemStats);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].header("x-probe"), "1");
    EXPECT_EQ(seen[0].status, 503);
    EXPECT_EQ(seen[2].status, 200);
}

TEST_F(FakeComfyUITest, OriginGuardAsComfyUIHasItWithoutCors) {
    const QString host = QStringLiteral("127.0.0.1:%1").arg(comfy.port());
    struct Case {
        const char* name;
        HttpHeaders headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"no origin", {}, 200},
        {"same origin", {{QStringLiteral("Origin"), QStringLiteral("http://") + host}}, 200},
        {"origin without port", {{QStringLiteral("Origin"), QStringLiteral("http://127.0.0.1")}}, 200},
        {"web page", {{QStringLiteral("Origin"), QStringLiteral("https://evil.example")}}, 403},
        {"other loopback name",
         {{QStringLiteral("Origin"), QStringLiteral("http://localhost:%1").arg(comfy.port())}},
         403},
        {"cross-site fetch", {{QStringLiteral("Sec-Fetch-Site"), QStringLiteral("cross-site")}}, 403},
        {"same-site fetch", {{QStringLiteral("Sec-Fetch-Site"), QStringLiteral("same-origin")}}, 200},
    };
    // Every row runs twice. With the guard off even the refused origins must get 200, so a 403 can
    // come from nothing but the guard.
    for (const bool enforce : {false, true}) {
        comfy.set_origin_guard(enforce);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (enforce ? " guarded" : " open"));
            EXPECT_EQ(call(QStringLiteral("GET"), QStringLiteral("/system_stats"), {}, c.headers).status,
                      enforce ? c.status : 200);
        }
    }
}

}  // namespace
}  // namespace ostrevan
