/*
 * Plays a ComfyUI server for tests, with replies that can be scripted per route. The constructor
 * binds URL patterns to route names, and every one of them leads into handle. There the origin
 * guard comes first, then a programmed reply from book_, then answer_default, which works on the
 * maps the setters fill; the finished request is recorded last, with its status. mutex_ guards
 * those maps and the guard flag, while book_ is used without it, so a delayed reply does not block
 * the other routes.
 */
#include "tests/support/fake_comfyui.h"

#include "tests/support/test_home.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace ostrevan::test {

namespace {

// Fixed values apart from the port, which shows up in argv as if it had been given on the command
// line.
std::string system_stats_body(int port) {
    Json stats = Json::object();
    stats["system"] = {{"os", "posix"},
                       {"ram_total", 33554432000LL},
                       {"ram_free", 17179869184LL},
                       {"comfyui_version", "0.3.40"},
                       {"required_frontend_version", "1.21.7"},
                       {"python_version", "3.11.9 (main, Apr  2 2024, 08:25:04) [GCC 12.2.0]"},
                       {"pytorch_version", "2.7.0+cu126"},
                       {"embedded_python", false},
                       {"argv", {"main.py", "--listen", "127.0.0.1", "--port", std::to_string(port)}}};
    stats["devices"] = Json::array({Json{{"name", "cuda:0 NVIDIA GeForce RTX 4090 : cudaMallocAsync"},
                                         {"type", "cuda"},
                                         {"index", 0},
                                         {"vram_total", 25393692672LL},
                                         {"vram_free", 24119803904LL},
                                         {"torch_vram_total", 0},
                                         {"torch_vram_free", 0}}});
    return dump_json(stats, kJsonCompact);
}

// The one text serves as both message and details, and node_errors is an empty object rather than
// absent.
Json comfy_error(const std::string& type, const std::string& message) {
    return Json{
        {"error",
         {{"type", type}, {"message", message}, {"details", message}, {"extra_info", Json::object()}}},
        {"node_errors", Json::object()}};
}

void set_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(dump_json(body, kJsonCompact), "application/json; charset=utf-8");
}

// Splits a host from its port and drops the brackets of an IPv6 address. *port is always written,
// and stays empty when there is no usable number.
std::string host_part(const std::string& host_port, std::optional<int>* port) {
    // "127.0.0.1:8188", "[::1]:8188", "localhost"
    std::string host = host_port;
    std::string rest;
    if (!host.empty() && host.front() == '[') {
        // For "[::1]:8188" close is 4, so the host is the 3 characters "::1" and rest is ":8188".
        // Without a closing bracket everything after the "[" is the host and there is no port.
        const auto close = host.find(']');
        rest = close == std::string::npos ? "" : host.substr(close + 1);
        host = host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else if (const auto colon = host.rfind(':'); colon != std::string::npos) {
        rest = host.substr(colon);
        host = host.substr(0, colon);
    }
    *port = std::nullopt;
    if (rest.size() > 1 && rest.front() == ':') {
        // stoi throws on text that is no number and on one too large for an int; both count as no
        // port.
        try {
            *port = std::stoi(rest.substr(1));
        } catch (...) {
        }
    }
    return host;
}

bool is_loopback(const std::string& host) {
    if (host == "localhost") return true;
    in_addr a4{};
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    in6_addr a6{};
    if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
    return false;
}

std::string lower(std::string s) {
    // tolower is undefined for negative values, which a plain char above 127 can be, hence the
    // cast to unsigned char first.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The size test comes first because the subtraction would wrap around for a text shorter than the
// suffix.
bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// As ComfyUI's file answers: by the file's extension.
std::string userdata_content_type(const std::string& path) {
    // Lowered first, so "A.JSON" is served as JSON too.
    const std::string name = lower(path);
    if (ends_with(name, ".html")) return "text/html";
    if (ends_with(name, ".json")) return "application/json";
    return "application/octet-stream";
}

// The editor stand-in: its app shows up a moment after the page loaded, as
// the real one does once its scripts ran.
const char kEditorIndexPage[] = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>ComfyUI</title></head>
<body><div id="graph">empty</div>
<script>
setTimeout(function () {
  window.app = {
    graph: { clear: function () { document.getElementById("graph").textContent = "empty"; } },
    loadGraphData: function (workflow) {
      document.getElementById("graph").textContent = "loaded";
      return fetch("/api/userdata/" + encodeURIComponent("ostrevan/loaded.json") + "?overwrite=true",
                   { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(workflow) })
        .then(function (response) { if (!response.ok) throw new Error("store failed " + response.status); });
    }
  };
}, 300);
</script></body></html>
)HTML";

}  // namespace

FakeComfyUI::FakeComfyUI() {
    const QByteArray info = fixture_bytes(QStringLiteral("object_info.json"));
    object_info_.assign(info.constData(), static_cast<size_t>(info.size()));

    auto& s = server_.server();
    s.set_payload_max_length(64 * 1024 * 1024);
    s.set_read_timeout(std::chrono::seconds(5));
    // Handlers are bound to the route name and not to the requested path, so /history and
    // /history/<id> share one script and one record. The captured pointer outlives the constructor
    // because the names are string constants.
    auto route = [this](const char* name) {
        return [this, name](const httplib::Request& req, httplib::Response& res) { handle(name, req, res); };
    };
    s.Get(kRouteSystemStats, route(kRouteSystemStats));
    s.Get("/object_info", route(kRouteObjectInfo));
    s.Get("/object_info/(.+)", route(kRouteObjectInfo));
    s.Post(kRouteUploadImage, route(kRouteUploadImage));
    s.Post(kRoutePrompt, route(kRoutePrompt));
    s.Get(kRoutePrompt, route(kRoutePrompt));
    s.Get("/history", route(kRouteHistory));
    s.Post("/history", route(kRouteHistory));
    s.Get("/history/(.+)", route(kRouteHistory));
    s.Get(kRouteView, route(kRouteView));
    // Both prefixes keep their own name in scripts and records, yet answer_default serves them
    // from the same userdata_.
    for (const char* base : {kRouteApiUserdata, kRouteUserdata}) {
        const std::string with_path = std::string(base) + "/(.+)";
        s.Get(base, route(base));
        s.Get(with_path, route(base));
        s.Post(with_path, route(base));
        s.Put(with_path, route(base));
        s.Delete(with_path, route(base));
    }
    s.Get(kRouteIndex, route(kRouteIndex));
}

FakeComfyUI::~FakeComfyUI() {
    // A handler may be waiting in book_.wait_before, so the book is stopped before the server.
    book_.stop();
    server_.stop();
}

void FakeComfyUI::start() {
    server_.start();
}

void FakeComfyUI::set_reply(const std::string& route, const FakeReply& reply) {
    book_.set_reply(route, reply);
}
void FakeComfyUI::clear_reply(const std::string& route) {
    book_.clear_reply(route);
}
void FakeComfyUI::queue_replies(const std::string& route, std::vector<FakeReply> replies) {
    book_.queue_replies(route, std::move(replies));
}
void FakeComfyUI::release_hanging() {
    book_.release_hanging();
}

void FakeComfyUI::set_origin_guard(bool enforce) {
    std::lock_guard lock(mutex_);
    origin_guard_ = enforce;
}

// Kept as text: the full listing sends it byte for byte, and it is parsed only when a single class
// is asked for.
void FakeComfyUI::set_object_info(std::string body) {
    std::lock_guard lock(mutex_);
    object_info_ = std::move(body);
}

// Replaces an earlier entry of the same id, so a test can move a prompt from one state to the
// next.
void FakeComfyUI::set_history(const std::string& prompt_id, const Json& entry) {
    std::lock_guard lock(mutex_);
    history_[prompt_id] = entry;
}

// Keyed by file name alone; /view does not look at a subfolder or type in the query.
void FakeComfyUI::set_view_file(const std::string& filename, std::string bytes, std::string content_type) {
    std::lock_guard lock(mutex_);
    view_files_[filename] = {std::move(bytes), std::move(content_type)};
}

void FakeComfyUI::set_userdata_file(const std::string& path, std::string bytes) {
    std::lock_guard lock(mutex_);
    userdata_[path] = std::move(bytes);
}

// An empty optional means nothing is stored at the path, while a stored empty file gives an empty
// string.
std::optional<std::string> FakeComfyUI::userdata_file(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = userdata_.find(path);
    if (it == userdata_.end()) return std::nullopt;
    return it->second;
}

std::vector<RecordedRequest> FakeComfyUI::requests() const {
    return book_.requests();
}
std::vector<RecordedRequest> FakeComfyUI::requests_to(const std::string& route) const {
    return book_.requests_to(route);
}

std::vector<std::string> FakeComfyUI::prompt_ids() const {
    std::lock_guard lock(mutex_);
    return prompt_ids_;
}

bool FakeComfyUI::wait_for_requests(const std::string& route, size_t count,
                                    std::chrono::milliseconds limit) const {
    return book_.wait_for_requests(route, count, limit);
}

bool FakeComfyUI::guard_rejects(const httplib::Request& req) const {
    // Comes before the header test below, so it also refuses a request that carries no Origin.
    if (lower(req.get_header_value("Sec-Fetch-Site")) == "cross-site") return true;
    // Clients other than browsers usually send no Origin, and they pass.
    if (!req.has_header("Host") || !req.has_header("Origin")) return false;
    // As ComfyUI compares them: host names (with ports only when both carry one),
    // and only when the Host is a loopback name.
    std::optional<int> host_port;
    const std::string host = lower(host_part(req.get_header_value("Host"), &host_port));
    std::string origin = lower(req.get_header_value("Origin"));
    // Only a URL with "//" has a network location ("null" has none).
    const auto scheme = origin.find("://");
    origin = scheme == std::string::npos ? std::string() : origin.substr(scheme + 3);
    // What is left after the scheme may still have a path; only host and port are to be compared.
    if (const auto slash = origin.find('/'); slash != std::string::npos) origin = origin.substr(0, slash);
    std::optional<int> origin_port;
    const std::string origin_host = host_part(origin, &origin_port);
    if (!is_loopback(host)) return false;
    const std::string host_cmp = origin_port ? lower(req.get_header_value("Host")) : host;
    const std::string origin_cmp = host_port ? origin : origin_host;
    // An Origin without a network location has become empty by now and passes.
    return !host_cmp.empty() && !origin_cmp.empty() && host_cmp != origin_cmp;
}

void FakeComfyUI::handle(const std::string& route, const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec = record_request(route, req);

    bool rejected = false;
    {
        // The lock ends with this block. Held across wait_before, it would stall each default
        // answer and each setter for as long as a scripted reply hangs.
        std::lock_guard lock(mutex_);
        rejected = origin_guard_ && guard_rejects(req);
    }
    // A refused request does not ask the book, so it uses up no queued reply.
    const std::optional<FakeReply> reply = rejected ? std::nullopt : book_.next_reply(route);

    if (rejected) {
        res.status = 403;
    } else if (reply) {
        book_.wait_before(*reply);
        apply_reply(*reply, server_.port(), req, res);
    } else {
        answer_default(route, req, res);
    }

    // Recorded only now because the status is part of the record. A test that sees the request in
    // the book can rely on its changes to the stored data being done.
    rec.status = res.status;
    book_.record(std::move(rec));
}

// Holds mutex_ for the whole answer, so the data cannot change between a lookup and its use. The
// status starts at 200 and the failing branches overwrite it.
void FakeComfyUI::answer_default(const std::string& route, const httplib::Request& req,
                                 httplib::Response& res) {
    std::lock_guard lock(mutex_);
    res.status = 200;
    if (route == kRouteIndex) {
        res.set_content(kEditorIndexPage, "text/html; charset=utf-8");
    } else if (route == kRouteSystemStats) {
        res.set_content(system_stats_body(server_.port()), "application/json; charset=utf-8");
    } else if (route == kRouteObjectInfo) {
        // matches[0] is the whole path, so a second element means that the pattern with a class
        // name matched. An unknown class gives an empty object with 200, not an error.
        if (req.matches.size() > 1) {
            const auto all = parse_json(object_info_);
            Json one = Json::object();
            if (all && all->is_object() && all->contains(req.matches[1].str())) {
                one[req.matches[1].str()] = (*all)[req.matches[1].str()];
            }
            set_json(res, 200, one);
        } else {
            res.set_content(object_info_, "application/json; charset=utf-8");
        }
    } else if (route == kRouteUploadImage) {
        // Needs a multipart part called "image" that carries a file name; an ordinary form field
        // of that name has none and gets 400.
        if (!req.has_file("image") || req.get_file_value("image").filename.empty()) {
            res.status = 400;
            return;
        }
        const auto& image = req.get_file_value("image");
        const std::string subfolder =
            req.has_file("subfolder") ? req.get_file_value("subfolder").content : "";
        const std::string type = req.has_file("type") ? req.get_file_value("type").content : "input";
        const std::string overwrite =
            req.has_file("overwrite") ? req.get_file_value("overwrite").content : "";
        std::string name = image.filename;
        // Always built from the name the client sent, so repeated uploads share one counter,
        // whatever name they were given in the end.
        const std::string key = type + "/" + subfolder + "/" + name;
        if (overwrite != "true" && overwrite != "1" && uploads_.count(key)) {
            // ComfyUI keeps the first file and names the next "stem (n).ext".
            const auto dot = name.rfind('.');
            const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
            const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
            // Reads the counter before it is raised below. Three uploads of "a.png" without
            // overwrite are named "a.png", "a (1).png" and "a (2).png".
            name = stem + " (" + std::to_string(uploads_[key]) + ")" + ext;
        }
        ++uploads_[key];
        set_json(res, 200, Json{{"name", name}, {"subfolder", subfolder}, {"type", type}});
    } else if (route == kRoutePrompt) {
        if (req.method == "GET") {
            set_json(res, 200, Json{{"exec_info", {{"queue_remaining", 0}}}});
            return;
        }
        const auto body = parse_json(req.body);
        // Only the presence of "prompt" is checked; the graph inside is accepted as it is.
        if (!body || !body->is_object() || !body->contains("prompt")) {
            set_json(res, 400, comfy_error("no_prompt", "No prompt provided"));
            return;
        }
        char id[40];
        // Ids follow from the count, so the first accepted prompt always ends in 000000000001 and
        // a test can prepare its history beforehand. The text has 36 characters, which fits the
        // buffer with its terminator.
        std::snprintf(id, sizeof(id), "00000000-0000-4000-8000-%012d",
                      static_cast<int>(prompt_ids_.size() + 1));
        prompt_ids_.emplace_back(id);
        set_json(res, 200,
                 Json{{"prompt_id", id}, {"number", prompt_number_++}, {"node_errors", Json::object()}});
    } else if (route == kRouteHistory) {
        if (req.method == "POST") {
            // Any POST empties the whole history; the request body is not read.
            history_.clear();
            res.status = 200;
            return;
        }
        // An id without an entry gives an empty object with 200, which a polling client sees until
        // set_history adds it.
        Json out = Json::object();
        if (req.matches.size() > 1) {
            if (const auto it = history_.find(req.matches[1].str()); it != history_.end())
                out[it->first] = it->second;
        } else {
            for (const auto& [id, entry] : history_) out[id] = entry;
        }
        set_json(res, 200, out);
    } else if (route == kRouteView) {
        const auto it = view_files_.find(req.get_param_value("filename"));
        if (it == view_files_.end()) {
            res.status = 404;
            return;
        }
        res.set_content(it->second.first, it->second.second);
    } else if (route == kRouteApiUserdata || route == kRouteUserdata) {
        if (req.matches.size() < 2) {
            // Listing: GET /userdata?dir=<folder>
            const std::string dir = req.get_param_value("dir");
            if (dir.empty()) {
                res.status = 400;
                return;
            }
            Json names = Json::array();
            for (const auto& [path, bytes] : userdata_) {
                // The slash is part of the prefix: for dir "ostrevan", "ostrevan/a.json" is listed
                // as "a.json" and "ostrevan2/b.json" is left out. Files in deeper folders are
                // listed with the rest of their path.
                if (path.rfind(dir + "/", 0) == 0) names.push_back(path.substr(dir.size() + 1));
            }
            set_json(res, 200, names);
            return;
        }
        // The group takes all that follows the base, slashes included, and is the key in
        // userdata_.
        const std::string path = req.matches[1].str();
        if (req.method == "GET") {
            const auto it = userdata_.find(path);
            if (it == userdata_.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, userdata_content_type(path));
        } else if (req.method == "POST" || req.method == "PUT") {
            const std::string overwrite = req.get_param_value("overwrite");
            // Only an explicit "false" or "0" protects an existing file; without the parameter it
            // is replaced.
            if ((overwrite == "false" || overwrite == "0") && userdata_.count(path)) {
                res.status = 409;
                res.set_content("File already exists", "text/plain");
                return;
            }
            userdata_[path] = req.body;
            set_json(res, 200, Json(path));
        } else {
            // erase returns how many entries went, so deleting the same path a second time gives
            // 404.
            if (userdata_.erase(path) == 0) {
                res.status = 404;
                return;
            }
            res.status = 204;
        }
    }
}

}  // namespace ostrevan::test
