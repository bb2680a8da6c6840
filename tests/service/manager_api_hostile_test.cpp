// The local API under hostile clients: trickling and idle connections, slow
// bodies, history answers that carry the injected key back, a flood of new
// sessions, and a state file that cannot be read.
#include "tests/service/manager_api_fixture.h"
#include "tests/support/wait_until.h"

#include "manager/app/files.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <chrono>
#include <thread>

namespace ostrevan {
namespace {

using namespace std::chrono_literals;
using test::ManagerApi;
using test::RawClient;
using test::RawReply;

// Puts the local API under clients that stall, flood or find its files broken, and checks that it
// still answers others and leaks no secret. The tests start from the fixture's running server and
// fake ComfyUI, then change one side: restart() for the connection limits, save_state() for the
// stored settings, set_reply() for what ComfyUI sends back. Results are read at both ends, as the
// status and body a client receives and as the requests that reached ComfyUI. Where a drop is
// tested, the time limits are set far apart, so that a closed connection points to one of them.
TEST_F(ManagerApi, TricklingClientsNeverHoldTheWorkers) {
    restart([](ManagerApiOptions& options) {
        // Four workers against 200 slow clients: if a connection held a worker while its headers
        // arrive, four of them would use up the pool and the probes below would hang.
        options.connection.threads = 4;
        options.connection.header_deadline = 1500ms;
        options.connection.read_timeout = 2000ms;
    });
    const std::string partial = "GET /ostrevan/figma/session HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 200; ++i) {
        slow.push_back(std::make_unique<RawClient>(port));
        ASSERT_TRUE(slow.back()->connected()) << i;
        // Sends only the "G". The bytes that follow are all "a", so no line end ever arrives and
        // the headers cannot complete.
        ASSERT_TRUE(slow.back()->send(partial.substr(0, 1)));
    }
    // One more byte for each every 100 ms: far inside the read time-out, so
    // only the total deadline for the headers can end them.
    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
        // At least 10 s of trickling, well past the 1.5 s deadline, so the clients do not simply
        // fall silent before the server has to act.
        for (int round = 0; round < 100 && trickling; ++round) {
            for (auto& client : slow) client->send("a");
            std::this_thread::sleep_for(100ms);
        }
    });
    // Each probe is answered while the trickling clients are still there.
    for (int probe = 0; probe < 5; ++probe) {
        const RawReply reply = get("/ostrevan/figma/session");
        EXPECT_EQ(reply.status, 200) << probe;
        // The status alone would also pass if the server answered late, after dropping everyone.
        // One connection still open shows that the probe was served beside them.
        EXPECT_TRUE(
            std::any_of(slow.begin(), slow.end(), [](auto& client) { return !client->closed_by_server(); }))
            << "probe " << probe << " was answered only once the trickling clients had been dropped";
    }
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return std::all_of(slow.begin(), slow.end(),
                               [](auto& client) { return client->closed_by_server(); });
        },
        15000))
        << "trickling clients outlived the header deadline";
    // Cleared before the join, which would otherwise wait for the remaining rounds. The join must
    // come before `slow` is read below and destroyed, as the thread holds references to both.
    trickling = false;
    trickle.join();
    for (auto& client : slow) EXPECT_EQ(client->received().find("token"), std::string::npos);
    EXPECT_EQ(get("/ostrevan/figma/session").status, 200);
}

TEST_F(ManagerApi, SilentAndSlowConnectionsAreDropped) {
    // Builds an options callback for restart(). Only the first-byte limit varies; the 20 s limits
    // lie beyond the 10 s the loop below waits, so a drop seen there comes from the first-byte
    // limit or the body rate.
    const auto limits = [](std::chrono::milliseconds first_byte) {
        return [first_byte](ManagerApiOptions& options) {
            options.connection.first_byte_timeout = first_byte;
            options.connection.header_deadline = 20000ms;
            options.connection.read_timeout = 20000ms;
            // A floor of 65536 bytes a second, against one byte per 50 ms, or 20 a second, from
            // the trickling case.
            options.connection.body_floor_bytes_per_second = 64 * 1024;
            options.connection.body_grace = 2000ms;  // a loaded machine may pause an upload that long
        };
    };
    restart(limits(200ms));
    struct Case {
        const char* name;
        std::string first;  // sent at once
        bool trickle;       // then a byte every 50 ms
    };
    // The headers are complete and promise 100000 bytes, but only 11 bytes of body follow. The
    // server is thus past the header stage and waiting for the body.
    const std::string body_head = test::request_text("POST", "/ostrevan/figma/prompt",
                                                     {{"Authorization", "Bearer " + token()},
                                                      {"Content-Length", "100000"},
                                                      {"Content-Type", "application/json"}},
                                                     "{\"prompt\": ");
    const Case cases[] = {
        {"no byte at all", "", false},
        {"a body that stalls", body_head, false},
        {"a body far below the floor rate", body_head, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port);
        ASSERT_TRUE(client.connected());
        if (!c.first.empty()) {
            ASSERT_TRUE(client.send(c.first));
        }
        bool closed = false;
        // Bounded: 200 rounds of 50 ms at most, far below the 20 s limits.
        for (int round = 0; round < 200 && !closed; ++round) {
            // The wait doubles as the pause between trickled bytes.
            closed = QTest::qWaitFor([&] { return client.closed_by_server(); }, 50);
            if (c.trickle && !closed) client.send(" ");
        }
        EXPECT_TRUE(closed);
    }
    // The two unfinished prompts must not reach ComfyUI, not even in part.
    EXPECT_TRUE(comfy.requests_to(test::kRoutePrompt).empty());

    // A body at a real upload's pace passes. Same floor, but a loaded
    // machine may let the client start writing more than 200 ms after
    // it connected.
    restart(limits(5000ms));
    test::FakeReply accepted;
    accepted.body = "{}";
    comfy.set_reply(test::kRouteUploadImage, accepted);
    // At the floor rate 8 MiB would be allowed 128 s, so a normal loopback upload stays far above
    // it.
    EXPECT_EQ(post("/ostrevan/figma/upload/image", std::string(8 * 1024 * 1024, 'u'), "image/png").status,
              200);
}

TEST_F(ManagerApi, HistoryAnswersLoseTheInjectedKey) {
    struct Case {
        const char* name;
        QString key;
        std::string comfy_answer;
        std::string expected;
    };
    const Case cases[] = {
        {"in extra_data; a text that only contains it stays whole", QStringLiteral("sk-secret"),
         R"({"p1": {"prompt": [1, "p1", {}, {"api_key_comfy_org": "sk-secret", "client_id": "c"}], "status": {"messages": [["x", {"note": "key=sk-secret;"}]]}, "outputs": {}}})",
         R"({"p1": {"prompt": [1, "p1", {}, {"api_key_comfy_org": "", "client_id": "c"}], "status": {"messages": [["x", {"note": "key=sk-secret;"}]]}, "outputs": {}}})"},
        {"a short key, only where it is the whole value", QStringLiteral("a"),
         R"({"a": "a", "b": ["a", "ab", "b\u0061", "\u0061"], "c": {"a" : "cat"}, "d":"a"})",
         R"({"a": "", "b": ["", "ab", "b\u0061", ""], "c": {"a" : "cat"}, "d":""})"},
        {"escaped by ComfyUI's JSON writer", QStringLiteral("k\u00e9y/\"1"),
         R"({"p1": {"extra": {"api_key_comfy_org": "k\u00e9y/\"1"}}, "raw": "ké"})",
         R"({"p1": {"extra": {"api_key_comfy_org": ""}}, "raw": "ké"})"},
        {"an answer without it", QStringLiteral("sk-secret"), R"({"p1":   {"outputs": {"9": []}}})",
         R"({"p1":   {"outputs": {"9": []}}})"},
        {"a large answer", QStringLiteral("sk-secret"),
         "{\"p1\": {\"key\": \"sk-secret\", \"pad\": \"" + std::string(100 * 1024, 'p') + "\"}}",
         "{\"p1\": {\"key\": \"\", \"pad\": \"" + std::string(100 * 1024, 'p') + "\"}}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No restart between the cases: a newly saved key must count from the next request on.
        save_state([&](ServiceState& state) { state.comfyui_api_key = c.key; });
        test::FakeReply reply;
        reply.body = c.comfy_answer;
        comfy.set_reply(test::kRouteHistory, reply);
        const RawReply history = get("/ostrevan/figma/history/p1", auth());
        EXPECT_EQ(history.status, 200);
        EXPECT_EQ(history.body, c.expected);
    }
    // Other answers pass as they came.
    save_state([](ServiceState& state) { state.comfyui_api_key = QStringLiteral("sk-secret"); });
    // This body is exactly the key, yet it must arrive whole, since the emptying belongs to
    // history answers alone.
    comfy.set_view_file("key.txt", "sk-secret");
    EXPECT_EQ(get("/ostrevan/figma/view?filename=key.txt&type=output", auth()).body, "sk-secret");
}

TEST_F(ManagerApi, ATokenInUseSurvivesAFloodOfNewSessions) {
    const std::string used = token();
    // Issued but not used until the last check, so the flood may evict it.
    const std::string idle = get("/ostrevan/figma/session").json().value("token", "");
    ASSERT_FALSE(idle.empty());
    for (int i = 1; i <= 5000; ++i) {
        ASSERT_EQ(get("/ostrevan/figma/session").status, 200) << i;
        // Five authorised requests spread over the flood keep the fixture's token in use while
        // unused ones pile up.
        if (i % 1000 == 0) {
            EXPECT_EQ(get("/ostrevan/figma/workflows", auth()).status, 200) << i;
        }
    }
    EXPECT_EQ(get("/ostrevan/figma/workflows", auth()).status, 200);
    EXPECT_EQ(get("/ostrevan/figma/workflows", {{"Authorization", "Bearer " + idle}}).status, 401);
}

TEST_F(ManagerApi, AFolderWhereTheStateBelongsIsMovedAsideAtStart) {
    ASSERT_TRUE(QFile::remove(STATE_FILE()));
    // A folder at the file's path exists but cannot be read as a file, so the server answers 503
    // rather than taking the state for missing.
    ASSERT_TRUE(QDir().mkpath(STATE_FILE()));
    home.write(".ostrevan/state.json/inside.txt", "kept");
    EXPECT_EQ(get("/ostrevan/figma/session").status, 503);

    prepare_state_files();
    EXPECT_FALSE(QFileInfo::exists(STATE_FILE()));
    // The new name carries a suffix after the dash, hence the pattern. The file inside proves that
    // the folder was renamed with its content, not deleted.
    const QStringList aside =
        QDir(STATE_DIR())
            .entryList({QStringLiteral("state.json.unreadable-*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(home.read(".ostrevan/" + aside.first() + "/inside.txt"), "kept");

    // With the path free again a state can be saved, and the server already running answers
    // without a restart.
    ServiceState state;
    state.running = true;
    state.comfyui_url = comfy.url();
    ASSERT_TRUE(state.save().ok);
    EXPECT_EQ(get("/ostrevan/figma/session").status, 200);
}

}  // namespace
}  // namespace ostrevan
