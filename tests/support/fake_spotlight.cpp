/*
 * Runs two in-process servers whose handlers share a journal and settings with the test thread,
 * each class under its own mutex. The Spotlight service sends its requests through one handler
 * that journals, holds if told to, then tries refused tokens, canned replies, the layout and
 * finally 404, in that order. The image server pairs an https and a plain http server over one set
 * of pictures and points SSL_CERT_FILE at its own CA while it lives. Both destructors release held
 * requests before stopping the servers, so shutdown need not sit out the 30-second limit.
 */
#include "tests/support/fake_spotlight.h"

#include <chrono>
#include <memory>

namespace ostrevan::test {

namespace {

SpotlightRequest recorded(const httplib::Request& req) {
    SpotlightRequest r;
    r.method = req.method;
    r.path = req.path;
    // The path carries no query, so the raw text is cut from the target: "/a?b=1" gives "b=1",
    // still undecoded.
    const auto q = req.target.find('?');
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    r.authorization = req.get_header_value("Authorization");
    r.apikey = req.get_header_value("apikey");
    r.user_agent = req.get_header_value("User-Agent");
    r.accept = req.get_header_value("Accept");
    r.content_type = req.get_header_value("Content-Type");
    r.body = req.body;
    return r;
}

int count_path(const std::vector<SpotlightRequest>& journal, const std::string& path) {
    int n = 0;
    // The comparison adds 0 or 1. The path must match exactly, without any query.
    for (const SpotlightRequest& r : journal) n += r.path == path;
    return n;
}

}  // namespace

// ---- the Spotlight service ----

FakeSpotlightService::FakeSpotlightService() {
    install_routes();
}

FakeSpotlightService::FakeSpotlightService(const TestCertificates& certificates)
    : server_(certificates.cert_file, certificates.key_file) {
    install_routes();
}

FakeSpotlightService::~FakeSpotlightService() {
    release();
    // Stopped here rather than left to the member's destructor: server_ is declared first, so it
    // is destroyed after the mutex, journal and maps its handlers use.
    server_.stop();
}

void FakeSpotlightService::install_routes() {
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server_.server().Get(R"(/.*)", handler);
    server_.server().Post(R"(/.*)", handler);
    server_.server().Delete(R"(/.*)", handler);
    // Started last, so the routes are in place before the first request can arrive.
    server_.start();
}

void FakeSpotlightService::handle(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    // Journaled before any hold, so a test can use count() to see that a request has arrived while
    // it is still waiting.
    journal_.push_back(recorded(req));
    // The wait gives up the mutex, so release() and the journal readers can get in. After 30
    // seconds the request goes on and is answered as usual.
    if (hanging_) released_.wait_for(lock, std::chrono::seconds(30), [this] { return !hanging_; });
    const std::string auth = req.get_header_value("Authorization");
    // The prefix is 7 characters long, so "Bearer abc" looks up "abc". This comes before the
    // canned replies, so a refused token gets 401 even on a path that has one.
    if (auth.rfind("Bearer ", 0) == 0 && refused_.count(auth.substr(7))) {
        res.status = 401;
        res.set_content(R"({"error": "Invalid token"})", "application/json");
        return;
    }
    if (const auto it = replies_.find(req.path); it != replies_.end()) {
        res.status = it->second.status;
        if (!it->second.location.empty()) res.set_header("Location", it->second.location);
        if (it->second.endless) {
            // A copy of its own, because the provider runs after the lock is gone and set_reply
            // may have replaced the entry by then.
            auto chunk = std::make_shared<std::string>(it->second.body);
            res.set_chunked_content_provider(it->second.content_type,
                                             [chunk](size_t, httplib::DataSink& sink) {
                                                 return sink.write(chunk->data(), chunk->size());
                                             });
            return;
        }
        res.set_content(it->second.body, it->second.content_type);
        return;
    }
    if (req.path == "/api/spotlight/layout" || req.path == "/spotlight/layout") {
        res.status = 200;
        res.set_content(layout_, "application/json");
        return;
    }
    res.status = 404;
    res.set_content(R"({"error": "Not found"})", "application/json");
}

void FakeSpotlightService::set_reply(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
}

void FakeSpotlightService::set_layout(const std::string& body) {
    std::lock_guard lock(mutex_);
    // Kept as given without parsing, so a test can serve malformed JSON too.
    layout_ = body;
}

void FakeSpotlightService::refuse_token(const std::string& token) {
    std::lock_guard lock(mutex_);
    refused_.insert(token);
}

void FakeSpotlightService::hang() {
    std::lock_guard lock(mutex_);
    hanging_ = true;
}

void FakeSpotlightService::release() {
    std::lock_guard lock(mutex_);
    // Unlike the image server's slow latch, this flag can be raised again with hang() for later
    // requests.
    hanging_ = false;
    released_.notify_all();
}

std::vector<SpotlightRequest> FakeSpotlightService::journal() const {
    std::lock_guard lock(mutex_);
    return journal_;
}

int FakeSpotlightService::count(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return count_path(journal_, path);
}

// ---- the picture host ----

FakeImageServer::FakeImageServer(const QString& dir)
    : certs_(make_test_certificates(dir, {QStringLiteral("localhost")})),
      https_(certs_.cert_file, certs_.key_file) {
    // qgetenv gives an empty value for an unset variable as well as for an empty one, so whether
    // it existed is kept separately for the destructor.
    had_ca_ = qEnvironmentVariableIsSet("SSL_CERT_FILE");
    old_ca_ = qgetenv("SSL_CERT_FILE");
    // This changes the whole process. Instances that overlap must be destroyed in reverse order of
    // creation, or the variable ends up at the CA of one that is gone.
    qputenv("SSL_CERT_FILE", certs_.ca_file.toLocal8Bit());

    auto& s = https_.server();
    s.Get(R"(/img/(.+))",
          [this](const httplib::Request& req, httplib::Response& res) { serve_image(req, res); });
    s.Get("/missing", [this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        res.status = 404;
        res.set_content("not found", "text/plain");
    });
    s.Get(R"(/redirect-http/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        // The url is read when a request comes, since neither server has been started while the
        // routes are being set up.
        res.set_redirect(http_.url().toStdString() + "/img/" + req.matches[1].str(), 302);
    });
    s.Get(R"(/redirect-https/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        res.set_redirect(https_.url().toStdString() + "/img/" + req.matches[1].str(), 302);
    });
    s.Get("/big", [this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        res.set_content(std::string(size_t(kBigBytes), 'x'), "image/png");
    });
    s.Get("/big-chunked", [this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        // Each request gets its own counter, shared with the provider that outlives this handler.
        // At 256 KiB a block, 20 MiB takes 80 calls, and the 81st finds the limit reached and ends
        // the stream.
        auto sent = std::make_shared<qint64>(0);
        res.set_chunked_content_provider("image/png", [sent](size_t, httplib::DataSink& sink) {
            if (*sent >= kBigBytes) {
                sink.done();
                return true;
            }
            const std::string block(256 * 1024, 'x');
            *sent += qint64(block.size());
            return sink.write(block.data(), block.size());
        });
    });
    s.Get(R"(/slow/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        {
            // This block journals the request before it waits, then must end before serve_image,
            // which locks the same non-recursive mutex and would deadlock otherwise.
            std::unique_lock lock(mutex_);
            journal_.push_back(recorded(req));
            released_.wait_for(lock, std::chrono::seconds(30), [this] { return slow_released_; });
        }
        serve_image(req, res);
    });
    http_.server().Get(R"(/img/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        serve_image(req, res, true);
    });
    https_.start();
    http_.start();
}

FakeImageServer::~FakeImageServer() {
    release_slow();
    https_.stop();
    http_.stop();
    // An originally unset variable is removed rather than set to an empty text, which programs may
    // treat differently.
    if (had_ca_) {
        qputenv("SSL_CERT_FILE", old_ca_);
    } else {
        qunsetenv("SSL_CERT_FILE");
    }
}

void FakeImageServer::record(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    journal_.push_back(recorded(req));
}

void FakeImageServer::serve_image(const httplib::Request& req, httplib::Response& res, bool plain) {
    std::lock_guard lock(mutex_);
    if (plain) {
        plain_journal_.push_back(recorded(req));
    } else if (req.path.rfind("/slow/", 0) != 0) {
        journal_.push_back(recorded(req));
    }
    // Relies on the calling route having a capture group: "/slow/a.png" and "/img/a.png" both look
    // up "a.png".
    const auto it = images_.find(req.matches[1].str());
    if (it == images_.end()) {
        res.status = 404;
        return;
    }
    res.set_content(it->second.first, it->second.second);
}

void FakeImageServer::add_image(const std::string& name, const QByteArray& bytes,
                                const std::string& content_type) {
    std::lock_guard lock(mutex_);
    images_[name] = {bytes.toStdString(), content_type};
}

void FakeImageServer::release_slow() {
    std::lock_guard lock(mutex_);
    // Stays set for good, so slow requests that come later are answered at once.
    slow_released_ = true;
    released_.notify_all();
}

std::vector<SpotlightRequest> FakeImageServer::journal() const {
    std::lock_guard lock(mutex_);
    return journal_;
}

int FakeImageServer::count(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return count_path(journal_, path);
}

int FakeImageServer::plain_count(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return count_path(plain_journal_, path);
}

}  // namespace ostrevan::test
