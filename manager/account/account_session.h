#pragma once

// The account session of the hosted backend: the access and refresh tokens
// and the remembered password in the credential store (never in the
// settings), the remembered e-mail in the settings, the token endpoint's
// password and refresh grants, and the order in which each user gets a
// token. Grants block on the network: call them from worker threads only.
//
// Reading, renewing and storing the pair happen under one process-wide lock;
// a user that waited for it uses the token another user stored meanwhile
// instead of renewing again (the backend rotates refresh tokens).

#include "manager/app/status.h"

#include <QObject>
#include <QString>

namespace ostrevan {

struct SessionTokens {
    QString access_token;
    QString refresh_token;
};

// The remembered sign-in, as the settings and the store hold it.
struct RememberedLogin {
    bool remember = false;
    QString email;          // trimmed
    QString password;       // exactly as stored
    bool rejected = false;  // the backend refused it; not sent again until a new sign-in
    bool complete() const { return remember && !email.isEmpty() && !password.isEmpty() && !rejected; }
};

// Where the token endpoint is and how long a grant may take.
struct AccountEndpoint {
    QString base_url;  // https only
    QString anon_key;
    double timeout_seconds = 12.0;
    // The most of an answer that is read; a longer one fails the call.
    qint64 max_answer_bytes = qint64(32) * 1024 * 1024;
};

// Time-outs of the account's remote calls.
struct AccountTimings {
    double balance_seconds = 12.0;    // token grants and the balance call of the Balance page
    double spotlight_seconds = 15.0;  // token grants of the Spotlight client
    double checkout_seconds = 20.0;   // the checkout call
};

AccountEndpoint balance_account_endpoint(const AccountTimings& timings = {});
AccountEndpoint spotlight_account_endpoint(const AccountTimings& timings = {});

// What a grant gave: a token, or why not.
struct GrantResult {
    bool ok = false;  // an access token came back (and was stored)
    QString access_token;
    int http_status = 0;          // the endpoint's status of a failed request; 0: no answer, or not JSON
    bool request_failed = false;  // no answer, an error status or a reply that is no JSON object
    bool no_answer = false;       // the backend could not be reached at all
    // A sign-in whose pair no store keeps beyond the run (the store refused
    // it, or only the run's memory store is there): it holds for this run
    // and is not remembered on this computer.
    bool kept_in_memory = false;
    QString error;  // no secret in it
};

// The stored pair, trimmed; a pair found only under the legacy settings keys
// is moved into the store (the keys go once the store accepted it).
SessionTokens _load_saved_session();
// Replaces both tokens at once.
Status _save_session(const QString& access_token, const QString& refresh_token);

// The remembered sign-in; a password found only under the legacy settings
// key is moved into the store likewise.
RememberedLogin load_remembered_login();

// The refresh-token grant. `seen_access` is the access token the caller
// holds (empty when none): when the stored one differs after the lock is
// taken, it is returned without a grant.
GrantResult _refresh_access_token(const QString& refresh_token, const QString& seen_access,
                                  const AccountEndpoint& endpoint);
// The password grant with the remembered sign-in; a 400 or 401 marks it
// rejected. Same `seen_access` rule.
GrantResult _login_with_saved_credentials(const QString& email, const QString& password,
                                          const QString& seen_access, const AccountEndpoint& endpoint);

// The Spotlight client's order: the stored access token, else a renewal,
// else a sign-in with the remembered login; empty when none works. Never
// fails.
QString _resolve_access_token(const AccountEndpoint& endpoint = spotlight_account_endpoint());

// A caller whose request the backend refused with `access_token` (HTTP 401)
// says so: while it is still the stored one it is dropped, the refresh token
// kept, so the next order renews.
void mark_access_token_rejected(const QString& access_token);

// A new sign-in with the password grant: stores the new pair and, with
// `remember`, the e-mail and the password (without, both are removed). A
// pair the store refuses is kept for the run: still a sign-in.
GrantResult account_sign_in(const QString& email, const QString& password, bool remember,
                            const AccountEndpoint& endpoint = balance_account_endpoint());
// Removes both tokens (also the legacy settings keys), the remembered e-mail
// and the password, and reads the store back. What it could not remove
// fails the sign-out and leaves the signed-out mark in the settings: until a
// new sign-in nothing in the store is used, and its removal is tried again
// once in each run until it goes.
Status account_sign_out();
// Turns remembering off: the flag false, the e-mail and the password gone;
// the tokens stay.
Status forget_remembered_login();

// The signed-in account's access token for a backend call, empty when
// none; reads the store only (no grant).
QString account_access_token();

// Whether the credential store in use keeps a sign-in beyond this run: it
// outlives the run and took the last write made to it in this run. Blocks
// on nothing.
bool credential_store_keeps_sign_in();
// Writes, reads back and removes a probe entry when no write was made in
// this run yet; the answer of credential_store_keeps_sign_in() afterwards.
// Blocks on the store: call from a worker.
bool probe_credential_store();

// Tells the pages that the stored session changed (a sign-in, a renewal by
// any user, a sign-out). Emitted from whichever thread stored it.
class AccountSessionSignals : public QObject {
    Q_OBJECT
signals:
    void session_changed();
};
AccountSessionSignals& account_session_signals();

}  // namespace ostrevan
