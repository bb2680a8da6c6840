#pragma once

// The manager's one HTTP client, on libcurl. Every failure is a value in the
// response (never an exception): a request that got no answer has status 0
// and an error text; a download that did not complete leaves no file behind.
// Blocking; safe to call from any thread (each call has its own handle).

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrevan {

using HttpHeaders = std::vector<std::pair<QString, QString>>;

// Loads the HTTP library, first thing in main while the program is still
// one thread (see http_client.cpp); without it, the first request loads it.
void load_http_library();

// What went wrong, for callers that react differently to time-outs,
// refused connections or certificate trouble.
enum class HttpError {
    None,
    InvalidRequest,  // bad URL or scheme other than http/https
    Resolve,         // host name not found
    Connect,         // refused or unreachable
    Timeout,         // connect or total time-out
    Tls,             // handshake or certificate check failed
    TooManyRedirects,
    Cancelled,
    Transfer,      // connection broken, short body, protocol error
    File,          // a download's file could not be written
    HashMismatch,  // a download's SHA-256 differs from the expected one
    Status,        // a download answered with a status other than 2xx
    TooLarge,      // the answer was longer than the request's limit
};

// The body limit of a request that names none: the most any answer read
// whole into memory may be (a ComfyUI's node definitions are the largest).
inline constexpr qint64 HTTP_DEFAULT_BODY_LIMIT = qint64(64) * 1024 * 1024;

struct HttpRequest {
    QString method = QStringLiteral("GET");
    QString url;
    HttpHeaders headers;
    QByteArray body;  // sent when not empty (or when the method is POST/PUT/PATCH)

    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds timeout{30'000};   // whole exchange; 0: none
    std::chrono::milliseconds stall_timeout{0};  // fail when no byte arrives for this long; 0: off

    bool follow_redirects = true;
    int max_redirects = 10;
    // Neither the request nor a redirect goes over plain http.
    bool https_only = false;

    // Trusted CA certificates: this file when set, else the file named by
    // SSL_CERT_FILE when set, else the system's store.
    QString ca_bundle;
    // libcurl connect-to entries "HOST:PORT:CONNECT-HOST:CONNECT-PORT": the
    // URL's host name stays what TLS checks and what Host says, while the
    // connection goes elsewhere.
    QStringList connect_to;

    // Set from another thread to abort; the result is HttpError::Cancelled.
    const std::atomic<bool>* cancel = nullptr;

    // The most body bytes taken into memory (http_request, and the answer
    // of a download that failed); past it, or when the answer announces
    // more, the transfer ends with HttpError::TooLarge and nothing of the
    // body is kept. A download's file has its own limit (DownloadOptions);
    // an HttpStream, which never holds the body whole, has none. 0 or less:
    // the default.
    qint64 max_body_bytes = HTTP_DEFAULT_BODY_LIMIT;

    // Keeps the connection open for the calling thread's next request with
    // this flag (a peer asked again and again, like the local ComfyUI), so
    // that a request costs no new connection.
    bool reuse_connection = false;
};

struct HttpResponse {
    int status = 0;       // 0: no answer
    HttpHeaders headers;  // of the last answer (after redirects), in arrival order
    QByteArray body;      // empty for a successful download
    QString error;        // empty when the exchange completed
    HttpError error_kind = HttpError::None;
    QString effective_url;  // the URL of the last answer

    bool ok() const { return error_kind == HttpError::None && status >= 200 && status < 300; }
    // The last value of a header, name compared without case; empty when absent.
    QString header(const QString& name) const;
};

struct DownloadOptions {
    // Called as bytes arrive: bytes written so far and the announced total
    // (-1 when the server did not give one). On the calling thread.
    std::function<void(qint64 received, qint64 total)> progress;
    // Lower-case or upper-case hex; empty: no check.
    QString expected_sha256;
    // The file written while downloading, renamed over the target when
    // complete; empty: "<target>.part".
    QString part_path;
    // The most bytes written to the file; past it (or when the answer
    // announces more) the download fails with HttpError::TooLarge. 0: none.
    qint64 max_bytes = 0;
};

struct DownloadResult {
    HttpResponse response;
    qint64 bytes = 0;
    QString sha256;  // lower-case hex of what was received; empty on failure
    bool ok() const { return response.ok(); }
};

HttpResponse http_request(const HttpRequest& request);

// GET with the defaults above and the given total time-out.
HttpResponse http_get(const QString& url, std::chrono::milliseconds timeout);

// Streams the body of a 2xx answer into the part file, computing SHA-256 on
// the way, then renames it over `target`. On any failure (including a status
// other than 2xx, whose body is returned in response.body, and a hash
// mismatch) the part file is removed and `target` is left as it was.
DownloadResult http_download(const HttpRequest& request, const QString& target,
                             const DownloadOptions& options = {});

// An exchange whose answer is taken piece by piece: the status and headers
// first, then the body as the caller asks for it, so that a large answer is
// passed on without ever being held whole. The request's time-out bounds the
// wait for the status and headers; afterwards the stall time-out (or, when
// none is set, the time-out) bounds each wait for more of the body, and the
// time the caller takes between pieces does not count. Blocking, and used
// on one thread: with reuse_connection the thread's kept connection is used.
class HttpStream {
public:
    explicit HttpStream(HttpRequest request);
    ~HttpStream();
    HttpStream(const HttpStream&) = delete;
    HttpStream& operator=(const HttpStream&) = delete;

    // Runs the exchange until the answer's status and headers are in: true,
    // or false when it failed (response() tells why).
    bool open();
    // Status, headers, and any failure; the body is read through next().
    const HttpResponse& response() const;
    // The announced body length; -1 when the answer gave none.
    qint64 content_length() const;
    // The next piece of the body, valid until the following call; empty at
    // the end of the body or when the exchange failed.
    std::string_view next();
    // True once the whole body has been handed out without a failure.
    bool complete() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace ostrevan
