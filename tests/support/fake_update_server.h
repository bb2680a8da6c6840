#pragma once

// A stand-in for the update server on 127.0.0.1 (port 0): the manifests
// under /api/updates and the package files below /api/updates/download, and
// the notification service's notices and device registration beside them;
// each route programmable per test (FakeReply: status, body, delay, hang,
// dropped connection, no Content-Length), and every request recorded.
// A manifest or package that was not set answers 404.

#include "manager/app/json.h"
#include "tests/support/fake_reply.h"
#include "tests/support/local_server.h"

#include <QString>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ostrevan::test {

// Route names for set_reply and requests_to.
inline constexpr const char* kUpdateManagerManifest = "/api/updates/manager/manifest.json";
inline constexpr const char* kUpdateLatest = "/api/updates/latest.json";
inline constexpr const char* kUpdatePluginsManifest = "/api/updates/plugins/manifest.json";
inline constexpr const char* kUpdateWorkflowsManifest = "/api/updates/workflows/manifest.json";
inline constexpr const char* kUpdatePluginPackage = "/api/updates/download/plugins";      // and /<file name>
inline constexpr const char* kUpdateWorkflowPackage = "/api/updates/download/workflows";  // and /<file name>
inline constexpr const char* kUpdateManagerPackage = "/api/updates/download/manager";     // and /<file name>
// The notification service on the same host.
inline constexpr const char* kNotifications = "/api/notifications";
inline constexpr const char* kDeviceRegister = "/api/devices/register";

class FakeUpdateServer {
public:
    FakeUpdateServer();
    ~FakeUpdateServer();
    FakeUpdateServer(const FakeUpdateServer&) = delete;
    FakeUpdateServer& operator=(const FakeUpdateServer&) = delete;

    void start();
    QString url() const { return server_.url(); }
    QString base_url() const { return url() + QStringLiteral("/api/updates"); }
    // Points the installed context's update base at this server.
    void use_as_update_base() const;

    // The document a manifest route answers with (200).
    void set_manifest(const std::string& route, const Json& document);
    // A package file under plugins/, workflows/ or manager/ (the route names above).
    void set_package(const std::string& route, const std::string& filename, std::string bytes);

    // The notices GET /api/notifications answers with, as a list: those
    // whose `created_at` is later than the query's `since` (all without it).
    void set_notices(std::vector<Json> notices);
    // POST /api/devices/register answers {"ok": true} unless a reply is set.

    // Replaces the answer of a route until cleared.
    void set_reply(const std::string& route, const FakeReply& reply);
    void clear_reply(const std::string& route);
    // Answers taken one per request, in order, before the route's reply.
    void queue_replies(const std::string& route, std::vector<FakeReply> replies);
    // Lets every hanging request go on.
    void release_hanging();

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(const std::string& route) const;
    bool wait_for_requests(const std::string& route, size_t count,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    void handle(const std::string& route, const httplib::Request& req, httplib::Response& res);

    ReplyBook book_;
    mutable std::mutex mutex_;  // the manifests and packages
    std::map<std::string, std::string> manifests_;
    std::map<std::string, std::map<std::string, std::string>> packages_;  // route -> file name -> bytes
    std::vector<Json> notices_;

    LocalServer server_;  // last: stopped before the state its handlers use
};

}  // namespace ostrevan::test
