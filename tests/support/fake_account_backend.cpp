/*
 * Serves a small HTTPS account service to the code under test and points the process at it. The
 * constructor swaps the CA variable, registers the three handlers, starts the server and installs
 * its address in the context. A handler first journals the request, then takes mutex_, lets a
 * canned reply win, and only then looks at credentials. The token endpoint puts minted pairs into
 * the token sets which the balance and checkout handlers check. Tests change that same state
 * through the setters while requests run, so all of it sits behind mutex_.
 */
#include "tests/support/fake_account_backend.h"

#include "manager/app/app_context.h"
#include "manager/app/json.h"

#include <chrono>

namespace ostrevan::test {

namespace {

// Returns void so that a handler can answer and leave in one statement, `return answer(...)`.
void answer(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
}

// A missing header or another scheme gives an empty string. The access token set never holds an
// empty entry, so such a request is refused.
std::string bearer(const httplib::Request& req) {
    const std::string value = req.get_header_value("Authorization");
    return value.rfind("Bearer ", 0) == 0 ? value.substr(7) : std::string();
}

}  // namespace

// Members are initialised in declaration order: certs_ must stay declared before server_, which is
// built from its file paths.
FakeAccountBackend::FakeAccountBackend(const QString& dir)
    : certs_(make_test_certificates(dir, {QStringLiteral("localhost")})),
      server_(certs_.cert_file, certs_.key_file) {
    // qgetenv gives an empty array both for an unset and for an empty variable, so the flag keeps
    // the two apart for the destructor.
    had_ca_ = qEnvironmentVariableIsSet("SSL_CERT_FILE");
    old_ca_ = qgetenv("SSL_CERT_FILE");
    qputenv("SSL_CERT_FILE", certs_.ca_file.toLocal8Bit());

    server_.server().Post("/auth/v1/token", [this](const httplib::Request& req, httplib::Response& res) {
        // record takes mutex_ itself and the mutex is not recursive, so this has to come before
        // the handler's own lock.
        record(req);
        const std::string grant = req.get_param_value("grant_type");
        const std::optional<Json> body = parse_json(req.body);
        std::unique_lock lock(mutex_);
        // Any grant other than "password" looks at refresh_reply_, an unsupported one included.
        const Reply& override_reply = grant == "password" ? password_reply_ : refresh_reply_;
        // Decided before the body is looked at, so a canned failure leaves the refresh token
        // unspent and a retry can still use it.
        if (override_reply.status) return answer(res, override_reply.status, override_reply.body);
        if (!body || !body->is_object()) return answer(res, 400, R"({"error": "invalid_request"})");
        if (grant == "password") {
            const auto it = accounts_.find(u8(json_string(*body, "email")));
            if (it == accounts_.end() || it->second != u8(json_string(*body, "password"))) {
                return answer(
                    res, 400,
                    R"({"error": "invalid_grant", "error_description": "Invalid login credentials"})");
            }
            return answer(res, 200, mint_session());
        }
        if (grant == "refresh_token") {
            const std::string token = u8(json_string(*body, "refresh_token"));
            // erase returns 1 the first time and 0 for a replay, which is what makes a token good
            // once.
            if (!refresh_tokens_.erase(token))
                return answer(res, 400,
                              R"({"error": "invalid_grant", "error_description": "Invalid Refresh Token"})");
            return answer(res, 200, mint_session());
        }
        answer(res, 400, R"({"error": "unsupported_grant_type"})");
    });
    server_.server().Get("/functions/v1/credits-balance",
                         [this](const httplib::Request& req, httplib::Response& res) {
                             record(req);
                             std::unique_lock lock(mutex_);
                             // The wait gives up mutex_, so a test can still call the setters
                             // meanwhile. The token is looked up after the wait, so an expire
                             // during the hold counts.
                             held_.wait_for(lock, std::chrono::seconds(10), [this] { return !hold_all_; });
                             if (balance_reply_.status)
                                 return answer(res, balance_reply_.status, balance_reply_.body);
                             if (!access_tokens_.count(bearer(req))) {
                                 // With a count of 2 the first refused request waits, the second
                                 // raises held_arrived_ to 2 and wakes it, and both get their 401
                                 // together. Later refusals pass at once until the hold is set
                                 // again.
                                 if (hold_count_ > 0) {
                                     ++held_arrived_;
                                     held_.notify_all();
                                     held_.wait_for(lock, std::chrono::seconds(10),
                                                    [this] { return held_arrived_ >= hold_count_; });
                                 }
                                 return answer(res, 401, R"({"error": "Unauthorized"})");
                             }
                             answer(res, 200, balance_body_);
                         });
    server_.server().Post("/functions/v1/desktop-credits-create-checkout",
                          [this](const httplib::Request& req, httplib::Response& res) {
                              record(req);
                              std::unique_lock lock(mutex_);
                              if (checkout_reply_.status)
                                  return answer(res, checkout_reply_.status, checkout_reply_.body);
                              if (!access_tokens_.count(bearer(req)))
                                  return answer(res, 401, R"({"error": "Unauthorized"})");
                              answer(res, 200, R"({"checkoutUrl": "https://pay.example.test/checkout/1"})");
                          });
    server_.start();

    // Changes a copy of the current context, so its other settings carry over.
    AppContext context = AppContext::current();
    context.env.supabase_url = server_.url();
    context.env.supabase_anon_key = QStringLiteral("public-anon-key");
    AppContext::install(context);
}

FakeAccountBackend::~FakeAccountBackend() {
    {
        // The block ends before stop(): a woken handler must get mutex_ back before it can leave
        // its wait. Clearing both hold fields makes both wait conditions true.
        std::lock_guard lock(mutex_);
        hold_count_ = 0;
        hold_all_ = false;
        held_.notify_all();
    }
    server_.stop();
    if (had_ca_) {
        qputenv("SSL_CERT_FILE", old_ca_);
    } else {
        qunsetenv("SSL_CERT_FILE");
    }
}

// Locks by itself, so a caller must not hold mutex_.
void FakeAccountBackend::record(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    journal_.push_back({req.method, req.path, req.get_param_value("grant_type"),
                        req.get_header_value("apikey"), req.get_header_value("Authorization"), req.body});
}

// The caller must hold mutex_. The counter makes tokens predictable and distinct: the first call
// gives minted-access-1 with minted-refresh-1, the next one the pair ending in 2.
std::string FakeAccountBackend::mint_session() {
    ++minted_;
    const std::string access = "minted-access-" + std::to_string(minted_);
    const std::string refresh = "minted-refresh-" + std::to_string(minted_);
    access_tokens_.insert(access);
    refresh_tokens_.insert(refresh);
    Json reply = Json::object();
    reply["access_token"] = access;
    reply["token_type"] = "bearer";
    reply["expires_in"] = 3600;
    if (!omit_refresh_) reply["refresh_token"] = refresh;
    return dump_json(reply, kJsonCompact);
}

void FakeAccountBackend::add_account(const std::string& email, const std::string& password) {
    std::lock_guard lock(mutex_);
    accounts_[email] = password;
}

void FakeAccountBackend::add_session(const std::string& access_token, const std::string& refresh_token) {
    std::lock_guard lock(mutex_);
    // An empty argument is skipped, so a test can register just one half of a pair. An empty
    // access token in the set would let a request without a bearer through.
    if (!access_token.empty()) access_tokens_.insert(access_token);
    if (!refresh_token.empty()) refresh_tokens_.insert(refresh_token);
}

// The refresh token stays known, so a client can still trade it for a new pair.
void FakeAccountBackend::expire(const std::string& access_token) {
    std::lock_guard lock(mutex_);
    access_tokens_.erase(access_token);
}

void FakeAccountBackend::set_password_reply(Reply reply) {
    std::lock_guard lock(mutex_);
    password_reply_ = std::move(reply);
}
void FakeAccountBackend::set_refresh_reply(Reply reply) {
    std::lock_guard lock(mutex_);
    refresh_reply_ = std::move(reply);
}
void FakeAccountBackend::set_balance_reply(Reply reply) {
    std::lock_guard lock(mutex_);
    balance_reply_ = std::move(reply);
}
void FakeAccountBackend::set_checkout_reply(Reply reply) {
    std::lock_guard lock(mutex_);
    checkout_reply_ = std::move(reply);
}
void FakeAccountBackend::set_balance_body(const std::string& body) {
    std::lock_guard lock(mutex_);
    balance_body_ = body;
}
void FakeAccountBackend::set_omit_refresh_token(bool omit) {
    std::lock_guard lock(mutex_);
    omit_refresh_ = omit;
}
// Arrivals count from zero again for each new hold; a count of 0 turns holding off.
void FakeAccountBackend::hold_refused_balance_requests(int count) {
    std::lock_guard lock(mutex_);
    hold_count_ = count;
    held_arrived_ = 0;
}

void FakeAccountBackend::hold_balance_requests(bool hold) {
    std::lock_guard lock(mutex_);
    hold_all_ = hold;
    held_.notify_all();
}

std::vector<FakeAccountBackend::Request> FakeAccountBackend::journal() const {
    std::lock_guard lock(mutex_);
    return journal_;
}

// Each match adds 1. An empty grant_type matches whatever grant the request had.
int FakeAccountBackend::count(const std::string& path, const std::string& grant_type) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const Request& r : journal_)
        n += r.path == path && (grant_type.empty() || r.grant_type == grant_type);
    return n;
}

// Built from the journal alone: method, path, Authorization header and body of each request, ended
// by a newline.
std::string FakeAccountBackend::all_traffic() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const Request& r : journal_)
        all += r.method + " " + r.path + " " + r.authorization + " " + r.body + "\n";
    return all;
}

}  // namespace ostrevan::test
