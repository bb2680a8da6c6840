#pragma once

// Calls to functions of the hosted account backend from the desktop:
// <backend>/functions/v1/<name> over HTTPS, with the backend's public key
// and a bearer token: the account's access token or the caller's own.

#include "manager/app/json.h"

#include <QString>

#include <functional>
#include <optional>

namespace ostrevan {

// What a backend function call gave.
struct DesktopBackendResult {
    enum class Kind {
        Ok,              // `answer` holds the function's JSON answer
        InvalidRequest,  // the backend refused the request (4xx)
        BackendFailure,  // the backend failed (5xx) or gave no answer
        Failure,         // anything else (an answer that is no JSON, a bad address)
    };
    Kind kind = Kind::Failure;
    Json answer;
    QString error;    // the failure's text otherwise
    int status = 0;   // the HTTP status; 0: no answer
    QByteArray body;  // the answer as received
};

struct DesktopBackendRequest {
    QString method = QStringLiteral("POST");
    QString function;
    std::optional<Json> body;  // sent as JSON when given
    QString bearer_token;      // "Authorization: Bearer <token>" when not empty
    double timeout_seconds = 90.0;
    // The most of the answer that is read; a longer one fails the call.
    qint64 max_answer_bytes = qint64(32) * 1024 * 1024;
};

using DesktopBackendCall =
    std::function<DesktopBackendResult(const QString& function, const Json& body, double timeout_seconds)>;

// A POST of `body` with the signed-in account's access token (none when
// signed out), as the local API's generation routes send it.
DesktopBackendResult call_desktop_backend_function(const QString& function, const Json& body,
                                                   double timeout_seconds);
DesktopBackendResult call_desktop_backend_function(const DesktopBackendRequest& request);

}  // namespace ostrevan
