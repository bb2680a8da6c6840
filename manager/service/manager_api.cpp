#include "manager/service/manager_api.h"

#include "manager/app/files.h"
#include "manager/app/http_client.h"
#include "manager/service/figma_payloads.h"

#include <httplib.h>

#include <QDateTime>
#include <QFile>
#include <QRandomGenerator>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace ostrevan {

namespace {

constexpr const char* kPrefix = "/ostrevan/figma";
constexpr const char* kDefaultComfyUrl = "http://127.0.0.1:8288";
constexpr const char* kJsonContentType = "application/json; charset=utf-8";
constexpr const char* kSessionMissing = "Figma session is missing or expired. Reopen the plugin from Figma.";
constexpr const char* kComfyUnreachable = "Could not reach ComfyUI from Ostrevan Manager.";

// The Figma plug-in's UI runs in a sandboxed frame (origin "null") or on
// figma.com; nothing else may open a session.
const char* const kAcceptedOrigins[] = {"null", "https://www.figma.com", "https://figma.com"};

struct RunningServer {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;
};

std::mutex _manager_api_lock;
std::shared_ptr<RunningServer> g_server;

std::mutex _figma_sessions_lock;
std::map<std::string, double> g_sessions;

double system_now() { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

std::string trimmed(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return {};
    const auto end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Handles one request; the options are fixed for the server's life.
class Api {
public:
    explicit Api(ManagerApiOptions options) : options_(std::move(options)) {
        if (!options_.now) options_.now = system_now;
        if (!options_.desktop_backend) options_.desktop_backend = default_desktop_backend_call();
    }

    void handle(const httplib::Request& req, httplib::Response& res, const std::string& body) const;

private:
    static void reply_json(httplib::Response& res, int status, const Json& object) {
        res.status = status;
        res.set_content(dump_json(object, kJsonCompact), kJsonContentType);
    }
    static void reply_error(httplib::Response& res, int status, const std::string& text) {
        reply_json(res, status, Json{{"error", text}});
    }

    void remove_expired_locked(double now) const {
        for (auto it = g_sessions.begin(); it != g_sessions.end();) {
            it = it->second <= now ? g_sessions.erase(it) : std::next(it);
        }
    }
    bool token_valid(const httplib::Request& req) const;
    double issue_token(std::string* token) const;
    static bool caller_is_plugin(const httplib::Request& req);

    void session(const httplib::Request& req, httplib::Response& res) const;
    void proxy(httplib::Response& res, const ServiceState& state, const std::string& method,
               const std::string& comfy_path, const std::string& content_type, const std::string& body) const;
    void prompt(httplib::Response& res, const std::string& body) const;
    void recraft_generate(httplib::Response& res, const std::string& body) const;

    ManagerApiOptions options_;
};

bool Api::token_valid(const httplib::Request& req) const {
    const std::string header = trimmed(req.get_header_value("Authorization"));
    if (header.size() < 7 || lower(header.substr(0, 7)) != "bearer ") return false;
    const std::string token = trimmed(header.substr(7));
    const double now = options_.now();
    std::lock_guard lock(_figma_sessions_lock);
    remove_expired_locked(now);
    const auto it = g_sessions.find(token);
    return !token.empty() && it != g_sessions.end() && it->second > now;
}

double Api::issue_token(std::string* token) const {
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    *token = bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
    const double now = options_.now();
    const double expiry = now + options_.session_ttl_seconds;
    std::lock_guard lock(_figma_sessions_lock);
    remove_expired_locked(now);
    g_sessions[*token] = expiry;
    return expiry;
}

bool Api::caller_is_plugin(const httplib::Request& req) {
    if (req.has_header("Host")) {
        std::string host = lower(trimmed(req.get_header_value("Host")));
        const auto colon = host.rfind(':');
        if (colon != std::string::npos) {
            const std::string port = host.substr(colon + 1);
            if (port.empty() || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
                return false;
            host.resize(colon);
        }
        if (host != "127.0.0.1" && host != "localhost") return false;
    }
    if (req.has_header("Origin")) {
        const std::string origin = trimmed(req.get_header_value("Origin"));
        return std::any_of(std::begin(kAcceptedOrigins), std::end(kAcceptedOrigins),
                           [&](const char* accepted) { return origin == accepted; });
    }
    return true;
}

QString comfy_base(const ServiceState& state) {
    QString url = state.comfyui_url.isEmpty() ? QString::fromLatin1(kDefaultComfyUrl) : state.comfyui_url;
    while (url.endsWith(QLatin1Char('/'))) url.chop(1);
    return url;
}

void Api::session(const httplib::Request& req, httplib::Response& res) const {
    if (!caller_is_plugin(req)) {
        reply_error(res, 403, "Only the Ostrevan Figma plugin may open a session.");
        return;
    }
    const ServiceState state = ServiceState::load();
    if (!state.running) {
        reply_error(res, 503, "Ostrevan Manager is not running.");
        return;
    }
    std::string token;
    const double expiry = issue_token(&token);
    Json answer = Json::object();
    answer["comfyui_url"] = u8(state.comfyui_url.isEmpty() ? QString::fromLatin1(kDefaultComfyUrl) : state.comfyui_url);
    answer["expires_at"] = static_cast<long long>(expiry);
    answer["has_comfy_api_key"] = !state.comfyui_api_key.isEmpty();
    answer["has_recraft_api_key"] = true;
    answer["ok"] = true;
    answer["token"] = token;
    reply_json(res, 200, answer);
}

void Api::proxy(httplib::Response& res, const ServiceState& state, const std::string& method,
                const std::string& comfy_path, const std::string& content_type, const std::string& body) const {
    HttpRequest request;
    request.method = QString::fromStdString(method);
    request.url = comfy_base(state) + QString::fromStdString(comfy_path);
    if (!content_type.empty()) request.headers.emplace_back(QStringLiteral("Content-Type"), QString::fromStdString(content_type));
    if (!state.comfyui_api_key.isEmpty()) request.headers.emplace_back(QStringLiteral("X-API-Key"), state.comfyui_api_key);
    request.body = QByteArray::fromStdString(body);
    request.timeout = options_.proxy_timeout;
    request.connect_timeout = std::min(options_.proxy_timeout, request.connect_timeout);
    request.follow_redirects = false;
    const HttpResponse response = http_request(request);
    if (response.status == 0) {
        reply_error(res, 502, kComfyUnreachable);
        return;
    }
    QString type = response.header(QStringLiteral("Content-Type"));
    if (type.isEmpty()) type = QStringLiteral("application/octet-stream");
    res.status = response.status;
    res.set_content(response.body.toStdString(), u8(type));
}

// A JSON object from a request body (none counts as "{}").
std::optional<Json> body_object(const std::string& body) {
    const std::optional<Json> value = parse_json(body.empty() ? std::string("{}") : body);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

void Api::prompt(httplib::Response& res, const std::string& body) const {
    const ServiceState state = ServiceState::load();
    std::optional<Json> payload = body_object(body);
    if (!payload) {
        reply_error(res, 400, "Prompt payload must be valid JSON.");
        return;
    }
    if (!state.comfyui_api_key.isEmpty()) {
        Json extra = payload->contains("extra_data") && (*payload)["extra_data"].is_object() ? (*payload)["extra_data"]
                                                                                             : Json::object();
        extra["api_key_comfy_org"] = u8(state.comfyui_api_key);
        (*payload)["extra_data"] = extra;
    }
    proxy(res, state, "POST", "/prompt", "application/json", dump_json(*payload, kJsonCompact));
}

// `n` of a generation request: unreadable or falsy values count as 1.
long long recraft_count(const Json& payload) {
    const Json* value = json_find(payload, "n");
    if (!value) return 1;
    long long n = 0;
    if (value->is_boolean()) {
        n = value->get<bool>() ? 1 : 0;
    } else if (value->is_number_integer()) {
        n = value->get<long long>();
    } else if (value->is_number_float()) {
        const double number = value->get<double>();
        if (!std::isfinite(number) || std::abs(number) > 1e15) return 1;
        n = static_cast<long long>(number);
    } else if (value->is_string()) {
        bool ok = false;
        n = QString::fromStdString(value->get<std::string>()).trimmed().toLongLong(&ok);
        if (!ok) return 1;
    } else {
        return 1;
    }
    return n == 0 ? 1 : n;
}

void Api::recraft_generate(httplib::Response& res, const std::string& body) const {
    const std::optional<Json> payload = body_object(body);
    if (!payload) {
        reply_error(res, 400, "Recraft payload must be valid JSON.");
        return;
    }
    const Json* prompt_value = json_find(*payload, "prompt");
    const std::string prompt_text = prompt_value && !prompt_value->is_null() ? trimmed(u8(json_to_text(*prompt_value))) : std::string();
    const Json* style_value = json_find(*payload, "style");
    std::string style = style_value && !style_value->is_null() ? trimmed(u8(json_to_text(*style_value))) : std::string();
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
    const DesktopBackendResult result =
        options_.desktop_backend(QStringLiteral("desktop-recraft-generate"), request, 90.0);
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
    // Generation results need the hosted backend, which is not part of
    // this build; the built-in hook never reaches this point.
    reply_error(res, 500, "Recraft generation failed: the backend answer is not supported.");
}

Json read_recraft_history() {
    QFile file(RECRAFT_HISTORY_FILE());
    if (!file.open(QIODevice::ReadOnly)) return Json::array();
    const std::optional<Json> value = parse_json(file.readAll().toStdString());
    return value && value->is_array() ? *value : Json::array();
}

void Api::handle(const httplib::Request& req, httplib::Response& res, const std::string& body) const {
    const std::string& path = req.path;
    const std::string prefix = kPrefix;
    const bool get = req.method == "GET";
    const bool post = req.method == "POST";
    const auto authorised = [&] {
        if (token_valid(req)) return true;
        reply_error(res, 401, kSessionMissing);
        return false;
    };
    if (get && path == prefix + "/session") {
        session(req, res);
    } else if (get && path == prefix + "/recraft/history") {
        if (authorised()) reply_json(res, 200, Json{{"generations", read_recraft_history()}});
    } else if (get && path == prefix + "/workflows") {
        if (authorised()) reply_json(res, 200, Json{{"workflows", _collect_figma_workflows(ServiceState::load())}});
    } else if (get && path.rfind(prefix + "/history/", 0) == 0) {
        if (!authorised()) return;
        const std::string id = trimmed(path.substr(path.rfind('/') + 1));
        if (id.empty()) {
            reply_error(res, 400, "Prompt id is required.");
            return;
        }
        proxy(res, ServiceState::load(), "GET", "/history/" + QUrl::toPercentEncoding(QString::fromStdString(id)).toStdString(), "", "");
    } else if (get && path == prefix + "/view") {
        if (!authorised()) return;
        const auto mark = req.target.find('?');
        const std::string query = mark == std::string::npos ? std::string() : req.target.substr(mark + 1);
        proxy(res, ServiceState::load(), "GET", "/view?" + query, "", "");
    } else if (post && path == prefix + "/recraft/generate") {
        if (authorised()) recraft_generate(res, body);
    } else if (post && (path == prefix + "/upload/image" || path == prefix + "/upload/video")) {
        if (!authorised()) return;
        std::string type = req.get_header_value("Content-Type");
        if (type.empty()) type = "application/octet-stream";
        proxy(res, ServiceState::load(), "POST", "/upload/image", type, body);
    } else if (post && path == prefix + "/prompt") {
        if (authorised()) prompt(res, body);
    } else {
        reply_error(res, 404, "Not found");
    }
}

void add_cors_headers(httplib::Response& res) {
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization");
}

}  // namespace

size_t parse_content_length(const std::string& value) {
    std::string text = trimmed(value);
    if (!text.empty() && text.front() == '+') text.erase(0, 1);
    if (text.empty() || text.size() > 18) return 0;
    if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) return 0;
    return static_cast<size_t>(std::stoull(text));
}

DesktopBackendCall default_desktop_backend_call() {
    return [](const QString&, const Json&, double) {
        DesktopBackendResult result;
        result.kind = DesktopBackendResult::Kind::Failure;
        result.error = QStringLiteral("the hosted backend is not available in this build");
        return result;
    };
}

bool start_manager_api_server(const ManagerApiOptions& options) {
    std::lock_guard lock(_manager_api_lock);
    if (g_server) return true;
    auto running = std::make_shared<RunningServer>();
    running->server = std::make_unique<httplib::Server>();
    httplib::Server& server = *running->server;
    auto api = std::make_shared<Api>(options);

    // The library's default also sets SO_REUSEPORT, which would let a
    // second manager share the port: keep address reuse only.
    server.set_socket_options([](socket_t sock) {
#ifdef _WIN32
        (void)sock;  // Windows' SO_REUSEADDR would allow taking a bound port
#else
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof(yes));
#endif
    });
    server.set_keep_alive_max_count(1);
    server.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(options.read_timeout).count(),
                            (options.read_timeout.count() % 1000) * 1000);
    server.set_payload_max_length(options.max_body_bytes);
    const size_t threads = std::max<size_t>(1, options.threads);
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };

    // The body is read by Content-Length alone: a request without a usable
    // length is answered here, before the library would read a body.
    server.set_pre_routing_handler([api](const httplib::Request& req, httplib::Response& res) {
        if (req.method == "OPTIONS") return httplib::Server::HandlerResponse::Unhandled;
        if (req.method != "GET" && req.method != "POST") {
            res.status = 501;
            res.set_content(dump_json(Json{{"error", "Unsupported method"}}, kJsonCompact), kJsonContentType);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (parse_content_length(req.get_header_value("Content-Length")) > 0 &&
            !req.has_header("Transfer-Encoding"))
            return httplib::Server::HandlerResponse::Unhandled;
        api->handle(req, res, std::string());
        add_cors_headers(res);
        return httplib::Server::HandlerResponse::Handled;
    });
    const auto with_body = [api](const httplib::Request& req, httplib::Response& res) {
        api->handle(req, res, req.body);
        add_cors_headers(res);
    };
    server.Get(".*", with_body);
    server.Post(".*", with_body);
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
    running->server->stop();
    if (running->thread.joinable()) running->thread.join();
}

int manager_api_server_port() {
    std::lock_guard lock(_manager_api_lock);
    return g_server ? g_server->port : 0;
}

}  // namespace ostrevan
