#include "manager/service/figma_workflow_cache.h"

#include "manager/app/files.h"
#include "manager/service/service_state.h"
#include "tests/support/fake_comfyui.h"
#include "tests/support/gate.h"
#include "tests/support/json_helpers.h"
#include "tests/support/sample_workflows.h"
#include "tests/support/test_home.h"

#include <gtest/gtest.h>

#include <QTest>

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace ostrevan {
namespace {

using test::J;

constexpr char kCachedApiWorkflow[] = R"({
  "1": {"class_type": "GeminiImage", "inputs": {"prompt": "a cat", "seed": 7, "images": ["2", 0]}},
  "2": {"class_type": "LoadImage", "inputs": {"image": "a.png"}},
  "5": {"class_type": "SaveImage", "inputs": {"filename_prefix": "x", "images": ["1", 0]}}
})";
using test::kCustomDefinitions;
using test::kCustomGraph;

// A stand-in for the two ComfyUI questions that counts them.
struct CountingComfyUI {
    std::atomic<bool> reachable{true};
    std::atomic<int> checks{0};
    std::atomic<int> fetches{0};
    std::mutex mutex;
    Json definitions = J(kCustomDefinitions);

    void rename_node(const char* name) {
        std::lock_guard lock(mutex);
        definitions["MyPromptNode"]["display_name"] = name;
    }

    FigmaComfyUIQueries queries() {
        return {[this](const QString&, double) {
                    ++checks;
                    return reachable.load();
                },
                [this](const QString&, double) -> std::optional<Json> {
                    ++fetches;
                    std::lock_guard lock(mutex);
                    return definitions;
                }};
    }
};

FigmaCacheTimings settled_at_once() {
    FigmaCacheTimings t;
    t.settle = std::chrono::milliseconds(-60'000);  // every file counts as settled
    // Every request probes the engine and looks at the files.
    t.reachability_max_age = std::chrono::milliseconds(0);
    t.files_recheck = std::chrono::milliseconds(0);
    return t;
}

class FigmaWorkflowCache : public test::BridgeHomeTest {
protected:
    void SetUp() override {
        test::BridgeHomeTest::SetUp();
        state.comfyui_url = QStringLiteral("http://127.0.0.1:9");
        state.comfyui_pid = 100;
    }
    QString cached(const QString& id, const QByteArray& text) {
        home.write(".ostrevan/workflows/workflows/" + id + ".json", text);
        return home.file(".ostrevan/workflows/workflows/" + id + ".json");
    }
    std::string fresh_body(const FigmaComfyUIQueries& queries) {
        return dump_json(Json{{"workflows", _collect_figma_workflows(state, queries)}}, kJsonCompact);
    }
    // The kept answer must be the fresh one, byte for byte.
    void expect_body_as_fresh(FigmaWorkflowCaches& caches, CountingComfyUI& comfy, const char* when) {
        SCOPED_TRACE(when);
        const std::string kept = figma_workflows_body(state, caches, comfy.queries());
        EXPECT_EQ(kept, fresh_body(comfy.queries()));
        EXPECT_EQ(figma_workflows_body(state, caches, comfy.queries()), kept);
    }

    ServiceState state;
};

TEST_F(FigmaWorkflowCache, KeptAnswersAreTheFreshAnswers) {
    cached("api", kCachedApiWorkflow);
    cached("graph", kCustomGraph);
    cached("dup", kCachedApiWorkflow);
    cached("broken", "{\"1\": ");
    home.write(".ostrevan/workflows/workflows/mapped.json", kCachedApiWorkflow);
    home.write(
        ".ostrevan/workflows/workflows/mapped.ostrevan.houdini.json",
        R"({"prompt": {"node_key": "1", "input_name": "prompt"}, "name": "Mapped \u00e9", "version": 3})");
    state.workflows = J(R"([{"id": "api", "name": "First"}, {"id": "graph"}, {"id": "broken"}, "x",
      {"id": "api", "name": "Again"}, {"id": "dup", "name": "dup"}, {"id": "mapped"}, {"id": "missing"}])");

    FigmaWorkflowCaches caches(settled_at_once());
    CountingComfyUI comfy;
    expect_body_as_fresh(caches, comfy, "answering");
    EXPECT_NE(figma_workflows_body(state, caches, comfy.queries()).find("MyPromptNode"), std::string::npos);

    comfy.reachable = false;
    expect_body_as_fresh(caches, comfy, "down");
    EXPECT_EQ(figma_workflows_body(state, caches, comfy.queries()).find("MyPromptNode"), std::string::npos);

    comfy.reachable = true;
    cached("api", R"({"1": {"class_type": "CLIPTextEncode", "inputs": {"text": "changed"}}, "2":
      {"class_type": "GeminiImage", "inputs": {"prompt": "a dog"}}})");
    expect_body_as_fresh(caches, comfy, "workflow file changed");

    home.write(".ostrevan/workflows/workflows/graph.ostrevan.houdini.json",
               R"({"display_name": "Now named"})");
    expect_body_as_fresh(caches, comfy, "sidecar added");
    EXPECT_NE(figma_workflows_body(state, caches, comfy.queries()).find("Now named"), std::string::npos);

    state.workflows[0]["description"] = "entry changed";
    expect_body_as_fresh(caches, comfy, "entry changed");

    comfy.rename_node("Renamed node");
    caches.definitions.mark_all_stale();
    expect_body_as_fresh(caches, comfy, "definitions changed");
    EXPECT_NE(figma_workflows_body(state, caches, comfy.queries()).find("Renamed node"), std::string::npos);

    state.workflows = Json::array();
    EXPECT_EQ(figma_workflows_body(state, caches, comfy.queries()), R"({"workflows": []})");
}

// Definitions are taken once and kept; reachability is asked per request.
TEST_F(FigmaWorkflowCache, DefinitionsAreTakenAgainOnlyWhenTheEngineMayHaveChanged) {
    cached("graph", kCustomGraph);
    state.workflows = J(R"([{"id": "graph"}])");
    struct Case {
        const char* name;
        std::function<void(ServiceState&, FigmaWorkflowCaches&, CountingComfyUI&)> change;
        int fetches_after;  // fetches after the change, counting the first listing's one
    };
    const Case cases[] = {
        {"nothing changed", [](ServiceState&, FigmaWorkflowCaches&, CountingComfyUI&) {}, 1},
        {"engine restarted",
         [](ServiceState& s, FigmaWorkflowCaches&, CountingComfyUI&) { s.comfyui_pid = 200; }, 2},
        {"address changed",
         [](ServiceState& s, FigmaWorkflowCaches&, CountingComfyUI&) {
             s.comfyui_url = "http://127.0.0.1:10";
         },
         2},
        {"install ended",
         [](ServiceState&, FigmaWorkflowCaches& c, CountingComfyUI&) { c.definitions.mark_all_stale(); }, 2},
        {"engine was down",
         [this](ServiceState&, FigmaWorkflowCaches& c, CountingComfyUI& comfy) {
             comfy.reachable = false;
             figma_workflows_body(state, c, comfy.queries());
             comfy.reachable = true;
         },
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state.comfyui_pid = 100;
        state.comfyui_url = QStringLiteral("http://127.0.0.1:9");
        FigmaWorkflowCaches caches(settled_at_once());
        CountingComfyUI comfy;
        for (int i = 0; i < 3; ++i) figma_workflows_body(state, caches, comfy.queries());
        EXPECT_EQ(comfy.fetches, 1);
        c.change(state, caches, comfy);
        const int checks_before = comfy.checks;
        for (int i = 0; i < 3; ++i) figma_workflows_body(state, caches, comfy.queries());
        EXPECT_EQ(comfy.fetches, c.fetches_after);
        EXPECT_EQ(comfy.checks, checks_before + 3);
    }

    // Past the age limit the definitions are taken again (in the background).
    FigmaCacheTimings aging = settled_at_once();
    aging.definitions_max_age = std::chrono::milliseconds(0);
    FigmaWorkflowCaches caches(aging);
    CountingComfyUI comfy;
    for (int i = 0; i < 3; ++i) {
        figma_workflows_body(state, caches, comfy.queries());
        caches.definitions.wait_idle();
    }
    EXPECT_EQ(comfy.fetches, 3);
}

// The request that finds the definitions old answers at once from the copy
// in hand; the taking runs beside it, and the next answers have the new ones.
TEST_F(FigmaWorkflowCache, ARefreshNeverHoldsARequest) {
    cached("graph", kCustomGraph);
    state.workflows = J(R"([{"id": "graph"}])");
    FigmaCacheTimings aging = settled_at_once();
    aging.definitions_max_age = std::chrono::milliseconds(0);
    FigmaWorkflowCaches caches(aging);
    CountingComfyUI comfy;
    const std::string first = figma_workflows_body(state, caches, comfy.queries());
    ASSERT_NE(first.find("My prompt"), std::string::npos);

    test::Gate release;
    std::atomic<bool> fetching{false};
    FigmaComfyUIQueries held = comfy.queries();
    held.get_node_definitions = [&](const QString&, double) -> std::optional<Json> {
        fetching = true;
        release.wait();
        Json renamed = J(kCustomDefinitions);
        renamed["MyPromptNode"]["display_name"] = "Renamed node";
        return renamed;
    };
    std::atomic<bool> answered{false};
    std::string during;
    std::thread request([&] {
        during = figma_workflows_body(state, caches, held);
        answered = true;
    });
    const bool prompt = QTest::qWaitFor([&] { return answered.load(); }, 5000);
    if (!prompt) release.open();
    request.join();
    ASSERT_TRUE(prompt);
    EXPECT_EQ(during, first);
    // The taking runs beside the answered request.
    ASSERT_TRUE(QTest::qWaitFor([&] { return fetching.load(); }, 5000));
    // More requests meanwhile take the same copy and start no second taking.
    EXPECT_EQ(figma_workflows_body(state, caches, comfy.queries()), first);
    EXPECT_EQ(comfy.fetches, 1);
    release.open();
    caches.definitions.wait_idle();
    EXPECT_NE(figma_workflows_body(state, caches, comfy.queries()).find("Renamed node"), std::string::npos);
    caches.definitions.wait_idle();  // the taking that request began uses `comfy`
}

// The same over HTTP with the manager's own queries: a stand-in ComfyUI
// whose /object_info is held open while the kept definitions are past their
// age. Every request meanwhile answers from the copy in hand, and once the
// engine answers the new definitions are listed.
TEST_F(FigmaWorkflowCache, ARequestDuringASlowRefreshAnswersFromTheKeptCopy) {
    cached("graph", kCustomGraph);
    state.workflows = J(R"([{"id": "graph"}])");
    test::FakeComfyUI comfy;
    comfy.set_object_info(kCustomDefinitions);
    comfy.start();
    state.comfyui_url = comfy.url();
    FigmaCacheTimings aging = settled_at_once();
    aging.definitions_max_age = std::chrono::milliseconds(0);
    FigmaWorkflowCaches caches(aging);
    // A taking made inside a request would wait for the held answer.
    FigmaTimings patient;
    patient.definitions_timeout = 60.0;
    const FigmaComfyUIQueries queries = figma_api_comfyui_queries();
    // Each listing on a thread of its own, as the API's workers make them:
    // the connections a thread keeps to the stand-in close when it ends.
    const auto list = [&] {
        std::string body;
        std::thread([&] { body = figma_workflows_body(state, caches, queries, patient); }).join();
        return body;
    };

    const std::string first = list();
    ASSERT_NE(first.find("My prompt"), std::string::npos);

    Json renamed = J(kCustomDefinitions);
    renamed["MyPromptNode"]["display_name"] = "Renamed node";
    test::FakeReply held;
    held.hang = true;
    held.body = dump_json(renamed, kJsonCompact);
    comfy.set_reply(test::kRouteObjectInfo, held);

    constexpr int kRequests = 4;
    std::atomic<int> answered{0};
    std::vector<std::string> during(kRequests);
    std::vector<std::thread> requests;
    for (int i = 0; i < kRequests; ++i) {
        requests.emplace_back([&, i] {
            during[size_t(i)] = figma_workflows_body(state, caches, queries, patient);
            ++answered;
        });
    }
    const bool prompt = QTest::qWaitFor([&] { return answered.load() == kRequests; }, 10'000);
    // Whatever happened, nothing is left waiting on the stand-in.
    comfy.set_object_info(held.body);
    comfy.clear_reply(test::kRouteObjectInfo);
    comfy.release_hanging();
    for (std::thread& t : requests) t.join();
    ASSERT_TRUE(prompt) << "a request waited for the held /object_info";
    for (const std::string& body : during) EXPECT_EQ(body, first);

    // The held answer, once given, is what the list shows.
    ASSERT_TRUE(comfy.wait_for_requests(test::kRouteObjectInfo, 2));
    ASSERT_TRUE(QTest::qWaitFor([&] { return list().find("Renamed node") != std::string::npos; }, 10'000));
    caches.definitions.wait_idle();
}

// The manager's own query hands the raw answer over: the same bytes again
// keep the copy (and its payloads) without parsing, other bytes replace it.
TEST_F(FigmaWorkflowCache, RawDefinitionsAreParsedOnlyWhenTheyChange) {
    const QString base = QStringLiteral("http://127.0.0.1:9");
    FigmaCacheTimings timings;
    timings.definitions_max_age = std::chrono::milliseconds(0);
    NodeDefinitionsCache cache(timings);
    std::mutex mutex;
    std::optional<std::string> answer = std::string(R"({"A": {}})");
    const auto fetch = [&]() -> std::optional<std::string> {
        std::lock_guard lock(mutex);
        return answer;
    };
    const auto answer_with = [&](std::optional<std::string> text) {
        std::lock_guard lock(mutex);
        answer = std::move(text);
    };
    // Each get after the first starts a taking whose outcome the next one shows.
    const auto settled = [&] {
        cache.get_text(base, 1, fetch);
        cache.wait_idle();
        return cache.get_text(base, 1, fetch);
    };
    const NodeDefinitionsCopy first = cache.get_text(base, 1, fetch);
    ASSERT_NE(first.definitions, nullptr);
    EXPECT_TRUE(first.json().contains("A"));

    struct Step {
        const char* name;
        std::optional<std::string> text;
        bool same_copy;     // the tree in hand stays
        const char* holds;  // a key of the copy after the step, none for no definitions
    };
    const Step steps[] = {
        {"the same bytes", R"({"A": {}})", true, "A"},
        {"other bytes", R"({"A": {}, "B": {}})", false, "B"},
        {"the same tree written otherwise", R"({"A":{},"B":{}})", false, "B"},
        {"no object", "[1, 2]", false, nullptr},
        {"back to an object", R"({"C": {}})", false, "C"},
        {"no JSON", "{\"C\": ", false, nullptr},
    };
    NodeDefinitionsCopy before = cache.get_text(base, 1, fetch);
    cache.wait_idle();
    before = cache.get_text(base, 1, fetch);
    cache.wait_idle();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        answer_with(step.text);
        const NodeDefinitionsCopy after = settled();
        cache.wait_idle();
        EXPECT_EQ(after.definitions == before.definitions, step.same_copy);
        EXPECT_EQ(after.generation == before.generation, step.same_copy);
        if (step.holds) {
            ASSERT_NE(after.definitions, nullptr);
            EXPECT_TRUE(after.json().contains(step.holds));
        } else if (after.definitions) {
            EXPECT_TRUE(after.json().empty());
        }
        before = cache.get_text(base, 1, fetch);
        cache.wait_idle();
    }
    answer_with(std::nullopt);
    cache.get_text(base, 1, fetch);
    cache.wait_idle();
    EXPECT_EQ(cache.get_text(base, 1, [] { return std::optional<std::string>(); }).generation, 0u);
}

// Payloads are built once while nothing they come from changes; a file
// written moments ago is built afresh each time.
TEST_F(FigmaWorkflowCache, PayloadsAreKeptByEntryStampsAndGeneration) {
    const QString path = cached("api", kCachedApiWorkflow);
    const Json entry = J(R"({"id": "api"})");
    int builds = 0;
    const auto build = [&]() -> std::optional<Json> {
        ++builds;
        return _build_figma_workflow_payload(entry, Json());
    };
    FigmaPayloadCache kept(settled_at_once());
    const NodeDefinitionsCopy none;
    const NodeDefinitionsCopy other{std::make_shared<const Json>(Json::object()), 7};
    const auto first = kept.get(entry, none, build, kept.begin_listing());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->id, "api");
    EXPECT_EQ(kept.get(entry, none, build, kept.begin_listing()), first);
    EXPECT_EQ(builds, 1);
    EXPECT_NE(kept.get(entry, other, build, kept.begin_listing()), first);
    EXPECT_EQ(builds, 2);
    EXPECT_NE(kept.get(J(R"({"id": "api", "name": "x"})"), other, build, kept.begin_listing()), nullptr);
    EXPECT_EQ(builds, 3);

    FigmaCacheTimings wary;
    wary.settle = std::chrono::hours(1);
    FigmaPayloadCache unsettled(wary);
    unsettled.get(entry, none, build, unsettled.begin_listing());
    unsettled.get(entry, none, build, unsettled.begin_listing());
    EXPECT_EQ(builds, 5);

    // A left-out workflow is kept as left out; its file coming back is seen.
    const Json gone = J(R"({"id": "later"})");
    EXPECT_EQ(
        kept.get(
            gone, none, [&] { return _build_figma_workflow_payload(gone, Json()); }, kept.begin_listing()),
        nullptr);
    cached("later", kCachedApiWorkflow);
    EXPECT_NE(
        kept.get(
            gone, none, [&] { return _build_figma_workflow_payload(gone, Json()); }, kept.begin_listing()),
        nullptr);
    EXPECT_TRUE(QFile::exists(path));
}

// A whole answer stands for the recheck time while the state's entries and
// the definitions stay the same and this program wrote no file; whatever
// of these changes gives the fresh answer at once.
TEST_F(FigmaWorkflowCache, AKeptAnswerStandsUntilWhatItCameFromChanges) {
    cached("api", kCachedApiWorkflow);
    cached("graph", kCustomGraph);
    state.workflows = J(R"([{"id": "api"}, {"id": "graph"}])");
    FigmaCacheTimings timings = settled_at_once();
    timings.files_recheck = std::chrono::hours(1);
    FigmaWorkflowCaches caches(timings);
    CountingComfyUI comfy;
    const std::string first = figma_workflows_body(state, caches, comfy.queries());
    EXPECT_EQ(first, fresh_body(comfy.queries()));

    // Changed by someone else: seen at the next recheck, not before.
    cached("api", R"({"1": {"class_type": "GeminiImage", "inputs": {"prompt": "a dog"}}})");
    EXPECT_EQ(figma_workflows_body(state, caches, comfy.queries()), first);
    EXPECT_NE(fresh_body(comfy.queries()), first);

    // A file written by this program is seen at once; the other entry's
    // files are not looked at for it.
    ASSERT_TRUE(write_file_atomic(home.file(".ostrevan/workflows/workflows/graph.ostrevan.houdini.json"),
                                  R"({"display_name": "Now named"})"));
    EXPECT_NE(figma_workflows_body(state, caches, comfy.queries()).find("Now named"), std::string::npos);
    EXPECT_EQ(figma_workflows_body(state, caches, comfy.queries()).find("a dog"), std::string::npos);

    state.workflows[0]["name"] = "Renamed";
    expect_body_as_fresh(caches, comfy, "entry changed");
    state.workflows[0]["name"] = 1;
    expect_body_as_fresh(caches, comfy, "entry name a number");
    state.workflows[0]["name"] = 1.0;
    expect_body_as_fresh(caches, comfy, "entry name the same number written otherwise");

    comfy.rename_node("Renamed node");
    caches.definitions.mark_all_stale();
    expect_body_as_fresh(caches, comfy, "definitions changed");

    comfy.reachable = false;
    expect_body_as_fresh(caches, comfy, "engine down");

    // A file written moments ago keeps the whole answer from being kept.
    FigmaCacheTimings wary = timings;
    wary.settle = std::chrono::hours(1);
    FigmaWorkflowCaches unsettled(wary);
    figma_workflows_body(state, unsettled, comfy.queries());
    cached("api", kCachedApiWorkflow);
    EXPECT_EQ(figma_workflows_body(state, unsettled, comfy.queries()), fresh_body(comfy.queries()));
}

// With the files not looked at again meanwhile, a write of this program
// decides what is looked up: a file no entry reads leaves the answer as it
// is, and a file an entry may read (its workflow, its sidecar, a file that
// takes its id's place) is seen in the next answer, with only the entries
// that read it looked up again. A change that someone else made meanwhile
// to another entry's file shows that it was not looked at.
TEST_F(FigmaWorkflowCache, AWriteOfThisProgramIsSeenByTheEntriesThatReadItAlone) {
    struct Case {
        const char* name;
        const char* path;  // below the home folder, written by this program
        const char* bytes;
        const char* shown;  // in the next answer; none: the answer is the one in hand
    };
    const Case cases[] = {
        {"a settings file", ".ostrevan/config.json", "{}", nullptr},
        {"a file of the state's name", ".ostrevan/state.json", "{}", nullptr},
        {"a workflow file of another stem", ".ostrevan/workflows/workflows/apix.json", kCachedApiWorkflow,
         nullptr},
        {"an entry's workflow file", ".ostrevan/workflows/workflows/graph.json",
         R"({"1": {"class_type": "GeminiImage", "inputs": {"prompt": "a cow"}}})", "a cow"},
        {"an entry's sidecar", ".ostrevan/workflows/workflows/graph.ostrevan.houdini.json",
         R"({"display_name": "Now named"})", "Now named"},
        {"the file an id leads to, written after", ".ostrevan/workflows/workflows/later.json",
         R"({"1": {"class_type": "GeminiImage", "inputs": {"prompt": "came later"}}})", "came later"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(home.file(".ostrevan/workflows/workflows/graph.ostrevan.houdini.json"));
        QFile::remove(home.file(".ostrevan/workflows/workflows/later.json"));
        cached("api", kCachedApiWorkflow);
        cached("graph", kCustomGraph);
        state.workflows = J(R"([{"id": "api"}, {"id": "graph"}, {"id": "later"}])");
        const auto shared = std::make_shared<const ServiceState>(state);
        FigmaCacheTimings timings = settled_at_once();
        timings.files_recheck = std::chrono::hours(1);
        FigmaWorkflowCaches caches(timings);
        CountingComfyUI comfy;
        const std::shared_ptr<const std::string> first =
            figma_workflows_shared_body(shared, caches, comfy.queries());
        ASSERT_EQ(*first, fresh_body(comfy.queries()));

        cached("api", R"({"1": {"class_type": "GeminiImage", "inputs": {"prompt": "a dog"}}})");
        ASSERT_TRUE(write_file_atomic(home.file(c.path), c.bytes));
        const std::shared_ptr<const std::string> next =
            figma_workflows_shared_body(shared, caches, comfy.queries());
        EXPECT_EQ(next->find("a dog"), std::string::npos)
            << "an entry that reads no written file was looked at";
        if (c.shown) {
            EXPECT_NE(next->find(c.shown), std::string::npos);
            // What was looked up is what a fresh listing gives for it.
            cached("api", kCachedApiWorkflow);
            EXPECT_EQ(*next, fresh_body(comfy.queries()));
        } else {
            EXPECT_EQ(next, first);
        }
    }
}

// When the state's entries change, the answer is for the state just read,
// and only the entries that differ from those of the answer in hand are
// looked up: the rest keep their payloads (a change someone else made
// meanwhile to the first and last entries' files stays unseen).
TEST_F(FigmaWorkflowCache, AChangedStateIsListedWithOnlyTheChangedEntriesLookedUp) {
    const char* const ids[] = {"a", "b", "c", "d"};
    const auto workflow = [](const std::string& prompt) {
        return QByteArray::fromStdString(R"({"1": {"class_type": "GeminiImage", "inputs": {"prompt": ")" +
                                         prompt + R"("}}})");
    };
    struct Case {
        const char* name;
        const char* entries;
    };
    const Case cases[] = {
        {"an entry renamed", R"([{"id": "a"}, {"id": "b", "name": "Renamed b"}, {"id": "c"}, {"id": "d"}])"},
        {"an entry added", R"([{"id": "a"}, {"id": "b"}, {"id": "e"}, {"id": "c"}, {"id": "d"}])"},
        {"an entry removed", R"([{"id": "a"}, {"id": "c"}, {"id": "d"}])"},
        {"an id taken by an earlier entry", R"([{"id": "a"}, {"id": "c"}, {"id": "c"}, {"id": "d"}])"},
        {"the same entries", R"([{"id": "a"}, {"id": "b"}, {"id": "c"}, {"id": "d"}])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* id : ids) cached(id, workflow(std::string("prompt of ") + id));
        cached("e", workflow("prompt of e"));
        state.workflows = J(R"([{"id": "a"}, {"id": "b"}, {"id": "c"}, {"id": "d"}])");
        FigmaCacheTimings timings = settled_at_once();
        timings.files_recheck = std::chrono::hours(1);
        FigmaWorkflowCaches caches(timings);
        CountingComfyUI comfy;
        ASSERT_EQ(*figma_workflows_shared_body(std::make_shared<const ServiceState>(state), caches,
                                               comfy.queries()),
                  fresh_body(comfy.queries()));

        cached("a", workflow("a changed"));
        cached("d", workflow("d changed"));
        state.workflows = J(c.entries);
        const std::string listed = *figma_workflows_shared_body(std::make_shared<const ServiceState>(state),
                                                                caches, comfy.queries());
        cached("a", workflow("prompt of a"));
        cached("d", workflow("prompt of d"));
        EXPECT_EQ(listed, fresh_body(comfy.queries()));
    }
}

// From a shared state reading, every request hands out the one kept answer
// (no copy of megabytes each); a recheck that finds the files as they were
// keeps that answer, and one that finds a file changed by someone else
// gives the fresh answer once it has run beside the requests.
TEST_F(FigmaWorkflowCache, ASharedReadingSharesOneAnswerAndRechecksAside) {
    cached("api", kCachedApiWorkflow);
    cached("graph", kCustomGraph);
    state.workflows = J(R"([{"id": "api"}, {"id": "graph"}])");
    const auto shared = std::make_shared<const ServiceState>(state);
    FigmaCacheTimings timings = settled_at_once();
    timings.files_recheck = std::chrono::milliseconds(0);  // every request is past it
    FigmaWorkflowCaches caches(timings);
    CountingComfyUI comfy;
    const std::shared_ptr<const std::string> first =
        figma_workflows_shared_body(shared, caches, comfy.queries());
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, fresh_body(comfy.queries()));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(figma_workflows_shared_body(shared, caches, comfy.queries()), first) << i;
        caches.recheck_lane.post([] {});  // queued behind any recheck
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return !caches.rechecking.load(); }, 5000));
    EXPECT_EQ(figma_workflows_shared_body(shared, caches, comfy.queries()), first);

    cached("api", R"({"1": {"class_type": "GeminiImage", "inputs": {"prompt": "a dog"}}})");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return figma_workflows_shared_body(shared, caches, comfy.queries())->find("a dog") !=
                   std::string::npos;
        },
        5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !caches.rechecking.load(); }, 5000));
    EXPECT_EQ(*figma_workflows_shared_body(shared, caches, comfy.queries()), fresh_body(comfy.queries()));
}

// The engine is probed at most once per age limit and address; a caller
// that finds a probe under way takes the answer in hand without waiting,
// and with none in hand probes itself.
TEST_F(FigmaWorkflowCache, ReachabilityIsProbedOncePerAgeLimit) {
    const QString a = QStringLiteral("http://127.0.0.1:9");
    const QString b = QStringLiteral("http://127.0.0.1:10");
    FigmaCacheTimings timings;
    timings.reachability_max_age = std::chrono::hours(1);
    ReachabilityCache kept(timings);
    int probes = 0;
    EXPECT_TRUE(kept.reachable(a, [&] { return ++probes > 0; }));
    EXPECT_TRUE(kept.reachable(a, [&] { return ++probes < 0; }));
    EXPECT_FALSE(kept.reachable(b, [&] { return ++probes < 0; }));
    EXPECT_EQ(probes, 2);

    timings.reachability_max_age = std::chrono::milliseconds(0);
    ReachabilityCache every(timings);
    EXPECT_TRUE(every.reachable(a, [] { return true; }));
    EXPECT_FALSE(every.reachable(a, []() -> bool { throw std::runtime_error("refused"); }));
    EXPECT_TRUE(every.reachable(a, [] { return true; }));

    test::Gate release;
    std::atomic<bool> probing{false};
    std::thread slow([&] {
        EXPECT_FALSE(every.reachable(a, [&] {
            probing = true;
            release.wait();
            return false;
        }));
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return probing.load(); }, 5000));
    std::atomic<int> second_probes{0};
    EXPECT_TRUE(every.reachable(a, [&] { return ++second_probes < 0; }));
    EXPECT_TRUE(every.reachable(b, [&] { return ++second_probes > 0; }));
    EXPECT_EQ(second_probes, 1);
    release.open();
    slow.join();
    EXPECT_TRUE(every.reachable(a, [] { return true; }));
}

// A request never waits for a taking that another started while a copy is
// in hand; with nothing in hand yet, or the copy marked stale, it waits for
// a taking that covers the mark.
TEST_F(FigmaWorkflowCache, RequestsTakeTheCopyInHandDuringARefresh) {
    FigmaCacheTimings timings;
    timings.definitions_max_age = std::chrono::milliseconds(0);  // every get after the first refreshes
    NodeDefinitionsCache cache(timings);
    const QString base = QStringLiteral("http://127.0.0.1:9");
    test::Gate release;
    std::atomic<bool> fetching{false};
    const auto slow = [&]() -> std::optional<Json> {
        fetching = true;
        release.wait();
        return J(R"({"Slow": {}})");
    };
    const auto same = []() -> std::optional<Json> { return J(R"({"Slow": {}})"); };

    NodeDefinitionsCopy waited;
    std::thread first([&] { waited = cache.get(base, 1, slow); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return fetching.load(); }, 5000));
    std::atomic<bool> second_done{false};
    NodeDefinitionsCopy second_copy;
    std::thread second([&] {
        second_copy = cache.get(base, 1, same);
        second_done = true;
    });
    // Nothing in hand: the second caller waits for the first one's taking.
    EXPECT_FALSE(QTest::qWaitFor([&] { return second_done.load(); }, 100));
    release.open();
    first.join();
    second.join();
    cache.wait_idle();
    ASSERT_NE(waited.definitions, nullptr);
    EXPECT_TRUE(waited.json().contains("Slow"));
    EXPECT_EQ(second_copy.generation, waited.generation);

    // An old copy is answered with while the taking runs on its own thread.
    test::Gate again;
    fetching = false;
    std::atomic<int> quick_fetches{0};
    const auto quick = [&]() -> std::optional<Json> {
        ++quick_fetches;
        return J(R"({"Quick": {}})");
    };
    const NodeDefinitionsCopy in_hand = cache.get(base, 1, [&]() -> std::optional<Json> {
        fetching = true;
        again.wait();
        return J(R"({"Slow": {}, "New": {}})");
    });
    EXPECT_EQ(in_hand.generation, waited.generation);
    ASSERT_TRUE(QTest::qWaitFor([&] { return fetching.load(); }, 5000));
    EXPECT_EQ(cache.get(base, 1, quick).generation, waited.generation);
    EXPECT_EQ(quick_fetches, 0);
    again.open();
    cache.wait_idle();
    const NodeDefinitionsCopy after = cache.get(base, 1, [] { return J(R"({"Slow": {}, "New": {}})"); });
    EXPECT_GT(after.generation, waited.generation);
    EXPECT_TRUE(after.json().contains("New"));
    cache.wait_idle();

    // The same definitions taken again keep their generation; a failed
    // taking gives none and the next caller takes them itself.
    EXPECT_EQ(cache.get(base, 1, quick).generation, after.generation);
    cache.wait_idle();
    EXPECT_TRUE(cache.get(base, 1, []() -> std::optional<Json> { throw std::runtime_error("down"); })
                    .json()
                    .contains("Quick"));
    cache.wait_idle();
    EXPECT_TRUE(cache.get(base, 1, quick).json().contains("Quick"));
    cache.wait_idle();

    // A mark made while a taking runs is not cleared by that taking: the
    // next caller waits for one begun after the mark.
    test::Gate marked;
    fetching = false;
    cache.get(base, 1, [&]() -> std::optional<Json> {
        fetching = true;
        marked.wait();
        return J(R"({"Before": {}})");
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return fetching.load(); }, 5000));
    cache.mark_stale(base);
    std::atomic<bool> fresh_done{false};
    NodeDefinitionsCopy fresh;
    std::thread after_mark([&] {
        fresh = cache.get(base, 1, [] { return J(R"({"After": {}})"); });
        fresh_done = true;
    });
    EXPECT_FALSE(QTest::qWaitFor([&] { return fresh_done.load(); }, 100));
    marked.open();
    after_mark.join();
    EXPECT_TRUE(fresh.json().contains("After"));
    cache.wait_idle();

    // Another engine at the address: its definitions, not the old ones.
    EXPECT_TRUE(cache.get(base, 2, [] { return J(R"({"Other": {}})"); }).json().contains("Other"));
}

#ifdef __linux__
// The background taking (and the parsing and freeing on its thread) gives
// way to the requests: on a busy machine a refresh must not take their
// processor time.
TEST_F(FigmaWorkflowCache, BackgroundTakingsYieldToRequests) {
    const auto own_nice = [] {
        errno = 0;
        return getpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid)));
    };
    FigmaCacheTimings timings;
    timings.definitions_max_age = std::chrono::milliseconds(0);
    NodeDefinitionsCache cache(timings);
    const QString base = QStringLiteral("http://127.0.0.1:9");
    const int request_nice = own_nice();
    if (request_nice >= 19) GTEST_SKIP() << "already at the lowest priority";
    std::atomic<int> taking_nice{request_nice};
    std::atomic<bool> taken{false};
    ASSERT_NE(cache.get_text(base, 1, [] { return std::optional<std::string>(R"({"A": {}})"); }).definitions,
              nullptr);
    cache.get_text(base, 1, [&] {
        taking_nice = own_nice();
        taken = true;
        return std::optional<std::string>(R"({"A": {}, "B": {}})");
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return taken.load(); }, 5000));
    cache.wait_idle();
    EXPECT_GT(taking_nice.load(), request_nice);
    EXPECT_EQ(own_nice(), request_nice);  // the request's thread is left as it was
}
#endif

}  // namespace
}  // namespace ostrevan
