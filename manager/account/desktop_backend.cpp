/*
 * Sends one request to a named function of the account backend and sorts the outcome into a result
 * kind with an error text. The shorter overload fills in a POST with the signed-in account's token
 * and passes it to the full one. The full one checks the base address before it builds anything,
 * then tests the response in a fixed order: too large, no answer, 4xx, 5xx, other non-2xx, and
 * last the JSON itself. Failures are returned in the result, with the received status and body
 * kept where there was a response.
 */
#include "manager/account/desktop_backend.h"

#include "manager/account/account_session.h"
#include "manager/app/app_context.h"
#include "manager/app/http_client.h"

#include <QUrl>

#include <chrono>
#include <cmath>

namespace ostrevan {

namespace {

// The function's own error text when its answer carries one.
QString answer_error(const QByteArray& body) {
    // The first key holding a non-empty string wins, and other types are passed over: {"error":
    // {"code": 1}, "message": "No credits"} gives "No credits". An empty return tells the caller
    // to use its own text with the status.
    const std::optional<Json> answer = parse_json(body.toStdString());
    if (answer && answer->is_object()) {
        for (const char* key : {"error", "message", "msg"}) {
            const Json* value = json_find(*answer, key);
            if (value && value->is_string() && !value->get<std::string>().empty())
                return qstr(value->get<std::string>());
        }
    }
    return {};
}

}  // namespace

DesktopBackendResult call_desktop_backend_function(const QString& function, const Json& body,
                                                   double timeout_seconds) {
    DesktopBackendRequest call;
    call.function = function;
    call.body = body;
    // The token is read at each call, so a renewed one is used by the next call.
    call.bearer_token = account_access_token();
    call.timeout_seconds = timeout_seconds;
    return call_desktop_backend_function(call);
}

DesktopBackendResult call_desktop_backend_function(const DesktopBackendRequest& call) {
    DesktopBackendResult result;
    // Trailing slashes are dropped because the path appended below starts with its own.
    QString base = app_context().env.supabase_url.trimmed();
    while (base.endsWith(QLatin1Char('/'))) base.chop(1);
    // The access token travels with the call: never over plain HTTP.
    const QUrl base_url(base);
    // On this return the status is still 0 and nothing has been sent.
    if (!base_url.isValid() || base_url.scheme() != QLatin1String("https") || base_url.host().isEmpty()) {
        result.kind = DesktopBackendResult::Kind::Failure;
        result.error = QStringLiteral("the account backend address is not an https address");
        return result;
    }

    HttpRequest request;
    request.method = call.method;
    request.url = base + QStringLiteral("/functions/v1/") + call.function;
    if (call.body)
        request.headers.emplace_back(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    // The public key goes with each request, while the bearer header is left out when the token is
    // blank.
    request.headers.emplace_back(QStringLiteral("apikey"), app_context().env.supabase_anon_key);
    const QString token = call.bearer_token.trimmed();
    if (!token.isEmpty())
        request.headers.emplace_back(QStringLiteral("Authorization"), QStringLiteral("Bearer ") + token);
    if (call.body) request.body = QByteArray::fromStdString(dump_json(*call.body, kJsonCompact));
    request.https_only = true;
    // NaN, infinity, zero and negative limits become 90 seconds. Without this check, NaN or
    // infinity would reach the integer cast below, which is undefined for them. A valid 2.5
    // becomes 2500 ms.
    const double seconds =
        std::isfinite(call.timeout_seconds) && call.timeout_seconds > 0 ? call.timeout_seconds : 90.0;
    request.timeout = std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
    // Connecting may not take longer than the whole request is allowed.
    request.connect_timeout = std::min(request.connect_timeout, request.timeout);
    request.follow_redirects = false;  // a redirect would carry the token elsewhere
    request.max_body_bytes = call.max_answer_bytes;

    const HttpResponse response = http_request(request);
    result.status = response.status;
    result.body = response.body;
    // Tested before the status, so that a cut-off answer is not taken for a success or searched
    // for an error text.
    if (response.error_kind == HttpError::TooLarge) {
        // Cut off at its limit, and the body with it: nothing of it is used.
        result.kind = DesktopBackendResult::Kind::Failure;
        result.error = QStringLiteral("unexpected answer from the Ostrevan backend: %1").arg(response.error);
        return result;
    }
    if (response.status == 0) {
        result.kind = DesktopBackendResult::Kind::BackendFailure;
        result.error = QStringLiteral("The Ostrevan backend could not be reached: %1").arg(response.error);
        return result;
    }
    if (response.status >= 400 && response.status < 500) {
        result.kind = DesktopBackendResult::Kind::InvalidRequest;
        result.error = answer_error(response.body);
        if (result.error.isEmpty())
            result.error =
                QStringLiteral("The Ostrevan backend refused the request (HTTP %1).").arg(response.status);
        return result;
    }
    if (response.status >= 500) {
        result.kind = DesktopBackendResult::Kind::BackendFailure;
        result.error = answer_error(response.body);
        if (result.error.isEmpty())
            result.error = QStringLiteral("The Ostrevan backend failed (HTTP %1).").arg(response.status);
        return result;
    }
    // What is left here is below 200 or in the 3xx range; as redirects are not followed, a 302
    // ends here.
    if (response.status < 200 || response.status >= 300) {
        result.kind = DesktopBackendResult::Kind::Failure;
        result.error =
            QStringLiteral("unexpected answer from the Ostrevan backend (HTTP %1)").arg(response.status);
        return result;
    }
    // Any JSON value counts as Ok, an array or a plain number included. A caller that needs an
    // object must check for one.
    std::optional<Json> answer = parse_json(response.body.toStdString());
    if (!answer) {
        result.kind = DesktopBackendResult::Kind::Failure;
        result.error = QStringLiteral("the Ostrevan backend's answer is not valid JSON");
        return result;
    }
    result.kind = DesktopBackendResult::Kind::Ok;
    result.answer = std::move(*answer);
    return result;
}

}  // namespace ostrevan
