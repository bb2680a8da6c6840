// Sessions from a sandboxed frame (origin "null"): any web page can make
// one, so such a caller waits for the user's answer about its program,
// requests a browser sends for a page get no session, and requests with
// repeated or broken caller headers are refused on every route.
#include "tests/service/manager_api_fixture.h"

#include "tests/service/client_process.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <QTest>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace ostrevan {
namespace {

using namespace std::chrono_literals;
using test::ClientProcess;
using test::HeaderList;
using test::ManagerApi;
using test::raw_exchange;
using test::RawReply;
using test::request_text;

constexpr const char* kNotAllowed =
    R"({"error": "Ostrevan Manager did not allow this connection. Reopen the plugin and click Allow in Ostrevan Manager."})";
constexpr const char* kMalformed = R"({"error": "Malformed request headers."})";

// Stands in for the window: records each question and answers it as told.
struct FakeUser {
    std::mutex mutex;
    std::vector<std::shared_ptr<ApprovalQuestion>> questions;
    std::vector<bool> withdrawn;
    std::optional<ApprovalAnswer> reply;  // none: the user never answers

    ApprovalAsker asker() {
        return [this](std::shared_ptr<ApprovalQuestion> question) {
            std::optional<ApprovalAnswer> now;
            size_t index = 0;
            {
                std::lock_guard lock(mutex);
                index = questions.size();
                questions.push_back(question);
                withdrawn.push_back(false);
                now = reply;
            }
            question->on_withdrawn([this, index] {
                std::lock_guard lock(mutex);
                if (index < withdrawn.size()) withdrawn[index] = true;
            });
            if (now) question->answer(*now);
        };
    }
    size_t asked() {
        std::lock_guard lock(mutex);
        return questions.size();
    }
    bool was_withdrawn(size_t index) {
        std::lock_guard lock(mutex);
        return index < withdrawn.size() && withdrawn[index];
    }
    std::shared_ptr<ApprovalQuestion> question(size_t index) {
        std::lock_guard lock(mutex);
        return questions.at(index);
    }
    // A fresh start: no questions asked, no answer given.
    void forget() {
        std::lock_guard lock(mutex);
        questions.clear();
        withdrawn.clear();
        reply.reset();
    }
    void answer_with(std::optional<ApprovalAnswer> answer) {
        std::lock_guard lock(mutex);
        reply = answer;
    }
};

class SandboxedSession : public ManagerApi {
protected:
    void SetUp() override {
        ManagerApi::SetUp();
        use_hold(20s);
    }
    void use_hold(std::chrono::milliseconds hold) {
        restart([this, hold](ManagerApiOptions& options) {
            options.approval.hold = hold;
            options.ask_user = user.asker();
        });
    }
    RawReply sandboxed() {
        return get("/ostrevan/figma/session", {{"Host", "127.0.0.1:49848"}, {"Origin", "null"}});
    }
    static void expect_refused(const RawReply& reply) {
        EXPECT_EQ(reply.status, 403);
        EXPECT_EQ(reply.body, kNotAllowed);
        expect_cors(reply);
    }

    FakeUser user;
};

TEST_F(SandboxedSession, WithoutAnAnswerTheProgramIsRefusedForAMinuteThenAskedAgain) {
    use_hold(300ms);
    expect_refused(sandboxed());
    ASSERT_EQ(user.asked(), 1u);
    EXPECT_TRUE(user.question(0)->mentions_api_key()) << "a key is stored";
    EXPECT_TRUE(user.was_withdrawn(0)) << "the question stayed on screen after its request gave up";
    // A page asking again and again gets no new question for a minute.
    clock = clock + 59;
    expect_refused(sandboxed());
    EXPECT_EQ(user.asked(), 1u);
    clock = clock + 2;
    expect_refused(sandboxed());
    EXPECT_EQ(user.asked(), 2u);

    // Nobody to ask (no window): refused at once, asking nobody.
    restart([](ManagerApiOptions& options) { options.ask_user = nullptr; });
    expect_refused(sandboxed());
    EXPECT_EQ(user.asked(), 2u);
}

TEST_F(SandboxedSession, AnAllowCoversTheSameProgramForTenMinutes) {
    save_state([](ServiceState& state) { state.comfyui_api_key.clear(); });
    user.answer_with(ApprovalAnswer::Allow);
    const RawReply first = sandboxed();
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.json()["token"].get<std::string>().size(), 43u);
    ASSERT_EQ(user.asked(), 1u);
    EXPECT_FALSE(user.question(0)->mentions_api_key());
    EXPECT_FALSE(user.was_withdrawn(0));
    // The clients here are this test's own program.
    EXPECT_EQ(QString::fromStdString(user.question(0)->program_name()),
              QFileInfo(QCoreApplication::applicationFilePath()).fileName());

    // A plug-in that reopens within the ten minutes is not asked again.
    user.answer_with(std::nullopt);
    clock = clock + 599;
    const RawReply again = sandboxed();
    EXPECT_EQ(again.status, 200);
    EXPECT_NE(again.json().value("token", ""), first.json().value("token", ""));
    EXPECT_EQ(user.asked(), 1u);
    EXPECT_EQ(
        get("/ostrevan/figma/workflows", {{"Authorization", "Bearer " + first.json().value("token", "")}})
            .status,
        200);

    // Past them it is.
    user.answer_with(ApprovalAnswer::Allow);
    clock = clock + 2;
    EXPECT_EQ(sandboxed().status, 200);
    EXPECT_EQ(user.asked(), 2u);
}

TEST_F(SandboxedSession, AnotherProgramIsAskedOnItsOwnAndItsDenyLocksOutNobodyElse) {
    if (ClientProcess::python().isEmpty()) GTEST_SKIP() << "no python3 to run the other program";
    const std::string request =
        "GET /ostrevan/figma/session HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: null\r\n\r\n";
    user.answer_with(ApprovalAnswer::Allow);
    ASSERT_EQ(sandboxed().status, 200);
    ASSERT_EQ(user.asked(), 1u);

    // This program is let in; another is asked, and named.
    user.answer_with(std::nullopt);
    ClientProcess other(port, request);
    ASSERT_GT(other.local_port(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return user.asked() == 2; }, 15000));
    EXPECT_EQ(QString::fromStdString(user.question(1)->program_name()),
              QFileInfo(ClientProcess::python()).fileName());
    EXPECT_EQ(sandboxed().status, 200) << "the allowed program waits behind the other's question";
    user.question(1)->answer(ApprovalAnswer::Deny);
    EXPECT_EQ(other.status(), 403);

    // For five minutes the denied program is refused without a question;
    // the allowed one is not locked out.
    clock = clock + 299;
    ClientProcess denied(port, request);
    EXPECT_GT(denied.local_port(), 0);
    EXPECT_EQ(denied.status(), 403);
    EXPECT_EQ(user.asked(), 2u);
    clock = clock + 302;  // past this program's Allow too
    user.answer_with(ApprovalAnswer::Allow);
    EXPECT_EQ(sandboxed().status, 200);
    ASSERT_EQ(user.asked(), 3u);
    EXPECT_EQ(user.question(2)->program_name(), user.question(0)->program_name());
}

TEST_F(SandboxedSession, ADenyRefusesTheProgramAtOnceForFiveMinutes) {
    user.answer_with(ApprovalAnswer::Deny);
    expect_refused(sandboxed());
    ASSERT_EQ(user.asked(), 1u);

    // Refused without a question, however the user would answer now.
    user.answer_with(ApprovalAnswer::Allow);
    clock = clock + 299;
    expect_refused(sandboxed());
    EXPECT_EQ(user.asked(), 1u);
    // Callers the manager can tell from web pages are not affected.
    EXPECT_EQ(get("/ostrevan/figma/session").status, 200);
    EXPECT_EQ(get("/ostrevan/figma/session", {{"Origin", "https://www.figma.com"}}).status, 200);

    clock = clock + 2;
    EXPECT_EQ(sandboxed().status, 200);
    EXPECT_EQ(user.asked(), 2u);
}

TEST_F(SandboxedSession, ACallerOfNoKnownProgramIsAskedEachTime) {
    restart([this](ManagerApiOptions& options) {
        options.approval.hold = 20s;
        options.ask_user = user.asker();
        options.find_peer = [](const ConnectionEnds&) { return std::optional<LoopbackPeer>(); };
    });
    user.answer_with(ApprovalAnswer::Allow);
    EXPECT_EQ(sandboxed().status, 200);
    EXPECT_EQ(sandboxed().status, 200);
    ASSERT_EQ(user.asked(), 2u);
    EXPECT_EQ(user.question(0)->program_name(), "");
    // Such callers cannot be told apart, so a Deny still holds them all back.
    user.answer_with(ApprovalAnswer::Deny);
    expect_refused(sandboxed());
    user.answer_with(ApprovalAnswer::Allow);
    expect_refused(sandboxed());
    EXPECT_EQ(user.asked(), 3u);
}

TEST_F(SandboxedSession, AClockStepChangesNoPeriod) {
    struct Case {
        ApprovalAnswer answer;
        int first_status;
    };
    for (const Case c : {Case{ApprovalAnswer::Allow, 200}, Case{ApprovalAnswer::Deny, 403}}) {
        user.forget();
        use_hold(20s);
        wall_step = 0;
        user.answer_with(c.answer);
        const RawReply first = sandboxed();
        ASSERT_EQ(first.status, c.first_status);
        ASSERT_EQ(user.asked(), 1u);
        // The wall clock is set back an hour; ten minutes pass.
        wall_step = -3600;
        clock = clock + 601;
        user.answer_with(ApprovalAnswer::Allow);
        EXPECT_EQ(sandboxed().status, 200);
        EXPECT_EQ(user.asked(), 2u) << "the period outlived its length";
    }

    // A token lives its hour of real time, whatever the wall clock says;
    // the answer gives its end as the wall clock's time.
    const RawReply issued = get("/ostrevan/figma/session");
    ASSERT_EQ(issued.status, 200);
    EXPECT_EQ(issued.json()["expires_at"].get<long long>(),
              static_cast<long long>(clock.load() + wall_step.load() + 3600));
    const HeaderList bearer = {{"Authorization", "Bearer " + issued.json().value("token", "")}};
    wall_step = 0;  // set forward again
    clock = clock + 3599;
    EXPECT_EQ(get("/ostrevan/figma/workflows", bearer).status, 200);
    wall_step = -7200;
    clock = clock + 1;
    EXPECT_EQ(get("/ostrevan/figma/workflows", bearer).status, 401);
}

TEST_F(SandboxedSession, AClientThatHangsUpFreesItsPlaceAndTheLastTakesTheQuestion) {
    const std::string request = request_text("GET", "/ostrevan/figma/session", {{"Origin", "null"}});
    std::vector<std::unique_ptr<test::RawClient>> clients;
    const auto hold_one = [&] {
        clients.push_back(std::make_unique<test::RawClient>(port));
        return clients.back()->connected() && clients.back()->send(request);
    };
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(hold_one());
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager_api_stats().waiting_for_user == 4; }, 15000));
    ASSERT_EQ(user.asked(), 1u);
    expect_refused(sandboxed());  // no place left

    // Two give up: their places are free at once, for others of the same
    // question.
    clients.erase(clients.begin(), clients.begin() + 2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager_api_stats().waiting_for_user == 2; }, 15000));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(hold_one());
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager_api_stats().waiting_for_user == 4; }, 15000));
    EXPECT_EQ(user.asked(), 1u);
    EXPECT_FALSE(user.was_withdrawn(0));

    // Once nobody waits, the question goes.
    clients.clear();
    ASSERT_TRUE(QTest::qWaitFor([&] { return user.was_withdrawn(0); }, 15000));
    EXPECT_EQ(manager_api_stats().waiting_for_user, 0u);
}

TEST_F(SandboxedSession, RequestsABrowserSendsForAPageGetNoToken) {
    const std::string used = token();
    ASSERT_EQ(get("/ostrevan/figma/workflows", auth()).status, 200);
    struct Case {
        HeaderList headers;
        int status;
    };
    const Case cases[] = {
        {{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "image"}}, 403},
        {{{"Sec-Fetch-Mode", "no-cors"}}, 403},
        {{{"Sec-Fetch-Site", "same-site"}}, 403},
        {{{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}}, 403},
        {{{"Sec-Fetch-Site", "None"}, {"Sec-Fetch-Mode", "cors"}}, 200},
        {{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}, {"Origin", "https://www.figma.com"}},
         200},
        {{}, 200},
    };
    for (const Case& c : cases) {
        const RawReply reply = get("/ostrevan/figma/session", c.headers);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(reply.json().contains("token"), c.status == 200) << reply.body;
    }
    EXPECT_EQ(user.asked(), 0u);

    // An image tag pointed at the route five thousand times.
    const HeaderList image = {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}};
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(get("/ostrevan/figma/session", image).status, 403) << i;
    EXPECT_EQ(get("/ostrevan/figma/workflows", auth()).status, 200) << "the plug-in's session ended";
}

TEST_F(SandboxedSession, RequestsHeldTogetherShareOneQuestionAndOneMoreIsRefused) {
    struct Case {
        size_t threads;
        size_t held;  // four, and never every worker
    };
    for (const Case c : {Case{64, 4}, Case{3, 2}}) {
        user.forget();
        restart([&](ManagerApiOptions& options) {
            options.connection.threads = c.threads;
            options.approval.hold = 20s;
            options.ask_user = user.asker();
        });
        std::mutex mutex;
        std::vector<RawReply> replies;
        std::vector<std::jthread> callers;
        for (size_t i = 0; i < c.held + 1; ++i) {
            callers.emplace_back([&] {
                RawReply reply = sandboxed();
                std::lock_guard lock(mutex);
                replies.push_back(std::move(reply));
            });
        }
        // One of them is answered while the user has not answered yet.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                std::lock_guard lock(mutex);
                return !replies.empty();
            },
            15000));
        {
            std::lock_guard lock(mutex);
            ASSERT_EQ(replies.size(), 1u) << c.threads;
            expect_refused(replies.front());
        }
        ASSERT_EQ(user.asked(), 1u);
        user.question(0)->answer(ApprovalAnswer::Allow);
        for (std::jthread& caller : callers) caller.join();
        ASSERT_EQ(replies.size(), c.held + 1);
        for (size_t i = 1; i < replies.size(); ++i) {
            EXPECT_EQ(replies[i].status, 200) << c.threads << " " << i;
            EXPECT_EQ(replies[i].json().value("token", "").size(), 43u) << c.threads << " " << i;
        }
        EXPECT_EQ(user.asked(), 1u);
        // A late answer of the same question changes nothing.
        user.question(0)->answer(ApprovalAnswer::Deny);
        EXPECT_EQ(sandboxed().status, 200);
    }
}

TEST_F(SandboxedSession, StoppingTheServerEndsAHeldRequestAndWithdrawsItsQuestion) {
    std::jthread caller([&] { (void)sandboxed(); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return user.asked() == 1; }, 15000));
    stop_manager_api_server();
    caller.join();
    EXPECT_TRUE(user.was_withdrawn(0));
}

TEST_F(ManagerApi, RepeatedOrBrokenCallerHeadersAreRefusedOnEveryRoute) {
    const std::string bearer = "Bearer " + token();
    struct Case {
        const char* what;
        std::string header_lines;  // raw, each ending in CR LF
    };
    const std::vector<Case> cases = {
        {"two hosts", "Host: 127.0.0.1\r\nHost: evil.example\r\n"},
        {"the same host twice", "Host: 127.0.0.1\r\nhost: 127.0.0.1\r\n"},
        {"two origins", "Origin: https://www.figma.com\r\nOrigin: https://evil.example\r\n"},
        {"NUL in the host", std::string("Host: 127.0.0.1\0.evil\r\n", 23)},
        {"CR in the host", "Host: 127.0.0.1\r.evil.example\r\n"},
        {"NUL in another header", std::string("X-Note: a\0b\r\n", 13)},
        {"a folded line", "X-Note: a\r\n b\r\n"},
        {"a folded line after a tab", "X-Note: a\r\n\tb\r\n"},
        {"a blank before the colon", "Host : 127.0.0.1\r\n"},
        {"a tab before the colon", "X-Note\t: a\r\n"},
        {"two lengths", "Content-Length: 2\r\nContent-Length: 3\r\n"},
        {"two lengths in one field", "Content-Length: 2, 3\r\n"},
    };
    struct Route {
        std::string method;
        std::string target;
        std::string extra;  // further raw header lines and the body
    };
    const std::vector<Route> routes = {
        {"GET", "/ostrevan/figma/session", "\r\n"},
        {"GET", "/ostrevan/figma/workflows", "Authorization: " + bearer + "\r\n\r\n"},
        {"POST", "/ostrevan/figma/prompt",
         "Authorization: " + bearer + "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"},
        {"GET", "/ostrevan/figma/nowhere", "\r\n"},
        {"OPTIONS", "/ostrevan/figma/session", "\r\n"},
    };
    for (const Case& c : cases) {
        for (const Route& route : routes) {
            const RawReply reply = raw_exchange(
                port, route.method + " " + route.target + " HTTP/1.1\r\n" + c.header_lines + route.extra);
            EXPECT_EQ(reply.status, 400) << c.what << " " << route.target;
            EXPECT_EQ(reply.body, kMalformed) << c.what << " " << route.target;
            EXPECT_FALSE(reply.json().contains("token")) << c.what;
        }
    }
    EXPECT_TRUE(comfy.requests_to(test::kRoutePrompt).empty());
    // The same headers once each are served.
    EXPECT_EQ(
        get("/ostrevan/figma/session", {{"Host", "127.0.0.1"}, {"Origin", "https://www.figma.com"}}).status,
        200);
}

}  // namespace
}  // namespace ostrevan
