#pragma once

// A stand-in for the hosted account backend over HTTPS, with a CA of the
// test's own (SSL_CERT_FILE points at it while the stand-in lives): the auth
// token endpoint with the password and the refresh grant (refresh tokens
// rotate: each is good once), the credits-balance and checkout functions
// (both refuse an unknown bearer with 401),
// failures and a delay on demand, and a journal of every request. The
// installed context's backend address points at it.

#include "tests/support/local_server.h"
#include "tests/support/test_tls.h"

#include <QString>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace ostrevan::test {

class FakeAccountBackend {
public:
    struct Request {
        std::string method;
        std::string path;
        std::string grant_type;  // of a token request
        std::string apikey;
        std::string authorization;
        std::string body;
    };
    // A canned answer that replaces the usual one.
    struct Reply {
        int status = 0;  // 0: no override
        std::string body;
    };

    explicit FakeAccountBackend(const QString& dir);
    ~FakeAccountBackend();
    FakeAccountBackend(const FakeAccountBackend&) = delete;
    FakeAccountBackend& operator=(const FakeAccountBackend&) = delete;

    QString url() const { return server_.url(); }
    const TestCertificates& certificates() const { return certs_; }

    // An account the password grant accepts.
    void add_account(const std::string& email, const std::string& password);
    // A session the backend knows; returns nothing, the tokens are the test's.
    void add_session(const std::string& access_token, const std::string& refresh_token);
    // Makes `access_token` one the functions refuse with 401.
    void expire(const std::string& access_token);

    void set_password_reply(Reply reply);
    void set_refresh_reply(Reply reply);
    void set_balance_reply(Reply reply);
    void set_checkout_reply(Reply reply);
    // The balance answer for a valid token.
    void set_balance_body(const std::string& body);
    // Grant replies leave out the refresh token.
    void set_omit_refresh_token(bool omit);
    // Balance requests refused with 401 are held until `count` of them arrived.
    void hold_refused_balance_requests(int count);
    // While on, every balance request waits (at most 10 s) until it is off.
    void hold_balance_requests(bool hold);

    std::vector<Request> journal() const;
    int count(const std::string& path, const std::string& grant_type = {}) const;
    // Every byte sent and received, for searches for secrets.
    std::string all_traffic() const;

private:
    void record(const httplib::Request& req);
    std::string mint_session();  // a new pair as the reply body

    TestCertificates certs_;
    LocalServer server_;
    bool had_ca_ = false;
    QByteArray old_ca_;

    mutable std::mutex mutex_;
    std::condition_variable held_;
    std::vector<Request> journal_;
    std::map<std::string, std::string> accounts_;
    std::set<std::string> access_tokens_;
    std::set<std::string> refresh_tokens_;
    Reply password_reply_, refresh_reply_, balance_reply_, checkout_reply_;
    std::string balance_body_ = R"({"balanceCents": 1250, "currency": "EUR", "transactions": []})";
    bool omit_refresh_ = false;
    int hold_count_ = 0;
    bool hold_all_ = false;
    int held_arrived_ = 0;
    int minted_ = 0;
};

}  // namespace ostrevan::test
