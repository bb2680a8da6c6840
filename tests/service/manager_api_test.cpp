#include "tests/service/manager_api_fixture.h"

#include "manager/service/view_head_start.h"

#include "tests/support/gate.h"
#include "tests/support/local_server.h"

#include <QFile>

#include <mutex>
#include <set>

namespace ostrevan {
namespace {

using test::ManagerApi;
using test::raw_exchange;
using test::RawReply;
using test::request_text;

// The expiry of 1'700'003'600 is one token lifetime, 3600 seconds, after the fixture clock's
// start, so this test depends on that clock and not on the real time.
TEST_F(ManagerApi, SessionIssuesAFreshTokenWithTheStateSummary) {
    const RawReply reply = get("/ostrevan/figma/session");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(reply.header("content-length"), std::to_string(reply.body.size()));
    expect_cors(reply);
    const Json body = reply.json();
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    // The list is compared whole, so a field added to the answer fails here. The stored keys
    // themselves must stay out of it: the plugin learns whether they exist, not what they are.
    EXPECT_EQ(keys, (std::vector<std::string>{"comfyui_url", "expires_at", "has_comfy_api_key",
                                              "has_recraft_api_key", "ok", "token"}));
    EXPECT_EQ(body["comfyui_url"], u8(comfy.url() + "/"));
    EXPECT_EQ(body["expires_at"], 1'700'003'600);
    EXPECT_EQ(body["has_comfy_api_key"], true);
    const std::string token = body["token"];
    EXPECT_EQ(token.size(), 43u);
    // The alphabet leaves out '=', '+' and '/', so the token goes into a header as it is, and one
    // with padding would fail.
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // Parsing drops the spacing and the order of the members, so the raw text is searched for
    // them.
    EXPECT_NE(reply.body.find("\"ok\": true, \"token\": "), std::string::npos) << reply.body;

    // Every call gives a new token; the earlier one stays valid.
    const std::string second = get("/ostrevan/figma/session").json()["token"];
    // Issuing a second token must not replace the first, or opening another session would cut off
    // a plugin window still using the old one.
    EXPECT_NE(second, token);
    EXPECT_EQ(get("/ostrevan/figma/workflows", {{"Authorization", "Bearer " + token}}).status, 200);
}

TEST_F(ManagerApi, SessionRefusesWhenNotRunningOrNotCalledByThePlugin) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    // Names are compared without regard to case but as a whole: "127.0.0.1.evil.example" starts
    // like an allowed host and is still refused. For Host the port may be 1 to 65535, so 65535
    // passes, while 0, 65536, an empty port and "+80" do not. The long digit strings also catch a
    // parser that overflows into a valid number. An Origin with a port of its own, such as 8443,
    // is another origin.
    const std::vector<Case> cases = {
        {{{"Host", "127.0.0.1:49848"}}, 200},
        // A sandboxed frame may be any web page's: with nobody to ask, refused.
        {{{"Host", "localhost"}, {"Origin", "null"}}, 403},
        {{{"Host", "127.0.0.1:65535"}}, 200},
        {{{"Host", "localhost:1"}}, 200},
        {{{"Origin", "https://www.figma.com"}}, 200},
        {{{"Origin", "https://figma.com"}}, 200},
        {{{"Host", "LocalHost:49848"}, {"Origin", "HTTPS://WWW.Figma.com"}}, 200},
        {{{"Host", "evil.example:49848"}}, 403},
        {{{"Host", "127.0.0.1.evil.example"}}, 403},
        {{{"Origin", "https://evil.example"}}, 403},
        {{{"Origin", "https://www.figma.com.evil.example"}}, 403},
        {{{"Origin", "https://www.figma.com:8443"}}, 403},
        // A port that is no port names another host.
        {{{"Host", "localhost:99999999"}}, 403},
        {{{"Host", "localhost:99999999999999999999"}}, 403},
        {{{"Host", "127.0.0.1:65536"}}, 403},
        {{{"Host", "127.0.0.1:0"}}, 403},
        {{{"Host", "127.0.0.1:"}}, 403},
        {{{"Host", "127.0.0.1:+80"}}, 403},
    };
    for (const Case& c : cases) {
        const RawReply reply = get("/ostrevan/figma/session", c.headers);
        EXPECT_EQ(reply.status, c.status) << c.headers.front().second;
        // The status alone is not enough: a refusal whose body still held a token would hand out
        // the session it refuses.
        EXPECT_EQ(reply.json().contains("token"), c.status == 200);
        if (c.status != 200) {
            EXPECT_TRUE(reply.json()["error"].is_string());
        }
    }

    // The server is not restarted, so the 503 shows that the stored state is consulted again after
    // it has changed.
    save_state([](ServiceState& state) { state.running = false; });
    const RawReply stopped = get("/ostrevan/figma/session");
    EXPECT_EQ(stopped.status, 503);
    EXPECT_EQ(stopped.body, R"({"error": "Ostrevan Manager is not running."})");

    // A state file cut off in the middle of a value cannot be parsed. The session is then refused
    // as if the manager were not running, instead of being issued from earlier or default values.
    QFile damaged(STATE_FILE());
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
    damaged.write(R"({"running": tru)");
    damaged.close();
    EXPECT_EQ(get("/ostrevan/figma/session").status, 503);
}

TEST_F(ManagerApi, TokenCheckAcceptsAnyCaseOfBearerAndRejectsTheRest) {
    const std::string t = token();
    // The scheme matches in any case and spaces around the token are dropped. Another scheme, the
    // scheme alone, the token alone and a token with one extra character in front give 401.
    const std::vector<std::pair<std::string, int>> cases = {
        {"BEARER  " + t + " ", 200}, {"bearer " + t, 200}, {"Basic " + t, 401}, {"Bearer", 401}, {t, 401},
        {"Bearer x" + t, 401},
    };
    for (const auto& [header, status] : cases) {
        EXPECT_EQ(get("/ostrevan/figma/workflows", {{"Authorization", header}}).status, status) << header;
    }
    const RawReply missing = get("/ostrevan/figma/workflows");
    EXPECT_EQ(missing.status, 401);
    EXPECT_EQ(missing.body,
              R"({"error": "Figma session is missing or expired. Reopen the plugin from Figma."})");
    expect_cors(missing);

    // The token has to be the one issued before the clock moved: at 3599 seconds it still works,
    // and at 3600 it is expired, so the expiry moment itself is already outside the session. If
    // auth() fetched a new session here, the last check would see 200.
    clock = clock.load() + 3599.0;
    EXPECT_EQ(get("/ostrevan/figma/workflows", auth()).status, 200);
    clock = clock.load() + 1.0;
    EXPECT_EQ(get("/ostrevan/figma/workflows", auth()).status, 401);
}

TEST_F(ManagerApi, RoutesByExactPathWithoutTheQuery) {
    const RawReply workflows = get("/ostrevan/figma/workflows?x=1", auth());
    EXPECT_EQ(workflows.status, 200);
    EXPECT_EQ(workflows.body, R"({"workflows": []})");

    // The token is checked before the prompt id: the same empty id gives 400 with a session and
    // 401 without one.
    const RawReply empty_id = get("/ostrevan/figma/history/", auth());
    EXPECT_EQ(empty_id.status, 400);
    EXPECT_EQ(empty_id.body, R"({"error": "Prompt id is required."})");
    EXPECT_EQ(get("/ostrevan/figma/history/").status, 401);

    // These go out without a token and get 404, not 401, so the route is looked up before the
    // session is checked. "Workflows" shows that paths are case-sensitive.
    for (const std::string target :
         {"/ostrevan/figma/nothing", "/ostrevan/figma/Workflows", "/", "/ostrevan/figma"}) {
        const RawReply reply = get(target);
        EXPECT_EQ(reply.status, 404) << target;
        EXPECT_EQ(reply.body, R"({"error": "Not found"})");
        expect_cors(reply);
    }
    // A known path with the wrong method counts as no route: a POST to workflows gets 404 even
    // without a token. A method the server does not handle at all, such as PUT, gets 501 instead.
    EXPECT_EQ(post("/ostrevan/figma/workflows", "{}", "application/json", false).status, 404);
    EXPECT_EQ(raw_exchange(port, request_text("PUT", "/ostrevan/figma/prompt", auth())).status, 501);
    // Refused with a body still unread: the body is drained and the answer arrives.
    const std::string body(4 * 1024 * 1024, 'b');
    // Closing a TCP socket while input is still unread can send a reset, which may destroy the
    // answer before the client reads it. Four MiB is enough to leave data under way when the
    // refusal is decided.
    EXPECT_EQ(raw_exchange(port, request_text("PUT", "/ostrevan/figma/prompt",
                                              {{"Content-Length", std::to_string(body.size())}}, body))
                  .status,
              501);
    EXPECT_EQ(get("/ostrevan/figma/recraft/history", auth()).body, R"({"generations": []})");
}

// A browser's preflight request carries no Authorization, so OPTIONS has to succeed without a
// token. It does so for an unknown path as well, because the real request that follows reports the
// 404.
TEST_F(ManagerApi, OptionsAnswersWithCorsHeadersOnly) {
    for (const std::string target : {"/ostrevan/figma/prompt", "/anything?x=1"}) {
        const RawReply reply = raw_exchange(port, request_text("OPTIONS", target));
        EXPECT_EQ(reply.status, 204) << target;
        expect_cors(reply);
        EXPECT_TRUE(reply.body.empty());
        EXPECT_FALSE(reply.has("content-type"));
    }
}

TEST_F(ManagerApi, PromptIsForwardedWithTheStoredKey) {
    // Here extra_data is a string, which has no place for the key. The expected body shows it
    // replaced by an object, while the prompt beside it stays as sent.
    const RawReply reply = post("/ostrevan/figma/prompt", R"({"prompt": {"1": {}}, "extra_data": "text"})");
    EXPECT_EQ(reply.status, 200);
    ASSERT_TRUE(comfy.wait_for_requests(test::kRoutePrompt, 1));
    const test::RecordedRequest sent = comfy.requests_to(test::kRoutePrompt).front();
    // The stored key travels twice, as a header and inside extra_data.
    EXPECT_EQ(sent.header("X-API-Key"), "sk-secret");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.body, R"({"prompt": {"1": {}}, "extra_data": {"api_key_comfy_org": "sk-secret"}})");

    // Without a stored key, the payload goes unchanged and without the header.
    save_state([](ServiceState& state) { state.comfyui_api_key.clear(); });
    post("/ostrevan/figma/prompt", R"({"extra_data": {"a": 1}})");
    ASSERT_TRUE(comfy.wait_for_requests(test::kRoutePrompt, 2));
    const test::RecordedRequest plain = comfy.requests_to(test::kRoutePrompt).back();
    EXPECT_EQ(plain.header("X-API-Key"), "");
    EXPECT_EQ(plain.body, R"({"extra_data": {"a": 1}})");
}

// "[1, 2]" and "\"text\"" are valid JSON and still refused, because the key can only be added to
// an object. The message is the same as for text that does not parse.
TEST_F(ManagerApi, PromptThatIsNoObjectIsRefusedBeforeForwarding) {
    for (const std::string body : {"[1, 2]", "{bad", "\"text\""}) {
        const RawReply reply = post("/ostrevan/figma/prompt", body);
        EXPECT_EQ(reply.status, 400) << body;
        EXPECT_EQ(reply.body, R"({"error": "Prompt payload must be valid JSON."})");
    }
    // Without a session the bad body is not judged: 401 comes before 400.
    EXPECT_EQ(post("/ostrevan/figma/prompt", "[1]", "application/json", false).status, 401);
    EXPECT_TRUE(comfy.requests_to(test::kRoutePrompt).empty());
}

// The status, the body and the content type are ComfyUI's, even for an error. Its other headers
// are dropped, as X-Secret-Header shows, and the CORS headers are the manager's own, without which
// the plugin's page could not read the error.
TEST_F(ManagerApi, ComfyAnswersPassBackUnchanged) {
    test::FakeReply refused;
    refused.status = 400;
    refused.body = R"({"error":{"type":"prompt_outputs_failed_validation"}})";
    refused.content_type = "text/x-comfy";
    refused.headers = {{"X-Secret-Header", "1"}};
    comfy.set_reply(test::kRoutePrompt, refused);
    const RawReply reply = post("/ostrevan/figma/prompt", "{}");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, refused.body);
    EXPECT_EQ(reply.header("content-type"), "text/x-comfy");
    EXPECT_FALSE(reply.has("x-secret-header"));
    expect_cors(reply);
}

TEST_F(ManagerApi, UploadsHistoryAndViewReachTheirComfyRoutes) {
    // No reply has been set for uploads, so the status is left open. It need only differ from 502,
    // which would mean ComfyUI was not reached.
    EXPECT_NE(post("/ostrevan/figma/upload/image", "IMAGEBYTES", "image/png").status, 502);
    EXPECT_NE(post("/ostrevan/figma/upload/video", "VIDEOBYTES", "").status, 502);
    ASSERT_TRUE(comfy.wait_for_requests(test::kRouteUploadImage, 2));
    const auto uploads = comfy.requests_to(test::kRouteUploadImage);
    EXPECT_EQ(uploads[0].body, "IMAGEBYTES");
    EXPECT_EQ(uploads[0].header("Content-Type"), "image/png");
    // Both upload routes lead to the one upload route of ComfyUI, so the video is the second entry
    // in the same record. Its missing content type becomes application/octet-stream.
    EXPECT_EQ(uploads[1].body, "VIDEOBYTES");
    EXPECT_EQ(uploads[1].header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(uploads[1].header("X-API-Key"), "sk-secret");

    comfy.set_history("abc", Json{{"status", "done"}});
    // The id is decoded and then trimmed: "abc%20" becomes "abc " and goes on as "abc".
    const RawReply history = get("/ostrevan/figma/history/abc%20", auth());
    EXPECT_EQ(history.status, 200);
    ASSERT_TRUE(comfy.wait_for_requests(test::kRouteHistory, 1));
    EXPECT_EQ(comfy.requests_to(test::kRouteHistory).front().path, "/history/abc");

    comfy.set_view_file("out.png", "PNGDATA");
    const RawReply view = get("/ostrevan/figma/view?filename=out.png&type=output", auth());
    EXPECT_EQ(view.status, 200);
    EXPECT_EQ(view.body, "PNGDATA");
    EXPECT_EQ(view.header("content-type"), "image/png");
    EXPECT_EQ(comfy.requests_to(test::kRouteView).front().param("type"), "output");
    // The client asks for three of the seven bytes and gets all seven, with 200 and no
    // Content-Range. A partial body under a 200 would look like a complete file.
    const RawReply ranged =
        get("/ostrevan/figma/view?filename=out.png", {auth().front(), {"Range", "bytes=0-2"}});
    EXPECT_EQ(ranged.status, 200);
    EXPECT_EQ(ranged.body, "PNGDATA");
    EXPECT_FALSE(ranged.has("content-range"));

    // A large result travels by another path; it arrives byte for byte.
    std::string image(3 * 1024 * 1024 + 7, '\0');
    // Each byte comes from bits 11 to 18 of its index times an odd number, so a 64 KiB piece put
    // in its neighbour's place changes the content. The seven extra bytes leave the last piece
    // short.
    for (size_t i = 0; i < image.size(); ++i) image[i] = char((i * 2654435761u) >> 11);
    comfy.set_view_file("big.webp", image, "image/webp");
    const RawReply big = get("/ostrevan/figma/view?filename=big.webp", auth());
    EXPECT_EQ(big.status, 200);
    EXPECT_EQ(big.header("content-type"), "image/webp");
    EXPECT_EQ(big.header("content-length"), std::to_string(image.size()));
    EXPECT_TRUE(big.body == image) << big.body.size();
    // A Range from the client is ComfyUI's business, never a cut of ours:
    // past the end, or several, the answer stays ComfyUI's.
    for (const std::string range : {"bytes=0-99999999", "bytes=3145000-", "bytes=0-1,5-9"}) {
        // The image has 3145735 bytes: the first range runs past the end, the second would leave
        // 735 bytes and the third names two pieces. Had the manager applied them itself, the
        // status, the content type or the length would differ.
        const RawReply ranged_big =
            get("/ostrevan/figma/view?filename=big.webp", {auth().front(), {"Range", range}});
        EXPECT_EQ(ranged_big.status, 200) << range;
        EXPECT_EQ(ranged_big.header("content-type"), "image/webp") << range;
        EXPECT_FALSE(ranged_big.has("content-range")) << range;
        EXPECT_TRUE(ranged_big.body == image) << range << " " << ranged_big.body.size();
    }
}

TEST_F(ManagerApi, UnreachableComfyGivesBadGateway) {
    // The address changes in the state without a restart, and the four forwarding routes then fail
    // in the same way, with the manager's own message.
    save_state([](ServiceState& state) { state.comfyui_url = test::closed_url(); });
    const std::vector<RawReply> replies = {
        post("/ostrevan/figma/prompt", "{}"),
        post("/ostrevan/figma/upload/image", "x", "image/png"),
        get("/ostrevan/figma/history/abc", auth()),
        get("/ostrevan/figma/view?filename=a.png", auth()),
    };
    for (const RawReply& reply : replies) {
        EXPECT_EQ(reply.status, 502);
        EXPECT_EQ(reply.body, R"({"error": "Could not reach ComfyUI from Ostrevan Manager."})");
    }
}

TEST_F(ManagerApi, AnAnswerCutShortGivesBadGateway) {
    // The gate is declared before the peer, so it is destroyed after it: handlers that wait on the
    // gate must not outlive it.
    test::Gate gate;
    test::LocalServer peer;
    peer.server().Get("/view", [&gate](const httplib::Request& req, httplib::Response& res) {
        const bool stall = req.has_param("stall");
        if (req.has_param("trickle")) {
            // Each piece comes well within the time-out, the whole far past it.
            res.set_content_provider(1000, "image/png", [&gate](size_t, size_t, httplib::DataSink& sink) {
                // 100 pieces 60 ms apart take about 6 seconds, against a time-out of 500 ms. A
                // limit that began anew with each piece would let this answer through, so the 502
                // shows that the whole exchange is bounded. The wait on the gate doubles as the
                // pause, which lets the handler stop early.
                for (int i = 0; i < 100; ++i) {
                    if (!sink.write("0123456789", 10) || gate.wait(std::chrono::milliseconds(60)))
                        return false;
                }
                return true;
            });
            return;
        }
        // The answer announces 1000 bytes and sends ten. So small an answer is taken whole before
        // its head goes to the client, which is why a clean 502 is still possible.
        res.set_content_provider(1000, "image/png", [&gate, stall](size_t, size_t, httplib::DataSink& sink) {
            sink.write("0123456789", 10);
            if (stall) gate.wait();
            return false;  // the connection drops mid-body
        });
    });
    peer.start();
    save_state([&](ServiceState& state) { state.comfyui_url = peer.url(); });
    restart([](ManagerApiOptions& options) { options.proxy_timeout = std::chrono::milliseconds(500); });
    for (const std::string target : {"/ostrevan/figma/view?filename=a.png", "/ostrevan/figma/view?stall=1",
                                     "/ostrevan/figma/view?trickle=1"}) {
        const RawReply reply = get(target, auth());
        EXPECT_EQ(reply.status, 502) << target;
        EXPECT_EQ(reply.body, R"({"error": "Could not reach ComfyUI from Ostrevan Manager."})") << target;
    }
    // Releases the stalled handler, which would otherwise keep its thread waiting while the peer
    // shuts down. The loop uses EXPECT and not ASSERT so that a failure cannot return past this
    // line.
    gate.open();
}

// A stand-in ComfyUI that keeps connections open and notes each one it
// served a view on; /view?bytes=N answers N bytes of a pattern.
class CountingComfy {
public:
    explicit CountingComfy(size_t keep_alive_requests) {
        peer.server().set_keep_alive_max_count(keep_alive_requests);
        peer.server().Get("/view", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex);
                // The client's port tells connections apart: requests over a kept connection come
                // from the same port and add one entry to the set.
                connections.emplace(req.remote_port);
                ++views;
            }
            res.set_content(pattern(std::stoul(req.get_param_value("bytes"))), "image/webp");
        });
        peer.start();
    }
    // The i / 1000 term shifts the letters by one every thousand bytes. Without it the text would
    // repeat every 26 bytes, and a lost piece of such a length would show only in the size. For
    // example, byte 0 is 'a' and byte 1000 is 'h', where i * 7 alone would give 'g'.
    static std::string pattern(size_t bytes) {
        std::string text(bytes, '\0');
        for (size_t i = 0; i < bytes; ++i) text[i] = char('a' + (i * 7 + i / 1000) % 26);
        return text;
    }
    size_t connection_count() {
        std::lock_guard lock(mutex);
        return connections.size();
    }
    test::LocalServer peer;
    std::mutex mutex;
    std::set<int> connections;
    int views = 0;
};

TEST_F(ManagerApi, ViewsArriveWholeOverAKeptConnectionOrAFreshOne) {
    struct Case {
        const char* name;
        size_t keep_alive_requests;  // ComfyUI closes a connection after so many answers
        size_t most_connections;
    };
    // Two rounds of six sizes make 12 views. With kept connections they must fit on two, which
    // proves reuse; with a close after each answer, 12 allows one connection per view and none
    // spent in vain.
    const Case cases[] = {
        {"ComfyUI keeps its connections", 1000, 2},
        {"ComfyUI closes each after its answer", 1, 12},
    };
    // Small answers are taken whole, larger ones pass on as they arrive.
    const size_t sizes[] = {0, 10, 64 * 1024, 300 * 1000, 3 * 1024 * 1024 + 17, 10};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountingComfy counting(c.keep_alive_requests);
        save_state([&](ServiceState& state) { state.comfyui_url = counting.peer.url(); });
        for (int round = 0; round < 2; ++round) {
            // The order matters: an empty body comes first, and a ten-byte one follows the 3 MiB
            // answer. Bytes of a large answer left unread on a kept connection would show up in
            // the small one.
            for (const size_t bytes : sizes) {
                const RawReply reply = get("/ostrevan/figma/view?bytes=" + std::to_string(bytes), auth());
                EXPECT_EQ(reply.status, 200) << bytes;
                EXPECT_EQ(reply.header("content-type"), "image/webp") << bytes;
                EXPECT_TRUE(reply.body == CountingComfy::pattern(bytes))
                    << bytes << " bytes, " << reply.body.size() << " came";
            }
        }
        // Exactly 12: more would mean that a view was asked twice, fewer that an answer was given
        // without asking.
        EXPECT_EQ(counting.views, 12);
        EXPECT_LE(counting.connection_count(), c.most_connections);
        restart([](ManagerApiOptions&) {});  // its workers end, and with them their connections
    }
}

TEST_F(ManagerApi, AViewDroppedOnAKeptConnectionIsAskedAgainOnAFreshOne) {
    // Each worker keeps a connection of its own: with one worker, the second
    // request surely meets the connection that the first one kept.
    const auto one_worker = [](ManagerApiOptions& options) {
        options.connection.threads = 1;
        options.connection.warm_threads = 1;
    };
    restart(one_worker);
    comfy.set_view_file("a.png", "PNG-A");
    test::FakeReply dropped;
    dropped.close = true;
    EXPECT_EQ(get("/ostrevan/figma/view?filename=a.png", auth()).body, "PNG-A");
    // ComfyUI went away with the connection kept for the next request
    // (restarted, or it closed an idle one just then).
    comfy.queue_replies(test::kRouteView, {dropped});
    // One request from the client becomes two at ComfyUI: the queued drop takes the first, on the
    // kept connection, and the repeat on a fresh one gets the file again.
    const RawReply again = get("/ostrevan/figma/view?filename=a.png", auth());
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, "PNG-A");
    // A dropped request is written down only after its connection is gone.
    ASSERT_TRUE(comfy.wait_for_requests(test::kRouteView, 3));
    // The wait proves that at least three requests came, this line that there were no more: the
    // first view, the dropped one and its single repeat.
    EXPECT_EQ(comfy.requests_to(test::kRouteView).size(), 3u);

    // On a fresh connection a drop is ComfyUI's answer: not asked again.
    restart(one_worker);
    // The restart has just ended the worker and its kept connection, so this drop meets a fresh
    // one. The count goes from 3 to 4, not 5.
    comfy.queue_replies(test::kRouteView, {dropped});
    const RawReply lost = get("/ostrevan/figma/view?filename=a.png", auth());
    EXPECT_EQ(lost.status, 502);
    EXPECT_EQ(lost.body, R"({"error": "Could not reach ComfyUI from Ostrevan Manager."})");
    ASSERT_TRUE(comfy.wait_for_requests(test::kRouteView, 4));
    EXPECT_EQ(comfy.requests_to(test::kRouteView).size(), 4u);
}

// A view is asked of ComfyUI as soon as its request has been read, before a
// worker takes it. That answer is passed on only to the request it was
// asked for: one the worker refuses, or would ask of another ComfyUI, never
// leaves it behind for the next request to read.
TEST_F(ManagerApi, AViewAskedAheadAnswersOnlyTheRequestItWasAskedFor) {
    comfy.set_view_file("a.png", "PNG-A");
    comfy.set_view_file("b.png", "PNG-B");
    const auto view = [this](const std::string& file) {
        return get("/ostrevan/figma/view?filename=" + file, auth());
    };
    // The counter is compared with its value beforehand, and one more is enough: the test needs
    // proof that views do go ahead, not that each of the three did.
    const size_t ahead_before = manager_api_stats().views_sent_ahead;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(view("a.png").body, "PNG-A");
    EXPECT_GE(manager_api_stats().views_sent_ahead, ahead_before + 1);

    const std::string bearer = "Bearer " + token();
    const struct {
        const char* name;
        std::string request;
        int status;
    } refused[] = {
        {"a repeated Host header",
         request_text("GET", "/ostrevan/figma/view?filename=a.png",
                      {{"Host", "127.0.0.1"}, {"Host", "127.0.0.1"}, {"Authorization", bearer}}),
         400},
        {"a line break inside a header",
         "GET /ostrevan/figma/view?filename=a.png HTTP/1.1\r\nAuthorization: " + bearer +
             "\r\nX-Note: one\rtwo\r\n\r\n",
         400},
    };
    // The refused request names a.png and the next one b.png, so an answer left behind would be
    // seen at once as "PNG-A".
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(raw_exchange(port, c.request).status, c.status);
        const RawReply next = view("b.png");
        EXPECT_EQ(next.status, 200);
        EXPECT_EQ(next.body, "PNG-B");
    }

    // The state now names another ComfyUI: what went ahead to the old one
    // is not its answer.
    test::FakeComfyUI other;
    other.start();
    other.set_view_file("a.png", "OTHER-A");
    EXPECT_EQ(view("a.png").body, "PNG-A");
    save_state([&](ServiceState& state) { state.comfyui_url = other.url(); });
    for (int i = 0; i < 2; ++i) EXPECT_EQ(view("a.png").body, "OTHER-A");

    // Nothing is asked ahead for a request without a live session.
    save_state([&](ServiceState& state) { state.comfyui_url = comfy.url(); });
    EXPECT_EQ(view("b.png").body, "PNG-B");
    const size_t asked = comfy.requests_to(test::kRouteView).size();
    const RawReply unknown =
        get("/ostrevan/figma/view?filename=a.png", {{"Authorization", "Bearer not-a-token"}});
    EXPECT_EQ(unknown.status, 401);
    // This view is a marker: once it has been recorded, a request sent ahead for the refused a.png
    // should be in the record too, and the loop below would find it.
    EXPECT_EQ(view("b.png").body, "PNG-B");
    ASSERT_TRUE(comfy.wait_for_requests(test::kRouteView, asked + 1));
    const auto views = comfy.requests_to(test::kRouteView);
    for (size_t i = asked; i < views.size(); ++i) EXPECT_EQ(views[i].param("filename"), "b.png");
}

// Tests the parser on plain text, without a server. The query comes back without its '?', and is
// empty whether or not the '?' is there; the header name matches in any case and its value loses
// the spaces and tabs around it. "%76iew" decodes to "view" but is not taken: the path must be
// spelled as given.
TEST(ViewHeadStart, TakesOnlyAPlainGetOfTheViewWithOneAuthorization) {
    const std::string path = "/ostrevan/figma/view";
    const struct {
        std::string head;
        bool taken;
        std::string query;
        std::string authorization;
    } cases[] = {
        {"GET /ostrevan/figma/view?filename=a.png&type=output HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "authorization:  Bearer tok \t\r\n\r\n",
         true, "filename=a.png&type=output", "Bearer tok"},
        {"GET /ostrevan/figma/view HTTP/1.0\r\nAuthorization: Bearer tok\r\n\r\n", true, "", "Bearer tok"},
        {"GET /ostrevan/figma/view? HTTP/1.1\r\nAuthorization: Bearer tok\r\n\r\n", true, "", "Bearer tok"},
        // Another method, path, spelling or version, or a query that is no URL's.
        {"HEAD /ostrevan/figma/view?a=1 HTTP/1.1\r\nAuthorization: Bearer tok\r\n\r\n", false, "", ""},
        {"GET /ostrevan/figma/viewer?a=1 HTTP/1.1\r\nAuthorization: Bearer tok\r\n\r\n", false, "", ""},
        {"GET /ostrevan/figma/%76iew?a=1 HTTP/1.1\r\nAuthorization: Bearer tok\r\n\r\n", false, "", ""},
        {"GET /ostrevan/figma/view?a=1 HTTP/2\r\nAuthorization: Bearer tok\r\n\r\n", false, "", ""},
        {"GET /ostrevan/figma/view?a=1  HTTP/1.1\r\nAuthorization: Bearer tok\r\n\r\n", false, "", ""},
        {std::string("GET /ostrevan/figma/view?a=\x01 HTTP/1.1\r\nAuthorization: Bearer tok\r\n\r\n"), false,
         "", ""},
        {"GET /ostrevan/figma/view?a=\x7f HTTP/1.1\r\nAuthorization: Bearer tok\r\n\r\n", false, "", ""},
        // No session, or two that may read differently elsewhere.
        {"GET /ostrevan/figma/view?a=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, "", ""},
        {"GET /ostrevan/figma/view?a=1 HTTP/1.1\r\nAuthorization: Bearer a\r\nAUTHORIZATION: Bearer "
         "b\r\n\r\n",
         false, "", ""},
        // Headers after the blank line are the body's.
        {"GET /ostrevan/figma/view?a=1 HTTP/1.1\r\n\r\nAuthorization: Bearer tok\r\n\r\n", false, "", ""},
    };
    for (const auto& c : cases) {
        // The starting text makes an output that was not written visible: for the heads with an
        // empty query, a string that began empty would pass unnoticed. For heads that are not
        // taken, the outputs are not checked.
        std::string query = "unchanged", authorization = "unchanged";
        EXPECT_EQ(view_request_in_head(c.head, path, query, authorization), c.taken) << c.head;
        if (!c.taken) continue;
        EXPECT_EQ(query, c.query) << c.head;
        EXPECT_EQ(authorization, c.authorization) << c.head;
    }
}

TEST_F(ManagerApi, AViewAnswerWithoutALengthArrivesWhole) {
    test::FakeReply chunked;
    chunked.chunked = true;
    chunked.content_type = "video/mp4";
    // A status other than 200 shows that ComfyUI's own is passed on, here without a Range from the
    // client.
    chunked.status = 206;
    chunked.body = CountingComfy::pattern(700 * 1000);
    comfy.set_reply(test::kRouteView, chunked);
    // The second round shows that the first chunked answer was read to its end and left nothing
    // behind to disturb the next one.
    for (int i = 0; i < 2; ++i) {
        const RawReply reply = get("/ostrevan/figma/view?filename=clip.mp4", auth());
        EXPECT_EQ(reply.status, 206);
        EXPECT_EQ(reply.header("content-type"), "video/mp4");
        EXPECT_TRUE(reply.body == chunked.body) << reply.body.size() << " bytes came";
    }
}

TEST_F(ManagerApi, UnusableContentLengthMeansNoBody) {
    for (const std::string length : {"abc", "", "0", "-5", "1.5", "12abc", "<absent>"}) {
        std::vector<std::pair<std::string, std::string>> headers = auth();
        headers.emplace_back("Content-Type", "image/png");
        // "<absent>" is a marker of this test and is not sent: that round has no Content-Length at
        // all, unlike the one with an empty value.
        if (length != "<absent>") headers.emplace_back("Content-Length", length);
        // No body bytes follow: a server that trusted such a length would
        // wait for them and time out instead of forwarding.
        const RawReply reply =
            raw_exchange(port, request_text("POST", "/ostrevan/figma/upload/image", headers));
        EXPECT_NE(reply.status, 0) << length;
        EXPECT_NE(reply.status, 408) << length;
        const auto uploads = comfy.requests_to(test::kRouteUploadImage);
        ASSERT_FALSE(uploads.empty()) << length;
        EXPECT_EQ(uploads.back().body, "") << length;
        EXPECT_EQ(uploads.back().header("Content-Type"), "image/png");
    }
    // Seven lengths, one upload for each: none was refused and none was forwarded twice.
    EXPECT_EQ(comfy.requests_to(test::kRouteUploadImage).size(), 7u);
    // A prompt without a body counts as "{}".
    const RawReply prompt = raw_exchange(port, request_text("POST", "/ostrevan/figma/prompt", auth()));
    EXPECT_NE(prompt.status, 502);
    ASSERT_TRUE(comfy.wait_for_requests(test::kRoutePrompt, 1));
    EXPECT_EQ(comfy.requests_to(test::kRoutePrompt).front().body,
              R"({"extra_data": {"api_key_comfy_org": "sk-secret"}})");
}

TEST_F(ManagerApi, RecraftChecksItsRequestBeforeTheBackend) {
    struct Case {
        std::string body;
        int status;
        std::string error;
    };
    // The second case breaks two rules, a blank prompt and n of 9, and reports the prompt, which
    // fixes the order of the checks. 1e16 is beyond a 32-bit int, and C++ leaves such a conversion
    // from floating point undefined, so the range has to be judged on the wider value.
    const std::vector<Case> cases = {
        {"[1]", 400, "Recraft payload must be valid JSON."},
        {R"({"prompt": "  ", "n": 9})", 400, "Prompt is required."},
        {R"({"prompt": "cat", "n": 5})", 400, "n must be between 1 and 4."},
        {R"({"prompt": "cat", "n": -1})", 400, "n must be between 1 and 4."},
        {R"({"prompt": "cat", "n": "7"})", 400, "n must be between 1 and 4."},
        {R"({"prompt": "cat", "n": 1e16})", 400, "n must be between 1 and 4."},
    };
    for (const Case& c : cases) {
        const RawReply reply = post("/ostrevan/figma/recraft/generate", c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.json()["error"], c.error) << c.body;
    }
}

TEST(ManagerApiServer, SecondStartKeepsTheServerAndATakenPortFails) {
    test::TestHome home;
    ManagerApiOptions options;
    // Port 0 lets the system pick a free port, so the real one has to be asked for after the
    // start.
    options.port = 0;
    ASSERT_TRUE(start_manager_api_server(options));
    const int port = manager_api_server_port();
    // With port 0 a second server would get a port of its own, so the unchanged number shows that
    // the first one was kept, although the call reports success.
    EXPECT_TRUE(start_manager_api_server(options));
    EXPECT_EQ(manager_api_server_port(), port);
    stop_manager_api_server();
    EXPECT_EQ(manager_api_server_port(), 0);
    stop_manager_api_server();  // none runs: nothing happens

    test::FakeComfyUI taken;
    taken.start();
    options.port = taken.port();
    EXPECT_FALSE(start_manager_api_server(options));
    EXPECT_EQ(manager_api_server_port(), 0);
}

}  // namespace
}  // namespace ostrevan
