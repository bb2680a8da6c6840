#pragma once

// Stand-ins for the feed's remote peers, on LocalServer:
// - FakeSpotlightService, the Spotlight service on 127.0.0.1 (plain http, or
//   https with given certificates): a layout, canned replies per path (error
//   bodies, a non-JSON 2xx), tokens it refuses with 401, a hang on demand,
//   and a journal of every request.
// - FakeImageServer, a picture host over https with a CA of the test's own
//   (SSL_CERT_FILE points at it while it lives): named pictures, a redirect
//   to plain http, a 20-MiB body with and without a length, a slow answer,
//   and a journal.

#include "tests/support/local_server.h"
#include "tests/support/test_tls.h"

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace ostrevan::test {

struct SpotlightRequest {
    std::string method;
    std::string path;
    std::string query;  // the raw query text after "?", empty when none
    std::string authorization;
    std::string apikey;
    std::string user_agent;
    std::string accept;
    std::string content_type;
    std::string body;
};

class FakeSpotlightService {
public:
    struct Reply {
        int status = 200;
        std::string body;
        std::string content_type = "application/json";
        std::string location;  // sent as Location when set (a redirect)
        bool endless = false;  // the body over and over, never ending, until the peer leaves
    };

    // Plain http; with certificates, https.
    FakeSpotlightService();
    explicit FakeSpotlightService(const TestCertificates& certificates);
    ~FakeSpotlightService();
    FakeSpotlightService(const FakeSpotlightService&) = delete;
    FakeSpotlightService& operator=(const FakeSpotlightService&) = delete;

    QString url() const { return server_.url(); }

    // The answer for a request path (any method); without one, the layout
    // path answers the layout and every other path 404 with an error body.
    void set_reply(const std::string& path, Reply reply);
    void set_layout(const std::string& body);
    // A request carrying this bearer token gets 401.
    void refuse_token(const std::string& token);
    // Requests wait until release() (or the stand-in goes).
    void hang();
    void release();

    std::vector<SpotlightRequest> journal() const;
    int count(const std::string& path) const;

private:
    void install_routes();
    void handle(const httplib::Request& req, httplib::Response& res);

    LocalServer server_;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool hanging_ = false;
    std::vector<SpotlightRequest> journal_;
    std::map<std::string, Reply> replies_;
    std::set<std::string> refused_;
    std::string layout_ = R"({"rows": {"mix": [], "news": [], "training": [], "artist": []}})";
};

class FakeImageServer {
public:
    static constexpr qint64 kBigBytes = 20 * 1024 * 1024;

    // Routes of the https server: /img/<name>, /missing (404),
    // /redirect-http/<name> (302 to the plain server's /img/<name>),
    // /redirect-https/<name> (302 to /img/<name> here), /big (20 MiB with a
    // length), /big-chunked (20 MiB without one), /slow/<name> (answers
    // once released, or after 30 s). The plain server serves /img/<name>.
    explicit FakeImageServer(const QString& dir);
    ~FakeImageServer();
    FakeImageServer(const FakeImageServer&) = delete;
    FakeImageServer& operator=(const FakeImageServer&) = delete;

    QString url() const { return https_.url(); }
    QString plain_url() const { return http_.url(); }

    void add_image(const std::string& name, const QByteArray& bytes,
                   const std::string& content_type = "image/png");
    void release_slow();

    std::vector<SpotlightRequest> journal() const;  // the https server's
    int count(const std::string& path) const;
    int plain_count(const std::string& path) const;  // the plain server's

private:
    void record(const httplib::Request& req);
    void serve_image(const httplib::Request& req, httplib::Response& res, bool plain = false);

    TestCertificates certs_;
    LocalServer https_;
    LocalServer http_;
    bool had_ca_ = false;
    QByteArray old_ca_;

    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool slow_released_ = false;
    std::vector<SpotlightRequest> journal_;
    std::vector<SpotlightRequest> plain_journal_;
    std::map<std::string, std::pair<std::string, std::string>> images_;  // name -> bytes, content type
};

}  // namespace ostrevan::test
