#include "manager/service/figma_workflow_cache.h"

#include "manager/service/service_state.h"
#include "manager/workflows/workflow_meta.h"

#include <httplib.h>

#include <QFileInfo>
#include <QUrl>

#include <algorithm>

#include <set>
#include <vector>

namespace ostrevan {

const Json& NodeDefinitionsCopy::json() const {
    static const Json none;
    return definitions ? *definitions : none;
}

NodeDefinitionsCopy NodeDefinitionsCache::get(const QString& base, qint64 engine_pid, const Fetch& fetch) {
    std::unique_lock lock(mutex_);
    Slot& slot = slots_[base];
    const auto now = std::chrono::steady_clock::now();
    if (slot.engine_pid != engine_pid) slot.stale = true;
    const bool fresh = !slot.stale && slot.copy.definitions && now - slot.taken < timings_.definitions_max_age;
    if (fresh) return slot.copy;
    if (slot.taking) {
        if (slot.copy.definitions) return slot.copy;
        // Nothing in hand yet: the taking under way is the answer.
        taken_.wait(lock, [&] { return !slot.taking; });
        return slot.copy;
    }
    slot.taking = true;
    lock.unlock();

    std::optional<Json> answer;
    try {
        answer = fetch();
    } catch (const std::exception&) {
        answer.reset();
    }
    auto taken = answer && answer->is_object() ? std::make_shared<const Json>(std::move(*answer)) : nullptr;

    lock.lock();
    slot.taking = false;
    if (!taken) {
        // Listed without definitions; the next request asks again.
        slot.stale = true;
        slot.copy = {};
        taken_.notify_all();
        return {};
    }
    // Unchanged definitions keep their generation, and so the kept payloads.
    if (!slot.copy.definitions || *slot.copy.definitions != *taken) {
        slot.copy = {std::move(taken), ++last_generation_};
    }
    slot.engine_pid = engine_pid;
    slot.taken = now;
    slot.stale = false;
    taken_.notify_all();
    return slot.copy;
}

void NodeDefinitionsCache::mark_stale(const QString& base) {
    std::lock_guard lock(mutex_);
    const auto it = slots_.find(base);
    if (it != slots_.end()) it->second.stale = true;
}

void NodeDefinitionsCache::mark_all_stale() {
    std::lock_guard lock(mutex_);
    for (auto& [base, slot] : slots_) slot.stale = true;
}

FigmaPayloadCache::FileStamp FigmaPayloadCache::stamp_of(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists()) return {path, -1, {}, {}};
    return {path, info.size(), info.lastModified(), info.metadataChangeTime()};
}

bool FigmaPayloadCache::settled(const FileStamp& stamp) const {
    if (stamp.size < 0) return true;  // a missing file has no time stamp to trust or doubt
    const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-timings_.settle.count());
    return stamp.modified < before && stamp.changed < before;
}

std::shared_ptr<const FigmaPayloadCache::Payload> FigmaPayloadCache::get(const Json& entry,
                                                                         const NodeDefinitionsCopy& definitions,
                                                                         const Build& build,
                                                                         std::uint64_t listing) {
    // Stat before building: a file replaced in between leaves a stamp older
    // than what was read, so the next request builds again.
    const std::optional<QString> path = _resolve_workflow_path(entry);
    const FileStamp workflow = path ? stamp_of(*path) : FileStamp{};
    const FileStamp sidecar = path ? stamp_of(_workflow_mapping_sidecar_path(*path)) : FileStamp{};
    std::string key = dump_json(entry, kJsonCompact);
    {
        std::lock_guard lock(mutex_);
        const auto it = kept_.find(key);
        if (it != kept_.end() && it->second.workflow == workflow && it->second.sidecar == sidecar &&
            it->second.generation == definitions.generation) {
            it->second.used = std::max(it->second.used, listing);
            return it->second.payload;
        }
    }

    std::shared_ptr<const Payload> payload;
    if (std::optional<Json> built = build()) {
        const Json* id = json_find(*built, "id");
        payload = std::make_shared<const Payload>(
            Payload{id && id->is_string() ? id->get<std::string>() : std::string(), dump_json(*built, kJsonCompact)});
    }
    if (path && settled(workflow) && settled(sidecar)) {
        std::lock_guard lock(mutex_);
        kept_[std::move(key)] = Kept{workflow, sidecar, definitions.generation, payload, listing};
    }
    return payload;
}

std::uint64_t FigmaPayloadCache::begin_listing() {
    std::lock_guard lock(mutex_);
    return ++listing_;
}

void FigmaPayloadCache::drop_unused() {
    std::lock_guard lock(mutex_);
    for (auto it = kept_.begin(); it != kept_.end();) {
        if (it->second.used + kUnusedAfter < listing_) {
            it = kept_.erase(it);
        } else {
            ++it;
        }
    }
}

namespace {

// One kept connection per serving thread and address: asking costs one
// small exchange, not a new connection each time.
bool check_server_kept(const QString& base, double timeout) {
    const QUrl url(base);
    if (url.scheme() != QLatin1String("http") || !url.path().isEmpty()) {
        return default_figma_comfyui_queries().check_server(base, timeout);
    }
    thread_local std::map<QString, std::unique_ptr<httplib::Client>> clients;
    std::unique_ptr<httplib::Client>& client = clients[base];
    if (!client) {
        client = std::make_unique<httplib::Client>(url.host().toStdString(), url.port(80));
        client->set_keep_alive(true);
        client->set_tcp_nodelay(true);
    }
    const auto usec = static_cast<long long>(std::max(0.0, timeout) * 1e6);
    client->set_connection_timeout(static_cast<time_t>(usec / 1000000), static_cast<time_t>(usec % 1000000));
    client->set_read_timeout(static_cast<time_t>(usec / 1000000), static_cast<time_t>(usec % 1000000));
    client->set_write_timeout(static_cast<time_t>(usec / 1000000), static_cast<time_t>(usec % 1000000));
    const auto res = client->Get("/system_stats");
    return res && res->status == 200;
}

}  // namespace

FigmaComfyUIQueries figma_api_comfyui_queries() {
    FigmaComfyUIQueries queries = default_figma_comfyui_queries();
    queries.check_server = check_server_kept;
    return queries;
}

FigmaWorkflowCaches& figma_workflow_caches() {
    static FigmaWorkflowCaches caches;
    return caches;
}

void mark_node_definitions_stale() { figma_workflow_caches().definitions.mark_all_stale(); }

std::string figma_workflows_body(const ServiceState& state, FigmaWorkflowCaches& caches,
                                 const FigmaComfyUIQueries& queries, const FigmaTimings& timings) {
    static const std::string head = "{\"workflows\": [";
    if (!state.workflows.is_array() || state.workflows.empty()) return head + "]}";

    const QString base = figma_comfyui_base(state);
    NodeDefinitionsCopy definitions;
    try {
        if (queries.check_server && queries.get_node_definitions) {
            if (queries.check_server(base, timings.reachability_timeout)) {
                definitions = caches.definitions.get(base, state.comfyui_pid, [&] {
                    return queries.get_node_definitions(base, timings.definitions_timeout);
                });
            } else {
                // Down now: when it answers again it may be another engine.
                caches.definitions.mark_stale(base);
            }
        }
    } catch (const std::exception&) {
        definitions = {};
    }

    const std::uint64_t listing = caches.payloads.begin_listing();
    std::vector<std::shared_ptr<const FigmaPayloadCache::Payload>> listed;
    std::set<std::string> ids;
    for (const Json& entry : state.workflows) {
        if (!entry.is_object()) continue;
        std::shared_ptr<const FigmaPayloadCache::Payload> payload;
        try {
            payload = caches.payloads.get(entry, definitions,
                                          [&] { return _build_figma_workflow_payload(entry, definitions.json()); }, listing);
        } catch (const std::exception&) {
            continue;  // one damaged workflow never costs the others
        }
        if (!payload || payload->id.empty() || !ids.insert(payload->id).second) continue;
        listed.push_back(std::move(payload));
    }
    caches.payloads.drop_unused();

    std::size_t size = head.size() + 2;
    for (const auto& p : listed) size += p->text.size() + 2;
    std::string body;
    body.reserve(size);
    body += head;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if (i > 0) body += ", ";
        body += listed[i]->text;
    }
    body += "]}";
    return body;
}

}  // namespace ostrevan
