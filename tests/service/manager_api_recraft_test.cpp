// Vector generation through the hosted backend: the backend call, the
// fetched images, the answer and the history file.
#include "tests/service/manager_api_fixture.h"

#include "manager/account/account_session.h"
#include "manager/app/config.h"
#include "tests/support/local_server.h"
#include "tests/support/test_tls.h"

#include <QRegularExpression>

#include <thread>

// GCC 12 at -O3 sees an impossible memcpy size in std::string's
// operator+(const char*, std::string&&) once inlined, which these tests use
// to build texts: a false positive of GCC 12's -Wstringop-overflow (the kind
// its meta-bug 88443 collects). Only this warning is off, and only in this
// file (popped at its end, as the unity build joins files).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif

namespace ostrevan {
namespace {

using test::RawReply;

// Follows a generation request from the local API through one backend call and a fetch for each
// image address to the answer and the history file on disk. One HTTPS server in the fixture plays
// both the backend and the image host. SetUp points the certificate file and the AppContext at it
// before the base fixture starts. Tests choose the backend's next reply with answer_with(), post a
// prompt, then compare the answer, the recorded calls and the history. The reply and the record
// are shared with the server's threads and guarded by one mutex.
constexpr const char* kSvg = "  \n<svg xmlns=\"http://www.w3.org/2000/svg\"><rect/></svg>";

// What one backend request carried. A header that was not sent is stored as an empty string, which
// the signed-out check relies on.
struct BackendCall {
    std::string path;
    std::string apikey;
    std::string authorization;
    std::string body;
};

// The hosted backend and the image host, both behind one HTTPS server that
// the test's CA vouches for.
class Recraft : public test::ManagerApi {
protected:
    void SetUp() override {
        certs = test::make_test_certificates(home.path(), {QStringLiteral("localhost")});
        // Kept apart from the value, because an unset variable and an empty one both read as
        // empty, and TearDown has to restore the right one of the two.
        had_ca_ = qEnvironmentVariableIsSet("SSL_CERT_FILE");
        old_ca_ = qgetenv("SSL_CERT_FILE");
        // OpenSSL takes its default CA file from this variable. It must name the test's CA before
        // the first HTTPS call, or the server's certificate would be rejected.
        qputenv("SSL_CERT_FILE", certs.ca_file.toLocal8Bit());
        https = std::make_unique<test::LocalServer>(certs.cert_file, certs.key_file);
        https->server().Post("/functions/v1/desktop-recraft-generate",
                             [this](const httplib::Request& req, httplib::Response& res) {
                                 std::lock_guard lock(mutex);
                                 calls.push_back({req.path, req.get_header_value("apikey"),
                                                  req.get_header_value("Authorization"), req.body});
                                 res.status = backend_status;
                                 res.set_content(backend_body, "application/json");
                             });
        https->server().Get("/img/plain.svg", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kSvg, "image/svg+xml");
        });
        https->server().Get("/img/latin1.svg", [](const httplib::Request&, httplib::Response& res) {
            // The byte E9 is "é" in ISO-8859-1 but not valid UTF-8 on its own, so it can only
            // reach the JSON answer if the declared charset is used to convert it.
            res.set_content("<svg>caf\xe9</svg>", "image/svg+xml; charset=ISO-8859-1");
        });
        https->server().Get("/img/declared.svg", [](const httplib::Request&, httplib::Response& res) {
            // Starts with an XML declaration instead of the svg element, and is expected to yield
            // no SVG.
            res.set_content("<?xml version=\"1.0\"?><svg/>", "image/svg+xml");
        });
        https->server().Get("/img/huge.svg", [](const httplib::Request&, httplib::Response& res) {
            // Appended rather than joined with +: GCC 12 at -O3 warns falsely
            // on operator+(const char*, std::string&&) for a string this long.
            std::string svg = "<svg>";
            // Well-formed, but more than 6 MiB long, so that only its size can rule it out.
            svg.append(6 * 1024 * 1024, ' ').append("</svg>");
            res.set_content(svg, "image/svg+xml");
        });
        https->server().Get("/img/to-http.svg", [this](const httplib::Request&, httplib::Response& res) {
            // The request starts on https and is sent on to plain http, so checking just the first
            // address would not be enough.
            res.set_redirect(u8(plain_image_url()));
        });
        https->start();

        AppContext context = AppContext::current();
        // The slash at the end is deliberate: the recorded path must still start with a single
        // one.
        context.env.supabase_url = QStringLiteral("https://localhost:%1/").arg(https->port());
        context.env.supabase_anon_key = QStringLiteral("public-anon-key");
        AppContext::install(context);
        test::ManagerApi::SetUp();
        comfy.set_view_file("plain.svg", kSvg, "image/svg+xml");
    }
    void TearDown() override {
        // Undone in reverse: the base fixture first, then the server it was pointed at, and the
        // certificate variable last.
        test::ManagerApi::TearDown();
        https.reset();
        if (had_ca_) {
            qputenv("SSL_CERT_FILE", old_ca_);
        } else {
            qunsetenv("SSL_CERT_FILE");
        }
    }

    std::string image(const std::string& name) const {
        return u8(QStringLiteral("https://localhost:%1/img/").arg(https->port())) + name;
    }
    // The same SVG served over plain http (by the fake ComfyUI).
    QString plain_image_url() const { return comfy.url() + QStringLiteral("/view?filename=plain.svg"); }
    void answer_with(int status, const std::string& body) {
        std::lock_guard lock(mutex);
        backend_status = status;
        backend_body = body;
    }
    Json history_file() const {
        // Text that does not parse gives a null value of size 0, so a test fails on its size check
        // instead of on an exception.
        return parse_json(home.read(QStringLiteral(".ostrevan/figma_recraft_history.json")).toStdString())
            .value_or(Json());
    }

    test::TestCertificates certs;
    std::unique_ptr<test::LocalServer> https;
    std::mutex mutex;
    std::vector<BackendCall> calls;
    // The default is a success with no items. A test that leaves it alone makes backend calls but
    // generates nothing.
    int backend_status = 200;
    std::string backend_body = R"({"items": []})";

private:
    bool had_ca_ = false;
    QByteArray old_ca_;
};

TEST_F(Recraft, CallsTheBackendFunctionWithTheKeyAndTheAccountToken) {
    ASSERT_TRUE(_save_session(QStringLiteral("user-session-token"), QStringLiteral("user-refresh-token")).ok);
    // The body is rebuilt rather than passed through: " a fox " is trimmed, the text "2" becomes
    // the number 2, the missing style gets its default and the unknown `extra` is dropped.
    const RawReply reply =
        post("/ostrevan/figma/recraft/generate", R"({"prompt": " a fox ", "n": "2", "extra": 1})");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, R"({"items": []})");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, "/functions/v1/desktop-recraft-generate");
    EXPECT_EQ(calls[0].apikey, "public-anon-key");
    EXPECT_EQ(calls[0].authorization, "Bearer user-session-token");
    EXPECT_EQ(calls[0].body, R"({"prompt": "a fox", "style": "vector_illustration", "n": 2})");

    // Signed out: the public key alone.
    ASSERT_TRUE(account_sign_out().ok);
    // Without a session no Authorization header goes out, while the public key still does. The
    // style is trimmed like the prompt, and a missing `n` becomes 1.
    post("/ostrevan/figma/recraft/generate", R"({"prompt": "owl", "style": " flat "})");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].authorization, "");
    EXPECT_EQ(calls[1].body, R"({"prompt": "owl", "style": "flat", "n": 1})");
    // Nothing was generated, so no history was written.
    EXPECT_FALSE(QFile::exists(home.file(QStringLiteral(".ostrevan/figma_recraft_history.json"))));
}

TEST_F(Recraft, BackendOutcomesMapToStatuses) {
    struct Case {
        int backend_status;
        std::string backend_body;
        int status;
        std::string error_pattern;
    };
    // A backend 4xx becomes 400 and a 5xx becomes 502. The text comes from `error` or `message`
    // where the body has one, else it names the status, as for 402. A reply that makes no sense as
    // a result, such as a 200 that is not JSON or a redirect, becomes 500 with a fixed prefix.
    const std::vector<Case> cases = {
        {400, R"({"error": "Prompt violates the content policy"})", 400,
         "^Prompt violates the content policy$"},
        {402, "payment required", 400, "HTTP 402"},
        {503, R"({"message": "upstream busy"})", 502, "^upstream busy$"},
        {200, "not json", 500, "^Recraft generation failed: .*JSON"},
        {301, "", 500, "^Recraft generation failed: .*301"},
    };
    for (const Case& c : cases) {
        answer_with(c.backend_status, c.backend_body);
        const RawReply reply = post("/ostrevan/figma/recraft/generate", R"({"prompt": "cat"})");
        EXPECT_EQ(reply.status, c.status) << c.backend_status;
        const std::string error = reply.json().value("error", "");
        // The patterns match anywhere unless anchored, so "HTTP 402" accepts wording around it
        // while "^upstream busy$" demands the backend's exact text.
        EXPECT_TRUE(QString::fromStdString(error).contains(
            QRegularExpression(QString::fromStdString(c.error_pattern))))
            << c.backend_status << ": " << error;
    }

    // No backend listening: a backend failure; a backend address that is
    // not https is refused before anything is sent.
    AppContext context = AppContext::current();
    // The changed context is installed while the server runs and must apply to the next request.
    context.env.supabase_url = QStringLiteral("https://127.0.0.1:%1").arg(test::closed_port());
    AppContext::install(context);
    EXPECT_EQ(post("/ostrevan/figma/recraft/generate", R"({"prompt": "cat"})").status, 502);
    context.env.supabase_url = QStringLiteral("http://localhost:%1").arg(https->port());
    AppContext::install(context);
    // The requests above did reach the backend, so the check compares counts instead of expecting
    // none.
    const size_t before = calls.size();
    const RawReply plain = post("/ostrevan/figma/recraft/generate", R"({"prompt": "cat"})");
    EXPECT_EQ(plain.status, 500);
    EXPECT_EQ(calls.size(), before);
}

TEST_F(Recraft, ItemsFetchTheirImagesOverHttpsOnlyAndGoToTheHistory) {
    // Nine entries, of which the plain string is skipped, leaving eight. Positions after it move
    // up by one: r3 is items[2] and r8 is items[7]. The second entry has no id and holds its
    // address one level down, with spaces around it.
    answer_with(200,
                dump_json(Json{{"items", Json::array({
                                             Json{{"id", " r1 "}, {"url", image("plain.svg")}},
                                             Json{{"image", Json{{"url", " " + image("latin1.svg") + " "}}}},
                                             "not an item",
                                             Json{{"id", "r3"}, {"url", image("declared.svg")}},
                                             Json{{"id", "r4"}, {"url", u8(plain_image_url())}},
                                             Json{{"id", "r5"}, {"url", image("huge.svg")}},
                                             Json{{"id", "r6"}, {"url", image("to-http.svg")}},
                                             Json{{"id", "r7"}, {"url", image("missing.svg")}},
                                             Json{{"id", "r8"}},
                                         })}},
                          kJsonCompact));
    const RawReply reply =
        post("/ostrevan/figma/recraft/generate", R"({"prompt": "café", "style": "icon", "n": 4})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Json items = reply.json()["items"];
    // The request asked for four, but all eight usable items come back: `n` is passed to the
    // backend and does not cut the answer.
    ASSERT_EQ(items.size(), 8u);
    // The id is trimmed, but the SVG keeps the blank line and spaces that kSvg starts with.
    EXPECT_EQ(items[0], (Json{{"id", "r1"}, {"url", image("plain.svg")}, {"svg", kSvg}}));
    // An item without an id gets one made up of the prefix and 16 hex digits.
    EXPECT_TRUE(QString::fromStdString(items[1]["id"])
                    .contains(QRegularExpression(QStringLiteral("^recraft-[0-9a-f]{16}$"))));
    EXPECT_EQ(items[1]["url"], image("latin1.svg"));
    EXPECT_EQ(items[1]["svg"], "<svg>café</svg>");
    // Six ways to end up without an SVG: an XML declaration first, a plain http address, too large
    // a file, a redirect to http, a path that is not served, and no address at all. None of them
    // fails the whole request.
    for (size_t i = 2; i < 8; ++i) EXPECT_EQ(items[i]["svg"], "") << items[i]["id"];
    // The address is handed on even where it was not fetched.
    EXPECT_EQ(items[3]["url"], u8(plain_image_url()));
    EXPECT_EQ(items[7]["url"], "");

    const Json history = history_file();
    ASSERT_EQ(history.size(), 8u);
    // Field names differ from the answer's: `url` becomes `svg_url` and `svg` becomes
    // `svg_content`. The quarter second of the fixture's clock is written as six digits.
    EXPECT_EQ(history[0], (Json{{"id", "r1"},
                                {"prompt", "café"},
                                {"style", "icon"},
                                {"svg_url", image("plain.svg")},
                                {"svg_content", kSvg},
                                {"created_at", "2023-11-14T22:13:20.250000Z"}}));
    // A missing SVG is an empty string in the answer but null in the history.
    EXPECT_TRUE(history[2]["svg_content"].is_null());
    // A generated id must be the same in both places, or the client could not match its item to
    // the stored one.
    EXPECT_EQ(history[1]["id"], items[1]["id"]);
    // Written indented, non-ASCII escaped.
    const QByteArray raw = home.read(QStringLiteral(".ostrevan/figma_recraft_history.json"));
    // Checked on the raw bytes, since indentation and escapes are gone once the file is parsed.
    EXPECT_TRUE(raw.startsWith("[\n  {\n    \"id\": \"r1\""));
    EXPECT_TRUE(raw.contains("caf\\u00e9"));
    EXPECT_EQ(get("/ostrevan/figma/recraft/history", auth()).json()["generations"], history);
    // Neither the plain address nor the redirect to it was asked for.
    EXPECT_TRUE(comfy.requests_to(test::kRouteView).empty());
}

TEST_F(Recraft, HistoryKeepsTheNewestHundredAndTakesConcurrentGenerations) {
    Json old = Json::array();
    for (int i = 0; i < 100; ++i) old.push_back(Json{{"id", "old" + std::to_string(i)}});
    // The file starts with a UTF-8 byte order mark, which a strict JSON parser may reject. All 100
    // entries must still be read, or the next save would lose them.
    home.write(QStringLiteral(".ostrevan/figma_recraft_history.json"),
               "\xEF\xBB\xBF" + QByteArray::fromStdString(dump_json(old)));
    EXPECT_EQ(get("/ostrevan/figma/recraft/history", auth()).json()["generations"].size(), 100u);

    // A whole second, so `created_at` is written without a fraction, unlike the entry in the test
    // above.
    clock = 1'700'000'000.0;
    answer_with(200, R"({"items": [{"id": "new"}]})");
    ASSERT_EQ(post("/ostrevan/figma/recraft/generate", R"({"prompt": "x"})").status, 200);
    Json history = history_file();
    ASSERT_EQ(history.size(), 100u);
    // New entries go in front. One new and 100 old make 101, so the last, old99, falls off and
    // old98 ends the list.
    EXPECT_EQ(history[0]["id"], "new");
    EXPECT_EQ(history[0]["created_at"], "2023-11-14T22:13:20Z");
    EXPECT_EQ(history[1]["id"], "old0");
    EXPECT_EQ(history[99]["id"], "old98");

    // More new items than the history keeps: the first hundred of them.
    Json many = Json::array();
    for (int i = 0; i < 120; ++i) many.push_back(Json{{"id", "many" + std::to_string(i)}});
    answer_with(200, dump_json(Json{{"items", many}}, kJsonCompact));
    // The limit of 100 applies to the file; the caller still gets all 120 items.
    ASSERT_EQ(post("/ostrevan/figma/recraft/generate", R"({"prompt": "x"})").json()["items"].size(), 120u);
    history = history_file();
    ASSERT_EQ(history.size(), 100u);
    EXPECT_EQ(history[0]["id"], "many0");
    EXPECT_EQ(history[99]["id"], "many99");
    answer_with(200, R"({"items": [{"id": "new"}]})");

    // Generations that finish together all reach the file.
    home.write(QStringLiteral(".ostrevan/figma_recraft_history.json"), "[]");
    // Fetched once here and copied into each thread, so the threads do not call the fixture's
    // token helper at the same time.
    const std::string bearer = "Bearer " + token();
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        // Each request adds one entry by reading, extending and writing the same file. If two of
        // them overlapped there, one would overwrite the other's entry and the count below would
        // fall short of six.
        threads.emplace_back([this, bearer] {
            const std::string body = R"({"prompt": "x"})";
            test::raw_exchange(port, test::request_text("POST", "/ostrevan/figma/recraft/generate",
                                                        {{"Authorization", bearer},
                                                         {"Content-Length", std::to_string(body.size())}},
                                                        body));
        });
    }
    for (std::thread& t : threads) t.join();
    // Read right after the joins without waiting, so an entry has to be on disk by the time its
    // answer reaches the client.
    EXPECT_EQ(history_file().size(), 6u);

    // A damaged or non-list file reads as empty.
    for (const QByteArray& bad : {QByteArray("{\"a\": 1}"), QByteArray("[broken")}) {
        home.write(QStringLiteral(".ostrevan/figma_recraft_history.json"), bad);
        EXPECT_EQ(get("/ostrevan/figma/recraft/history", auth()).body, R"({"generations": []})");
    }
}

}  // namespace
}  // namespace ostrevan

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic pop
#endif
