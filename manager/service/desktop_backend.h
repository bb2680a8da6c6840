#pragma once

// Calls to functions of the hosted account backend from the desktop: a
// POST of a JSON body to <backend>/functions/v1/<name> over HTTPS, with the
// backend's public key and, when the user is signed in, the account's
// access token.

#include "manager/app/json.h"

#include <QString>

#include <functional>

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
    QString error;  // the failure's text otherwise
};

using DesktopBackendCall =
    std::function<DesktopBackendResult(const QString& function, const Json& body, double timeout_seconds)>;

// The signed-in account's access token, empty when signed out. The one
// place that knows where the account session keeps it.
QString account_access_token();

DesktopBackendResult call_desktop_backend_function(const QString& function, const Json& body, double timeout_seconds);

}  // namespace ostrevan
