#include "manager/service/manager_api.h"

#include "manager/app/files.h"
#include "manager/app/http_client.h"
#include "manager/service/comfy_link.h"
#include "manager/service/figma_payloads.h"
#include "manager/service/figma_workflow_cache.h"
#include "manager/service/gated_http_server.h"
#include "manager/service/recraft_history.h"
#include "manager/service/view_head_start.h"

#include <httplib.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#ifndef _WIN32
#include <sys/socket.h>
#endif

namespace ostrevan {

namespace {

constexpr const char* kPrefix = "/ostrevan/figma";
constexpr const char* kDefaultComfyUrl = "http://127.0.0.1:8288";
constexpr const char* kJsonContentType = "application/json; charset=utf-8";
constexpr const char* kSessionMissing = "Figma session is missing or expired. Reopen the plugin from Figma.";
constexpr const char* kComfyUnreachable = "Could not reach ComfyUI from Ostrevan Manager.";
constexpr const char* kNotAllowed =
    "Ostrevan Manager did not allow this connection. Reopen the plugin and click Allow in Ostrevan Manager.";
constexpr const char* kMalformedHeaders = "Malformed request headers.";

// The Figma plug-in's UI runs in a sandboxed frame (origin "null") or on
// figma.com; nothing else may open a session. Any web page can make a
// sandboxed frame, so "null" is only let in once the user allows it.
constexpr const char* kSandboxedOrigin = "null";
const char* const kAcceptedOrigins[] = {kSandboxedOrigin, "https://www.figma.com", "https://figma.com"};

class Api;

struct RunningServer {
    std::unique_ptr<GatedHttpServer> server;
    std::shared_ptr<Api> api;
    std::thread thread;
    int port = 0;
};

std::mutex _manager_api_lock;
std::shared_ptr<RunningServer> g_server;

// Live tokens, kept only as SHA-256 digests: a lookup compares digests,
// never the secrets themselves. At the cap a token never used goes first,
// then the least recently used, so a plug-in in use keeps its session
// however many others open. Expiries are on the steady clock.
std::mutex _figma_sessions_lock;
struct Session {
    std::string digest;
    double expiry;
    bool used = false;
};
std::list<Session> g_session_use;  // least recently used first
std::unordered_map<std::string, std::list<Session>::iterator> g_sessions;

constexpr size_t kBodyReserveMax = size_t(1) << 20;

std::string token_digest(const std::string& token) {
    return QCryptographicHash::hash(QByteArray::fromStdString(token), QCryptographicHash::Sha256)
        .toStdString();
}

double system_now() {
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string trimmed_ascii(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return {};
    const auto end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

using Clock = std::chrono::steady_clock;

// The bytes held for proxied answers, shared by all requests.
class AnswerBudget {
public:
    explicit AnswerBudget(size_t limit) : limit_(std::max<size_t>(1, limit)) {}

    // Waits until `bytes` more fit, up to the deadline; false when they
    // never can or did not in time.
    bool take(size_t bytes, Clock::time_point deadline, const std::atomic<bool>& stopping) {
        std::unique_lock lock(mutex_);
        if (bytes > limit_) return false;
        while (held_ + bytes > limit_) {
            const Clock::time_point now = Clock::now();
            if (stopping.load() || now >= deadline) return false;
            // Woken by a release, and now and then to see the server stop.
            freed_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(200)));
        }
        held_ += bytes;
        peak_ = std::max(peak_, held_);
        return true;
    }
    void give_back(size_t bytes) {
        {
            std::lock_guard lock(mutex_);
            held_ -= std::min(bytes, held_);
        }
        freed_.notify_all();
    }
    std::pair<size_t, size_t> held_and_peak() const {
        std::lock_guard lock(mutex_);
        return {held_, peak_};
    }

private:
    const size_t limit_;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    size_t held_ = 0;
    size_t peak_ = 0;
};

// Bytes of the budget that one answer holds until it has been sent.
class Held {
public:
    explicit Held(std::shared_ptr<AnswerBudget> budget) : budget_(std::move(budget)) {}
    ~Held() { budget_->give_back(bytes_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    bool take(size_t bytes, Clock::time_point deadline, const std::atomic<bool>& stopping) {
        if (!budget_->take(bytes, deadline, stopping)) return false;
        bytes_ += bytes;
        return true;
    }
    size_t bytes() const { return bytes_; }

private:
    std::shared_ptr<AnswerBudget> budget_;
    size_t bytes_ = 0;
};

// One of a limited number of workers for a kind of request; empty when
// all are taken.
class Slot {
public:
    static std::shared_ptr<Slot> take(const std::shared_ptr<std::atomic<size_t>>& in_use, size_t limit) {
        size_t now = in_use->load();
        do {
            if (now >= limit) return nullptr;
        } while (!in_use->compare_exchange_weak(now, now + 1));
        return std::shared_ptr<Slot>(new Slot(in_use));
    }
    ~Slot() { in_use_->fetch_sub(1); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

private:
    explicit Slot(std::shared_ptr<std::atomic<size_t>> in_use) : in_use_(std::move(in_use)) {}
    std::shared_ptr<std::atomic<size_t>> in_use_;
};

constexpr const char* kBusy = "Ostrevan Manager is busy with other transfers. Try again shortly.";
// What a streamed answer holds at a time: the piece being sent, the next
// one, and libcurl's receive buffer.
constexpr size_t kStreamHoldBytes = size_t(3) * 512 * 1024;
// What the library's sink is given for bytes the worker's connection has
// already passed on: it sends nothing for them and never reads this (not
// const, so that it takes no room in the program file).
char g_passed_on[GatedHttpServer::kPassPiece];
// Answers up to this size are held whole: passing them on costs less than a
// stream's round trips.
constexpr size_t kStreamFrom = size_t(64) * 1024;

// Handles one request; the options are fixed for the server's life.
class Api {
public:
    enum class Route {
        Session,
        RecraftHistory,
        Workflows,
        History,
        View,
        RecraftGenerate,
        Upload,
        Prompt,
        NotFound
    };

    explicit Api(ManagerApiOptions options)
        : options_(std::move(options)),
          budget_(std::make_shared<AnswerBudget>(options_.max_held_answer_bytes)) {
        if (!options_.now) options_.now = system_now;
        if (!options_.steady_now) options_.steady_now = steady_seconds;
        if (!options_.find_peer) options_.find_peer = find_loopback_peer;
        if (!options_.desktop_backend) options_.desktop_backend = default_desktop_backend_call();
        // Requests waiting for the user never take every worker.
        CallerApprovalTimings approval = options_.approval;
        const size_t spare = std::max<size_t>(2, options_.connection.threads) - 1;
        approval.max_held = std::min(approval.max_held, spare);
        approval.max_held_total = std::min(approval.max_held_total, spare);
        approval_ = std::make_shared<CallerApproval>(approval, options_.ask_user, options_.steady_now);
    }

    static Route route_of(const httplib::Request& req);
    static bool needs_token(Route route) { return route != Route::Session && route != Route::NotFound; }
    // The largest body a route takes; 0: it reads none.
    size_t body_limit(Route route) const;
    bool headers_too_large(const httplib::Request& req) const;
    static bool headers_malformed(const httplib::Request& req);
    bool token_valid(const httplib::Request& req) const {
        return bearer_valid(req.get_header_value("Authorization"));
    }
    // An Authorization header's value naming a live session.
    bool bearer_valid(const std::string& authorization) const;
    // The head start of a view: its request sent to ComfyUI now, once its
    // session is known good (see view_head_start.h).
    std::shared_ptr<GatedHttpServer::HeadStart> send_view_ahead(std::string_view head) const;
    void dispatch(Route route, const httplib::Request& req, httplib::Response& res,
                  const std::string& body) const;

    static void reply_json(httplib::Response& res, int status, const Json& object) {
        res.status = status;
        res.set_content(dump_json(object, kJsonCompact), kJsonContentType);
    }
    static void reply_error(httplib::Response& res, int status, const std::string& text) {
        reply_json(res, status, Json{{"error", text}});
    }

    // A worker for reading a request body; empty when the share is taken.
    std::shared_ptr<Slot> take_body_slot() const {
        return Slot::take(body_readers_, options_.max_body_readers);
    }
    std::pair<size_t, size_t> held_and_peak() const { return budget_->held_and_peak(); }
    size_t views_sent_ahead() const { return sent_ahead_.load(); }
    size_t waiting_for_user() const { return approval_->waiting(); }

private:
    static void forget_locked(std::list<Session>::iterator it) {
        g_sessions.erase(it->digest);
        g_session_use.erase(it);
    }
    static void remove_expired_locked(double now) {
        for (auto it = g_session_use.begin(); it != g_session_use.end();) {
            const auto next = std::next(it);
            if (it->expiry <= now) forget_locked(it);
            it = next;
        }
    }
    // A new token; gives the Unix time it expires at.
    double issue_token(std::string* token) const;
    CallerProgram caller_program() const;
    static bool caller_is_plugin(const httplib::Request& req);
    static bool sandboxed_caller(const httplib::Request& req);

    void session(const httplib::Request& req, httplib::Response& res) const;
    // `secret`, when given, is taken out of the answer (see without_secret).
    void proxy(httplib::Response& res, const ServiceState& state, const std::string& method,
               const std::string& comfy_path, const std::string& content_type, const std::string& body,
               const QString& secret = {}) const;
    // A GET whose answer passes on unchanged, over the worker's own
    // connection to ComfyUI; false when that link cannot take it (proxy()
    // then asks).
    bool pass_through(httplib::Response& res, const ServiceState& state, const std::string& comfy_path) const;
    void prompt(httplib::Response& res, const std::string& body) const;
    void recraft_generate(httplib::Response& res, const std::string& body) const;
    std::string fetch_svg(const QString& url) const;

    ManagerApiOptions options_;
    std::shared_ptr<AnswerBudget> budget_;
    std::shared_ptr<std::atomic<size_t>> body_readers_ = std::make_shared<std::atomic<size_t>>(0);
    std::shared_ptr<std::atomic<size_t>> large_answers_ = std::make_shared<std::atomic<size_t>>(0);
    std::shared_ptr<CallerApproval> approval_;
    // As many kept connections as large answers may pass at once.
    std::shared_ptr<ComfyLinkPool> links_ =
        std::make_shared<ComfyLinkPool>(std::max<size_t>(4, options_.max_large_answers));
    mutable std::atomic<size_t> sent_ahead_{0};

public:
    // Set when the server stops: exchanges with ComfyUI and the image
    // fetches under way give up, so that no worker outlives the stop long.
    std::atomic<bool> stopping{false};
    void stop() {
        stopping.store(true);
        approval_->stop();
        links_->close();
    }
};

bool Api::bearer_valid(const std::string& authorization) const {
    const std::string header = trimmed_ascii(authorization);
    if (header.size() < 7 || lower(header.substr(0, 7)) != "bearer ") return false;
    const std::string token = trimmed_ascii(header.substr(7));
    const double now = options_.steady_now();
    if (token.empty()) return false;
    const std::string digest = token_digest(token);
    std::lock_guard lock(_figma_sessions_lock);
    const auto it = g_sessions.find(digest);
    if (it == g_sessions.end()) return false;
    if (it->second->expiry <= now) {
        forget_locked(it->second);
        return false;
    }
    it->second->used = true;
    g_session_use.splice(g_session_use.end(), g_session_use, it->second);
    return true;
}

double Api::issue_token(std::string* token) const {
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    *token = bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
    const double now = options_.steady_now();
    const double expires_at = options_.now() + options_.session_ttl_seconds;
    const std::string digest = token_digest(*token);
    const size_t cap = std::max<size_t>(1, options_.max_tokens);
    std::lock_guard lock(_figma_sessions_lock);
    if (g_session_use.size() >= cap) remove_expired_locked(now);
    while (!g_session_use.empty() && g_session_use.size() >= cap) {
        const auto unused = std::find_if(g_session_use.begin(), g_session_use.end(),
                                         [](const Session& session) { return !session.used; });
        forget_locked(unused != g_session_use.end() ? unused : g_session_use.begin());
    }
    if (const auto old = g_sessions.find(digest); old != g_sessions.end()) forget_locked(old->second);
    g_session_use.push_back({digest, now + options_.session_ttl_seconds});
    g_sessions[digest] = std::prev(g_session_use.end());
    return expires_at;
}

// A port as a Host header gives it: digits naming 1 to 65535.
bool valid_port(const std::string& port) {
    if (port.empty() || port.size() > 5) return false;
    if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }))
        return false;
    const int value = std::stoi(port);
    return value >= 1 && value <= 65535;
}

// What a browser says of a request it sends for a web page: one from
// another site, or one a page makes with an image, a script or a link
// (no-cors, navigate), where no Origin comes along. A request the user typed
// in (site "none") sends the plug-in's headers no more than a page does.
bool sent_for_a_web_page(const httplib::Request& req) {
    if (req.has_header("Origin")) return false;
    if (req.has_header("Sec-Fetch-Site") &&
        lower(trimmed_ascii(req.get_header_value("Sec-Fetch-Site"))) != "none")
        return true;
    const std::string mode = lower(trimmed_ascii(req.get_header_value("Sec-Fetch-Mode")));
    return mode == "no-cors" || mode == "navigate";
}

bool Api::caller_is_plugin(const httplib::Request& req) {
    if (sent_for_a_web_page(req)) return false;
    if (req.has_header("Host")) {
        std::string host = lower(trimmed_ascii(req.get_header_value("Host")));
        const auto colon = host.rfind(':');
        if (colon != std::string::npos) {
            // Any other port text names another host to a proxy or a browser.
            if (!valid_port(host.substr(colon + 1))) return false;
            host.resize(colon);
        }
        if (host != "127.0.0.1" && host != "localhost") return false;
    }
    if (req.has_header("Origin")) {
        // Scheme and host name compare without case, as browsers may spell them.
        const std::string origin = lower(trimmed_ascii(req.get_header_value("Origin")));
        return std::any_of(std::begin(kAcceptedOrigins), std::end(kAcceptedOrigins),
                           [&](const char* accepted) { return origin == accepted; });
    }
    return true;
}

// The program at the other end of the connection this worker answers.
CallerProgram Api::caller_program() const {
    ConnectionEnds ends;
    if (!GatedHttpServer::current_ends(ends)) return {};
    const std::optional<LoopbackPeer> peer = options_.find_peer(ends);
    if (!peer || peer->executable.empty()) return {};
    return {peer->executable, program_display_name(peer->executable)};
}

bool Api::sandboxed_caller(const httplib::Request& req) {
    return req.has_header("Origin") &&
           lower(trimmed_ascii(req.get_header_value("Origin"))) == kSandboxedOrigin;
}

// Content-Length values that disagree (in repeated fields or a list in
// one): which one holds the body is anybody's guess (RFC 9112, 6.3).
bool lengths_disagree(const httplib::Request& req) {
    const size_t count = req.get_header_value_count("Content-Length");
    std::string first;
    bool seen = false;
    for (size_t i = 0; i < count; ++i) {
        const std::string field = req.get_header_value("Content-Length", i);
        size_t start = 0;
        while (start <= field.size()) {
            size_t comma = field.find(',', start);
            if (comma == std::string::npos) comma = field.size();
            const std::string value = trimmed_ascii(field.substr(start, comma - start));
            if (!seen) {
                first = value;
                seen = true;
            } else if (value != first) {
                return true;
            }
            start = comma + 1;
        }
    }
    return false;
}

// Only the first of repeated Host or Origin headers would be checked, and a
// line break or NUL inside a value, a folded line, a blank before a colon or
// disagreeing lengths read differently to other parsers: such a request is
// refused whole (RFC 9112, 3.2 and 5).
bool Api::headers_malformed(const httplib::Request& req) {
    if (req.get_header_value_count("Host") > 1 || req.get_header_value_count("Origin") > 1) return true;
    if (GatedHttpServer::current_head_folded_or_spaced() || lengths_disagree(req)) return true;
    return std::any_of(req.headers.begin(), req.headers.end(), [](const auto& header) {
        return header.second.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos;
    });
}

QString comfy_base(const ServiceState& state) {
    QString url = state.comfyui_url.isEmpty() ? QString::fromLatin1(kDefaultComfyUrl) : state.comfyui_url;
    while (url.endsWith(QLatin1Char('/'))) url.chop(1);
    return url;
}

// The stored ComfyUI key goes only to a ComfyUI on this machine: a state
// that names another host must not carry the user's key there.
bool key_may_go_to(const QString& base) {
    const QString host = QUrl(base).host().toLower();
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost");
}

QString key_for(const ServiceState& state) {
    return key_may_go_to(comfy_base(state)) ? state.comfyui_api_key : QString();
}

void Api::session(const httplib::Request& req, httplib::Response& res) const {
    if (!caller_is_plugin(req)) {
        reply_error(res, 403, "Only the Ostrevan Figma plugin may open a session.");
        return;
    }
    // The wait holds this worker only, and only a few wait at once.
    if (sandboxed_caller(req) &&
        !approval_->admit(caller_program(), !ServiceState::load_shared()->comfyui_api_key.isEmpty(), stopping,
                          [] { return GatedHttpServer::client_hung_up(); })) {
        reply_error(res, 403, kNotAllowed);
        return;
    }
    const auto shared_state = ServiceState::load_shared();
    const ServiceState& state = *shared_state;
    if (!state.running) {
        reply_error(res, 503, "Ostrevan Manager is not running.");
        return;
    }
    std::string token;
    const double expires_at = issue_token(&token);
    Json answer = Json::object();
    answer["comfyui_url"] =
        u8(state.comfyui_url.isEmpty() ? QString::fromLatin1(kDefaultComfyUrl) : state.comfyui_url);
    answer["expires_at"] = static_cast<long long>(expires_at);
    answer["has_comfy_api_key"] = !state.comfyui_api_key.isEmpty();
    answer["has_recraft_api_key"] = true;
    answer["ok"] = true;
    answer["token"] = token;
    reply_json(res, 200, answer);
}

// The key the manager adds to each prompt may come back in ComfyUI's
// history, to anyone holding a session: every JSON string value that is
// exactly the key (in any escaped spelling) becomes "", and nothing else
// changes.
// Texts that merely contain it stay whole, so a short key cannot take
// pieces out of the answer.
QByteArray without_secret(const QByteArray& answer, const QString& secret) {
    if (secret.isEmpty()) return answer;
    const std::string key = u8(secret);
    const char* const p = answer.constData();
    const size_t n = size_t(answer.size());
    std::string out;
    size_t copied = 0;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != '"') continue;
        size_t j = i + 1;
        bool escaped = false;
        while (j < n && p[j] != '"') {
            if (p[j] == '\\') {
                escaped = true;
                ++j;
            }
            ++j;
        }
        if (j >= n) break;  // not closed: the rest is no string
        size_t after = j + 1;
        while (after < n && (p[after] == ' ' || p[after] == '\t' || p[after] == '\r' || p[after] == '\n'))
            ++after;
        const bool is_name = after < n && p[after] == ':';  // an object's key, not a value
        bool match = false;
        if (is_name) {
        } else if (!escaped) {
            match = j - i - 1 == key.size() && std::memcmp(p + i + 1, key.data(), key.size()) == 0;
        } else {
            const std::optional<Json> text = parse_json(std::string(p + i, j - i + 1));
            match = text && text->is_string() && text->get<std::string>() == key;
        }
        if (match) {
            if (out.empty()) out.reserve(n);
            out.append(p + copied, i - copied);
            out += "\"\"";
            copied = j + 1;
        }
        i = j;
    }
    if (copied == 0) return answer;
    out.append(p + copied, n - copied);
    return QByteArray::fromStdString(out);
}

std::shared_ptr<GatedHttpServer::HeadStart> Api::send_view_ahead(std::string_view head) const {
    std::string query, authorization;
    static const std::string view_path = std::string(kPrefix) + "/view";
    if (stopping.load() || !view_request_in_head(head, view_path, query, authorization) ||
        !bearer_valid(authorization))
        return nullptr;
    std::unique_ptr<ComfyLink> link = links_->send_ahead("/view?" + query);
    if (!link) return nullptr;
    sent_ahead_.fetch_add(1);
    return std::make_shared<ViewSentAhead>(std::move(link), links_);
}

bool Api::pass_through(httplib::Response& res, const ServiceState& state,
                       const std::string& comfy_path) const {
    std::vector<std::pair<std::string, std::string>> headers;
    if (const QString key = key_for(state); !key.isEmpty()) headers.emplace_back("X-API-Key", u8(key));
    LinkRequest request;
    if (!ComfyLink::make_request(u8(comfy_base(state)), comfy_path, headers, request)) return false;
    links_->note_form(request);
    // However the answer ends, the link goes back: a body not read to its
    // end closes its connection.
    struct Finish {
        explicit Finish(std::shared_ptr<ComfyLinkPool> p) : pool(std::move(p)) {}
        ~Finish() { release(); }
        // At once when the body has passed: the client's next request may already be coming.
        void release() {
            if (!link) return;
            link->finish(whole);
            pool->give_back(std::move(link));
        }
        Finish(const Finish&) = delete;
        Finish& operator=(const Finish&) = delete;
        std::shared_ptr<ComfyLinkPool> pool;
        std::unique_ptr<ComfyLink> link;
        bool whole = false;
    };
    const auto finish = std::make_shared<Finish>(links_);
    if (const auto ahead = std::dynamic_pointer_cast<ViewSentAhead>(GatedHttpServer::take_head_start()))
        finish->link = std::move(ahead->link);
    if (!finish->link) finish->link = links_->take();
    ComfyLink& link = *finish->link;
    ComfyLink::Head head;
    const Clock::time_point deadline = Clock::now() + options_.proxy_timeout;
    switch (link.get(request, deadline, stopping, head)) {
        case ComfyLink::Outcome::NotPlain:
            return false;
        case ComfyLink::Outcome::Unreachable:
            reply_error(res, 502, kComfyUnreachable);
            return true;
        case ComfyLink::Outcome::Answer:
            break;
    }
    const std::string type =
        head.content_type.empty() ? std::string("application/octet-stream") : head.content_type;

    std::shared_ptr<Slot> slot;
    if (head.length >= options_.large_answer_bytes) {
        slot = Slot::take(large_answers_, options_.max_large_answers);
        if (!slot) {
            reply_error(res, 503, kBusy);
            return true;
        }
    }
    auto held = std::make_shared<Held>(budget_);
    if (head.length > kStreamFrom) {
        if (!held->take(kStreamHoldBytes, deadline, stopping)) {
            reply_error(res, 503, kBusy);
            return true;
        }
        res.status = head.status;
        const size_t after_early = head.length - head.early.size();
        res.set_content_provider(
            head.length, type,
            [this, finish, held, slot, after_early, early = std::move(head.early)](size_t offset, size_t,
                                                                                   httplib::DataSink& sink) {
                if (!finish->link) return false;
                if (offset == 0 && !early.empty() && !sink.write(early.data(), early.size())) return false;
                // Moved from ComfyUI's connection to the client's by the
                // kernel where it can; copied through here otherwise. Either
                // way a body that ends early closes the client's connection
                // before the announced length.
                size_t left = after_early;
                while (left > 0 && !stopping.load()) {
                    const long long moved = GatedHttpServer::pass_on_from(finish->link->socket(), left,
                                                                          options_.proxy_timeout, stopping);
                    if (moved == GatedHttpServer::kCannotPass) break;
                    if (moved <= 0 || !sink.write(g_passed_on, size_t(moved))) return false;
                    left -= size_t(moved);
                }
                if (left > 0) {
                    finish->whole = pass_link_body(
                        *finish->link, left, options_.proxy_timeout, stopping,
                        [&sink](const char* data, size_t size) { return sink.write(data, size); });
                } else {
                    finish->whole = true;
                }
                const bool whole = finish->whole;
                finish->release();
                return whole;
            });
        return true;
    }
    std::string body;
    if (!held->take(head.length, deadline, stopping)) {
        reply_error(res, 503, kBusy);
        return true;
    }
    if (!read_link_body(link, head, options_.proxy_timeout, deadline, stopping, body)) {
        reply_error(res, 502, kComfyUnreachable);
        return true;
    }
    finish->whole = true;
    res.status = head.status;
    res.set_content(body, type);
    return true;
}

void Api::proxy(httplib::Response& res, const ServiceState& state, const std::string& method,
                const std::string& comfy_path, const std::string& content_type, const std::string& body,
                const QString& secret) const {
    HttpRequest request;
    request.method = QString::fromStdString(method);
    request.url = comfy_base(state) + QString::fromStdString(comfy_path);
    if (!content_type.empty())
        request.headers.emplace_back(QStringLiteral("Content-Type"), QString::fromStdString(content_type));
    const QString key = key_for(state);
    if (!key.isEmpty()) request.headers.emplace_back(QStringLiteral("X-API-Key"), key);
    request.body = QByteArray::fromStdString(body);
    request.timeout = options_.proxy_timeout;
    request.stall_timeout = options_.proxy_timeout;
    request.connect_timeout = std::min(options_.proxy_timeout, request.connect_timeout);
    request.follow_redirects = false;
    request.reuse_connection = true;
    request.cancel = &stopping;
    const Clock::time_point deadline = Clock::now() + options_.proxy_timeout;
    auto stream = std::make_shared<HttpStream>(std::move(request));
    if (!stream->open()) {
        reply_error(res, 502, kComfyUnreachable);
        return;
    }
    const HttpResponse& head = stream->response();
    QString type = head.header(QStringLiteral("Content-Type"));
    if (type.isEmpty()) type = QStringLiteral("application/octet-stream");
    const qint64 length = stream->content_length();

    // A large answer takes one of the workers set aside for them, so slow
    // readers of large answers cannot hold them all.
    std::shared_ptr<Slot> slot;
    if (length < 0 || size_t(length) >= options_.large_answer_bytes) {
        slot = Slot::take(large_answers_, options_.max_large_answers);
        if (!slot) {
            reply_error(res, 503, kBusy);
            return;
        }
    }
    auto held = std::make_shared<Held>(budget_);

    // Passed on as it arrives. Should ComfyUI cut it short, the connection
    // closes before the announced length, which the client sees.
    if (secret.isEmpty() && length > qint64(kStreamFrom)) {
        if (!held->take(kStreamHoldBytes, deadline, stopping)) {
            reply_error(res, 503, kBusy);
            return;
        }
        res.status = head.status;
        res.set_content_provider(size_t(length), u8(type),
                                 [stream, held, slot](size_t, size_t, httplib::DataSink& sink) {
                                     const std::string_view piece = stream->next();
                                     return !piece.empty() && sink.write(piece.data(), piece.size());
                                 });
        return;
    }

    // Held whole: an answer cut short (dropped mid-body, or past the time-out) is no
    // answer: passing on its status would hand the plug-in a truncated body.
    if (length >= 0 && !held->take(size_t(length), deadline, stopping)) {
        reply_error(res, 503, kBusy);
        return;
    }
    QByteArray answer;
    if (length > 0) answer.reserve(qsizetype(length));
    for (;;) {
        const std::string_view piece = stream->next();
        if (piece.empty()) break;
        if (length < 0 && !held->take(piece.size(), deadline, stopping)) {
            reply_error(res, 503, kBusy);
            return;
        }
        answer.append(piece.data(), qsizetype(piece.size()));
        if (Clock::now() > deadline) break;
    }
    if (!stream->complete()) {
        reply_error(res, 502, kComfyUnreachable);
        return;
    }
    answer = without_secret(answer, secret);
    res.status = head.status;
    if (answer.size() < qsizetype(kStreamFrom)) {
        res.set_content(answer.constData(), size_t(answer.size()), u8(type));
        return;
    }
    // Sent from the bytes as they are, which stay counted until sent.
    res.set_content_provider(size_t(answer.size()), u8(type),
                             [answer, held](size_t offset, size_t length, httplib::DataSink& sink) {
                                 const size_t size = size_t(answer.size());
                                 if (offset >= size) return false;
                                 return sink.write(answer.constData() + offset,
                                                   std::min(length, size - offset));
                             });
}

// A JSON object from a request body (none counts as "{}").
std::optional<Json> body_object(const std::string& body) {
    const std::optional<Json> value = parse_json(body.empty() ? std::string("{}") : body);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

void Api::prompt(httplib::Response& res, const std::string& body) const {
    const auto shared_state = ServiceState::load_shared();
    const ServiceState& state = *shared_state;
    std::optional<Json> payload = body_object(body);
    if (!payload) {
        reply_error(res, 400, "Prompt payload must be valid JSON.");
        return;
    }
    const QString key = key_for(state);
    if (!key.isEmpty()) {
        Json extra = payload->contains("extra_data") && (*payload)["extra_data"].is_object()
                         ? (*payload)["extra_data"]
                         : Json::object();
        extra["api_key_comfy_org"] = u8(key);
        (*payload)["extra_data"] = extra;
    }
    proxy(res, state, "POST", "/prompt", "application/json", dump_json(*payload, kJsonCompact));
}

std::string item_text(const Json* value) {
    return truthy(value) ? trimmed_ascii(u8(json_to_text(*value))) : std::string();
}

// The generated image's SVG text; empty on any failure. Fetched only over
// https and only up to the image limit.
std::string Api::fetch_svg(const QString& url) const {
    if (QUrl(url).scheme() != QLatin1String("https")) return {};
    QTemporaryDir dir;
    if (!dir.isValid()) return {};
    const QString target = dir.filePath(QStringLiteral("image.svg"));
    std::atomic<bool> cancel{false};
    HttpRequest request;
    request.url = url;
    request.headers.emplace_back(QStringLiteral("User-Agent"), QStringLiteral("OstrevanManager/1.0"));
    request.timeout = options_.svg_fetch_timeout;
    request.connect_timeout = std::min(request.connect_timeout, options_.svg_fetch_timeout);
    request.cancel = &cancel;
    const qint64 limit = qint64(options_.max_svg_bytes);
    DownloadOptions download;
    request.https_only = true;
    download.progress = [this, &cancel, limit](qint64 received, qint64 total) {
        if (received > limit || total > limit || stopping.load()) cancel.store(true);
    };
    const DownloadResult result = http_download(request, target, download);
    if (!result.ok() || cancel.load()) return {};
    // A redirect to plain http does not count as fetched over https.
    if (!result.response.effective_url.isEmpty() &&
        QUrl(result.response.effective_url).scheme() != QLatin1String("https"))
        return {};
    const std::optional<QByteArray> bytes = read_regular_file(target, limit);
    if (!bytes || bytes->size() > limit) return {};
    QString text;
    const QString charset = content_charset(result.response.header(QStringLiteral("Content-Type")));
    const QByteArray charset_name = charset.isEmpty() ? QByteArray("UTF-8") : charset.toLatin1();
    QStringDecoder decoder(charset_name.constData());
    if (!decoder.isValid()) decoder = QStringDecoder(QStringDecoder::Utf8);
    text = decoder.decode(*bytes);
    qsizetype start = 0;
    while (start < text.size() && text.at(start).isSpace()) ++start;
    if (!QStringView(text).mid(start).startsWith(QLatin1String("<svg"))) return {};
    return u8(text);
}

void Api::recraft_generate(httplib::Response& res, const std::string& body) const {
    const std::optional<Json> payload = body_object(body);
    if (!payload) {
        reply_error(res, 400, "Recraft payload must be valid JSON.");
        return;
    }
    const Json* prompt_value = json_find(*payload, "prompt");
    const std::string prompt_text = prompt_value && !prompt_value->is_null()
                                        ? trimmed_ascii(u8(json_to_text(*prompt_value)))
                                        : std::string();
    const Json* style_value = json_find(*payload, "style");
    std::string style = style_value && !style_value->is_null() ? trimmed_ascii(u8(json_to_text(*style_value)))
                                                               : std::string();
    if (style.empty()) style = "vector_illustration";
    const long long n = recraft_count(*payload);
    if (prompt_text.empty()) {
        reply_error(res, 400, "Prompt is required.");
        return;
    }
    if (n < 1 || n > 4) {
        reply_error(res, 400, "n must be between 1 and 4.");
        return;
    }
    Json request = Json::object();
    request["prompt"] = prompt_text;
    request["style"] = style;
    request["n"] = n;
    const DesktopBackendResult result = options_.desktop_backend(QStringLiteral("desktop-recraft-generate"),
                                                                 request, options_.backend_timeout_seconds);
    switch (result.kind) {
        case DesktopBackendResult::Kind::InvalidRequest:
            reply_error(res, 400, u8(result.error));
            return;
        case DesktopBackendResult::Kind::BackendFailure:
            reply_error(res, 502, u8(result.error));
            return;
        case DesktopBackendResult::Kind::Failure:
            reply_error(res, 500, "Recraft generation failed: " + u8(result.error));
            return;
        case DesktopBackendResult::Kind::Ok:
            break;
    }

    const Json* items = result.answer.is_object() ? json_find(result.answer, "items") : nullptr;
    const std::string created_at = iso_utc(options_.now());
    Json answer_items = Json::array();
    Json entries = Json::array();
    if (items && items->is_array()) {
        for (const Json& item : *items) {
            if (!item.is_object()) continue;
            std::string url = item_text(json_find(item, "url"));
            if (url.empty()) {
                const Json* image = json_find(item, "image");
                if (image && image->is_object()) url = item_text(json_find(*image, "url"));
            }
            const std::string svg = url.empty() ? std::string() : fetch_svg(qstr(url));
            std::string id = item_text(json_find(item, "id"));
            if (id.empty()) id = random_recraft_id();
            Json out = Json::object();
            out["id"] = id;
            out["url"] = url;
            out["svg"] = svg;
            answer_items.push_back(std::move(out));
            Json entry = Json::object();
            entry["id"] = id;
            entry["prompt"] = prompt_text;
            entry["style"] = style;
            entry["svg_url"] = url;
            entry["svg_content"] = svg.empty() ? Json(nullptr) : Json(svg);
            entry["created_at"] = created_at;
            entries.push_back(std::move(entry));
        }
    }
    if (!entries.empty()) {
        const Status saved = prepend_recraft_history(entries);
        if (!saved.ok) {
            reply_error(res, 500, "Recraft generation failed: " + u8(saved.message));
            return;
        }
    }
    reply_json(res, 200, Json{{"items", answer_items}});
}

// Uploads are forwarded byte for byte, but the library would take a form
// body apart when it sees a multipart type: the type is kept under another
// name until the body has been read. (The library's request object is ours
// to change here; it is only passed on as const.)
constexpr const char* kBodyTypeHeader = "X-Ostrevan-Body-Type";

void keep_body_type_aside(httplib::Request& req) {
    req.headers.erase(kBodyTypeHeader);
    if (!req.has_header("Content-Type")) return;
    const std::string type = req.get_header_value("Content-Type");
    req.headers.erase("Content-Type");
    req.headers.emplace(kBodyTypeHeader, type);
}

std::string body_type(const httplib::Request& req) {
    return req.has_header(kBodyTypeHeader) ? req.get_header_value(kBodyTypeHeader)
                                           : req.get_header_value("Content-Type");
}

bool valid_prompt_id(const std::string& id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    });
}

Api::Route Api::route_of(const httplib::Request& req) {
    const std::string& path = req.path;
    const std::string prefix = kPrefix;
    if (req.method == "GET") {
        if (path == prefix + "/session") return Route::Session;
        if (path == prefix + "/recraft/history") return Route::RecraftHistory;
        if (path == prefix + "/workflows") return Route::Workflows;
        if (path.rfind(prefix + "/history/", 0) == 0) return Route::History;
        if (path == prefix + "/view") return Route::View;
    } else if (req.method == "POST") {
        if (path == prefix + "/recraft/generate") return Route::RecraftGenerate;
        if (path == prefix + "/upload/image" || path == prefix + "/upload/video") return Route::Upload;
        if (path == prefix + "/prompt") return Route::Prompt;
    }
    return Route::NotFound;
}

size_t Api::body_limit(Route route) const {
    switch (route) {
        case Route::Upload:
            return options_.max_upload_bytes;
        case Route::Prompt:
            return options_.max_prompt_bytes;
        case Route::RecraftGenerate:
            return options_.max_recraft_bytes;
        default:
            return 0;
    }
}

bool Api::headers_too_large(const httplib::Request& req) const {
    size_t total = req.method.size() + req.target.size() + req.version.size() + 4;
    for (const auto& [name, value] : req.headers) {
        total += name.size() + value.size() + 4;
        if (total > options_.connection.max_header_bytes) return true;
    }
    return total > options_.connection.max_header_bytes;
}

void Api::dispatch(Route route, const httplib::Request& req, httplib::Response& res,
                   const std::string& body) const {
    if (needs_token(route) && !token_valid(req)) {
        reply_error(res, 401, kSessionMissing);
        return;
    }
    switch (route) {
        case Route::Session:
            session(req, res);
            return;
        case Route::RecraftHistory:
            reply_json(res, 200, Json{{"generations", read_recraft_history()}});
            return;
        case Route::Workflows: {
            // Every request sends the one kept answer from where it is: thousands
            // of workflows make megabytes, and a copy per request would hold
            // that much again for each client at once.
            std::shared_ptr<const std::string> body =
                figma_workflows_shared_body(ServiceState::load_shared(), figma_workflow_caches());
            res.status = 200;
            const size_t size = body->size();
            res.set_content_provider(
                size, kJsonContentType,
                [body = std::move(body)](size_t offset, size_t length, httplib::DataSink& sink) {
                    if (offset >= body->size()) return false;
                    return sink.write(body->data() + offset, std::min(length, body->size() - offset));
                });
            return;
        }
        case Route::History: {
            const std::string id = trimmed_ascii(req.path.substr(req.path.rfind('/') + 1));
            if (id.empty()) {
                reply_error(res, 400, "Prompt id is required.");
            } else if (!valid_prompt_id(id)) {
                reply_error(res, 400, "Invalid prompt id.");
            } else {
                const auto state = ServiceState::load_shared();
                proxy(res, *state, "GET", "/history/" + id, "", "", key_for(*state));
            }
            return;
        }
        case Route::View: {
            const auto mark = req.target.find('?');
            const std::string query = mark == std::string::npos ? std::string() : req.target.substr(mark + 1);
            // Passed on as received, so it must be a valid URL's query: a raw
            // blank, control character or DEL is the client's fault, not ComfyUI's.
            if (!std::all_of(query.begin(), query.end(),
                             [](unsigned char c) { return c > 0x20 && c < 0x7f; })) {
                reply_error(res, 400, "Invalid view query.");
                return;
            }
            const auto state = ServiceState::load_shared();
            if (!pass_through(res, *state, "/view?" + query))
                proxy(res, *state, "GET", "/view?" + query, "", "");
            return;
        }
        case Route::RecraftGenerate:
            recraft_generate(res, body);
            return;
        case Route::Upload: {
            std::string type = body_type(req);
            if (type.empty()) type = "application/octet-stream";
            proxy(res, *ServiceState::load_shared(), "POST", "/upload/image", type, body);
            return;
        }
        case Route::Prompt:
            prompt(res, body);
            return;
        case Route::NotFound:
            reply_error(res, 404, "Not found");
            return;
    }
}

void add_cors_headers(httplib::Response& res) {
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization");
}

// Too large headers (431), malformed ones (400) and methods the API has no route for (501); true
// when the request is answered so.
bool refused_before_routing(const Api& api, const httplib::Request& req, httplib::Response& res) {
    if (api.headers_too_large(req)) {
        Api::reply_error(res, 431, "Request headers are too large.");
        add_cors_headers(res);
        return true;
    }
    if (Api::headers_malformed(req)) {
        Api::reply_error(res, 400, kMalformedHeaders);
        add_cors_headers(res);
        return true;
    }
    if (req.method != "GET" && req.method != "POST" && req.method != "OPTIONS") {
        Api::reply_error(res, 501, "Unsupported method");
        return true;
    }
    return false;
}

ConnectionLimits connection_limits(const ManagerApiOptions& options) {
    ConnectionLimits limits = options.connection;
    limits.max_waiting = std::max<size_t>(1, limits.max_waiting);
    limits.threads = std::max<size_t>(1, limits.threads);
    return limits;
}

}  // namespace

size_t parse_content_length(const std::string& value) {
    std::string text = trimmed_ascii(value);
    if (!text.empty() && text.front() == '+') text.erase(0, 1);
    if (text.empty() || text.size() > 18) return 0;
    if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) return 0;
    return static_cast<size_t>(std::stoull(text));
}

DesktopBackendCall default_desktop_backend_call() {
    return [](const QString& function, const Json& body, double timeout_seconds) {
        return call_desktop_backend_function(function, body, timeout_seconds);
    };
}

bool start_manager_api_server(const ManagerApiOptions& options) {
    std::lock_guard lock(_manager_api_lock);
    if (g_server) return true;
    auto running = std::make_shared<RunningServer>();
    running->server = std::make_unique<GatedHttpServer>(connection_limits(options));
    httplib::Server& server = *running->server;
    auto api = std::make_shared<Api>(options);
    running->api = api;
    running->server->set_head_start([api](std::string_view head) { return api->send_view_ahead(head); });

    // The library's default also sets SO_REUSEPORT, which would let a
    // second manager share the port: keep address reuse only.
    auto listen_socket = std::make_shared<std::atomic<long long>>(-1);
    server.set_socket_options([listen_socket](socket_t sock) {
#ifdef _WIN32
        (void)sock;  // Windows' SO_REUSEADDR would allow taking a bound port
        (void)listen_socket;
#else
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof(yes));
        listen_socket->store(static_cast<long long>(sock));
#endif
    });
    server.set_keep_alive_max_count(1);
    server.set_read_timeout(
        std::chrono::duration_cast<std::chrono::seconds>(options.connection.read_timeout).count(),
        (options.connection.read_timeout.count() % 1000) * 1000);
    // The library refuses (and skips) anything above the largest route limit.
    server.set_payload_max_length(
        std::max({options.max_upload_bytes, options.max_prompt_bytes, options.max_recraft_bytes}));
    server.set_tcp_nodelay(true);

    // The body is read by Content-Length alone: a request without a usable
    // length is answered here, before the library would read a body.
    server.set_pre_routing_handler([api](const httplib::Request& req, httplib::Response& res) {
        // Our answers are ComfyUI's as they came: the library would cut them
        // to a Range the client asked for.
        const_cast<httplib::Request&>(req).ranges.clear();
        const bool body_follows = parse_content_length(req.get_header_value("Content-Length")) > 0 &&
                                  !req.has_header("Transfer-Encoding");
        if (body_follows && (req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
                             req.method == "DELETE")) {
            if (req.method == "POST") keep_body_type_aside(const_cast<httplib::Request&>(req));
            return httplib::Server::HandlerResponse::Unhandled;
        }
        if (refused_before_routing(*api, req, res)) return httplib::Server::HandlerResponse::Handled;
        if (req.method == "OPTIONS") return httplib::Server::HandlerResponse::Unhandled;
        api->dispatch(Api::route_of(req), req, res, std::string());
        add_cors_headers(res);
        return httplib::Server::HandlerResponse::Handled;
    });
    // Refused requests are answered without reading their body: a worker
    // never waits on a body it will not use (the waiting room discards the
    // rest while the client reads the answer).
    server.Post(".*", [api](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) {
        const Api::Route route = Api::route_of(req);
        const size_t limit = api->body_limit(route);
        const size_t announced = parse_content_length(req.get_header_value("Content-Length"));
        if (refused_before_routing(*api, req, res)) return;
        if (Api::needs_token(route) && !api->token_valid(req)) {
            api->dispatch(route, req, res, std::string());  // answers 401
        } else if (limit == 0) {
            api->dispatch(route, req, res, std::string());
        } else if (announced > limit) {
            Api::reply_error(res, 413, "Request body is too large.");
        } else if (const std::shared_ptr<Slot> slot = api->take_body_slot(); !slot) {
            Api::reply_error(res, 503, kBusy);
        } else {
            std::string body;
            // Grown as bytes arrive: the announced length is only a claim.
            body.reserve(std::min(announced, kBodyReserveMax));
            const bool whole = reader([&body, announced](const char* data, size_t size) {
                if (size > announced - body.size()) return false;
                body.append(data, size);
                return true;
            });
            if (!whole || body.size() != announced) {
                Api::reply_error(res, 400, "Request body is incomplete.");
            } else {
                api->dispatch(route, req, res, body);
            }
        }
        add_cors_headers(res);
    });
    const auto refuse = [api](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader&) { refused_before_routing(*api, req, res); };
    server.Put(".*", refuse);
    server.Patch(".*", refuse);
    server.Delete(".*", refuse);
    server.Options(".*", [](const httplib::Request&, httplib::Response& res) {
        res.status = 204;
        add_cors_headers(res);
    });

    if (options.port == 0) {
        running->port = server.bind_to_any_port("127.0.0.1");
        if (running->port <= 0) return false;
    } else {
        if (!server.bind_to_port("127.0.0.1", options.port)) return false;
        running->port = options.port;
    }
#ifndef _WIN32
    // The library listens with a backlog of 5; bursts of connections (a
    // plug-in opening several at once) would wait for retransmits. Linux
    // and the BSDs take a second listen() as a new backlog.
    if (listen_socket->load() >= 0) ::listen(static_cast<int>(listen_socket->load()), 512);
#endif
    // stop() only reaches a loop that has begun: wait for it to begin.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    running->thread = std::thread([&server, ended] {
        server.listen_after_bind();
        ended->store(true);
    });
    while (!server.is_running() && !ended->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_server = std::move(running);
    return true;
}

void stop_manager_api_server() {
    std::shared_ptr<RunningServer> running;
    {
        std::lock_guard lock(_manager_api_lock);
        running.swap(g_server);
    }
    if (!running) return;
    running->api->stop();
    running->server->stop();  // the port is free once this returns
    // The serving loop ends once its workers have: those still answering
    // (their exchanges with ComfyUI now giving up) or waiting on an idle
    // client are not waited for here.
    std::thread([running] {
        if (running->thread.joinable()) running->thread.join();
    }).detach();
}

int manager_api_server_port() {
    std::lock_guard lock(_manager_api_lock);
    return g_server ? g_server->port : 0;
}

ManagerApiStats manager_api_stats() {
    std::lock_guard lock(_manager_api_lock);
    ManagerApiStats stats;
    if (!g_server) return stats;
    std::tie(stats.held_answer_bytes, stats.peak_held_answer_bytes) = g_server->api->held_and_peak();
    stats.views_sent_ahead = g_server->api->views_sent_ahead();
    stats.waiting_for_user = g_server->api->waiting_for_user();
    stats.started_workers = g_server->server->started_workers();
    return stats;
}

}  // namespace ostrevan
