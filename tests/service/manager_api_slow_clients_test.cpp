// The local API under clients that upload or read slowly on purpose, many
// large answers at once, and requests that HTTP allows in odd forms: the
// light routes keep answering, refused requests are answered at once, and
// the bytes held for answers stay within their budget.
#include "tests/service/manager_api_fixture.h"

#include "tests/support/gate.h"
#include "tests/support/local_server.h"
#include "tests/support/wait_until.h"

#include <QTest>

#include <chrono>
#include <thread>

namespace ostrevan {
namespace {

using namespace std::chrono_literals;
using test::ManagerApi;
using test::RawClient;
using test::RawReply;

// Asks a few times; each must be answered while the slow clients still go
// on (`still_slow`): an answer that came only once they had stopped or been
// dropped would mean they held the route.
void expect_sessions_answer(const std::function<RawReply()>& ask, const std::function<bool()>& still_slow) {
    for (int probe = 0; probe < 5; ++probe) {
        EXPECT_EQ(ask().status, 200) << probe;
        EXPECT_TRUE(still_slow()) << "probe " << probe
                                  << " was answered only after the slow clients had gone";
        std::this_thread::sleep_for(100ms);  // the slow clients go on meanwhile
    }
}

std::string bytes_of(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = char((i * 2654435761u) >> 13);
    return bytes;
}

// A stand-in ComfyUI serving one large output from a buffer, with a thread
// for every request (ComfyUI itself serves many at once).
class LargeOutput {
public:
    explicit LargeOutput(std::string bytes) : bytes_(std::move(bytes)) {
        server_.server().new_task_queue = [] { return new httplib::ThreadPool(160); };
        server_.server().Get("/view", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(
                bytes_.size(), "video/mp4", [this](size_t offset, size_t length, httplib::DataSink& sink) {
                    return sink.write(bytes_.data() + offset, std::min<size_t>(length, 1 << 20));
                });
        });
        server_.start();
    }
    QString url() const { return server_.url(); }

private:
    std::string bytes_;
    test::LocalServer server_;
};

TEST_F(ManagerApi, SlowUploadsNeverHoldTheLightRoutes) {
    restart([](ManagerApiOptions& options) {
        options.connection.threads = 8;
        options.connection.warm_threads = 2;
        options.connection.body_floor_bytes_per_second = 1024;
        options.connection.body_grace = 500ms;
        options.max_body_readers = 2;
        options.max_upload_bytes = size_t(64) * 1024 * 1024;
    });
    const std::string bearer = "Bearer " + token();
    struct Case {
        const char* name;
        std::string authorization;
        size_t announced;
        int refused_with;  // what the clients beyond the share get at once
    };
    const Case cases[] = {
        {"without a token", "", size_t(256) * 1024 * 1024, 401},
        {"with a wrong token", "Bearer not-a-token", size_t(256) * 1024 * 1024, 401},
        {"announcing more than the route takes", bearer, size_t(256) * 1024 * 1024, 413},
        {"authorised, within the limit", bearer, size_t(32) * 1024 * 1024, 503},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::HeaderList headers = {{"Host", "127.0.0.1"},
                                    {"Content-Type", "image/png"},
                                    {"Content-Length", std::to_string(c.announced)}};
        if (!c.authorization.empty()) headers.emplace_back("Authorization", c.authorization);
        const std::string head = test::request_text("POST", "/ostrevan/figma/upload/image", headers);
        constexpr int kClients = 64;
        std::vector<std::unique_ptr<RawClient>> uploads;
        for (int i = 0; i < kClients; ++i) {
            uploads.push_back(std::make_unique<RawClient>(port));
            ASSERT_TRUE(uploads.back()->connected()) << i;
            ASSERT_TRUE(uploads.back()->send(head + std::string(1024, 'u')));
        }
        // 2 kB every 100 ms each: above the floor rate, so only the route's
        // own rules can end them.
        std::atomic<bool> sending{true};
        std::atomic<bool> trickled_out{false};
        std::thread trickle([&] {
            const std::string piece(2048, 'u');
            for (int round = 0; round < 60 && sending; ++round) {
                for (auto& upload : uploads) upload->send(piece);
                std::this_thread::sleep_for(100ms);
            }
            trickled_out = true;
        });
        expect_sessions_answer([&] { return get("/ostrevan/figma/session"); },
                               [&] { return !trickled_out.load(); });
        // Every refused upload has its answer long before its body could have come.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return std::count_if(uploads.begin(), uploads.end(),
                                     [&](auto& u) { return u->status() == c.refused_with; }) >= kClients - 2;
            },
            3000));
        sending = false;
        trickle.join();
    }
    EXPECT_TRUE(comfy.requests_to(test::kRouteUploadImage).empty());
}

TEST_F(ManagerApi, SlowReadersOfLargeAnswersNeverHoldTheLightRoutes) {
    // The readers' answers may wait on them this long before they are
    // dropped: the probes below all run inside it.
    constexpr auto kSendGrace = 8000ms;
    restart([&](ManagerApiOptions& options) {
        options.connection.threads = 8;
        options.connection.warm_threads = 2;
        options.connection.send_floor_bytes_per_second = size_t(16) * 1024 * 1024;
        options.connection.send_grace = kSendGrace;
        options.max_large_answers = 2;
        options.large_answer_bytes = 256 * 1024;
    });
    const size_t size = size_t(12) * 1024 * 1024;  // more than the sockets' buffers take
    LargeOutput output(bytes_of(size));
    ASSERT_EQ(get("/ostrevan/figma/workflows", auth()).status, 200);
    save_state([&](ServiceState& state) { state.comfyui_url = output.url(); });
    const std::string ask =
        test::request_text("GET", "/ostrevan/figma/view?filename=video.mp4&type=output",
                           {{"Host", "127.0.0.1"}, {"Authorization", "Bearer " + token()}});
    ASSERT_EQ(get("/ostrevan/figma/workflows", auth()).status, 200);  // its definitions kept from here on
    constexpr int kReaders = 100;
    std::vector<std::unique_ptr<RawClient>> readers;
    // When each reader asked: no answer, and so no send time, begins before.
    for (int i = 0; i < kReaders; ++i) {
        readers.push_back(std::make_unique<RawClient>(port));
        ASSERT_TRUE(readers.back()->connected()) << i;
        ASSERT_TRUE(readers.back()->send(ask));
    }
    // Those beyond the share are told at once that the manager is busy. The
    // others take their status line and then nothing more.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return std::count_if(readers.begin(), readers.end(),
                                 [](auto& r) { return r->head_status() == 503; }) >= kReaders - 8;
        },
        15000));
    // The readers within the share, whose answers have begun.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return std::count_if(readers.begin(), readers.end(),
                                 [](auto& r) { return r->head_status() == 200; }) >= 1;
        },
        15000));
    std::vector<RawClient*> holding;
    for (int i = 0; i < kReaders; ++i) {
        if (readers[size_t(i)]->head_status() == 200) holding.push_back(readers[size_t(i)].get());
    }
    ASSERT_FALSE(holding.empty());
    // While they hold their answers, every probe is answered. (Looked at
    // without reading, so that they stay slow readers.)
    const auto all_held = [&] {
        return std::none_of(holding.begin(), holding.end(), [](RawClient* r) { return r->ended_unread(); });
    };
    for (const char* route : {"/ostrevan/figma/session", "/ostrevan/figma/workflows"}) {
        SCOPED_TRACE(route);
        expect_sessions_answer([&] { return get(route, auth()); }, all_held);
    }
    for (RawClient* reader : holding) EXPECT_FALSE(reader->ended_unread()) << reader->received().size();
    // Every connection ends: an answer is sent within its send time or not at all.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return std::all_of(readers.begin(), readers.end(), [](auto& r) { return r->closed_by_server(); });
        },
        25000));
    int busy = 0;
    for (auto& reader : readers) {
        if (reader->status() == 503)
            ++busy;
        else {
            EXPECT_EQ(reader->status(), 200);
        }
    }
    EXPECT_GE(busy, kReaders - 8);
    // Once they are gone, the large answer passes whole.
    const RawReply whole = get("/ostrevan/figma/view?filename=video.mp4&type=output", auth());
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body.size(), size);
}

// `count` clients that ask for the same large output at the same moment.
std::vector<RawReply> read_all_at_once(int port, const test::HeaderList& headers, int count) {
    std::vector<RawReply> replies(size_t(count), RawReply{});
    std::vector<std::thread> clients;
    test::Gate start;
    for (int i = 0; i < count; ++i) {
        clients.emplace_back([&, i] {
            start.wait();
            replies[size_t(i)] = test::raw_exchange(
                port, test::request_text("GET", "/ostrevan/figma/view?filename=clip.mp4", headers));
        });
    }
    start.open();
    for (std::thread& client : clients) client.join();
    return replies;
}

TEST_F(ManagerApi, ParallelLargeAnswersStayWithinTheBudget) {
    const size_t budget = size_t(12) * 1024 * 1024;
    restart([&](ManagerApiOptions& options) {
        options.connection.threads = 40;
        options.max_large_answers = 40;
        options.max_held_answer_bytes = budget;
        options.proxy_timeout = std::chrono::seconds(30);  // some wait their turn for the budget
    });
    const std::string video = bytes_of(size_t(3) * 1024 * 1024);  // 96 MiB if each were held whole
    LargeOutput output(video);
    save_state([&](ServiceState& state) { state.comfyui_url = output.url(); });
    const std::vector<RawReply> replies = read_all_at_once(port, auth(), 32);
    for (const RawReply& reply : replies) {
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("content-length"), std::to_string(video.size()));
        EXPECT_TRUE(reply.body == video) << reply.body.size();
    }
    const ManagerApiStats stats = manager_api_stats();
    EXPECT_GT(stats.peak_held_answer_bytes, 0u);
    EXPECT_LE(stats.peak_held_answer_bytes, budget);
    EXPECT_EQ(stats.held_answer_bytes, 0u);

    // A history answer is held whole to take the key out: one beyond the
    // whole budget is refused, not held.
    save_state([&](ServiceState& state) { state.comfyui_url = comfy.url(); });
    test::FakeReply huge;
    huge.body = "{\"p1\": \"" + std::string(budget, 'h') + "\"}";
    comfy.set_reply(test::kRouteHistory, huge);
    EXPECT_EQ(get("/ostrevan/figma/history/p1", auth()).status, 503);
}

// With the large-answer share of the workers smaller than the readers, those
// beyond it are told the manager is busy; none gets a cut or altered answer.
TEST_F(ManagerApi, ParallelLargeAnswersBeyondTheShareAreToldBusy) {
    restart([](ManagerApiOptions& options) {
        options.connection.threads = 40;
        options.max_large_answers = 16;
    });
    const std::string video = bytes_of(size_t(3) * 1024 * 1024);
    LargeOutput output(video);
    save_state([&](ServiceState& state) { state.comfyui_url = output.url(); });
    constexpr int kParallel = 32;
    const std::vector<RawReply> replies = read_all_at_once(port, auth(), kParallel);
    int whole = 0;
    int busy = 0;
    for (const RawReply& reply : replies) {
        if (reply.status == 503) {
            ++busy;
            EXPECT_EQ(reply.json().value("error", ""),
                      "Ostrevan Manager is busy with other transfers. Try again shortly.");
            continue;
        }
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("content-length"), std::to_string(video.size()));
        EXPECT_TRUE(reply.body == video) << reply.body.size();
        if (reply.body == video) ++whole;
    }
    EXPECT_EQ(whole + busy, kParallel);
    EXPECT_GE(whole, 16);
}

TEST_F(ManagerApi, ALargeAnswerCutShortEndsBeforeItsLength) {
    test::LocalServer peer;
    // More than a stream holds before it sends the head, so the cut comes
    // after the answer has started.
    const std::string start = bytes_of(3 * 1024 * 1024);
    peer.server().Get("/view", [&start](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(4 * 1024 * 1024, "video/mp4",
                                 [&start](size_t, size_t, httplib::DataSink& sink) {
                                     sink.write(start.data(), start.size());
                                     return false;  // the connection drops mid-body
                                 });
    });
    peer.start();
    save_state([&](ServiceState& state) { state.comfyui_url = peer.url(); });
    const RawReply reply = get("/ostrevan/figma/view?filename=a.mp4", auth());
    // Either the cut came before the head was sent and the client is told
    // ComfyUI could not be reached, or the answer was passed on as it came
    // and the client sees it end short of its length: never a whole answer.
    if (reply.status == 502) return;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-length"), std::to_string(4 * 1024 * 1024));
    EXPECT_LT(reply.body.size(), size_t(4) * 1024 * 1024);
    EXPECT_EQ(reply.body, start.substr(0, reply.body.size()));
}

TEST_F(ManagerApi, RequestsInFormsHttpAllowsAreAnswered) {
    restart([](ManagerApiOptions& options) { options.connection.header_deadline = 1500ms; });
    comfy.set_view_file("a.png", "PNG");
    test::FakeReply accepted;
    accepted.body = "{}";
    comfy.set_reply(test::kRouteUploadImage, accepted);
    const std::string bearer = "Bearer " + token();
    struct Case {
        const char* name;
        std::string request;
        bool half_close;
        int status;
    };
    const Case cases[] = {
        {"bare LF line ends", "GET /ostrevan/figma/session HTTP/1.1\nHost: 127.0.0.1\n\n", false, 200},
        {"bare LF with a token",
         "GET /ostrevan/figma/view?filename=a.png HTTP/1.1\nAuthorization: " + bearer + "\n\n", false, 200},
        {"LF and CR LF mixed", "GET /ostrevan/figma/session HTTP/1.1\r\nHost: 127.0.0.1\n\r\n", false, 200},
        {"half-closed after the request", "GET /ostrevan/figma/session HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         true, 200},
        {"half-closed, bare LF", "GET /ostrevan/figma/session HTTP/1.0\n\n", true, 200},
        {"an upload, half-closed after its body",
         test::request_text(
             "POST", "/ostrevan/figma/upload/image",
             {{"Authorization", bearer}, {"Content-Length", "2"}, {"Content-Type", "image/png"}}, "xy"),
         true, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(c.request));
        if (c.half_close) client.half_close();
        // Answered, not ended by the header deadline, which answers nothing.
        EXPECT_TRUE(QTest::qWaitFor([&] { return client.closed_by_server(); }, 5000));
        EXPECT_EQ(client.status(), c.status) << client.received();
    }
    // Only the head is read so: the body passes as it came.
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("POST /ostrevan/figma/upload/image HTTP/1.1\nAuthorization: " + bearer +
                            "\nContent-Type: application/octet-stream\nContent-Length: 5\n\na\nb\n\n"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return client.closed_by_server(); }, 5000));
    EXPECT_EQ(client.status(), 200);
    ASSERT_TRUE(comfy.wait_for_requests(test::kRouteUploadImage, 2));
    EXPECT_EQ(comfy.requests_to(test::kRouteUploadImage).front().body, "xy");
    EXPECT_EQ(comfy.requests_to(test::kRouteUploadImage).back().body, "a\nb\n\n");
}

TEST_F(ManagerApi, ARawControlCharacterInTheViewQueryIsTheClientsFault) {
    comfy.set_view_file("a b.png", "PNG");
    const std::string bearer = "Bearer " + token();
    const std::pair<std::string, int> cases[] = {
        {"filename=a\tb.png", 400},
        {"filename=a\x7f"
         "b.png",
         400},
        {"filename=a\x01"
         "b.png",
         400},
        {"filename=a%20b.png", 200},
        {"filename=a+b.png&subfolder=&type=output", 200},
    };
    for (const auto& [query, status] : cases) {
        const RawReply reply = test::raw_exchange(
            port, "GET /ostrevan/figma/view?" + query + " HTTP/1.1\r\nAuthorization: " + bearer + "\r\n\r\n");
        EXPECT_EQ(reply.status, status) << query;
        if (status == 400) {
            EXPECT_EQ(reply.body, R"({"error": "Invalid view query."})") << query;
        }
    }
    EXPECT_EQ(comfy.requests_to(test::kRouteView).size(), 2u);
}

TEST_F(ManagerApi, WorkersStartAsLoadNeedsThem) {
    test::Gate gate;
    std::atomic<int> arrived{0};
    test::LocalServer held;
    held.server().new_task_queue = [] { return new httplib::ThreadPool(16); };
    held.server().Get(R"(/history/.*)", [&](const httplib::Request&, httplib::Response& res) {
        ++arrived;
        gate.wait();
        res.set_content("{}", "application/json");
    });
    held.start();
    save_state([&](ServiceState& state) { state.comfyui_url = held.url(); });
    restart([](ManagerApiOptions& options) {
        options.connection.threads = 6;
        options.connection.warm_threads = 2;
    });
    EXPECT_EQ(manager_api_stats().started_workers, 2u);
    const test::HeaderList headers = auth();
    std::vector<std::thread> clients;
    std::vector<int> statuses(10, 0);
    for (int i = 0; i < 10; ++i) {
        clients.emplace_back([&, i] {
            statuses[size_t(i)] =
                test::raw_exchange(
                    port, test::request_text("GET", "/ostrevan/figma/history/p" + std::to_string(i), headers))
                    .status;
        });
    }
    // Six wait on ComfyUI, as many as the limit allows; the rest wait their turn.
    ASSERT_TRUE(QTest::qWaitFor([&] { return arrived.load() == 6; }, 10000));
    EXPECT_EQ(manager_api_stats().started_workers, 6u);
    gate.open();
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(arrived.load(), 10);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 10);
    EXPECT_EQ(manager_api_stats().started_workers, 6u);
}

}  // namespace
}  // namespace ostrevan
