#include "manager/app/http_client.h"

#include "manager/app/fs_path.h"
#include "manager/app/native_path.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <type_traits>

#ifdef OSTREVAN_LOAD_CURL
#include <dlfcn.h>
#endif

namespace ostrevan {

namespace {

// libcurl's entry points. On Linux the library is loaded when the program
// starts (load_http_library) rather than linked: linked, its dependencies'
// constructors run before main, and GnuTLS (pulled in by libcurl's LDAP and
// RTMP libraries, never used here: TLS goes through OpenSSL) sets itself up
// there, 0.6 MB resident for the whole run. Elsewhere they are the linked
// functions.
struct CurlApi {
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_pause) easy_pause = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_reset) easy_reset = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
    decltype(&::curl_multi_info_read) multi_info_read = nullptr;
    decltype(&::curl_multi_init) multi_init = nullptr;
    decltype(&::curl_multi_perform) multi_perform = nullptr;
    decltype(&::curl_multi_poll) multi_poll = nullptr;
    decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

#ifdef OSTREVAN_LOAD_CURL
CurlApi load_curl_api() {
    void* const library = ::dlopen(OSTREVAN_LOAD_CURL, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        // As the system's loader does when a linked library is missing.
        std::fprintf(stderr, "Ostrevan Manager cannot load %s: %s\n", OSTREVAN_LOAD_CURL, ::dlerror());
        std::abort();
    }
    CurlApi api;
    const auto bind = [library](auto& entry, const char* name) {
        void* const symbol = ::dlsym(library, name);
        if (!symbol) {
            std::fprintf(stderr, "Ostrevan Manager: %s lacks %s\n", OSTREVAN_LOAD_CURL, name);
            std::abort();
        }
        entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(symbol);
    };
    bind(api.easy_cleanup, "curl_easy_cleanup");
    bind(api.easy_getinfo, "curl_easy_getinfo");
    bind(api.easy_init, "curl_easy_init");
    bind(api.easy_pause, "curl_easy_pause");
    bind(api.easy_perform, "curl_easy_perform");
    bind(api.easy_reset, "curl_easy_reset");
    bind(api.easy_setopt, "curl_easy_setopt");
    bind(api.easy_strerror, "curl_easy_strerror");
    bind(api.global_init, "curl_global_init");
    bind(api.multi_add_handle, "curl_multi_add_handle");
    bind(api.multi_cleanup, "curl_multi_cleanup");
    bind(api.multi_info_read, "curl_multi_info_read");
    bind(api.multi_init, "curl_multi_init");
    bind(api.multi_perform, "curl_multi_perform");
    bind(api.multi_poll, "curl_multi_poll");
    bind(api.multi_remove_handle, "curl_multi_remove_handle");
    bind(api.slist_append, "curl_slist_append");
    bind(api.slist_free_all, "curl_slist_free_all");
    return api;
}
#else
CurlApi load_curl_api() {
    return {&::curl_easy_cleanup,        &::curl_easy_getinfo,  &::curl_easy_init,
            &::curl_easy_pause,          &::curl_easy_perform,  &::curl_easy_reset,
            &::curl_easy_setopt,         &::curl_easy_strerror, &::curl_global_init,
            &::curl_multi_add_handle,    &::curl_multi_cleanup, &::curl_multi_info_read,
            &::curl_multi_init,          &::curl_multi_perform, &::curl_multi_poll,
            &::curl_multi_remove_handle, &::curl_slist_append,  &::curl_slist_free_all};
}
#endif

const CurlApi& curl_api() {
    static const CurlApi api = load_curl_api();
    return api;
}

constexpr long kReceiveBufferBytes = 512L * 1024;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_api().global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_api().slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_api().easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct DigestDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

void slist_append(Slist& list, const QByteArray& item) {
    curl_slist* next = curl_api().slist_append(list.get(), item.constData());
    if (next) {
        (void)list.release();
        list.reset(next);
    }
}

// State shared with libcurl's callbacks for one exchange.
struct Exchange {
    CURL* curl = nullptr;
    const HttpRequest* request = nullptr;
    HttpResponse* response = nullptr;

    // Download only.
    const DownloadOptions* download = nullptr;
    QString part_path;
    std::FILE* file = nullptr;
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest;
    qint64 written = 0;
    bool to_file = false;  // decided at the first body byte of the last answer
    bool decided = false;
    bool file_failed = false;
    QString file_error;
    bool too_large = false;  // the body passed its limit: the transfer was ended
    qint64 too_large_limit = 0;
};

int current_status(CURL* curl) {
    long code = 0;
    curl_api().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return static_cast<int>(code);
}

qint64 announced_total(CURL* curl) {
    curl_off_t length = -1;
    curl_api().easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    return length < 0 ? -1 : static_cast<qint64>(length);
}

bool open_part_file(Exchange& ex) {
    // A narrow name would be read in the ANSI code page on Windows.
#ifdef _WIN32
    ex.file = _wfopen(reinterpret_cast<const wchar_t*>(ex.part_path.utf16()), L"wb");
#else
    ex.file = std::fopen(QFile::encodeName(ex.part_path).constData(), "wb");
#endif
    if (!ex.file) {
        ex.file_failed = true;
        ex.file_error = QStringLiteral("Could not write %1: %2")
                            .arg(ex.part_path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // Large writes: the download path is bound by bytes per system call.
    std::setvbuf(ex.file, nullptr, _IOFBF, 1 << 20);
    ex.digest.reset(EVP_MD_CTX_new());
    EVP_DigestInit_ex(ex.digest.get(), EVP_sha256(), nullptr);
    return true;
}

// Ends the transfer (a write callback's 0 aborts it) when the body would
// pass `limit` (none when 0), announced or received.
bool past_limit(Exchange& ex, qint64 limit, qint64 have, size_t n) {
    if (limit <= 0) return false;
    const qint64 announced = announced_total(ex.curl);
    if (announced <= limit && have + qint64(n) <= limit) return false;
    ex.too_large = true;
    ex.too_large_limit = limit;
    return true;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    const size_t n = size * count;
    if (ex.download && !ex.decided) {
        ex.decided = true;
        const int status = current_status(ex.curl);
        ex.to_file = status >= 200 && status < 300;
        if (ex.to_file && past_limit(ex, ex.download->max_bytes, 0, n)) return 0;
        if (ex.to_file && !open_part_file(ex)) return 0;  // aborts with CURLE_WRITE_ERROR
    }
    if (!ex.to_file) {
        // The announced length (within the limit) is taken at once: a large
        // body then arrives without being moved as it grows.
        QByteArray& body = ex.response->body;
        const qint64 limit =
            ex.request->max_body_bytes > 0 ? ex.request->max_body_bytes : HTTP_DEFAULT_BODY_LIMIT;
        if (past_limit(ex, limit, body.size(), n)) {
            body = QByteArray();
            return 0;
        }
        if (body.isEmpty()) {
            constexpr qint64 kMaxUpfront = qint64(64) * 1024 * 1024;
            const qint64 announced = announced_total(ex.curl);
            if (announced > qint64(n) && announced <= kMaxUpfront)
                body.reserve(static_cast<qsizetype>(announced));
        }
        body.append(data, static_cast<qsizetype>(n));
        return n;
    }
    if (past_limit(ex, ex.download->max_bytes, ex.written, n)) return 0;
    if (std::fwrite(data, 1, n, ex.file) != n) {
        ex.file_failed = true;
        ex.file_error = QStringLiteral("Could not write %1: %2")
                            .arg(ex.part_path, QString::fromLocal8Bit(std::strerror(errno)));
        return 0;
    }
    EVP_DigestUpdate(ex.digest.get(), data, n);
    ex.written += static_cast<qint64>(n);
    if (ex.download->progress) ex.download->progress(ex.written, announced_total(ex.curl));
    return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    const size_t n = size * count;
    const QByteArray line = QByteArray(data, static_cast<qsizetype>(n)).trimmed();
    if (line.startsWith("HTTP/")) {
        // A new answer (after a redirect or a 100 Continue): keep only the last one's headers.
        ex.response->headers.clear();
        return n;
    }
    const qsizetype colon = line.indexOf(':');
    if (colon > 0) {
        ex.response->headers.emplace_back(QString::fromLatin1(line.left(colon).trimmed()),
                                          QString::fromUtf8(line.mid(colon + 1).trimmed()));
    }
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& ex = *static_cast<Exchange*>(user);
    return (ex.request->cancel && ex.request->cancel->load()) ? 1 : 0;
}

QString answer_too_large_text(qint64 limit) {
    constexpr qint64 kMiB = 1024 * 1024;
    const QString size = limit >= kMiB && limit % kMiB == 0 ? QStringLiteral("%1 MiB").arg(limit / kMiB)
                                                            : QStringLiteral("%1 bytes").arg(limit);
    return QStringLiteral("The answer is larger than %1").arg(size);
}

HttpError classify(CURLcode code) {
    switch (code) {
        case CURLE_OK:
            return HttpError::None;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return HttpError::InvalidRequest;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return HttpError::Resolve;
        case CURLE_COULDNT_CONNECT:
            return HttpError::Connect;
        case CURLE_OPERATION_TIMEDOUT:
            return HttpError::Timeout;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return HttpError::Tls;
        case CURLE_TOO_MANY_REDIRECTS:
            return HttpError::TooManyRedirects;
        case CURLE_ABORTED_BY_CALLBACK:
            return HttpError::Cancelled;
        case CURLE_WRITE_ERROR:
            return HttpError::File;
        default:
            return HttpError::Transfer;
    }
}

bool method_sends_body(const QString& method) {
    return method == QLatin1String("POST") || method == QLatin1String("PUT") ||
           method == QLatin1String("PATCH");
}

// The buffers a configured handle points into; they live as long as its
// exchange.
struct Prepared {
    QByteArray url;
    QByteArray method;
    QByteArray ca;
    Slist connect_to;
    Slist headers;
    char errbuf[CURL_ERROR_SIZE] = {0};
};

// Sets every option of the request on the handle, with the exchange's
// callbacks.
void configure(CURL* curl, Exchange& ex, Prepared& p) {
    const HttpRequest& req = *ex.request;
    p.url = req.url.toUtf8();
    p.method = req.method.toUpper().toLatin1();

    curl_api().easy_setopt(curl, CURLOPT_URL, p.url.constData());
    curl_api().easy_setopt(curl, CURLOPT_ERRORBUFFER, p.errbuf);
    curl_api().easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // threads: no SIGALRM for resolver time-outs
    // Only the web: no file://, no other protocol reached through a redirect.
    const char* protocols = req.https_only ? "https" : "http,https";
    curl_api().easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
    curl_api().easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);

    curl_api().easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
    curl_api().easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    if (req.stall_timeout.count() > 0) {
        curl_api().easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_api().easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                               static_cast<long>((req.stall_timeout.count() + 999) / 1000));
    }

    curl_api().easy_setopt(curl, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
    curl_api().easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
    // POST stays POST across 301/302/303 only as browsers do: libcurl's default.

    curl_api().easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_api().easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    p.ca = curl_file_name(req.ca_bundle.isEmpty() ? qEnvironmentVariable("SSL_CERT_FILE") : req.ca_bundle);
    if (!p.ca.isEmpty()) curl_api().easy_setopt(curl, CURLOPT_CAINFO, p.ca.constData());

    for (const QString& entry : req.connect_to) slist_append(p.connect_to, entry.toUtf8());
    if (p.connect_to) curl_api().easy_setopt(curl, CURLOPT_CONNECT_TO, p.connect_to.get());

    for (const auto& [name, value] : req.headers)
        slist_append(p.headers, (name + QStringLiteral(": ") + value).toUtf8());
    // No "Expect: 100-continue" round trip before large bodies.
    slist_append(p.headers, "Expect:");
    curl_api().easy_setopt(curl, CURLOPT_HTTPHEADER, p.headers.get());

    const QByteArray& method = p.method;
    if (method == "HEAD") {
        curl_api().easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (!req.body.isEmpty() || method_sends_body(req.method.toUpper())) {
        curl_api().easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        curl_api().easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.constData());
        if (method != "POST") curl_api().easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.constData());
    } else if (method != "GET") {
        curl_api().easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.constData());
    }

    // Reads of 16 KB (the default) cost a wait and a system call each: a
    // large answer (an image through the local API, a model) arrives in far
    // fewer pieces this way.
    curl_api().easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_api().easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_api().easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
    curl_api().easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_api().easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
    curl_api().easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_api().easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_api().easy_setopt(curl, CURLOPT_XFERINFODATA, &ex);
}

// The outcome of a finished transfer into the response.
void conclude(CURL* curl, CURLcode code, Exchange& ex, const Prepared& p) {
    HttpResponse& resp = *ex.response;
    resp.status = current_status(curl);
    char* effective = nullptr;
    curl_api().easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    resp.effective_url = effective ? QString::fromUtf8(effective) : ex.request->url;

    if (code != CURLE_OK) {
        resp.error_kind = classify(code);
        if (ex.too_large) {
            resp.error_kind = HttpError::TooLarge;
            resp.error = answer_too_large_text(ex.too_large_limit);
        } else if (ex.file_failed) {
            resp.error_kind = HttpError::File;
            resp.error = ex.file_error;
        } else if (resp.error_kind == HttpError::Cancelled) {
            resp.error = QStringLiteral("Cancelled");
        } else {
            const QString detail = QString::fromUtf8(p.errbuf).trimmed();
            resp.error = detail.isEmpty() ? QString::fromUtf8(curl_api().easy_strerror(code)) : detail;
        }
    }
}

void perform(Exchange& ex) {
    global_init();
    const HttpRequest& req = *ex.request;
    HttpResponse& resp = *ex.response;

    // A kept handle keeps its connections, its receive buffer and the
    // machinery of its transfers; it serves one exchange at a time.
    struct KeptHandle {
        Easy handle;
        bool busy = false;
    };
    thread_local KeptHandle kept;
    Easy own;
    CURL* curl = nullptr;
    const bool use_kept = req.reuse_connection && !kept.busy;
    if (use_kept) {
        if (!kept.handle) kept.handle.reset(curl_api().easy_init());
        curl = kept.handle.get();
    } else {
        own.reset(curl_api().easy_init());
        curl = own.get();
    }
    if (!curl) {
        resp.error = QStringLiteral("Could not start an HTTP request");
        resp.error_kind = HttpError::InvalidRequest;
        return;
    }
    // Afterwards the kept handle forgets this exchange's options: they point
    // into this call's buffers.
    struct Release {
        KeptHandle* kept;
        ~Release() {
            if (!kept) return;
            curl_api().easy_reset(kept->handle.get());
            kept->busy = false;
        }
    } release{use_kept ? &kept : nullptr};
    if (use_kept) kept.busy = true;
    ex.curl = curl;

    Prepared prepared;
    configure(curl, ex, prepared);
    const CURLcode code = curl_api().easy_perform(curl);
    conclude(curl, code, ex, prepared);
}

QString hex_digest(EVP_MD_CTX* ctx) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(md), static_cast<qsizetype>(len)).toHex());
}

}  // namespace

void load_http_library() {
#ifdef OSTREVAN_LOAD_CURL
    // GnuTLS reads this as it is loaded; the environment may change only
    // while the program is one thread.
    const bool set_here = ::getenv("GNUTLS_NO_IMPLICIT_INIT") == nullptr;
    if (set_here) ::setenv("GNUTLS_NO_IMPLICIT_INIT", "1", 0);
    (void)curl_api();
    if (set_here) ::unsetenv("GNUTLS_NO_IMPLICIT_INIT");
#endif
}

QString HttpResponse::header(const QString& name) const {
    for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
        if (it->first.compare(name, Qt::CaseInsensitive) == 0) return it->second;
    }
    return {};
}

HttpResponse http_request(const HttpRequest& request) {
    HttpResponse response;
    Exchange ex;
    ex.request = &request;
    ex.response = &response;
    perform(ex);
    return response;
}

HttpResponse http_get(const QString& url, std::chrono::milliseconds timeout) {
    HttpRequest request;
    request.url = url;
    request.timeout = timeout;
    if (timeout.count() > 0 && timeout < request.connect_timeout) request.connect_timeout = timeout;
    return http_request(request);
}

DownloadResult http_download(const HttpRequest& request, const QString& target,
                             const DownloadOptions& options) {
    DownloadResult result;
    HttpResponse& resp = result.response;
    Exchange ex;
    ex.request = &request;
    ex.response = &resp;
    ex.download = &options;
    ex.part_path = options.part_path.isEmpty() ? target + QStringLiteral(".part") : options.part_path;
    std::error_code ec;
    std::filesystem::remove(to_fs_path(ex.part_path), ec);  // a leftover of an earlier run

    perform(ex);

    // An error answer cut off at its limit is still that status.
    if (resp.error_kind == HttpError::TooLarge && ex.decided && !ex.to_file) {
        resp.error_kind = HttpError::None;
        resp.error.clear();
    }
    bool ok = resp.error_kind == HttpError::None;
    if (ok && !(resp.status >= 200 && resp.status < 300)) {
        ok = false;
        resp.error_kind = HttpError::Status;
        resp.error = QStringLiteral("HTTP Error %1").arg(resp.status);
    }
    // An empty 2xx body never reached the write callback: the file is still owed.
    if (ok && !ex.file && !open_part_file(ex)) {
        ok = false;
        resp.error_kind = HttpError::File;
        resp.error = ex.file_error;
    }
    if (ex.file) {
        const bool closed = std::fflush(ex.file) == 0 && !std::ferror(ex.file);
        std::fclose(ex.file);
        ex.file = nullptr;
        if (ok && !closed) {
            ok = false;
            resp.error_kind = HttpError::File;
            resp.error = QStringLiteral("Could not write %1").arg(ex.part_path);
        }
    }
    QString sha;
    if (ok) {
        sha = hex_digest(ex.digest.get());
        const QString expected = options.expected_sha256.trimmed().toLower();
        if (!expected.isEmpty() && expected != sha) {
            ok = false;
            resp.error_kind = HttpError::HashMismatch;
            resp.error = QStringLiteral("Hash mismatch: expected %1..., got %2...")
                             .arg(expected.left(16), sha.left(16));
        }
    }
    const std::filesystem::path part = to_fs_path(ex.part_path);
    if (ok) {
        std::filesystem::rename(part, to_fs_path(target), ec);
        if (ec) {
            ok = false;
            resp.error_kind = HttpError::File;
            resp.error =
                QStringLiteral("Could not replace %1: %2").arg(target, QString::fromStdString(ec.message()));
        }
    }
    if (!ok) {
        std::filesystem::remove(part, ec);
        return result;
    }
    result.bytes = ex.written;
    result.sha256 = sha;
    return result;
}

// A stream runs its transfer on a multi handle that it drives itself, so
// that the caller decides when more of the body is read: the transfer is
// paused while a piece waits to be taken, and the peer's sending waits on
// the connection instead of in memory.
struct HttpStream::Impl {
    HttpRequest request;
    HttpResponse response;
    Exchange ex;
    Prepared prepared;
    CURL* curl = nullptr;
    CURLM* multi = nullptr;
    Easy own_easy;
    bool kept = false;
    bool added = false;
    bool head_done = false;
    bool finished = false;
    bool paused = false;
    std::string pending;  // body bytes not yet handed out
    std::string handed;   // the piece handed out last
    quint64 handed_total = 0;
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point last_byte;

    // One handle and its connections per thread: a worker that asks the
    // same peer again and again (the local ComfyUI) keeps its connection.
    struct Kept {
        CURLM* multi = nullptr;
        Easy easy;
        bool busy = false;
        ~Kept() {
            if (multi) curl_api().multi_cleanup(multi);
        }
    };
    static Kept& kept_handle() {
        thread_local Kept k;
        return k;
    }

    static size_t on_stream_body(char* data, size_t size, size_t count, void* user) {
        auto& self = *static_cast<Impl*>(user);
        const size_t n = size * count;
        self.head_done = true;
        if (!self.pending.empty() && self.pending.size() + n > kPieceBytes) {
            self.paused = true;
            return CURL_WRITEFUNC_PAUSE;  // libcurl offers the same bytes again on resume
        }
        self.pending.append(data, n);
        self.last_byte = std::chrono::steady_clock::now();
        return n;
    }
    static size_t on_stream_header(char* data, size_t size, size_t count, void* user) {
        auto& self = *static_cast<Impl*>(user);
        const size_t n = on_header(data, size, count, &self.ex);
        if (n == 2 && data[0] == '\r' && data[1] == '\n' && current_status(self.curl) >= 200)
            self.head_done = true;
        self.last_byte = std::chrono::steady_clock::now();
        return n;
    }

    static constexpr size_t kPieceBytes = size_t(kReceiveBufferBytes);

    void fail(HttpError kind, const QString& text) {
        finish_transfer();
        response.error_kind = kind;
        response.error = text;
        finished = true;
    }
    void finish_transfer() {
        if (added) curl_api().multi_remove_handle(multi, curl);
        added = false;
    }

    // Runs the transfer until `until` holds or the exchange ends.
    template <typename Until>
    void drive(Until until) {
        using namespace std::chrono;
        while (!finished && !until()) {
            int running = 0;
            curl_api().multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* msg = curl_api().multi_info_read(multi, &left)) {
                if (msg->msg != CURLMSG_DONE || msg->easy_handle != curl) continue;
                const CURLcode code = msg->data.result;
                finish_transfer();
                conclude(curl, code, ex, prepared);
                finished = true;
                head_done = true;
            }
            if (finished || until()) return;
            if (request.cancel && request.cancel->load()) {
                fail(HttpError::Cancelled, QStringLiteral("Cancelled"));
                return;
            }
            // Time-outs are kept here: libcurl's own would count the time the
            // transfer spends paused while the caller passes a piece on.
            const auto now = steady_clock::now();
            if (!head_done && request.timeout.count() > 0 && now - started > request.timeout) {
                fail(HttpError::Timeout,
                     QStringLiteral("No answer within %1 ms").arg(request.timeout.count()));
                return;
            }
            const milliseconds stall =
                request.stall_timeout.count() > 0 ? request.stall_timeout : request.timeout;
            if (head_done && stall.count() > 0 && now - last_byte > stall) {
                fail(HttpError::Timeout, QStringLiteral("No data for %1 ms").arg(stall.count()));
                return;
            }
            curl_api().multi_poll(multi, nullptr, 0, 100, nullptr);
        }
    }

    ~Impl() {
        finish_transfer();
        if (kept) {
            curl_api().easy_reset(curl);
            kept_handle().busy = false;
        } else if (multi) {
            curl_api().multi_cleanup(multi);
        }
    }
};

HttpStream::HttpStream(HttpRequest request) : d(std::make_unique<Impl>()) {
    d->request = std::move(request);
    d->ex.request = &d->request;
    d->ex.response = &d->response;
}

HttpStream::~HttpStream() = default;

bool HttpStream::open() {
    global_init();
    Impl& s = *d;
    if (s.curl) return s.response.error_kind == HttpError::None;
    Impl::Kept& kept = Impl::kept_handle();
    if (s.request.reuse_connection && !kept.busy) {
        if (!kept.multi) kept.multi = curl_api().multi_init();
        if (!kept.easy) kept.easy.reset(curl_api().easy_init());
        if (kept.multi && kept.easy) {
            kept.busy = true;
            s.kept = true;
            s.multi = kept.multi;
            s.curl = kept.easy.get();
        }
    }
    if (!s.kept) {
        s.multi = curl_api().multi_init();
        s.own_easy.reset(curl_api().easy_init());
        s.curl = s.own_easy.get();
    }
    if (!s.multi || !s.curl) {
        s.fail(HttpError::InvalidRequest, QStringLiteral("Could not start an HTTP request"));
        return false;
    }
    s.ex.curl = s.curl;
    configure(s.curl, s.ex, s.prepared);
    curl_api().easy_setopt(s.curl, CURLOPT_TIMEOUT_MS, 0L);
    curl_api().easy_setopt(s.curl, CURLOPT_LOW_SPEED_TIME, 0L);
    curl_api().easy_setopt(s.curl, CURLOPT_WRITEFUNCTION, &Impl::on_stream_body);
    curl_api().easy_setopt(s.curl, CURLOPT_WRITEDATA, &s);
    curl_api().easy_setopt(s.curl, CURLOPT_HEADERFUNCTION, &Impl::on_stream_header);
    curl_api().easy_setopt(s.curl, CURLOPT_HEADERDATA, &s);
    s.started = s.last_byte = std::chrono::steady_clock::now();
    if (curl_api().multi_add_handle(s.multi, s.curl) != CURLM_OK) {
        s.fail(HttpError::InvalidRequest, QStringLiteral("Could not start an HTTP request"));
        return false;
    }
    s.added = true;
    s.drive([&s] { return s.head_done; });
    if (s.response.error_kind != HttpError::None) return false;
    s.response.status = current_status(s.curl);
    return s.response.status != 0;
}

const HttpResponse& HttpStream::response() const {
    return d->response;
}

qint64 HttpStream::content_length() const {
    return d->curl && d->head_done ? announced_total(d->curl) : -1;
}

std::string_view HttpStream::next() {
    Impl& s = *d;
    s.handed.clear();
    if (!s.curl) return {};
    if (s.pending.empty() && !s.finished) {
        if (s.paused) {
            s.paused = false;
            s.last_byte = std::chrono::steady_clock::now();
            curl_api().easy_pause(s.curl, CURLPAUSE_CONT);  // may hand over the held bytes at once
        }
        s.drive([&s] { return !s.pending.empty(); });
    }
    s.handed.swap(s.pending);  // both keep their capacity: no allocation per piece
    s.handed_total += s.handed.size();
    // With the last announced byte in hand, the transfer is let finish now:
    // a caller that stops reading at the length would otherwise end it
    // unfinished, and libcurl closes a connection it cannot reuse.
    if (!s.finished && !s.handed.empty() && s.head_done) {
        const qint64 length = announced_total(s.curl);
        if (length >= 0 && s.handed_total >= quint64(length)) s.drive([] { return false; });
    }
    return s.handed;
}

bool HttpStream::complete() const {
    return d->finished && d->pending.empty() && d->response.error_kind == HttpError::None;
}

}  // namespace ostrevan
