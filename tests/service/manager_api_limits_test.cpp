// The limits that keep the local API serving: tokens, body and header
// sizes, stalled and hanging clients, malformed requests, the prompt id and
// where the stored key may go.
#include "tests/service/manager_api_fixture.h"

#include "tests/support/gate.h"
#include "tests/support/local_server.h"

#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <thread>

namespace ostrevan {
namespace {

using test::HeaderList;
using test::ManagerApi;
using test::raw_exchange;
using test::RawReply;
using test::request_text;

// Sends the bytes on a fresh connection and closes it without reading.
void send_and_drop(int port, const std::string& bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // A fatal assertion returns from this helper only, and needs its void return type. The caller
    // carries on with its next connection.
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Empty input still connects and then closes, which is the case of a client that opens a
    // connection and says nothing.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && !bytes.empty()) {
        // The server may have closed its end already. MSG_NOSIGNAL turns that into an error
        // return; without it SIGPIPE would end the whole test process. The result is ignored
        // because a partial send is as good a malformed request as a full one.
        [[maybe_unused]] const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
}

TEST_F(ManagerApi, OnlyTheNewestTokensStayLive) {
    restart([](ManagerApiOptions& options) { options.max_tokens = 3; });
    std::vector<std::string> tokens;
    // All four are issued before the first is tried, because using a token changes its place in
    // the eviction order. With room for three, the fourth pushes out the first, hence the single
    // 401.
    for (int i = 0; i < 4; ++i) tokens.push_back(get("/ostrevan/figma/session").json()["token"]);
    const std::vector<int> expected = {401, 200, 200, 200};
    for (size_t i = 0; i < tokens.size(); ++i) {
        EXPECT_EQ(get("/ostrevan/figma/workflows", {{"Authorization", "Bearer " + tokens[i]}}).status,
                  expected[i])
            << i;
    }
}

TEST_F(ManagerApi, AFullStoreDropsTokensNeverUsedBeforeOneInUse) {
    restart([](ManagerApiOptions& options) { options.max_tokens = 4; });
    // The check is itself a use: a token that works here counts as in use from then on. The order
    // of these calls therefore decides which token goes next.
    const auto works = [this](const std::string& token) {
        return get("/ostrevan/figma/workflows", {{"Authorization", "Bearer " + token}}).status == 200;
    };
    const auto issue = [this] { return get("/ostrevan/figma/session").json().value("token", ""); };
    const std::string plugin = issue();
    ASSERT_TRUE(works(plugin));
    const std::string idle = issue();
    // The store holds four, one of them taken by `plugin`. The 20 new tokens rotate through the
    // other three places and push `idle` out on the way.
    for (int i = 0; i < 20; ++i) ASSERT_FALSE(issue().empty()) << i;
    EXPECT_TRUE(works(plugin)) << "a token in use went before tokens never used";
    EXPECT_FALSE(works(idle));

    // With every token in use, the least recently used goes.
    std::vector<std::string> used;
    // Each new token replaces one that was not used and is then used at once. After three rounds
    // the store holds `plugin` and these three, all in use.
    for (int i = 0; i < 3; ++i) {
        used.push_back(issue());
        ASSERT_TRUE(works(used.back())) << i;
    }
    // From least to most recently used the order is now `plugin`, the second, the third, the
    // first. The next token must therefore cost `plugin` its place, although it was once preferred
    // over unused ones.
    ASSERT_TRUE(works(used.front()));
    const std::string newest = issue();
    EXPECT_FALSE(works(plugin));
    for (const std::string& token : used) EXPECT_TRUE(works(token));
    EXPECT_TRUE(works(newest));
}

TEST_F(ManagerApi, BodiesAboveTheRouteLimitAreRefusedAndDrained) {
    // 16 MiB of text plus 9 bytes of JSON around it, so the body is only just above 16 MiB.
    const std::string big_prompt = "{\"x\": \"" + std::string(16 * 1024 * 1024, 'a') + "\"}";
    const RawReply prompt = post("/ostrevan/figma/prompt", big_prompt);
    EXPECT_EQ(prompt.status, 413);
    EXPECT_EQ(prompt.body, R"({"error": "Request body is too large."})");
    // Refusals need the CORS headers as well, or a web page could not read the error.
    expect_cors(prompt);
    const RawReply recraft = post("/ostrevan/figma/recraft/generate", std::string(1024 * 1024 + 1, ' '));
    EXPECT_EQ(recraft.status, 413);
    EXPECT_TRUE(comfy.requests_to(test::kRoutePrompt).empty());

    // A refused caller's body is read to its end too, so the answer arrives.
    const std::string upload(3 * 1024 * 1024, 'u');
    // The last argument leaves out the token. If the server closed with 3 MiB partly unread, TCP
    // could reset the connection and the client would lose the answer, so receiving 401 here shows
    // that the body was drained.
    const RawReply anonymous = post("/ostrevan/figma/upload/image", upload, "image/png", false);
    EXPECT_EQ(anonymous.status, 401);
    const RawReply unknown = post("/ostrevan/figma/nothing", upload, "image/png", false);
    EXPECT_EQ(unknown.status, 404);

    // At the limit it passes.
    restart([](ManagerApiOptions& options) {
        // Small limits allow a test of the exact boundary: 1000 bytes pass and 1001 are refused.
        options.max_upload_bytes = 1000;
        options.max_prompt_bytes = 100;
    });
    test::FakeReply accepted;
    accepted.body = "{}";
    comfy.set_reply(test::kRouteUploadImage, accepted);
    comfy.set_reply(test::kRoutePrompt, accepted);
    EXPECT_EQ(post("/ostrevan/figma/upload/image", std::string(1000, 'u'), "image/png").status, 200);
    EXPECT_EQ(post("/ostrevan/figma/upload/image", std::string(1001, 'u'), "image/png").status, 413);
    // The JSON around the text takes 9 bytes, 7 before and 2 after, so 91 letters make exactly
    // 100.
    const std::string at_limit = "{\"a\": \"" + std::string(100 - 9, 'b') + "\"}";
    ASSERT_EQ(at_limit.size(), 100u);
    EXPECT_EQ(post("/ostrevan/figma/prompt", at_limit).status, 200);
    ASSERT_TRUE(comfy.wait_for_requests(test::kRoutePrompt, 1));
    // Only the start is compared, because the server may add the stored key to a prompt's end
    // before forwarding it.
    EXPECT_EQ(comfy.requests_to(test::kRoutePrompt).front().body.substr(0, 10), "{\"a\": \"bbb");
    // One upload, not two: the body of 1001 bytes was refused before anything went to ComfyUI.
    EXPECT_EQ(comfy.requests_to(test::kRouteUploadImage).size(), 1u);
}

TEST_F(ManagerApi, HeadersAboveSixtyFourKibibytesAreRefused) {
    // Each header line takes about 4014 bytes with its name, separator and line end. Fifteen come
    // to roughly 60,200 bytes, below the 65,536 of 64 KiB, and seventeen to roughly 68,200, above
    // it. The gap on both sides leaves room for the request line and the other headers.
    const auto with_headers = [](int count) {
        HeaderList headers;
        for (int i = 0; i < count; ++i)
            headers.emplace_back("X-Filler-" + std::to_string(i), std::string(4000, 'h'));
        return headers;
    };
    EXPECT_EQ(get("/ostrevan/figma/session", with_headers(15)).status, 200);
    const RawReply refused = get("/ostrevan/figma/session", with_headers(17));
    EXPECT_EQ(refused.status, 431);
    // The route hands out tokens without authorisation, so a refusal must not carry one.
    EXPECT_FALSE(refused.json().contains("token"));

    // With a body that follows, the body is drained so that the answer arrives.
    HeaderList headers = with_headers(17);
    const std::string body(4 * 1024 * 1024, 'b');
    // No Authorization header is sent, yet 431 is expected and not 401: the size of the headers is
    // judged before the token.
    headers.emplace_back("Content-Length", std::to_string(body.size()));
    const RawReply drained =
        raw_exchange(port, request_text("POST", "/ostrevan/figma/upload/image", headers, body));
    EXPECT_EQ(drained.status, 431);
    EXPECT_EQ(drained.body, R"({"error": "Request headers are too large."})");
    EXPECT_TRUE(comfy.requests_to(test::kRouteUploadImage).empty());
}

TEST_F(ManagerApi, AClientThatStallsIsDropped) {
    restart(
        [](ManagerApiOptions& options) { options.connection.read_timeout = std::chrono::milliseconds(300); });
    // One client stops in the middle of its headers. The other completes them, promises 50 bytes
    // of body and sends 4. The same read time-out must end both.
    for (const std::string& partial :
         {std::string("GET /ostrevan/figma/session HTTP/1.1\r\nHost: 127"),
          request_text("POST", "/ostrevan/figma/prompt",
                       {{"Authorization", "Bearer " + token()}, {"Content-Length", "50"}}, "{\"a\"")}) {
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
        ASSERT_TRUE(socket.waitForConnected(5000));
        socket.write(partial.data(), qint64(partial.size()));
        // The bytes must have left the client before the silence starts, otherwise this would test
        // a connection that sent nothing.
        ASSERT_TRUE(socket.waitForBytesWritten(5000));
        // The state is looked at first because waitForDisconnected() returns false on a socket
        // that is already unconnected, which would fail the test for a server that was merely
        // quick.
        EXPECT_TRUE(socket.state() == QAbstractSocket::UnconnectedState || socket.waitForDisconnected(5000))
            << partial;
    }
    EXPECT_TRUE(comfy.requests_to(test::kRoutePrompt).empty());
}

TEST_F(ManagerApi, PromptIdsAreLettersDigitsDashAndUnderscore) {
    comfy.set_history("Ab-9_z", Json{{"ok", true}});
    struct Case {
        std::string target;
        int status;
    };
    // The id is checked after percent-decoding and trimming. "%20Ab-9_z%20" becomes "Ab-9_z" and
    // passes, "..%2F.." becomes "../.." and could otherwise climb out of /history/, "a%3Fb" would
    // start a query, and "caf%C3%A9" ends in a letter outside ASCII.
    const std::vector<Case> cases = {
        {"/ostrevan/figma/history/Ab-9_z", 200}, {"/ostrevan/figma/history/%20Ab-9_z%20", 200},
        {"/ostrevan/figma/history/a.b", 400},    {"/ostrevan/figma/history/..%2F..", 400},
        {"/ostrevan/figma/history/a%3Fb", 400},  {"/ostrevan/figma/history/caf%C3%A9", 400},
    };
    for (const Case& c : cases) {
        const RawReply reply = get(c.target, auth());
        EXPECT_EQ(reply.status, c.status) << c.target;
        if (c.status == 400) {
            EXPECT_EQ(reply.body, R"({"error": "Invalid prompt id."})") << c.target;
        }
    }
    // Two of the six reach ComfyUI; the four refused ids cause no request at all.
    const auto sent = comfy.requests_to(test::kRouteHistory);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].path, "/history/Ab-9_z");
}

// A ComfyUI on another address of this machine stands in for one that is
// not local: the stored key must not travel there.
TEST_F(ManagerApi, TheStoredKeyGoesOnlyToALocalComfy) {
    httplib::Server remote;
    std::mutex mutex;
    // Filled by handlers on the server's threads, hence the lock around each push.
    std::vector<std::pair<std::string, std::string>> seen;  // X-API-Key, body
    remote.Post("/prompt", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        seen.emplace_back(req.get_header_value("X-API-Key"), req.body);
        res.set_content("{}", "application/json");
    });
    remote.Post("/upload/image", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        seen.emplace_back(req.get_header_value("X-API-Key"), req.body);
        res.set_content("{}", "application/json");
    });
    const int remote_port = remote.bind_to_any_port("127.0.0.2");
    // Skipping has to happen before the thread starts, since destroying a std::thread that was not
    // joined ends the process.
    if (remote_port <= 0) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
    std::thread thread([&] { remote.listen_after_bind(); });
    while (!remote.is_running()) std::this_thread::yield();

    save_state([&](ServiceState& state) {
        state.comfyui_url = QStringLiteral("http://127.0.0.2:%1").arg(remote_port);
    });
    // Nothing may be added for this address: the header reads as empty and the body arrives
    // exactly as sent, without `extra_data`.
    EXPECT_EQ(post("/ostrevan/figma/prompt", R"({"prompt": {}})").status, 200);
    EXPECT_EQ(post("/ostrevan/figma/upload/image", "IMG", "image/png").status, 200);
    // localhost by name counts as local.
    save_state([&](ServiceState& state) {
        // Written in capitals because host names ignore case; a comparison by exact spelling would
        // withhold the key.
        state.comfyui_url = QStringLiteral("http://LOCALHOST:%1").arg(comfy.port());
    });
    EXPECT_EQ(post("/ostrevan/figma/prompt", R"({"prompt": {}})").status, 200);
    // After the join no handler can run, so `seen` is read below without the lock.
    remote.stop();
    thread.join();

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"", R"({"prompt": {}})"}));
    EXPECT_EQ(seen[1].first, "");
    ASSERT_TRUE(comfy.wait_for_requests(test::kRoutePrompt, 1));
    const auto local = comfy.requests_to(test::kRoutePrompt).front();
    EXPECT_EQ(local.header("X-API-Key"), "sk-secret");
    // For a local ComfyUI the key travels twice, in the header and as `extra_data` appended to the
    // client's JSON, whose own text stays as it was.
    EXPECT_EQ(local.body, R"({"prompt": {}, "extra_data": {"api_key_comfy_org": "sk-secret"}})");
}

// A ComfyUI whose /view answers only once `gate` opens, with a worker for
// each of `clients` waiting requests.
class HeldComfy {
public:
    // The routes and the pool have to be in place before start(). The pool has eight workers more
    // than there are waiting clients, so that a held request cannot keep another from arriving.
    explicit HeldComfy(int clients) {
        server_.server().new_task_queue = [clients] { return new httplib::ThreadPool(size_t(clients) + 8); };
        server_.server().Get("/view", [this](const httplib::Request&, httplib::Response& res) {
            {
                std::lock_guard lock(mutex_);
                // Counted before the wait on the gate, so an arrival means that a request is now
                // held. The lock ends before the wait, or the second handler could not get in to
                // count itself.
                ++arrived_;
            }
            arrived_cv_.notify_all();
            gate.wait();
            res.set_content("late", "image/png");
        });
        server_.start();
    }
    // This body runs before the members are destroyed. Handlers still waiting are let go, so that
    // shutting down the server does not wait on them for good.
    ~HeldComfy() { gate.open(); }

    QString url() const { return server_.url(); }
    bool wait_for_arrivals(int count) {
        std::unique_lock lock(mutex_);
        // Waits for exactly `count`; with more arrivals the condition stays false and the call
        // returns false after 30 s.
        return arrived_cv_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_ == count; });
    }

    test::Gate gate;

private:
    std::mutex mutex_;
    std::condition_variable arrived_cv_;
    int arrived_ = 0;
    // Declared last so that it is destroyed first: its handlers use the gate, the mutex and the
    // counter above.
    test::LocalServer server_;
};

TEST_F(ManagerApi, SixtyThreeRequestsHangingOnComfyLeaveTheSessionFree) {
    constexpr int kHanging = 63;
    HeldComfy slow(kHanging);
    save_state([&](ServiceState& state) { state.comfyui_url = slow.url(); });
    // Longer than the 30 s allowed for the arrivals, so the first requests do not time out while
    // the last are still on their way.
    restart([](ManagerApiOptions& options) { options.proxy_timeout = std::chrono::seconds(60); });

    const HeaderList headers = auth();
    std::vector<std::thread> clients;
    // Sized in advance and not resized, so each thread can write its own element without a lock.
    std::vector<int> statuses(kHanging, 0);
    for (int i = 0; i < kHanging; ++i) {
        clients.emplace_back([&, i] {
            statuses[size_t(i)] =
                raw_exchange(port,
                             request_text("GET", "/ostrevan/figma/view?i=" + std::to_string(i), headers))
                    .status;
        });
    }
    EXPECT_TRUE(slow.wait_for_arrivals(kHanging));
    const RawReply session = get("/ostrevan/figma/session");
    EXPECT_EQ(session.status, 200);
    EXPECT_FALSE(slow.gate.is_open());  // answered while all of them still hang
    // Opened before the joins; otherwise the clients would hang until the proxy time-out and end
    // without their 200.
    slow.gate.open();
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), kHanging);
}

TEST_F(ManagerApi, StoppingDoesNotWaitForRequestsUnderWay) {
    HeldComfy slow(1);
    save_state([&](ServiceState& state) { state.comfyui_url = slow.url(); });
    // Four times the 30 s allowed for stopping, so a stop that sat out the time-out of the request
    // under way would fail the check.
    restart([](ManagerApiOptions& options) { options.proxy_timeout = std::chrono::seconds(120); });
    const HeaderList headers = auth();
    int status = 0;
    std::thread client([&] {
        status = raw_exchange(port, request_text("GET", "/ostrevan/figma/view?filename=a", headers)).status;
    });
    ASSERT_TRUE(slow.wait_for_arrivals(1));

    // Runs on its own thread so that the wait can be limited; called directly, a stop that hangs
    // would hang the test as well.
    auto stopped = std::async(std::launch::async, [] { stop_manager_api_server(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The exchange under way gives up instead of waiting for ComfyUI.
    client.join();
    EXPECT_EQ(status, 502);
    // Still closed, so the 502 came from the stop and not from ComfyUI answering after all.
    EXPECT_FALSE(slow.gate.is_open());
    EXPECT_EQ(manager_api_server_port(), 0);
}

TEST_F(ManagerApi, MalformedRequestsNeverStopTheServer) {
    const std::string bearer = "Bearer " + token();
    // The entries are addressed by index further down, so a new one belongs at the end. They fail
    // at different stages: the request line, the headers, the body's length or framing, the JSON,
    // and the path.
    const std::vector<std::string> bad = {
        "",                  // opened and dropped
        "NONSENSE\r\n\r\n",  // no request line
        "GET\r\n\r\n",
        "GET /ostrevan/figma/session HTTP/9.9\r\n\r\n",
        "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",  // a TLS hello
        "GET /ostrevan/figma/session HTTP/1.1\r\nX-Long: " + std::string(20000, 'x') + "\r\n\r\n",
        "GET /" + std::string(20000, 'p') + " HTTP/1.1\r\n\r\n",
        request_text("POST", "/ostrevan/figma/prompt", {{"Authorization", bearer}, {"Content-Length", "100"}},
                     "{\"trunc"),
        request_text("POST", "/ostrevan/figma/prompt", {{"Authorization", bearer}, {"Content-Length", "9"}},
                     "{not json"),
        request_text("POST", "/ostrevan/figma/upload/image",
                     {{"Authorization", bearer}, {"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}},
                     "zz\r\n"),
        request_text("POST", "/ostrevan/figma/recraft/generate",
                     {{"Authorization", bearer}, {"Content-Length", "99999999999999999999"}}),
        "GET /ostrevan/figma/history/%ZZ%00 HTTP/1.1\r\nAuthorization: " + bearer + "\r\n\r\n",
        "GET /ostrevan/figma/session HTTP/1.1\r\nNo colon here\r\n\r\n",
    };
    constexpr int kThreads = 6;
    constexpr int kRounds = 40;  // 6 x 40 x 13 = 3120 connections
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                // Six threads work through the list at once, so half-read requests and sudden
                // closes overlap on the server.
                for (const std::string& bytes : bad) send_and_drop(port, bytes);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Those the server can answer are answered as refused.
    for (size_t i : {1, 2, 3, 5, 6}) {
        // This helper reads the reply, unlike the one above. The empty entry and the TLS bytes are
        // left out because they contain no line end, so the server would still be waiting for
        // more.
        const RawReply reply = raw_exchange(port, bad[i]);
        EXPECT_GE(reply.status, 400) << i;
    }
    const RawReply session = get("/ostrevan/figma/session");
    EXPECT_EQ(session.status, 200);
    EXPECT_EQ(session.json()["token"].get<std::string>().size(), 43u);
    // Neither the prompt cut off after 7 of its 100 bytes nor the complete one that is not JSON
    // was passed on.
    EXPECT_TRUE(comfy.requests_to(test::kRoutePrompt).empty());
}

}  // namespace
}  // namespace ostrevan
