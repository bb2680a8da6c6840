/*
 * Loads an account's credit balance and creates checkouts for credit packs, both through the
 * hosted backend's functions. Each operation hands a callable to with_balance_token, which finds a
 * token, runs the call and repeats it once after a renewal if the answer is 401. The operation
 * then judges the backend's answer itself, since the helper reports only whether a call could be
 * made with a token. The work blocks on the network and shares no state of its own; what it needs
 * from the saved session is read beforehand into a BalanceLoadStart.
 */
#include "manager/account/credits_backend.h"

#include "manager/account/balance_ledger.h"
#include "manager/account/desktop_backend.h"
#include "manager/app/app_context.h"
#include "manager/app/logging.h"

#include <QUrl>

namespace ostrevan {

namespace {

constexpr const char* kLog = "ostrevan.account";

DesktopBackendResult call_balance(const QString& token, const AccountTimings& timings) {
    DesktopBackendRequest call;
    call.method = QStringLiteral("GET");
    call.function = app_context().env.supabase_desktop_balance_function;
    call.bearer_token = token;
    call.timeout_seconds = timings.balance_seconds;
    return call_desktop_backend_function(call);
}

BalanceLoadResult failed(int status, const QString& error) {
    BalanceLoadResult result;
    result.http_status = status;
    result.error = error;
    return result;
}

BalanceLoadResult failed(const GrantResult& grant) {
    return failed(grant.http_status, grant.error);
}

// The body's text, undecodable bytes dropped.
QString utf8_lenient(const QByteArray& bytes) {
    QString text = QString::fromUtf8(bytes);
    text.remove(QChar(QChar::ReplacementCharacter));
    return text;
}

}  // namespace

BalanceLoadStart begin_balance_load() {
    return {_load_saved_session(), load_remembered_login()};
}

namespace {

// A token in the Balance page's order (the stored access token, else a
// sign-in with the remembered login, else a renewal), then `call` with it,
// once more after one renewal when the function answers 401.
template <class Call>
BalanceLoadResult with_balance_token(const BalanceLoadStart& start, const AccountTimings& timings, Call call,
                                     DesktopBackendResult& answer) {
    // Both grants below go to this one endpoint, built with the caller's timings.
    const AccountEndpoint endpoint = balance_account_endpoint(timings);
    QString token = start.session.access_token;
    if (token.isEmpty() && start.login.complete()) {
        const GrantResult signed_in =
            _login_with_saved_credentials(start.login.email, start.login.password, {}, endpoint);
        // Only a failed request ends here. A sign-in that was answered but gave no token leaves
        // `token` empty, so the renewal below still gets its turn.
        if (signed_in.request_failed) return failed(signed_in);
        token = signed_in.access_token;
    }
    if (token.isEmpty() && !start.session.refresh_token.isEmpty()) {
        const GrantResult renewed = _refresh_access_token(start.session.refresh_token, {}, endpoint);
        if (!renewed.ok) return failed(renewed);
        token = renewed.access_token;
    }
    // Reached with nothing when there is no stored token, no complete login that produced one, and
    // no refresh token. Status 0 marks that no HTTP answer stands behind the failure.
    if (token.isEmpty()) {
        log_warning(kLog, QStringLiteral("Please sign in again to sync your balance."));
        return failed(0, QStringLiteral("Please sign in again to sync your balance."));
    }

    answer = call(token);
    // The refused token goes along with the renewal request. `call` runs at most twice: a second
    // 401 is left in `answer` for the caller to handle. Without a refresh token the first 401
    // stays there too.
    if (answer.status == 401 && !start.session.refresh_token.isEmpty()) {
        const GrantResult renewed = _refresh_access_token(start.session.refresh_token, token, endpoint);
        if (!renewed.ok) return failed(renewed);
        answer = call(renewed.access_token);
    }
    // `ok` says only that a token was found and `answer` is filled in. A 500 from the function
    // still comes back as ok, so callers must check `answer` before using it.
    BalanceLoadResult reached;
    reached.ok = true;
    return reached;
}

}  // namespace

BalanceLoadResult load_credits_balance(const BalanceLoadStart& start, const AccountTimings& timings) {
    DesktopBackendResult answer;
    BalanceLoadResult result = with_balance_token(
        start, timings, [&](const QString& token) { return call_balance(token, timings); }, answer);
    if (!result.ok) return result;
    if (answer.kind != DesktopBackendResult::Kind::Ok) {
        // A 2xx status can come with a failed result, for instance when the body is not valid
        // JSON. It is reported as 0, because http_status is meant for a failing status: 200 with
        // bad JSON gives 0, while 503 stays 503.
        return failed(answer.status >= 200 && answer.status < 300 ? 0 : answer.status, answer.error);
    }
    if (!answer.answer.is_object())
        return failed(0, QStringLiteral("the balance answer is not a JSON object"));
    result.reply = std::move(answer.answer);
    take_balance_transactions(result);
    return result;
}

// Does nothing when the reply is no object or has no `transactions`. A second call on the same
// result therefore keeps what the first one took out.
void take_balance_transactions(BalanceLoadResult& result) {
    if (!result.reply.is_object()) return;
    const auto listed = result.reply.find("transactions");
    if (listed == result.reply.end()) return;
    // Moved out and freed here, with the rest of the list.
    const Json received = std::move(*listed);
    // Moving the value out left the entry itself in place, so the iterator is still good for
    // erasing it.
    result.reply.erase(listed);
    // Counts the list as received, before normalising can shorten it; anything but an array counts
    // as 0.
    result.received_transactions = received.is_array() ? received.size() : 0;
    result.transactions = _normalize_cloud_balance_transactions(received);
}

// Chooses by status alone, and `error` is not shown. Status 0, as after a network failure, gets
// the general text.
QString balance_load_failure_text(const BalanceLoadResult& result) {
    if (result.http_status == 404)
        return QStringLiteral("Balance will appear here once the payment functions are deployed.");
    if (result.http_status == 401) return QStringLiteral("Please sign in again to refresh your balance.");
    return QStringLiteral("Could not load your balance right now.");
}

CheckoutResult create_pack_checkout(const QString& pack_id, const BalanceLoadStart& start,
                                    const AccountTimings& timings) {
    Json body = Json::object();
    // The id is normalised before sending, so " Pack_A " goes out as "pack_a".
    body["packId"] = u8(pack_id.trimmed().toLower());
    // May run twice with different tokens, so it builds a new request each time and copies `body`
    // instead of moving it.
    const auto send = [&](const QString& token) {
        DesktopBackendRequest call;
        call.method = QStringLiteral("POST");
        call.function = app_context().env.supabase_desktop_checkout_function;
        call.body = body;
        // The account's own token tells the backend whose balance the pack tops up.
        call.bearer_token = token;
        call.timeout_seconds = timings.checkout_seconds;
        return call_desktop_backend_function(call);
    };
    CheckoutResult result;
    DesktopBackendResult answer;
    const BalanceLoadResult session = with_balance_token(start, timings, send, answer);
    // The detailed reason goes to the log only; the user gets the fixed sign-in text.
    if (!session.ok) {
        log_warning(kLog, QStringLiteral("Checkout without an account session: ") + session.error);
        result.error = checkout_session_failure_text();
        return result;
    }
    // No HTTP answer came, or the backend address was refused before sending. There is no body to
    // read, so the call's own error is passed on.
    if (answer.status == 0) {
        result.error = answer.error;
        return result;
    }
    // The message is looked for in order: `error`, `details`, the raw body, then the generic text
    // with the status. A body of {"error": " ", "details": "Unknown pack"} gives "Unknown pack",
    // since a blank `error` counts as missing.
    if (answer.status >= 400) {
        const QString fallback = QStringLiteral("Checkout request failed (HTTP %1).").arg(answer.status);
        const std::optional<Json> parsed = parse_json(answer.body.toStdString());
        QString message;
        if (parsed && parsed->is_object()) {
            message = json_field_text(*parsed, "error");
            if (message.trimmed().isEmpty()) message = json_field_text(*parsed, "details");
        }
        if (message.trimmed().isEmpty()) message = utf8_lenient(answer.body);
        message = message.trimmed();
        result.error = message.isEmpty() ? fallback : message;
        return result;
    }
    // A redirect status, invalid JSON and an answer that is no object all end as an empty address,
    // and so share the error below.
    const QString url = answer.kind == DesktopBackendResult::Kind::Ok && answer.answer.is_object()
                            ? json_string(answer.answer, "checkoutUrl").trimmed()
                            : QString();
    if (url.isEmpty()) {
        result.error = QStringLiteral("Checkout URL missing from desktop checkout response.");
        return result;
    }
    // The payment page gets the card details: never opened over plain HTTP.
    const QUrl parsed_url(url);
    // QUrl lower-cases the scheme while parsing, so an address written with HTTPS in capitals
    // passes too. The host is tested separately because a URL can have the right scheme and still
    // name no host.
    if (!parsed_url.isValid() || parsed_url.scheme() != QLatin1String("https") ||
        parsed_url.host().isEmpty()) {
        log_warning(kLog, QStringLiteral("The checkout answer's address is not an https address"));
        result.error = checkout_address_failure_text();
        return result;
    }
    result.ok = true;
    result.checkout_url = url;
    return result;
}

QString checkout_session_failure_text() {
    return QStringLiteral("Please sign in again to top up your balance.");
}
QString checkout_address_failure_text() {
    return QStringLiteral("The checkout page is not a secure https address.");
}

}  // namespace ostrevan
