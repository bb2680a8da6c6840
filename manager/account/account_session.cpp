/*
 * Keeps the account's token pair and the remembered password, and gets new tokens from the token
 * endpoint. A read takes a pair held in memory first, then the credential store, then the old
 * settings keys; the signed-out mark in the settings hides the last two. Renewal and sign-in post
 * a grant, hand the pair to store_pair and then signal the change, all under g_session_mutex, so
 * that parallel callers do not spend the same refresh token twice. _load_saved_session does not
 * take that mutex, so functions holding it can call it. The two smaller mutexes are taken inside
 * it and not inside each other.
 */
#include "manager/account/account_session.h"

#include "manager/account/credential_store.h"
#include "manager/app/app_context.h"
#include "manager/app/config.h"
#include "manager/app/http_client.h"
#include "manager/app/json.h"
#include "manager/app/logging.h"
#include "manager/app/settings.h"

#include <QUrl>

#include <chrono>
#include <cmath>
#include <mutex>

namespace ostrevan {

namespace {

constexpr const char* kSessionLog = "ostrevan.account";
// Names of the entries in the credential store. The pair is one entry, so
// that both tokens are always replaced together.
const QString kSessionEntry = QStringLiteral("account-session");
const QString kPasswordEntry = QStringLiteral("remembered-login-password");
const QString kProbeEntry = QStringLiteral("write-probe");

// Read, renew and store of the pair, for every user of the session.
std::mutex g_session_mutex;

// A pair the store refused to take: kept for the run (while that store is
// in use), so that a rotated refresh token is not lost, and never written
// anywhere else.
std::mutex g_unsaved_mutex;
std::optional<SessionTokens> g_unsaved;
// Weak, so that holding a pair for a store does not keep that store alive after the program has
// switched to another one.
std::weak_ptr<CredentialStore> g_unsaved_store;

// Passing no tokens clears the kept pair together with its store. store_pair does this after a
// successful write; otherwise the older kept pair would go on hiding the newer stored one, because
// reads look here first.
void keep_unsaved(const std::shared_ptr<CredentialStore>& store, std::optional<SessionTokens> tokens) {
    std::lock_guard lock(g_unsaved_mutex);
    g_unsaved = std::move(tokens);
    g_unsaved_store = g_unsaved ? store : std::shared_ptr<CredentialStore>();
}

std::optional<SessionTokens> unsaved(const std::shared_ptr<CredentialStore>& store) {
    std::lock_guard lock(g_unsaved_mutex);
    const std::shared_ptr<CredentialStore> kept_for = g_unsaved_store.lock();
    // A pair kept for one store must not show up under another. An expired pointer means the store
    // is gone, and its pair is then ignored too.
    if (!kept_for || kept_for.get() != store.get()) return std::nullopt;
    return g_unsaved;
}

// The store that took the last write made to it in this run.
std::mutex g_written_mutex;
std::weak_ptr<CredentialStore> g_written_store;
// The last store that was probed; guarded by g_written_mutex, like g_written_store.
std::weak_ptr<CredentialStore> g_probed_store;

bool store_write(const std::shared_ptr<CredentialStore>& store, const QString& name, const QString& value) {
    const bool written = store->write(name, value);
    std::lock_guard lock(g_written_mutex);
    if (written) {
        g_written_store = store;
    } else if (g_written_store.lock() == store) {
        g_written_store.reset();
    }
    return written;
}

bool took_last_write(const std::shared_ptr<CredentialStore>& store) {
    std::lock_guard lock(g_written_mutex);
    return g_written_store.lock() == store;
}

// Text that is not a JSON object gives two empty tokens, which callers treat as having no session,
// so a damaged entry leads to a new sign-in and not to an error.
SessionTokens parse_session_entry(const QString& text) {
    SessionTokens tokens;
    const std::optional<Json> entry = parse_json(u8(text));
    if (entry && entry->is_object()) {
        tokens.access_token = json_string(*entry, "access_token").trimmed();
        tokens.refresh_token = json_string(*entry, "refresh_token").trimmed();
    }
    return tokens;
}

// The legacy settings keys of the pair.
SessionTokens legacy_session(const settings::Snapshot& settings) {
    return {settings[settings::account_access_token], settings[settings::account_refresh_token]};
}

// Asks whether the keys are stored, not what they hold, so that a leftover key with an empty value
// is cleaned up as well.
bool has_legacy_session_keys(const settings::Snapshot& settings) {
    return settings.stored(settings::account_access_token) ||
           settings.stored(settings::account_refresh_token);
}

void drop_legacy_session_keys() {
    // Takes a fresh snapshot, since the caller's may predate other changes. The early return
    // spares a settings write on each renewal once the keys are gone.
    if (!has_legacy_session_keys(settings::Snapshot())) return;
    const Status saved = update_config([](Json& settings) {
        settings::account_access_token.drop(settings);
        settings::account_refresh_token.drop(settings);
    });
    if (!saved.ok)
        log_warning(kSessionLog, QStringLiteral("Could not remove the old session keys from the settings: ") +
                                     saved.message);
}

// Both tokens are trimmed here and again on reading, so that the comparisons with a caller's
// trimmed token in renewed_meanwhile and mark_access_token_rejected hold.
bool write_session(const std::shared_ptr<CredentialStore>& store, const QString& access_token,
                   const QString& refresh_token) {
    Json entry = Json::object();
    entry["access_token"] = u8(access_token.trimmed());
    entry["refresh_token"] = u8(refresh_token.trimmed());
    return store_write(store, kSessionEntry, qstr(dump_json(entry, kJsonCompact)));
}

// Removes an entry and reads it back: the store's own word is not enough
// (a locked keyring reports entries it cannot reach as removed).
bool remove_for_sure(CredentialStore& store, const QString& name) {
    store.remove(name);
    return store.read(name).status == CredentialStore::ReadStatus::Missing;
}

bool signed_out_marked(const settings::Snapshot& settings) {
    return settings[settings::account_signed_out];
}

// What a sign-out left in the store, tried once per run and store.
void retry_signed_out_cleanup(const std::shared_ptr<CredentialStore>& store) {
    {
        std::lock_guard lock(g_written_mutex);
        static std::weak_ptr<CredentialStore> tried;
        // Borrows g_written_mutex to guard the static pointer, and lets it go before the store is
        // asked, because a removal may block for long. A cleanup that failed is not repeated for
        // the same store in this run, which keeps each load from waiting on a locked keyring.
        if (tried.lock() == store) return;
        tried = store;
    }
    // Both removals run before the results are combined; joining the calls with && would skip the
    // password whenever the session entry stayed.
    const bool session_gone = remove_for_sure(*store, kSessionEntry);
    const bool password_gone = remove_for_sure(*store, kPasswordEntry);
    if (!session_gone || !password_gone) {
        log_warning(
            kSessionLog,
            QStringLiteral("The credential store still holds the signed-out session; it stays unused"));
    }
    // The mark stays: only a new sign-in's stored pair ends it.
}

// Callers emit this with g_session_mutex held. The mutex is not recursive, so a slot connected
// directly must not call a function here that locks it, such as account_sign_in; reading through
// account_access_token is possible.
void notify_session_changed() {
    emit account_session_signals().session_changed();
}

// One request of the token endpoint.
struct GrantReply {
    // Means a 2xx answer that was a JSON object. The access token can still be empty, so callers
    // check it separately before they store anything.
    bool ok = false;
    bool reached = false;
    // Filled only for an answer outside 200 to 299. It stays 0 when the backend was not reached
    // and also when a 2xx answer could not be used; reached tells the two apart.
    int status = 0;
    QString error;
    QString access_token;
    QString refresh_token;
};

GrantReply post_grant(const AccountEndpoint& endpoint, const char* grant_type, const Json& body) {
    GrantReply reply;
    QString base = endpoint.base_url.trimmed();
    while (base.endsWith(QLatin1Char('/'))) base.chop(1);
    // The password and the tokens travel in this request: never over plain HTTP.
    const QUrl base_url(base);
    if (!base_url.isValid() || base_url.scheme() != QLatin1String("https") || base_url.host().isEmpty()) {
        reply.error = QStringLiteral("the account backend address is not an https address");
        return reply;
    }
    HttpRequest request;
    request.method = QStringLiteral("POST");
    request.url = base + QStringLiteral("/auth/v1/token?grant_type=") + QLatin1String(grant_type);
    request.headers.emplace_back(QStringLiteral("apikey"), endpoint.anon_key);
    request.headers.emplace_back(QStringLiteral("Authorization"),
                                 QStringLiteral("Bearer ") + endpoint.anon_key);
    request.headers.emplace_back(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    request.body = QByteArray::fromStdString(dump_json(body, kJsonCompact));
    // Zero, negative, infinite and NaN values fall back to 12 seconds, since they make no usable
    // limit and converting NaN or infinity to an integer is undefined. A value of 2.5 becomes 2500
    // ms.
    const double seconds = std::isfinite(endpoint.timeout_seconds) && endpoint.timeout_seconds > 0
                               ? endpoint.timeout_seconds
                               : 12.0;
    request.timeout = std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
    // Connecting may not take longer than the whole request is allowed, so a short total limit
    // lowers the connect limit too.
    request.connect_timeout = std::min(request.connect_timeout, request.timeout);
    request.follow_redirects = false;  // a redirect would carry the secrets elsewhere
    request.https_only = true;
    request.max_body_bytes = endpoint.max_answer_bytes;

    const HttpResponse response = http_request(request);
    // Status 0 stands for no HTTP answer at all, so reached stays false. From here on a failure
    // means the backend did answer, which callers see through no_answer.
    if (response.status == 0) {
        reply.error = QStringLiteral("the account backend could not be reached: ") + response.error;
        return reply;
    }
    reply.reached = true;
    if (response.error_kind == HttpError::TooLarge) {
        // Cut off at its limit: no JSON object can be read from it.
        reply.error = QStringLiteral("the token endpoint's answer is too long: ") + response.error;
        return reply;
    }
    if (response.status < 200 || response.status >= 300) {
        reply.status = response.status;
        reply.error = QStringLiteral("the token endpoint answered HTTP %1").arg(response.status);
        return reply;
    }
    const std::optional<Json> answer = parse_json(response.body.toStdString());
    if (!answer || !answer->is_object()) {
        reply.error = QStringLiteral("the token endpoint's answer is not a JSON object");
        return reply;
    }
    reply.ok = true;
    reply.access_token = json_string(*answer, "access_token").trimmed();
    reply.refresh_token = json_string(*answer, "refresh_token").trimmed();
    return reply;
}

// Turns a failed request into the caller's result. An HTTP 400 gives no_answer false and
// http_status 400; a timeout gives no_answer true and http_status 0; an unreadable 2xx answer
// gives no_answer false with http_status 0.
GrantResult request_failure(const GrantReply& reply) {
    GrantResult result;
    result.request_failed = true;
    result.no_answer = !reply.reached;
    result.http_status = reply.status;
    result.error = reply.error;
    return result;
}

// For the cases where no request failed but there is still no token: nothing to send, a refused
// login that is not retried, or an answer without an access token. request_failed is left unset so
// that callers can tell these from a failed request.
GrantResult no_token(const QString& error) {
    GrantResult result;
    result.error = error;
    return result;
}

// The password grant's request.
GrantReply post_password_grant(const QString& email, const QString& password,
                               const AccountEndpoint& endpoint) {
    // The e-mail address is trimmed but the password goes out exactly as given, since spaces can
    // be part of it.
    Json body = Json::object();
    body["email"] = u8(email.trimmed());
    body["password"] = u8(password);
    return post_grant(endpoint, "password", body);
}

GrantResult token_result(const QString& access_token) {
    GrantResult result;
    result.ok = true;
    result.access_token = access_token;
    return result;
}

// Common end of renewal, sign-in and rejection. A failure result does not mean the pair is lost:
// it is then kept in memory and later loads return it, so callers log the message and carry on.
// The access token may be empty, which leaves a pair that can only be renewed.
Status store_pair(const QString& access_token, const QString& refresh_token) {
    std::shared_ptr<CredentialStore> store = credential_store();
    if (!write_session(store, access_token, refresh_token)) {
        keep_unsaved(store, SessionTokens{access_token.trimmed(), refresh_token.trimmed()});
        return Status::failure(QStringLiteral(
            "the credential store did not accept the account session; it is kept for this run"));
    }
    keep_unsaved(store, std::nullopt);
    // The store holds the pair now; the settings' old copy would only go stale.
    if (store->persistent()) drop_legacy_session_keys();
    return Status::success();
}

// The stored access token when another user stored a new one after the
// caller read `seen_access`.
std::optional<QString> renewed_meanwhile(const SessionTokens& current, const QString& seen_access) {
    // With "A" seen and "B" stored, "B" is returned and no request is needed; with "A" still
    // stored, the caller must renew. An empty seen_access accepts whatever access token is stored,
    // and an empty stored one never counts as renewed.
    if (!current.access_token.isEmpty() && current.access_token != seen_access.trimmed())
        return current.access_token;
    return std::nullopt;
}

void set_login_rejected(bool rejected) {
    const Status saved = update_config([rejected](Json& settings) {
        if (rejected) {
            settings::remembered_login_rejected.put(settings, true);
        } else {
            settings::remembered_login_rejected.drop(settings);
        }
    });
    if (!saved.ok)
        log_warning(kSessionLog,
                    QStringLiteral("Could not record the remembered sign-in's state: ") + saved.message);
}

}  // namespace

// This endpoint and the spotlight one share address and key and differ only in their time limit,
// so a slow backend can hold up each kind of caller for a different time.
AccountEndpoint balance_account_endpoint(const AccountTimings& timings) {
    return {app_context().env.supabase_url, app_context().env.supabase_anon_key, timings.balance_seconds};
}

AccountEndpoint spotlight_account_endpoint(const AccountTimings& timings) {
    return {app_context().env.supabase_url, app_context().env.supabase_anon_key, timings.spotlight_seconds};
}

SessionTokens _load_saved_session() {
    std::shared_ptr<CredentialStore> store = credential_store();
    // Comes before the signed-out mark on purpose. After a sign-out, a new sign-in whose pair the
    // store refused leaves the mark in place, yet the run must count as signed in through this
    // kept pair.
    if (std::optional<SessionTokens> kept = unsaved(store)) return *kept;
    const settings::Snapshot settings;
    if (signed_out_marked(settings)) {
        retry_signed_out_cleanup(store);
        return {};
    }
    const CredentialStore::ReadResult stored = store->read(kSessionEntry);
    // A found entry wins even if its tokens are empty, so old settings keys cannot bring back a
    // token that was cleared from the store.
    if (stored.status == CredentialStore::ReadStatus::Found) return parse_session_entry(stored.value);

    const SessionTokens legacy = legacy_session(settings);
    if (legacy.access_token.isEmpty() && legacy.refresh_token.isEmpty()) return legacy;
    // Moved into a store that keeps it; the keys go only once it holds the pair.
    if (stored.status == CredentialStore::ReadStatus::Missing && store->persistent()) {
        if (write_session(store, legacy.access_token, legacy.refresh_token)) {
            drop_legacy_session_keys();
            log_info(kSessionLog,
                     QStringLiteral("Moved the account session from the settings into the credential store"));
        } else {
            log_warning(kSessionLog,
                        QStringLiteral(
                            "The credential store did not take the account session; the settings keep it"));
        }
    }
    return legacy;
}

Status _save_session(const QString& access_token, const QString& refresh_token) {
    return store_pair(access_token, refresh_token);
}

// The e-mail address and the flags come from the settings, the password from the store or, failing
// that, from its old settings key. When the account is marked signed out, the result is returned
// without a password.
RememberedLogin load_remembered_login() {
    RememberedLogin login;
    const settings::Snapshot settings;
    login.remember = settings[settings::remember_login_credentials];
    login.email = settings[settings::remembered_login_email];
    login.rejected = settings[settings::remembered_login_rejected];

    // Whatever a failed sign-out left behind belongs to nobody.
    if (signed_out_marked(settings)) return login;

    std::shared_ptr<CredentialStore> store = credential_store();
    const CredentialStore::ReadResult stored = store->read(kPasswordEntry);
    if (stored.status == CredentialStore::ReadStatus::Found) {
        login.password = stored.value;
        // The store holds the password: a plaintext copy left from an older
        // version has no reason to stay on disk.
        if (store->persistent() && settings.stored(settings::remembered_login_password)) {
            const Status saved = update_config([](Json& s) { settings::remembered_login_password.drop(s); });
            if (saved.ok)
                log_info(kSessionLog,
                         QStringLiteral(
                             "Removed the old plaintext copy of the remembered password from the settings"));
        }
        return login;
    }
    const QString legacy = settings[settings::remembered_login_password];
    if (legacy.isEmpty()) return login;
    login.password = legacy;
    // The same rule as for the session: the password moves only when the store says it has none.
    // If the read failed for another reason, the plaintext copy is used for this call and stays
    // where it is.
    if (stored.status == CredentialStore::ReadStatus::Missing && store->persistent()) {
        if (store_write(store, kPasswordEntry, legacy)) {
            const Status saved = update_config([](Json& s) { settings::remembered_login_password.drop(s); });
            if (saved.ok)
                log_info(kSessionLog,
                         QStringLiteral(
                             "Moved the remembered password from the settings into the credential store"));
        } else {
            log_warning(
                kSessionLog,
                QStringLiteral(
                    "The credential store did not take the remembered password; the settings keep it"));
        }
    }
    return login;
}

GrantResult _refresh_access_token(const QString& refresh_token, const QString& seen_access,
                                  const AccountEndpoint& endpoint) {
    std::lock_guard lock(g_session_mutex);
    // Read again under the lock, because another thread may have renewed while this one waited.
    // Two workers that both saw "A" thus cause one request: the first stores "B", and the second
    // finds it and returns it.
    const SessionTokens current = _load_saved_session();
    if (const std::optional<QString> token = renewed_meanwhile(current, seen_access))
        return token_result(*token);
    // The stored refresh token is the newest (the backend rotates them).
    const QString given = current.refresh_token.isEmpty() ? refresh_token.trimmed() : current.refresh_token;
    if (given.isEmpty()) return no_token(QStringLiteral("Could not refresh the account session."));
    Json body = Json::object();
    body["refresh_token"] = u8(given);
    const GrantReply reply = post_grant(endpoint, "refresh_token", body);
    if (!reply.ok) {
        log_warning(kSessionLog, QStringLiteral("Account session renewal failed: ") + reply.error);
        return request_failure(reply);
    }
    if (reply.access_token.isEmpty()) {
        log_warning(kSessionLog, QStringLiteral("Could not refresh the account session."));
        return no_token(QStringLiteral("Could not refresh the account session."));
    }
    // An answer without a new refresh token leaves the sent one in use. Storing the empty value
    // instead would end the session at the next renewal.
    const QString new_refresh = reply.refresh_token.isEmpty() ? given : reply.refresh_token;
    const Status saved = store_pair(reply.access_token, new_refresh);
    if (!saved.ok) log_warning(kSessionLog, saved.message);
    notify_session_changed();
    return token_result(reply.access_token);
}

GrantResult _login_with_saved_credentials(const QString& email, const QString& password,
                                          const QString& seen_access, const AccountEndpoint& endpoint) {
    std::lock_guard lock(g_session_mutex);
    const SessionTokens current = _load_saved_session();
    if (const std::optional<QString> token = renewed_meanwhile(current, seen_access))
        return token_result(*token);
    // Asked under the lock and straight from the settings, since the caller's RememberedLogin may
    // have been loaded before another thread's attempt was refused.
    if (settings::remembered_login_rejected.get()) {
        return no_token(QStringLiteral("the remembered sign-in was refused; sign in again"));
    }
    const GrantReply reply = post_password_grant(email, password, endpoint);
    if (!reply.ok) {
        log_warning(kSessionLog, QStringLiteral("Sign-in with the remembered login failed: ") + reply.error);
        // Wrong password or e-mail: trying again every minute would only
        // lock the account; it waits for the user's next sign-in. A password
        // the backend refuses is of no use, so it does not stay stored.
        if (reply.status == 400 || reply.status == 401) {
            set_login_rejected(true);
            if (!remove_for_sure(*credential_store(), kPasswordEntry)) {
                log_warning(kSessionLog,
                            QStringLiteral("The credential store kept the refused remembered password"));
            }
            // The old settings copy has to go too; otherwise load_remembered_login would find the
            // store entry missing and move the refused password back into it.
            const Status saved = update_config([](Json& s) { settings::remembered_login_password.drop(s); });
            if (!saved.ok)
                log_warning(kSessionLog,
                            QStringLiteral("Could not remove the refused password from the settings: ") +
                                saved.message);
        }
        return request_failure(reply);
    }
    if (reply.access_token.isEmpty()) return no_token(QStringLiteral("Could not restore account session."));
    const Status saved = store_pair(reply.access_token, reply.refresh_token);
    if (!saved.ok) log_warning(kSessionLog, saved.message);
    notify_session_changed();
    return token_result(reply.access_token);
}

// Tries the cheapest source first: the stored access token, then a renewal, then the remembered
// login; an empty string means all of them failed. It takes no lock, because the two functions it
// calls lock g_session_mutex themselves and would deadlock. The stored token is returned without
// checking that the backend still accepts it; mark_access_token_rejected is how a caller reports
// one that it does not.
QString _resolve_access_token(const AccountEndpoint& endpoint) {
    const SessionTokens session = _load_saved_session();
    if (!session.access_token.isEmpty()) return session.access_token;
    if (!session.refresh_token.isEmpty()) {
        // The empty seen_access fits, as no access token was found above: if another thread stores
        // one before the lock is taken, that one is used.
        const GrantResult renewed = _refresh_access_token(session.refresh_token, {}, endpoint);
        if (renewed.ok) return renewed.access_token;
    }
    const RememberedLogin login = load_remembered_login();
    if (login.complete()) {
        const GrantResult signed_in =
            _login_with_saved_credentials(login.email, login.password, {}, endpoint);
        if (signed_in.ok) return signed_in.access_token;
    }
    return {};
}

void mark_access_token_rejected(const QString& access_token) {
    std::lock_guard lock(g_session_mutex);
    const SessionTokens current = _load_saved_session();
    // A late report about an older token must not clear a newer one. With "B" stored, a report on
    // "A" does nothing; a report on "B" leaves an empty access token beside the refresh token, so
    // the next _resolve_access_token renews.
    if (current.access_token.isEmpty() || current.access_token != access_token.trimmed()) return;
    const Status saved = store_pair(QString(), current.refresh_token);
    if (!saved.ok) log_warning(kSessionLog, saved.message);
    notify_session_changed();
}

// Unlike the renewals, it does not look for a token stored meanwhile, since the user may be
// signing in to another account. If the request fails or brings no access token, the previous
// session stays as it was.
GrantResult account_sign_in(const QString& email, const QString& password, bool remember,
                            const AccountEndpoint& endpoint) {
    std::lock_guard lock(g_session_mutex);
    const GrantReply reply = post_password_grant(email, password, endpoint);
    if (!reply.ok) {
        log_warning(kSessionLog, QStringLiteral("Sign-in failed: ") + reply.error);
        return request_failure(reply);
    }
    if (reply.access_token.isEmpty()) return no_token(QStringLiteral("Could not restore account session."));
    GrantResult result = token_result(reply.access_token);
    // A store that refuses the pair (no "login" collection, a locked keyring
    // with nobody to unlock it) still leaves a signed-in run: the pair is
    // kept in memory, as a renewal's is, and nothing is remembered.
    const Status saved = store_pair(reply.access_token, reply.refresh_token);
    if (!saved.ok) log_warning(kSessionLog, saved.message);
    std::shared_ptr<CredentialStore> store = credential_store();
    result.kept_in_memory = !saved.ok || !store->persistent();
    // The order matters: the password is written only after the pair was stored and only to a
    // persistent store. If remember is set but the pair is refused, keep_password is false, the
    // result says kept_in_memory, and the settings record that nothing is remembered.
    const bool keep_password =
        remember && saved.ok && store->persistent() && store_write(store, kPasswordEntry, password);
    // Also clears a password from an earlier sign-in, which might belong to another account.
    if (!keep_password) store->remove(kPasswordEntry);
    const Status settings = update_config([&](Json& s) {
        settings::remember_login_credentials.put(s, keep_password);
        if (keep_password) {
            settings::remembered_login_email.put(s, u8(email.trimmed()));
        } else {
            settings::remembered_login_email.drop(s);
        }
        settings::remembered_login_password.drop(s);
        settings::remembered_login_rejected.drop(s);
        // The store holds the new pair; an unstored one leaves the mark, so
        // the next start does not take up what an earlier sign-out left.
        if (saved.ok) settings::account_signed_out.drop(s);
    });
    if (!settings.ok)
        log_warning(kSessionLog, QStringLiteral("Could not save the sign-in settings: ") + settings.message);
    notify_session_changed();
    return result;
}

Status account_sign_out() {
    std::lock_guard lock(g_session_mutex);
    std::shared_ptr<CredentialStore> store = credential_store();
    // The kept pair is read before the mark is looked at, so if it stayed, this run would remain
    // signed in.
    keep_unsaved(store, std::nullopt);
    // The mark goes down before the store is asked: a locked keyring may
    // hold the removals until the program is killed, and the next start
    // must find the account signed out all the same.
    const Status settings = update_config([](Json& s) {
        settings::account_access_token.drop(s);
        settings::account_refresh_token.drop(s);
        settings::remembered_login_password.drop(s);
        settings::remembered_login_email.drop(s);
        settings::remembered_login_rejected.drop(s);
        settings::remember_login_credentials.put(s, false);
        // Also when the store says all is gone: a locked keyring says so
        // and keeps the entries.
        settings::account_signed_out.put(s, true);
    });
    // Tried even when the settings could not be saved, and each entry separately, so that as much
    // as possible is removed before a failure is reported.
    const bool tokens_gone = remove_for_sure(*store, kSessionEntry);
    const bool password_gone = remove_for_sure(*store, kPasswordEntry);
    const bool complete = tokens_gone && password_gone;
    notify_session_changed();
    // Reported ahead of a store failure, because without a saved mark nothing tells the next start
    // to ignore entries that remain in the store.
    if (!settings.ok) return settings;
    if (!complete) {
        log_warning(
            kSessionLog,
            QStringLiteral("Sign-out incomplete: the credential store still holds the account's entries"));
        return Status::failure(
            QStringLiteral("this computer's credential store did not remove the saved sign-in. It will not "
                           "be used again and is "
                           "removed at the next chance."));
    }
    return Status::success();
}

// Drops the remembered login but leaves the token pair alone, so the account stays signed in for
// as long as the pair can be renewed. The session does not change, and so no signal is sent.
Status forget_remembered_login() {
    std::lock_guard lock(g_session_mutex);
    const bool password_gone = credential_store()->remove(kPasswordEntry);
    const Status settings = update_config([](Json& s) {
        settings::remember_login_credentials.put(s, false);
        settings::remembered_login_email.drop(s);
        settings::remembered_login_password.drop(s);
        settings::remembered_login_rejected.drop(s);
    });
    if (!settings.ok) return settings;
    if (!password_gone)
        return Status::failure(QStringLiteral("the credential store kept the remembered password"));
    return Status::success();
}

// Returns what is stored, without a request to the backend; it is empty when signed out or when
// only a refresh token is left. Loading may still move an old settings pair into the store.
QString account_access_token() {
    return _load_saved_session().access_token;
}

// Goes by real writes in this run, so it is false before the first one even if the store works.
// probe_credential_store makes a test write to settle that.
bool credential_store_keeps_sign_in() {
    std::shared_ptr<CredentialStore> store = credential_store();
    return store->persistent() && took_last_write(store);
}

bool probe_credential_store() {
    std::shared_ptr<CredentialStore> store = credential_store();
    if (!store->persistent()) return false;
    {
        // One probe per store and run; real writes keep the answer current.
        std::lock_guard lock(g_written_mutex);
        if (g_probed_store.lock() == store) return g_written_store.lock() == store;
        g_probed_store = store;
    }
    const QString value = QStringLiteral("probe");
    // Must run after the block above has released g_written_mutex, because store_write locks it
    // too.
    const bool kept = store_write(store, kProbeEntry, value);
    const CredentialStore::ReadResult back = store->read(kProbeEntry);
    store->remove(kProbeEntry);
    // A store may report success and still not hold the value. Only then is the record made by
    // store_write taken back here; a write that failed outright has already cleared it.
    if (kept && (back.status != CredentialStore::ReadStatus::Found || back.value != value)) {
        std::lock_guard lock(g_written_mutex);
        if (g_written_store.lock() == store) g_written_store.reset();
    }
    return credential_store_keeps_sign_in();
}

AccountSessionSignals& account_session_signals() {
    // Made once and kept to the end: workers emit through it.
    static AccountSessionSignals* const instance = new AccountSessionSignals;
    return *instance;
}

}  // namespace ostrevan
