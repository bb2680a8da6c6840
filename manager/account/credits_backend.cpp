#include "manager/account/credits_backend.h"

#include "manager/app/app_context.h"
#include "manager/app/logging.h"
#include "manager/service/desktop_backend.h"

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

BalanceLoadStart begin_balance_load() { return {_load_saved_session(), load_remembered_login()}; }

BalanceLoadResult load_credits_balance(const BalanceLoadStart& start, const AccountTimings& timings) {
    const AccountEndpoint endpoint = balance_account_endpoint(timings);
    QString token = start.session.access_token;
    if (token.isEmpty() && start.login.complete()) {
        const GrantResult signed_in = _login_with_saved_credentials(start.login.email, start.login.password, {}, endpoint);
        if (signed_in.request_failed) return failed(signed_in);
        token = signed_in.access_token;
    }
    if (token.isEmpty() && !start.session.refresh_token.isEmpty()) {
        const GrantResult renewed = _refresh_access_token(start.session.refresh_token, {}, endpoint);
        if (!renewed.ok) return failed(renewed);
        token = renewed.access_token;
    }
    if (token.isEmpty()) {
        log_warning(kLog, QStringLiteral("Please sign in again to sync your balance."));
        return failed(0, QStringLiteral("Please sign in again to sync your balance."));
    }

    DesktopBackendResult answer = call_balance(token, timings);
    if (answer.status == 401 && !start.session.refresh_token.isEmpty()) {
        const GrantResult renewed = _refresh_access_token(start.session.refresh_token, token, endpoint);
        if (!renewed.ok) return failed(renewed);
        answer = call_balance(renewed.access_token, timings);
    }
    if (answer.kind != DesktopBackendResult::Kind::Ok) {
        return failed(answer.status >= 200 && answer.status < 300 ? 0 : answer.status, answer.error);
    }
    if (!answer.answer.is_object()) return failed(0, QStringLiteral("the balance answer is not a JSON object"));
    BalanceLoadResult result;
    result.ok = true;
    result.reply = std::move(answer.answer);
    return result;
}

QString balance_load_failure_text(const BalanceLoadResult& result) {
    if (result.http_status == 404) return QStringLiteral("Balance will appear here once the payment functions are deployed.");
    if (result.http_status == 401) return QStringLiteral("Please sign in again to refresh your balance.");
    return QStringLiteral("Could not load your balance right now.");
}

CheckoutResult create_pack_checkout(const QString& pack_id, const AccountTimings& timings) {
    DesktopBackendRequest call;
    call.method = QStringLiteral("POST");
    call.function = app_context().env.supabase_desktop_checkout_function;
    Json body = Json::object();
    body["packId"] = u8(pack_id.trimmed().toLower());
    call.body = body;
    // The checkout names the pack only; it carries the public key, not the account's token.
    call.bearer_token = app_context().env.supabase_anon_key;
    call.timeout_seconds = timings.checkout_seconds;
    const DesktopBackendResult answer = call_desktop_backend_function(call);

    CheckoutResult result;
    if (answer.status == 0) {
        result.error = answer.error;
        return result;
    }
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
    const QString url = answer.kind == DesktopBackendResult::Kind::Ok && answer.answer.is_object()
                            ? json_string(answer.answer, "checkoutUrl").trimmed()
                            : QString();
    if (url.isEmpty()) {
        result.error = QStringLiteral("Checkout URL missing from desktop checkout response.");
        return result;
    }
    result.ok = true;
    result.checkout_url = url;
    return result;
}

}  // namespace ostrevan
