#pragma once

// What the workflow list of the local API keeps between requests: the
// engine's node definitions (taken again when the engine changes, after an
// install, and otherwise in the background every few seconds) and each
// workflow's built payload, valid while the state entry, its files and the
// definitions stay the same. A kept answer is byte for byte what a fresh
// build gives with the definitions in hand.

#include "manager/app/files.h"
#include "manager/app/json.h"
#include "manager/service/figma_payloads.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ostrevan {

struct ServiceState;

struct FigmaCacheTimings {
    std::chrono::milliseconds definitions_max_age{10'000};
    // A file written this recently may be rewritten within its time stamp's
    // resolution, so its payload is built afresh until it has settled.
    std::chrono::milliseconds settle{2'000};
    // ComfyUI's answer to the reachability probe holds this long.
    std::chrono::milliseconds reachability_max_age{1'000};
    // A whole answer is given again without looking at its files for this
    // long, unless this program wrote a file meanwhile: changes made by
    // others show within this time.
    std::chrono::milliseconds files_recheck{1'000};
};

// Node definitions as taken from one engine; generation 0 is "none".
struct NodeDefinitionsCopy {
    std::shared_ptr<const Json> definitions;
    std::uint64_t generation = 0;

    const Json& json() const;
};

namespace detail {

// One thread that takes definitions again in the background and frees the
// trees they replace, so that neither costs a request its time.
class DefinitionsLane {
public:
    DefinitionsLane() = default;
    ~DefinitionsLane();
    DefinitionsLane(const DefinitionsLane&) = delete;
    DefinitionsLane& operator=(const DefinitionsLane&) = delete;

    // False once stopped, or when called from the lane itself (the caller
    // then does the work in place).
    bool post(std::function<void()> job);
    // Runs what is queued, then ends the thread.
    void stop();

private:
    void run();
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::thread thread_;
    std::thread::id id_;
    bool stopping_ = false;
};

}  // namespace detail

class NodeDefinitionsCache {
public:
    using Fetch = std::function<std::optional<Json>()>;
    // The raw /object_info answer; parsed only when it differs from the last.
    using FetchText = std::function<std::optional<std::string>()>;

    explicit NodeDefinitionsCache(const FigmaCacheTimings& timings = {});
    ~NodeDefinitionsCache();
    NodeDefinitionsCache(const NodeDefinitionsCache&) = delete;
    NodeDefinitionsCache& operator=(const NodeDefinitionsCache&) = delete;

    // The copy for the engine at `base` (whose process is `engine_pid`, 0 when
    // unknown). A copy past its age is taken again in the background while
    // callers keep getting the copy in hand. With no copy, or one marked
    // stale (the engine changed), the caller waits for a taking, its own or
    // one under way. A failed taking gives no definitions. `fetch` may run
    // on another thread after this returns: it must own what it uses.
    NodeDefinitionsCopy get(const QString& base, qint64 engine_pid, const Fetch& fetch);
    NodeDefinitionsCopy get_text(const QString& base, qint64 engine_pid, const FetchText& fetch);
    // The next get() takes the definitions again and waits for them: the
    // engine may have stopped, or its nodes changed.
    void mark_stale(const QString& base);
    void mark_all_stale();
    // Waits until no background taking is under way.
    void wait_idle();

private:
    // What a taking brought: a tree, or none when the answer is the one
    // whose digest the slot holds (the copy in hand stays).
    struct Taken {
        std::shared_ptr<const Json> definitions;
        std::string digest;
    };
    using Taking = std::function<std::optional<Taken>(const std::string& known_digest)>;

    struct Slot {
        NodeDefinitionsCopy copy;
        std::string digest;
        qint64 engine_pid = 0;
        std::chrono::steady_clock::time_point taken{};
        bool stale = true;
        std::uint64_t marks = 0;  // counts mark_stale(): a taking begun before the latest does not clear it
        bool taking = false;
    };

    NodeDefinitionsCopy get_taking(const QString& base, qint64 engine_pid, Taking taking);
    // Applies a taking's outcome under the lock; what it replaces is handed
    // back to be freed after the lock is released.
    NodeDefinitionsCopy apply(Slot& slot, std::optional<Taken> taken, qint64 engine_pid, std::uint64_t marks,
                              std::chrono::steady_clock::time_point started, NodeDefinitionsCopy& replaced);
    std::shared_ptr<const Json> keep(Json definitions) const;

    FigmaCacheTimings timings_;
    std::shared_ptr<detail::DefinitionsLane> lane_;
    std::mutex mutex_;
    std::condition_variable taken_;
    std::map<QString, Slot> slots_;
    std::uint64_t last_generation_ = 0;
    int background_ = 0;  // background takings under way
};

// Whether the engine at an address answers, from a probe made at most once
// per `reachability_max_age`: the caller that finds the answer old probes,
// the others meanwhile take the answer in hand (or probe themselves when
// there is none yet).
class ReachabilityCache {
public:
    using Probe = std::function<bool()>;

    explicit ReachabilityCache(const FigmaCacheTimings& timings = {}) : timings_(timings) {}

    bool reachable(const QString& base, const Probe& probe);

private:
    struct Slot {
        bool reachable = false;
        bool known = false;
        bool probing = false;
        std::chrono::steady_clock::time_point taken{};
    };

    FigmaCacheTimings timings_;
    std::mutex mutex_;
    std::map<QString, Slot> slots_;
};

// The file an entry leads to and the stamps of it and of its sidecar, as
// looked at (one stat each, no lock): what a kept payload holds while they
// stay the same.
struct FigmaLooked {
    QString path;  // empty: none
    FileStamp workflow;
    FileStamp sidecar;

    static FigmaLooked of(const Json& entry);
    bool operator==(const FigmaLooked&) const = default;
};

// Built payloads, each kept as its one-line JSON text.
class FigmaPayloadCache {
public:
    struct Payload {
        std::string id;
        std::string text;  // kJsonCompact
    };
    using Build = std::function<std::optional<Json>()>;

    explicit FigmaPayloadCache(const FigmaCacheTimings& timings = {}) : timings_(timings) {}

    // The payload of `entry` with the definitions of `definitions`; nothing
    // when the workflow is left out. Built through `build` unless a kept
    // one still matches the entry, its files' stamps and the generation.
    // `kept`, when given, tells whether the payload may be kept (its files
    // have settled).
    // `looked`, when given, gets what the payload was checked against.
    std::shared_ptr<const Payload> get(const Json& entry, const NodeDefinitionsCopy& definitions,
                                       const Build& build, std::uint64_t listing, bool* kept = nullptr,
                                       struct FigmaLooked* looked = nullptr);
    // Numbers a listing; get() notes the latest listing that used a payload.
    std::uint64_t begin_listing();
    // The latest listing's number: a lookup of a few entries between
    // listings counts as part of it.
    std::uint64_t current_listing();
    // Drops payloads that no recent listing used (entries gone from the state).
    void drop_unused();

private:
    struct Kept {
        QString path;  // the workflow file the entry led to
        FileStamp workflow;
        FileStamp sidecar;
        std::uint64_t generation = 0;
        std::shared_ptr<const Payload> payload;  // null: left out
        std::uint64_t used = 0;                  // the latest listing that took it
    };
    // Listings running side by side use the same entries; one that ended
    // this many listings ago is no longer one of them.
    static constexpr std::uint64_t kUnusedAfter = 16;
    bool settled(const FileStamp& stamp) const;

    FigmaCacheTimings timings_;
    std::mutex mutex_;
    std::unordered_map<std::string, Kept> kept_;  // by the entry's JSON text
    std::uint64_t listing_ = 0;
};

// The last whole answer with what it was built from; given again while the
// state's entries and the definitions are the same and its files have not
// been looked at for less than `files_recheck`. The answer is shared by every
// request that gives it, never copied. When entries change, or this program
// writes a file an entry may read, only those entries are looked up again.
struct FigmaKeptBody {
    using PayloadPtr = std::shared_ptr<const FigmaPayloadCache::Payload>;
    // What it holds of one entry of the state.
    struct Entry {
        PayloadPtr payload;  // null: left out
        // The stems (in lower case) of the files it may read: that of the
        // file its path names and that of `<id>.json`; a sidecar has its
        // workflow's stem. A write of a file of another stem leaves it as is.
        QString path_stem, id_stem;
        FigmaLooked looked;  // what its payload came from
    };

    Json workflows;                             // the entries, when no shared reading holds them
    std::shared_ptr<const ServiceState> state;  // the shared reading it came from, if any
    std::uint64_t generation = 0;
    std::chrono::steady_clock::time_point checked{};  // when its files were looked at
    std::uint64_t files_written = 0;
    std::shared_ptr<const std::string> body;
    // The payloads it is made of: a recheck that finds the same ones gives
    // the same answer without making it again.
    std::shared_ptr<const std::vector<PayloadPtr>> listed;
    // Per entry of entries(), in order.
    std::shared_ptr<const std::vector<Entry>> per_entry;
    // The entries whose payload could not be kept (files written moments
    // ago, a build that failed): every request looks them up again.
    std::vector<std::size_t> unsettled;

    const Json& entries() const;
};

struct FigmaWorkflowCaches {
    explicit FigmaWorkflowCaches(const FigmaCacheTimings& timings = {})
        : timings(timings), reachability(timings), definitions(timings), payloads(timings) {}
    FigmaCacheTimings timings;
    ReachabilityCache reachability;
    NodeDefinitionsCache definitions;
    FigmaPayloadCache payloads;
    std::atomic<std::shared_ptr<const FigmaKeptBody>> body;
    // One answer is built or mended at a time: requests that arrive
    // meanwhile wait for it and take it when it is theirs. A recheck does
    // not hold it: it replaces the answer only if none came meanwhile.
    std::mutex building;
    // The files of an answer given from a shared reading are looked at again
    // beside the requests, which give the answer in hand meanwhile: with
    // thousands of workflows that takes longer than sending the answer.
    std::atomic<bool> rechecking{false};
    // Set while a request looks again at the files of an answer that could
    // not be kept whole.
    std::atomic<bool> looking_again{false};
    detail::DefinitionsLane recheck_lane;  // last: it ends before what its work uses
};

// The caches of the running manager's API.
FigmaWorkflowCaches& figma_workflow_caches();
// After a ComfyUI setup run or a custom-node install: the engine's node
// definitions are taken again on the next listing.
void mark_node_definitions_stale();

// The queries of the API's listing: reachability through /system_stats over
// a connection each serving thread keeps open, definitions as the default.
FigmaComfyUIQueries figma_api_comfyui_queries();

// The body of GET /workflows ({"workflows": [...]} in one line) for `state`:
// the same bytes as dumping _collect_figma_workflows(state, ...) wrapped so.
// ComfyUI's reachability comes from the caches' probe; a ComfyUI that does
// not answer gives the list without definitions, as a fresh build does.
std::shared_ptr<const std::string> figma_workflows_shared_body(
    const std::shared_ptr<const ServiceState>& state, FigmaWorkflowCaches& caches,
    const FigmaComfyUIQueries& queries = figma_api_comfyui_queries(), const FigmaTimings& timings = {});
// The same for a state that is not a shared reading, as a copy.
std::string figma_workflows_body(const ServiceState& state, FigmaWorkflowCaches& caches,
                                 const FigmaComfyUIQueries& queries = figma_api_comfyui_queries(),
                                 const FigmaTimings& timings = {});

}  // namespace ostrevan
