#include "tests/support/fake_update_server.h"

#include "manager/app/app_context.h"

#include <optional>

namespace ostrevan::test {

FakeUpdateServer::FakeUpdateServer() {
    auto& s = server_.server();
    s.set_read_timeout(std::chrono::seconds(5));
    for (const char* route : {kUpdateManagerManifest, kUpdateLatest, kUpdatePluginsManifest, kUpdateWorkflowsManifest}) {
        s.Get(route, [this, route](const httplib::Request& req, httplib::Response& res) { handle(route, req, res); });
    }
    for (const char* route : {kUpdatePluginPackage, kUpdateWorkflowPackage}) {
        s.Get(std::string(route) + "/(.+)",
              [this, route](const httplib::Request& req, httplib::Response& res) { handle(route, req, res); });
    }
}

FakeUpdateServer::~FakeUpdateServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    server_.stop();
}

void FakeUpdateServer::start() { server_.start(); }

void FakeUpdateServer::use_as_update_base() const {
    AppContext context = AppContext::current();
    context.env.update_base_url = base_url();
    AppContext::install(context);
}

void FakeUpdateServer::set_manifest(const std::string& route, const Json& document) {
    std::lock_guard lock(mutex_);
    manifests_[route] = dump_json(document, kJsonCompact);
}

void FakeUpdateServer::set_package(const std::string& route, const std::string& filename, std::string bytes) {
    std::lock_guard lock(mutex_);
    packages_[route][filename] = std::move(bytes);
}

void FakeUpdateServer::set_reply(const std::string& route, const FakeReply& reply) {
    std::lock_guard lock(mutex_);
    replies_[route] = reply;
}

void FakeUpdateServer::clear_reply(const std::string& route) {
    std::lock_guard lock(mutex_);
    replies_.erase(route);
}

void FakeUpdateServer::queue_replies(const std::string& route, std::vector<FakeReply> replies) {
    std::lock_guard lock(mutex_);
    auto& queue = queued_[route];
    queue.insert(queue.end(), std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
}

void FakeUpdateServer::release_hanging() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    changed_.notify_all();
}

std::vector<RecordedRequest> FakeUpdateServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<RecordedRequest> FakeUpdateServer::requests_to(const std::string& route) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> out;
    for (const auto& r : requests_) {
        if (r.route == route) out.push_back(r);
    }
    return out;
}

bool FakeUpdateServer::wait_for_requests(const std::string& route, size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        size_t n = 0;
        for (const auto& r : requests_) n += r.route == route ? 1 : 0;
        return n >= count;
    });
}

void FakeUpdateServer::handle(const std::string& route, const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec = record_request(route, req);
    std::optional<FakeReply> reply;
    {
        std::lock_guard lock(mutex_);
        if (auto queued = queued_.find(route); queued != queued_.end() && !queued->second.empty()) {
            reply = queued->second.front();
            queued->second.erase(queued->second.begin());
        } else if (const auto it = replies_.find(route); it != replies_.end()) {
            reply = it->second;
        }
    }
    if (reply) {
        std::unique_lock lock(mutex_);
        if (reply->delay.count() > 0) changed_.wait_for(lock, reply->delay, [this] { return stopping_; });
        if (reply->hang) changed_.wait(lock, [this] { return stopping_ || released_; });
        lock.unlock();
        apply_reply(*reply, server_.port(), req, res);
    } else {
        std::lock_guard lock(mutex_);
        res.status = 404;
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
    rec.status = res.status;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(rec));
    }
    changed_.notify_all();
}

}  // namespace ostrevan::test
