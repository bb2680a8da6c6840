#include "manager/service/figma_workflow_cache.h"

#include "manager/app/app_context.h"
#include "manager/app/http_client.h"
#include "manager/engine/node_definitions.h"
#include "manager/service/service_state.h"
#include "manager/workflows/workflow_meta.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QUrl>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string_view>
#include <unordered_set>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#elif defined(__linux__)
#include <malloc.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace ostrevan {

const Json& NodeDefinitionsCopy::json() const {
    static const Json none;
    return definitions ? *definitions : none;
}

namespace detail {

DefinitionsLane::~DefinitionsLane() {
    stop();
}

bool DefinitionsLane::post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (stopping_ || std::this_thread::get_id() == id_) return false;
    jobs_.push_back(std::move(job));
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { run(); });
        id_ = thread_.get_id();
    }
    wake_.notify_one();
    return true;
}

void DefinitionsLane::stop() {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        thread = std::move(thread_);
        wake_.notify_one();
    }
    if (thread.joinable()) thread.join();
}

namespace {

// The lane's work (taking, hashing and parsing megabytes of definitions,
// freeing old trees) never has to be quick, while the requests beside it
// do: on a busy machine it yields the processor to them.
void lower_this_threads_priority() {
#ifdef _WIN32
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
#elif defined(__linux__)
    // On Linux the nice value is a thread's own; it starts as its maker's.
    const auto self = id_t(::syscall(SYS_gettid));
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, self);
    if (errno == 0) setpriority(PRIO_PROCESS, self, std::min(nice + 10, 19));
#endif
}

}  // namespace

void DefinitionsLane::run() {
    lower_this_threads_priority();
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {
            // A job reports through its own state; nothing escapes the lane.
        }
        job = nullptr;  // what it held is freed here too, off the lock
        lock.lock();
    }
}

}  // namespace detail

namespace {

// OpenSSL's SHA-256 uses the processor's SHA instructions: a few
// milliseconds for four megabytes, where Qt's own takes tens.
std::string digest_of(std::string_view text) {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), sum, &length, EVP_sha256(), nullptr) == 1) {
        return std::string(reinterpret_cast<const char*>(sum), length) + std::to_string(text.size());
    }
    return QCryptographicHash::hash(QByteArrayView(text.data(), qsizetype(text.size())),
                                    QCryptographicHash::Sha256)
               .toStdString() +
           std::to_string(text.size());
}

}  // namespace

NodeDefinitionsCache::NodeDefinitionsCache(const FigmaCacheTimings& timings)
    : timings_(timings), lane_(std::make_shared<detail::DefinitionsLane>()) {}

NodeDefinitionsCache::~NodeDefinitionsCache() {
    // A taking under way ends within its time-out; the trees still held by
    // copies elsewhere are freed by their last holder.
    lane_->stop();
}

std::shared_ptr<const Json> NodeDefinitionsCache::keep(Json definitions) const {
    // Freeing four megabytes of tree takes tens of milliseconds: the last
    // holder hands it to the lane instead of paying for it in a request.
    std::weak_ptr<detail::DefinitionsLane> lane = lane_;
    return std::shared_ptr<const Json>(new Json(std::move(definitions)), [lane](const Json* tree) {
        if (const auto alive = lane.lock(); alive && alive->post([tree] { delete tree; })) return;
        delete tree;
    });
}

NodeDefinitionsCopy NodeDefinitionsCache::get(const QString& base, qint64 engine_pid, const Fetch& fetch) {
    return get_taking(base, engine_pid, [this, fetch](const std::string& known) -> std::optional<Taken> {
        std::optional<Json> answer = fetch();
        if (!answer || !answer->is_object()) return std::nullopt;
        std::string digest = digest_of(dump_json(*answer, kJsonCompact));
        if (digest == known) return Taken{nullptr, std::move(digest)};
        return Taken{keep(std::move(*answer)), std::move(digest)};
    });
}

NodeDefinitionsCopy NodeDefinitionsCache::get_text(const QString& base, qint64 engine_pid,
                                                   const FetchText& fetch) {
    return get_taking(base, engine_pid, [this, fetch](const std::string& known) -> std::optional<Taken> {
        const std::optional<std::string> text = fetch();
        if (!text) return std::nullopt;
        std::string digest = digest_of(*text);
        if (digest == known) return Taken{nullptr, std::move(digest)};
        std::optional<Json> parsed = parse_json(*text);
        if (!parsed) return std::nullopt;
        // An answer that is no object lists as no definitions, as ComfyUI's own query gives it.
        if (!parsed->is_object()) parsed = Json::object();
        return Taken{keep(std::move(*parsed)), std::move(digest)};
    });
}

NodeDefinitionsCopy NodeDefinitionsCache::apply(Slot& slot, std::optional<Taken> taken, qint64 engine_pid,
                                                std::uint64_t marks,
                                                std::chrono::steady_clock::time_point started,
                                                NodeDefinitionsCopy& replaced) {
    slot.taking = false;
    taken_.notify_all();
    if (!taken) {
        // Listed without definitions; the next request asks again.
        slot.stale = true;
        replaced = std::move(slot.copy);
        slot.copy = {};
        slot.digest.clear();
        return {};
    }
    // Unchanged definitions keep their generation, and so the kept payloads.
    if (taken->definitions && (!slot.copy.definitions || taken->digest != slot.digest)) {
        replaced = std::move(slot.copy);
        slot.copy = {std::move(taken->definitions), ++last_generation_};
        slot.digest = std::move(taken->digest);
    }
    slot.engine_pid = engine_pid;
    slot.taken = started;
    // A mark made while this taking ran may not be in what it brought.
    slot.stale = slot.marks != marks;
    return slot.copy;
}

NodeDefinitionsCopy NodeDefinitionsCache::get_taking(const QString& base, qint64 engine_pid, Taking taking) {
    std::unique_lock lock(mutex_);
    for (;;) {
        Slot& slot = slots_[base];
        const auto now = std::chrono::steady_clock::now();
        if (slot.engine_pid != engine_pid && !slot.taking) slot.stale = true;
        const bool in_hand = slot.copy.definitions && !slot.stale && slot.engine_pid == engine_pid;
        if (in_hand && now - slot.taken < timings_.definitions_max_age) return slot.copy;
        if (in_hand) {
            // Old but the engine's own: answered from while it is taken again.
            if (!slot.taking) {
                slot.taking = true;
                ++background_;
                const std::string known = slot.digest;
                const std::uint64_t marks = slot.marks;
                auto job = [this, base, engine_pid, taking, known, marks, now] {
                    std::optional<Taken> taken;
                    try {
                        taken = taking(known);
                    } catch (const std::exception&) {
                        taken.reset();
                    }
                    NodeDefinitionsCopy replaced;
                    {
                        std::lock_guard relock(mutex_);
                        apply(slots_[base], std::move(taken), engine_pid, marks, now, replaced);
                        --background_;
                        taken_.notify_all();
                    }
                };
                if (!lane_->post(job)) {
                    slot.taking = false;
                    --background_;
                }
            }
            return slot.copy;
        }
        if (slot.taking) {
            // Nothing fit to answer with: the taking under way is the answer.
            taken_.wait(lock, [&] { return !slot.taking; });
            continue;
        }
        slot.taking = true;
        const std::string known = slot.digest;
        const std::uint64_t marks = slot.marks;
        lock.unlock();

        std::optional<Taken> taken;
        try {
            taken = taking(known);
        } catch (const std::exception&) {
            taken.reset();
        }

        NodeDefinitionsCopy replaced;
        NodeDefinitionsCopy copy;
        lock.lock();
        copy = apply(slots_[base], std::move(taken), engine_pid, marks, now, replaced);
        lock.unlock();
        return copy;  // `replaced` is let go here, off the lock
    }
}

void NodeDefinitionsCache::mark_stale(const QString& base) {
    std::lock_guard lock(mutex_);
    const auto it = slots_.find(base);
    if (it == slots_.end()) return;
    it->second.stale = true;
    ++it->second.marks;
}

void NodeDefinitionsCache::mark_all_stale() {
    std::lock_guard lock(mutex_);
    for (auto& [base, slot] : slots_) {
        slot.stale = true;
        ++slot.marks;
    }
}

void NodeDefinitionsCache::wait_idle() {
    std::unique_lock lock(mutex_);
    taken_.wait(lock, [this] { return background_ == 0; });
}

bool ReachabilityCache::reachable(const QString& base, const Probe& probe) {
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex_);
        Slot& slot = slots_[base];
        if (slot.known && (slot.probing || now - slot.taken < timings_.reachability_max_age))
            return slot.reachable;
        slot.probing = true;
    }
    bool answer = false;
    try {
        answer = probe();
    } catch (const std::exception&) {
        answer = false;
    }
    std::lock_guard lock(mutex_);
    Slot& slot = slots_[base];
    slot.reachable = answer;
    slot.known = true;
    slot.probing = false;
    slot.taken = now;
    return answer;
}

bool FigmaPayloadCache::settled(const FileStamp& stamp) const {
    if (!stamp.exists()) return true;  // a missing file has no time stamp to trust or doubt
    return stamp.older_than(QDateTime::currentMSecsSinceEpoch() - timings_.settle.count());
}

FigmaLooked FigmaLooked::of(const Json& entry) {
    FigmaLooked looked;
    if (const std::optional<QString> path = _resolve_workflow_path(entry)) {
        looked.path = *path;
        looked.workflow = file_stamp(*path);
        looked.sidecar = file_stamp(_workflow_mapping_sidecar_path(*path));
    }
    return looked;
}

std::shared_ptr<const FigmaPayloadCache::Payload> FigmaPayloadCache::get(
    const Json& entry, const NodeDefinitionsCopy& definitions, const Build& build, std::uint64_t listing,
    bool* kept, FigmaLooked* looked_out) {
    // Stat before building: a file replaced in between leaves a stamp older
    // than what was read, so the next request builds again.
    FigmaLooked looked = FigmaLooked::of(entry);
    const bool found = !looked.path.isEmpty();
    const FileStamp& workflow = looked.workflow;
    const FileStamp& sidecar = looked.sidecar;
    const QString& resolved = looked.path;
    if (looked_out) *looked_out = looked;
    std::string key = dump_json(entry, kJsonCompact);
    {
        std::lock_guard lock(mutex_);
        const auto it = kept_.find(key);
        if (it != kept_.end() && it->second.path == resolved && it->second.workflow == workflow &&
            it->second.sidecar == sidecar && it->second.generation == definitions.generation) {
            it->second.used = std::max(it->second.used, listing);
            if (kept) *kept = true;
            return it->second.payload;
        }
    }

    std::shared_ptr<const Payload> payload;
    if (std::optional<Json> built = build()) {
        const Json* id = json_find(*built, "id");
        payload = std::make_shared<const Payload>(Payload{
            id && id->is_string() ? id->get<std::string>() : std::string(), dump_json(*built, kJsonCompact)});
    }
    const bool keep = found && settled(workflow) && settled(sidecar);
    if (kept) *kept = keep;
    if (keep) {
        std::lock_guard lock(mutex_);
        kept_[std::move(key)] = Kept{resolved, workflow, sidecar, definitions.generation, payload, listing};
    }
    return payload;
}

std::uint64_t FigmaPayloadCache::begin_listing() {
    std::lock_guard lock(mutex_);
    return ++listing_;
}

std::uint64_t FigmaPayloadCache::current_listing() {
    std::lock_guard lock(mutex_);
    return listing_;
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

// /system_stats over a connection the asking thread keeps open: asking
// costs one small exchange, not a new connection each time.
bool check_server_kept(const QString& base, double timeout) {
    const QUrl url(base);
    if (url.scheme() != QLatin1String("http") || !url.path().isEmpty()) {
        return default_figma_comfyui_queries().check_server(base, timeout);
    }
    HttpRequest req;
    req.url = base + QStringLiteral("/system_stats");
    req.timeout = std::chrono::milliseconds(static_cast<long long>(std::max(0.0, timeout) * 1000));
    req.connect_timeout = req.timeout;
    req.follow_redirects = false;
    req.reuse_connection = true;
    const HttpResponse resp = http_request(req);
    return resp.error_kind == HttpError::None && resp.status == 200;
}

// /object_info as sent, over a connection the taking thread keeps open.
std::optional<std::string> node_definitions_text(const QString& base, double timeout) {
    HttpRequest req;
    req.url = base + QStringLiteral("/object_info");
    req.timeout = std::chrono::milliseconds(static_cast<long long>(std::max(0.0, timeout) * 1000));
    req.connect_timeout = req.timeout;
    req.reuse_connection = true;
    const HttpResponse resp = http_request(req);
    if (resp.error_kind != HttpError::None || resp.status >= 400) return std::nullopt;
    return resp.body.toStdString();
}

}  // namespace

FigmaComfyUIQueries figma_api_comfyui_queries() {
    FigmaComfyUIQueries queries = default_figma_comfyui_queries();
    queries.check_server = check_server_kept;
    queries.get_node_definitions_text = node_definitions_text;
    return queries;
}

FigmaWorkflowCaches& figma_workflow_caches() {
    static FigmaWorkflowCaches& caches = []() -> FigmaWorkflowCaches& {
        static FigmaWorkflowCaches made;
        // Caches made later start empty: only these need telling.
        on_node_definitions_changed([] { made.definitions.mark_all_stale(); });
        return made;
    }();
    return caches;
}

void mark_node_definitions_stale() {
    figma_workflow_caches().definitions.mark_all_stale();
}

const Json& FigmaKeptBody::entries() const {
    return state ? state->workflows : workflows;
}

namespace {

NodeDefinitionsCopy listing_definitions(const ServiceState& state, FigmaWorkflowCaches& caches,
                                        const FigmaComfyUIQueries& queries, const FigmaTimings& timings) {
    const QString base = figma_comfyui_base(state);
    NodeDefinitionsCopy definitions;
    try {
        if (queries.check_server && queries.get_node_definitions) {
            const bool up = caches.reachability.reachable(
                base, [&] { return queries.check_server(base, timings.reachability_timeout); });
            if (up && queries.get_node_definitions_text) {
                // The taking may outlive this request: it holds its own copies.
                definitions = caches.definitions.get_text(
                    base, state.comfyui_pid,
                    [fetch = queries.get_node_definitions_text, base, timeout = timings.definitions_timeout] {
                        return fetch(base, timeout);
                    });
            } else if (up) {
                definitions = caches.definitions.get(
                    base, state.comfyui_pid,
                    [fetch = queries.get_node_definitions, base, timeout = timings.definitions_timeout] {
                        return fetch(base, timeout);
                    });
            } else {
                // Down now: when it answers again it may be another engine.
                caches.definitions.mark_stale(base);
            }
        }
    } catch (const std::exception&) {
        definitions = {};
    }
    return definitions;
}

using PayloadPtr = FigmaKeptBody::PayloadPtr;
using KeptEntry = FigmaKeptBody::Entry;

// A file name's stem in lower case: the name without its folder and its
// last extension. Case is folded so that a file system that ignores it
// never hides a write.
QString lower_stem(QStringView path) {
    qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
#ifdef _WIN32
    slash = std::max(slash, path.lastIndexOf(QLatin1Char('\\')));
#endif
    QStringView name = path.mid(slash + 1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot > 0 && dot < name.size() - 1) name = name.left(dot);
    return name.toString().toLower();
}

// The stems of the files an entry may read: the file its path names, or
// `<id>.json` in one of the folders ids are looked up in, and the mapping
// sidecar beside whichever it is.
KeptEntry entry_with_stems(const Json& entry) {
    KeptEntry kept;
    if (!entry.is_object()) return kept;
    const Json* path = json_find(entry, "path");
    if (path && !path->is_object() && !path->is_array()) {
        const QString text = json_to_text(*path).trimmed();
        if (!text.isEmpty()) kept.path_stem = lower_stem(expand_home(text));
    }
    const QString id = workflow_entry_id(entry);
    if (!id.isEmpty()) kept.id_stem = lower_stem(QString(id + QStringLiteral(".json")));
    return kept;
}

// The stems a written file may stand for: a sidecar's is its workflow's.
void add_written_stems(const QString& path, std::vector<QString>& stems) {
    static const QString suffix = QString::fromLatin1(WORKFLOW_SIDECAR_SUFFIX);
    stems.push_back(lower_stem(path));
    if (path.endsWith(suffix, Qt::CaseInsensitive)) {
        stems.push_back(
            lower_stem(QString(path.left(path.size() - suffix.size()) + QStringLiteral(".json"))));
    }
}

// The payload of one entry, looked up (or built); `kept` tells whether it
// may be kept.
PayloadPtr look_up_one(const Json& entry, FigmaWorkflowCaches& caches, const NodeDefinitionsCopy& definitions,
                       std::uint64_t listing, bool& kept, FigmaLooked* looked = nullptr) {
    kept = true;
    if (!entry.is_object()) return nullptr;
    try {
        return caches.payloads.get(
            entry, definitions, [&] { return _build_figma_workflow_payload(entry, definitions.json()); },
            listing, &kept, looked);
    } catch (const std::exception&) {
        kept = false;  // one damaged workflow never costs the others
        return nullptr;
    }
}

// Looks up the payloads of the entries at `which` into `per_entry`; those
// that could not be kept go to `unsettled`.
void look_up(const Json& entries, const std::vector<std::size_t>& which, std::vector<KeptEntry>& per_entry,
             std::vector<std::size_t>& unsettled, FigmaWorkflowCaches& caches,
             const NodeDefinitionsCopy& definitions, std::uint64_t listing) {
    for (const std::size_t i : which) {
        bool kept = true;
        per_entry[i].payload =
            look_up_one(entries[i], caches, definitions, listing, kept, &per_entry[i].looked);
        if (!kept) unsettled.push_back(i);
    }
}

// The payloads listed: the first of each id, in order.
std::shared_ptr<const std::vector<PayloadPtr>> listed_of(const std::vector<KeptEntry>& per_entry) {
    auto listed = std::make_shared<std::vector<PayloadPtr>>();
    listed->reserve(per_entry.size());
    std::unordered_set<std::string_view> ids;
    ids.reserve(per_entry.size());
    for (const KeptEntry& entry : per_entry) {
        const PayloadPtr& payload = entry.payload;
        if (payload && !payload->id.empty() && ids.insert(payload->id).second) listed->push_back(payload);
    }
    return listed;
}

bool same_texts(const std::vector<PayloadPtr>& a, const std::vector<PayloadPtr>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i] && a[i]->text != b[i]->text) return false;
    }
    return true;
}

// The answer made of `listed`. The same payloads make the same bytes: the
// answer in hand is shared then, and no second answer of megabytes is made
// to be dropped.
std::shared_ptr<const std::string> body_of(const std::vector<PayloadPtr>& listed,
                                           const FigmaKeptBody* before) {
    if (before && before->listed && same_texts(*before->listed, listed)) return before->body;
    static const std::string head = "{\"workflows\": [";
    std::size_t size = head.size() + 2;
    for (const auto& p : listed) size += p->text.size() + 2;
    auto body = std::make_shared<std::string>();
    body->reserve(size);
    *body += head;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if (i > 0) *body += ", ";
        *body += listed[i]->text;
    }
    *body += "]}";
    return body;
}

std::shared_ptr<FigmaKeptBody> kept_for(const ServiceState& state,
                                        const std::shared_ptr<const ServiceState>& shared,
                                        const NodeDefinitionsCopy& definitions, std::uint64_t written) {
    auto kept = std::make_shared<FigmaKeptBody>();
    if (shared) {
        kept->state = shared;
    } else {
        kept->workflows = state.workflows;
    }
    kept->generation = definitions.generation;
    kept->files_written = written;
    return kept;
}

// Every payload looked up (or built) afresh. `written` is a count read
// before the files were looked at.
std::shared_ptr<const FigmaKeptBody> build_workflows_body(
    const ServiceState& state, const std::shared_ptr<const ServiceState>& shared, FigmaWorkflowCaches& caches,
    const NodeDefinitionsCopy& definitions, std::chrono::steady_clock::time_point now, std::uint64_t written,
    const FigmaKeptBody* before) {
    const Json& entries = state.workflows;
    auto kept = kept_for(state, shared, definitions, written);
    kept->checked = now;
    auto per_entry = std::make_shared<std::vector<KeptEntry>>();
    // The stems come from the entries alone: the same entries, the same stems.
    const bool same_entries =
        before && before->per_entry && before->per_entry->size() == entries.size() &&
        ((shared && before->state == shared) || json_written_alike(before->entries(), entries));
    if (same_entries) {
        *per_entry = *before->per_entry;
    } else {
        per_entry->reserve(entries.size());
        for (const Json& entry : entries) per_entry->push_back(entry_with_stems(entry));
    }
    std::vector<std::size_t> all(entries.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    look_up(entries, all, *per_entry, kept->unsettled, caches, definitions, caches.payloads.begin_listing());
    caches.payloads.drop_unused();
    kept->listed = listed_of(*per_entry);
    kept->body = body_of(*kept->listed, before);
    kept->per_entry = std::move(per_entry);
    return kept;
}

// `before` brought up to `state` and to the files written up to `written`:
// only the entries that changed, that may read a file written since, or
// whose payload could not be kept are looked up again. Nothing when the
// writes since are more than are remembered.
std::shared_ptr<const FigmaKeptBody> mend_workflows_body(const FigmaKeptBody& before, bool same_entries,
                                                         const ServiceState& state,
                                                         const std::shared_ptr<const ServiceState>& shared,
                                                         FigmaWorkflowCaches& caches,
                                                         const NodeDefinitionsCopy& definitions,
                                                         std::uint64_t written) {
    written = std::max(written, before.files_written);  // a recheck may have looked later than the caller
    const Json& old_entries = before.entries();
    if (!before.per_entry || before.per_entry->size() != old_entries.size()) return nullptr;
    std::vector<QString> paths;
    if (before.files_written != written && !files_written_between(before.files_written, written, &paths))
        return nullptr;
    std::vector<QString> touched;
    for (const QString& path : paths) add_written_stems(path, touched);
    const auto reads_touched = [&](const KeptEntry& entry) {
        return std::any_of(touched.begin(), touched.end(), [&](const QString& stem) {
            return (!entry.path_stem.isEmpty() && entry.path_stem == stem) ||
                   (!entry.id_stem.isEmpty() && entry.id_stem == stem);
        });
    };

    const Json& entries = state.workflows;
    const std::vector<KeptEntry>& old_per_entry = *before.per_entry;
    std::vector<std::size_t> again;
    std::size_t head = entries.size();
    std::size_t tail = 0;
    if (same_entries) {
        again = before.unsettled;
    } else {
        // The entries alike at the start and at the end keep their payloads.
        const std::size_t m = old_entries.size();
        const std::size_t n = entries.size();
        head = 0;
        while (head < m && head < n && json_written_alike(old_entries[head], entries[head])) ++head;
        while (tail < m - head && tail < n - head &&
               json_written_alike(old_entries[m - 1 - tail], entries[n - 1 - tail]))
            ++tail;
        for (std::size_t i = head; i < n - tail; ++i) again.push_back(i);
        for (const std::size_t i : before.unsettled) {
            if (i < head) again.push_back(i);
            if (i >= m - tail) again.push_back(i - (m - tail) + (n - tail));
        }
    }
    if (!touched.empty()) {
        for (std::size_t i = 0; i < old_per_entry.size(); ++i) {
            if (!reads_touched(old_per_entry[i])) continue;
            if (same_entries || i < head) again.push_back(i);
            if (!same_entries && i >= old_entries.size() - tail)
                again.push_back(i - (old_entries.size() - tail) + (entries.size() - tail));
        }
    }
    std::sort(again.begin(), again.end());
    again.erase(std::unique(again.begin(), again.end()), again.end());
    if (same_entries && again.empty()) {
        // Nothing the answer reads was written: it stands as it is.
        auto kept = std::make_shared<FigmaKeptBody>(before);
        kept->files_written = written;
        return kept;
    }

    auto per_entry = std::make_shared<std::vector<KeptEntry>>();
    if (same_entries) {
        *per_entry = old_per_entry;
    } else {
        per_entry->resize(entries.size());
        std::copy_n(old_per_entry.begin(), head, per_entry->begin());
        std::copy_n(old_per_entry.end() - std::ptrdiff_t(tail), tail,
                    per_entry->end() - std::ptrdiff_t(tail));
        for (std::size_t i = head; i < entries.size() - tail; ++i)
            (*per_entry)[i] = entry_with_stems(entries[i]);
    }
    auto kept = kept_for(state, shared, definitions, written);
    kept->checked = before.checked;  // the other files were not looked at
    look_up(entries, again, *per_entry, kept->unsettled, caches, definitions,
            caches.payloads.current_listing());
    kept->listed = listed_of(*per_entry);
    kept->body = body_of(*kept->listed, &before);
    kept->per_entry = std::move(per_entry);
    return kept;
}

// `before` with its files looked at again, beside the requests: one stat
// each, no lock held; only the entries whose files changed, and those that
// could not be kept, are looked up again.
std::shared_ptr<const FigmaKeptBody> recheck_workflows_body(
    const FigmaKeptBody& before, const ServiceState& state, const std::shared_ptr<const ServiceState>& shared,
    FigmaWorkflowCaches& caches, const NodeDefinitionsCopy& definitions,
    std::chrono::steady_clock::time_point now, std::uint64_t written) {
    const Json& entries = state.workflows;
    if (!before.per_entry || before.per_entry->size() != entries.size()) {
        return build_workflows_body(state, shared, caches, definitions, now, written, &before);
    }
    const std::vector<KeptEntry>& old_per_entry = *before.per_entry;
    std::vector<std::size_t> again = before.unsettled;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].is_object() && !(FigmaLooked::of(entries[i]) == old_per_entry[i].looked))
            again.push_back(i);
    }
    std::sort(again.begin(), again.end());
    again.erase(std::unique(again.begin(), again.end()), again.end());
    std::shared_ptr<FigmaKeptBody> kept;
    if (again.empty()) {
        kept = std::make_shared<FigmaKeptBody>(before);
    } else {
        kept = kept_for(state, shared, definitions, written);
        auto per_entry = std::make_shared<std::vector<KeptEntry>>(old_per_entry);
        look_up(entries, again, *per_entry, kept->unsettled, caches, definitions,
                caches.payloads.current_listing());
        kept->listed = listed_of(*per_entry);
        kept->body = body_of(*kept->listed, &before);
        kept->per_entry = std::move(per_entry);
    }
    kept->checked = now;
    kept->files_written = std::max(written, before.files_written);
    return kept;
}

// The entries that could not be kept, looked up again: whether each gives
// the payload in hand, and whether all of them could now be kept.
bool unsettled_as_kept(const FigmaKeptBody& kept, const Json& entries, FigmaWorkflowCaches& caches,
                       const NodeDefinitionsCopy& definitions, bool& settled) {
    settled = true;
    for (const std::size_t i : kept.unsettled) {
        bool keep = true;
        const PayloadPtr now =
            look_up_one(entries[i], caches, definitions, caches.payloads.current_listing(), keep);
        const PayloadPtr& before = (*kept.per_entry)[i].payload;
        if (now != before && (!now || !before || now->text != before->text)) return false;
        settled = settled && keep;
    }
    return true;
}

std::shared_ptr<const std::string> workflows_body(const ServiceState& state,
                                                  const std::shared_ptr<const ServiceState>& shared,
                                                  FigmaWorkflowCaches& caches,
                                                  const FigmaComfyUIQueries& queries,
                                                  const FigmaTimings& timings) {
    static const auto empty = std::make_shared<const std::string>("{\"workflows\": []}");
    if (!state.workflows.is_array() || state.workflows.empty()) return empty;

    const NodeDefinitionsCopy definitions = listing_definitions(state, caches, queries, timings);
    // Looking at the files costs a stat each, more than the rest of the
    // answer: the last answer stands while nothing says they changed.
    const auto arrived = std::chrono::steady_clock::now();
    const std::uint64_t written = files_written();
    const auto same_entries = [&](const FigmaKeptBody& kept) {
        return (shared && kept.state == shared) || json_written_alike(kept.entries(), state.workflows);
    };
    const auto fresh = [&](const FigmaKeptBody& kept, std::chrono::steady_clock::time_point at) {
        return at - kept.checked < caches.timings.files_recheck;
    };
    std::shared_ptr<const FigmaKeptBody> kept = caches.body.load();
    bool same = kept && kept->generation == definitions.generation && same_entries(*kept);
    bool as_kept = true;
    if (same && kept->files_written == written && !kept->unsettled.empty() &&
        !caches.looking_again.exchange(true)) {
        // Files written moments ago by someone else, or none to read (this
        // program's own writes are known): one request at a time looks at
        // them again, the others give the answer in hand meanwhile.
        bool settled = false;
        try {
            as_kept = unsettled_as_kept(*kept, state.workflows, caches, definitions, settled) && !settled;
        } catch (...) {
            caches.looking_again = false;
            throw;
        }
        caches.looking_again = false;
    }
    if (same && kept->files_written == written && as_kept) {
        if (shared && kept->state != shared) {
            // Another reading of the same entries: later requests compare pointers.
            auto moved = std::make_shared<FigmaKeptBody>(*kept);
            moved->state = shared;
            moved->workflows = Json();
            caches.body.store(moved);
            kept = std::move(moved);
        }
        if (fresh(*kept, arrived)) return kept->body;
        // Due to be looked at again. With a shared reading the lane does it
        // while this answer goes out, and puts its answer in place unless
        // another came meanwhile; otherwise one request does it and the
        // others give the answer in hand meanwhile.
        if (shared) {
            if (caches.rechecking.exchange(true)) return kept->body;
            const bool posted = caches.recheck_lane.post([shared, definitions, &caches] {
                try {
                    std::shared_ptr<const FigmaKeptBody> before = caches.body.load();
                    if (before && before->state == shared && before->generation == definitions.generation) {
                        std::shared_ptr<const FigmaKeptBody> rechecked =
                            recheck_workflows_body(*before, *shared, shared, caches, definitions,
                                                   std::chrono::steady_clock::now(), files_written());
                        caches.body.compare_exchange_strong(before, std::move(rechecked));
                    }
                } catch (...) {
                    caches.rechecking = false;
                    throw;
                }
                caches.rechecking = false;
#if defined(__GLIBC__)
                // A recheck's many small pieces (a name and a path per
                // workflow) would otherwise stay with the process as pages
                // it never gives back, a little more each second.
                ::malloc_trim(0);
#endif
            });
            if (posted) return kept->body;
            caches.rechecking = false;
        }
        std::unique_lock lock(caches.building, std::try_to_lock);
        if (!lock.owns_lock()) return kept->body;
        std::shared_ptr<const FigmaKeptBody> rechecked = recheck_workflows_body(
            *kept, state, shared, caches, definitions, std::chrono::steady_clock::now(), written);
        caches.body.store(rechecked);
        return rechecked->body;
    }
    // Built or mended once for all who ask for the same: one under way may be ours.
    const std::shared_ptr<const FigmaKeptBody> seen = std::move(kept);
    std::unique_lock lock(caches.building);
    // Writes made while this request waited count too.
    const std::uint64_t now_written = files_written();
    kept = caches.body.load();
    same = kept && kept->generation == definitions.generation && same_entries(*kept);
    // One made while this request waited looked at the files after it came.
    if (same && kept->files_written == now_written && (kept != seen || kept->unsettled.empty()))
        return kept->body;
    std::shared_ptr<const FigmaKeptBody> made;
    if (kept && kept->generation == definitions.generation) {
        made = mend_workflows_body(*kept, same, state, shared, caches, definitions, now_written);
    }
    if (!made) {
        made = build_workflows_body(state, shared, caches, definitions, std::chrono::steady_clock::now(),
                                    now_written, kept.get());
    }
    caches.body.store(made);
    return made->body;
}

}  // namespace

std::shared_ptr<const std::string> figma_workflows_shared_body(
    const std::shared_ptr<const ServiceState>& state, FigmaWorkflowCaches& caches,
    const FigmaComfyUIQueries& queries, const FigmaTimings& timings) {
    return workflows_body(*state, state, caches, queries, timings);
}

std::string figma_workflows_body(const ServiceState& state, FigmaWorkflowCaches& caches,
                                 const FigmaComfyUIQueries& queries, const FigmaTimings& timings) {
    return *workflows_body(state, nullptr, caches, queries, timings);
}

}  // namespace ostrevan
