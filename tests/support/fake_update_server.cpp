/*
 * Registers the update, package, notification and device routes and sends them all through
 * handle(), which prefers a programmed reply and otherwise answers from the stored documents,
 * files and notices. Programmed replies and the request journal live in book_ under its own lock,
 * while mutex_ guards the stored content. The constructor only sets up routes; start() is a
 * separate call, so a test can fill in content before the server runs.
 */
#include "tests/support/fake_update_server.h"

#include "manager/app/app_context.h"

#include <optional>

namespace ostrevan::test {

FakeUpdateServer::FakeUpdateServer() {
    auto& s = server_.server();
    s.set_read_timeout(std::chrono::seconds(5));
    for (const char* route :
         {kUpdateManagerManifest, kUpdateLatest, kUpdatePluginsManifest, kUpdateWorkflowsManifest}) {
        // The route is captured by value because the handler outlives the loop variable; the
        // pointer stays good since the names are string constants.
        s.Get(route, [this, route](const httplib::Request& req, httplib::Response& res) {
            handle(route, req, res);
        });
    }
    for (const char* route : {kUpdatePluginPackage, kUpdateWorkflowPackage, kUpdateManagerPackage}) {
        // The capture group supplies the file name, and its presence is also how handle() tells a
        // package request from a manifest one.
        s.Get(
            std::string(route) + "/(.+)",
            [this, route](const httplib::Request& req, httplib::Response& res) { handle(route, req, res); });
    }
    s.Get(kNotifications,
          [this](const httplib::Request& req, httplib::Response& res) { handle(kNotifications, req, res); });
    s.Post(kDeviceRegister, [this](const httplib::Request& req, httplib::Response& res) {
        handle(kDeviceRegister, req, res);
    });
}

FakeUpdateServer::~FakeUpdateServer() {
    // Must come first: it wakes handlers held in a delay or hang, which could otherwise keep the
    // server from finishing.
    book_.stop();
    server_.stop();
}

void FakeUpdateServer::start() {
    server_.start();
}

void FakeUpdateServer::use_as_update_base() const {
    // Edits a copy and installs it whole. The destructor does not undo this, so a test that needs
    // the former base must keep it and install it again.
    AppContext context = AppContext::current();
    context.env.update_base_url = base_url();
    AppContext::install(context);
}

void FakeUpdateServer::set_manifest(const std::string& route, const Json& document) {
    std::lock_guard lock(mutex_);
    // Turned into text now, so later changes to the caller's document do not reach the answer.
    manifests_[route] = dump_json(document, kJsonCompact);
}

void FakeUpdateServer::set_package(const std::string& route, const std::string& filename, std::string bytes) {
    std::lock_guard lock(mutex_);
    packages_[route][filename] = std::move(bytes);
}

void FakeUpdateServer::set_notices(std::vector<Json> notices) {
    std::lock_guard lock(mutex_);
    notices_ = std::move(notices);
}

void FakeUpdateServer::set_reply(const std::string& route, const FakeReply& reply) {
    book_.set_reply(route, reply);
}
void FakeUpdateServer::clear_reply(const std::string& route) {
    book_.clear_reply(route);
}
void FakeUpdateServer::queue_replies(const std::string& route, std::vector<FakeReply> replies) {
    book_.queue_replies(route, std::move(replies));
}
void FakeUpdateServer::release_hanging() {
    book_.release_hanging();
}

std::vector<RecordedRequest> FakeUpdateServer::requests() const {
    return book_.requests();
}
std::vector<RecordedRequest> FakeUpdateServer::requests_to(const std::string& route) const {
    return book_.requests_to(route);
}
bool FakeUpdateServer::wait_for_requests(const std::string& route, size_t count,
                                         std::chrono::milliseconds limit) const {
    return book_.wait_for_requests(route, count, limit);
}

void FakeUpdateServer::handle(const std::string& route, const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec = record_request(route, req);
    // Taken before the wait, so a held request has already used up its queued reply and the next
    // request gets the one after. mutex_ is not held here, which leaves the setters usable during
    // a hang.
    const std::optional<FakeReply> reply = book_.next_reply(route);
    if (reply) {
        book_.wait_before(*reply);
        apply_reply(*reply, server_.port(), req, res);
    } else if (route == kNotifications) {
        // The service's times share one form, so later ones sort later.
        const std::string since = req.has_param("since") ? req.get_param_value("since") : std::string();
        Json answer = Json::array();
        std::lock_guard lock(mutex_);
        for (const Json& notice : notices_) {
            // Compares as text and strictly, so a notice stamped exactly at since is left out. A
            // client can pass the last time it saw without getting that notice again.
            if (since.empty() || json_string(notice, "created_at").toStdString() > since)
                answer.push_back(notice);
        }
        res.status = 200;
        res.set_content(dump_json(answer, kJsonCompact), "application/json");
    } else if (route == kDeviceRegister) {
        res.status = 200;
        res.set_content(R"({"ok": true})", "application/json");
    } else {
        std::lock_guard lock(mutex_);
        // The default, overwritten below once a file or manifest is found.
        res.status = 404;
        // The first match is the whole path and the second is the captured name. A package request
        // for "a.zip" therefore has 2 entries, while a manifest route without a group has 1.
        if (req.matches.size() > 1) {
            const auto files = packages_.find(route);
            if (files != packages_.end()) {
                if (const auto file = files->second.find(req.matches[1].str()); file != files->second.end()) {
                    res.status = 200;
                    res.set_content(file->second, "application/octet-stream");
                }
            }
        } else if (const auto it = manifests_.find(route); it != manifests_.end()) {
            res.status = 200;
            res.set_content(it->second, "application/json");
        }
    }
    // Read back after the answer is chosen, so the journal shows what was really set, including
    // the 500 that apply_reply leaves for a dropped connection.
    rec.status = res.status;
    // Recorded last, so wait_for_requests does not count a request that is still held. httplib
    // sends the response after this handler returns, so a test may see the entry before the client
    // has its answer.
    book_.record(std::move(rec));
}

}  // namespace ostrevan::test
