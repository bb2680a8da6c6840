#pragma once

// A stand-in for a running ComfyUI on 127.0.0.1 (port 0): the routes the
// manager uses, answering in ComfyUI's own formats by default, each one
// programmable per test (status, headers, body, delay, hang, close without
// an answer), and every request recorded (fake_reply.h). Optionally it enforces ComfyUI's
// guard against web pages (what it does without --enable-cors-header).

#include "manager/app/json.h"
#include "tests/support/fake_reply.h"
#include "tests/support/local_server.h"

#include <QString>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostrevan::test {

// Route names for set_reply and requests_to.
inline constexpr const char* kRouteSystemStats = "/system_stats";
inline constexpr const char* kRouteObjectInfo = "/object_info";
inline constexpr const char* kRouteUploadImage = "/upload/image";
inline constexpr const char* kRoutePrompt = "/prompt";
inline constexpr const char* kRouteHistory = "/history";  // /history and /history/<id>
inline constexpr const char* kRouteView = "/view";
inline constexpr const char* kRouteApiUserdata = "/api/userdata";  // and /api/userdata/<path>
inline constexpr const char* kRouteUserdata = "/userdata";         // and /userdata/<path>
// The editor's page: by default a small page whose `app` has a graph with
// `clear` and a `loadGraphData` that posts the graph it was given to the
// user data as "ostrevan/loaded.json" (kEditorLoadedPath).
inline constexpr const char* kRouteIndex = "/";
inline constexpr const char* kEditorLoadedPath = "ostrevan/loaded.json";

class FakeComfyUI {
public:
    FakeComfyUI();
    ~FakeComfyUI();
    FakeComfyUI(const FakeComfyUI&) = delete;
    FakeComfyUI& operator=(const FakeComfyUI&) = delete;

    void start();
    QString url() const { return server_.url(); }
    int port() const { return server_.port(); }

    // Replaces the default answer of a route until cleared.
    void set_reply(const std::string& route, const FakeReply& reply);
    void clear_reply(const std::string& route);
    // Answers taken one per request, in order, before the route's reply or
    // default; a status sequence such as 404, 404, then the default.
    void queue_replies(const std::string& route, std::vector<FakeReply> replies);
    // Lets every hanging request go on (they then answer as programmed).
    void release_hanging();

    // ComfyUI's guard: 403 for a request whose Origin names another host
    // than its loopback Host, or that says Sec-Fetch-Site: cross-site.
    void set_origin_guard(bool enforce);

    // Default data behind the routes.
    void set_object_info(std::string body);  // default: the real fixture
    void set_history(const std::string& prompt_id, const Json& entry);
    void set_view_file(const std::string& filename, std::string bytes,
                       std::string content_type = "image/png");
    void set_userdata_file(const std::string& path, std::string bytes);
    std::optional<std::string> userdata_file(const std::string& path) const;

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(const std::string& route) const;
    std::vector<std::string> prompt_ids() const;  // ids handed out by POST /prompt, in order
    // Waits until `count` requests reached `route` (or the limit passed).
    bool wait_for_requests(const std::string& route, size_t count,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    void handle(const std::string& route, const httplib::Request& req, httplib::Response& res);
    void answer_default(const std::string& route, const httplib::Request& req, httplib::Response& res);
    bool guard_rejects(const httplib::Request& req) const;

    ReplyBook book_;
    mutable std::mutex mutex_;  // the data behind the default answers
    bool origin_guard_ = false;
    std::string object_info_;
    std::map<std::string, Json> history_;
    std::map<std::string, std::pair<std::string, std::string>> view_files_;
    std::map<std::string, std::string> userdata_;
    std::map<std::string, int> uploads_;  // "subfolder/name" already uploaded
    std::vector<std::string> prompt_ids_;
    int prompt_number_ = 0;

    LocalServer server_;  // last: stopped before the state its handlers use
};

}  // namespace ostrevan::test
