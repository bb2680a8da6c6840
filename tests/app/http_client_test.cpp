/*
 * Drives http_request, http_get, http_download and HttpStream against local HTTP and HTTPS
 * servers, checking both what the caller gets and what the server saw. A test registers its
 * handlers, starts the server and then sends requests, while the handlers answer on the server's
 * own threads and report back through state guarded by a mutex or kept in atomics. A handler that
 * has to stall waits on a gate, which must be open before the server can stop. Download tests also
 * look at the target file and the ".part" file beside it, and HTTPS tests send made-up host names
 * to the local port.
 */
#include "manager/app/http_client.h"

#include "tests/support/gate.h"
#include "tests/support/local_server.h"
#include "tests/support/test_home.h"
#include "tests/support/test_tls.h"

#include <QCryptographicHash>
#include <QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>

namespace ostrevan {
namespace {

using namespace std::chrono_literals;
using test::Gate;
using test::LocalServer;

// The factor 131 is odd, so the low byte runs through all 256 values before it repeats, and i /
// 977 shifts that run by one every 977 bytes. Byte 977 is therefore 244, not the 243 that the
// product alone would give. Because of the shift, a 64 KiB piece that is lost, doubled or swapped
// with its neighbour changes the content and does not pass a comparison.
QByteArray pattern_bytes(qsizetype size) {
    QByteArray out(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
    return out;
}

QString sha256_hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Members are destroyed in reverse order of declaration, after the destructor body has run. So the
// gate opens first, then the server goes, and the payload, gate, mutex and list that handlers
// refer to are still alive until it is gone. A new member that a handler uses belongs above the
// server.
class HttpClientTest : public test::HomeTest {
protected:
    // Handlers hold back on `release`; it opens before the server stops.
    ~HttpClientTest() override { release.open(); }

    // The odd 17 bytes keep the size, 3145745, from being a multiple of the piece sizes used
    // below, so a transfer in pieces ends with a short one.
    QByteArray payload = pattern_bytes(3 * 1024 * 1024 + 17);
    Gate release;
    std::mutex mutex;
    std::vector<std::string> seen;  // "METHOD path body" per request
    LocalServer server;             // last: stopped before what its handlers use goes away

    // Runs on a server thread while the test thread may read the list, hence the lock. The entry
    // keeps its trailing space when there is no body, as in "DELETE /echo ".
    void record(const httplib::Request& req) {
        std::lock_guard lock(mutex);
        seen.push_back(req.method + " " + req.path + " " + req.body);
    }
};

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
    auto echo = [this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        res.status = 201;
        res.set_header("X-Answer", "forty two");
        res.set_header("X-Got-Token", req.get_header_value("X-Token"));
        res.set_content("echo:" + req.body, "text/plain");
    };
    server.server().Get("/echo", echo);
    server.server().Post("/echo", echo);
    server.server().Put("/echo", echo);
    server.server().Delete("/echo", echo);
    server.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("nope", "text/plain");
    });
    server.start();

    struct Case {
        const char* method;
        QByteArray body;
    };
    // The order matters: the checks on the recorded requests below use the position in this list,
    // 1 for the first POST and 3 for the DELETE. The last case is a POST without a body, which
    // must still go out as a POST and be answered.
    for (const Case& c : {Case{"GET", {}}, Case{"POST", "{\"a\": 1}"}, Case{"PUT", "x"}, Case{"DELETE", {}},
                          Case{"POST", {}}}) {
        SCOPED_TRACE(c.method);
        HttpRequest req;
        req.method = QString::fromLatin1(c.method);
        req.url = server.url() + QStringLiteral("/echo");
        req.headers = {{QStringLiteral("X-Token"), QStringLiteral("abc")}};
        req.body = c.body;
        const HttpResponse resp = http_request(req);
        EXPECT_EQ(resp.error_kind, HttpError::None) << resp.error.toStdString();
        EXPECT_TRUE(resp.ok());
        EXPECT_EQ(resp.status, 201);
        EXPECT_EQ(resp.body, QByteArray("echo:") + c.body);
        // Header names are looked up without regard to case: the server sent "X-Answer" and
        // "X-Got-Token", and both are asked for here in another spelling. An absent header gives
        // an empty string.
        EXPECT_EQ(resp.header(QStringLiteral("x-answer")), QStringLiteral("forty two"));
        EXPECT_EQ(resp.header(QStringLiteral("X-GOT-TOKEN")), QStringLiteral("abc"));
        EXPECT_TRUE(resp.header(QStringLiteral("X-Absent")).isEmpty());
    }
    {
        // Five entries for five cases also shows that no request was sent twice. The handler for
        // /missing does not record, so it has no part in this count.
        std::lock_guard lock(mutex);
        ASSERT_EQ(seen.size(), 5u);
        EXPECT_EQ(seen[1], "POST /echo {\"a\": 1}");
        EXPECT_EQ(seen[3], "DELETE /echo ");
    }

    // A status that is not 2xx is an answer, not a transport failure.
    const HttpResponse missing = http_get(server.url() + QStringLiteral("/missing"), 5s);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.error_kind, HttpError::None);
    EXPECT_FALSE(missing.ok());
    EXPECT_EQ(missing.body, "nope");
}

TEST_F(HttpClientTest, AKeptConnectionServesTheNextRequestAndForgetsTheLastOne) {
    // Each answer names the client's port (one per connection), the method,
    // the body and the test header as the server saw them.
    auto peer = [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(std::to_string(req.remote_port) + " " + req.method + " [" + req.body + "] [" +
                            req.get_header_value("X-Token") + "]",
                        "text/plain");
    };
    server.server().Get("/peer", peer);
    server.server().Post("/peer", peer);
    server.start();
    LocalServer closing;  // ends every connection as soon as it has answered
    closing.server().set_keep_alive_timeout(0);
    closing.server().Get("/peer", peer);
    closing.start();

    // Sends one request and splits the answer at its first space. "50123 POST [first] [abc]"
    // becomes the pair "50123" and "POST [first] [abc]", so the connection and the request's
    // content can be compared separately. With a body the request is a POST with the test header;
    // without one it keeps the default method and sends neither.
    auto ask = [](const QString& url, bool reuse, const QByteArray& body = {}) {
        HttpRequest req;
        req.url = url + QStringLiteral("/peer");
        req.reuse_connection = reuse;
        if (!body.isEmpty()) {
            req.method = QStringLiteral("POST");
            req.body = body;
            req.headers = {{QStringLiteral("X-Token"), QStringLiteral("abc")}};
        }
        const HttpResponse resp = http_request(req);
        EXPECT_EQ(resp.status, 200) << resp.error.toStdString();
        const QList<QByteArray> words = resp.body.split(' ');
        return std::make_pair(words.value(0), resp.body.mid(words.value(0).size() + 1));
    };

    // The request with the most options goes first, because the one after it on the same
    // connection must show none of them: no POST, no body, no header.
    const auto posted = ask(server.url(), true, "first");
    EXPECT_EQ(posted.second, "POST [first] [abc]");
    const auto next = ask(server.url(), true);
    EXPECT_EQ(next.first, posted.first);                      // the same connection
    EXPECT_EQ(next.second, "GET [] []");                      // nothing of the last request's options
    // The client's port identifies the connection here: while the kept one is still open its port
    // is taken, so a second connection to the same server has to show another.
    EXPECT_NE(ask(server.url(), false).first, posted.first);  // without the flag: a connection of its own

    // The peer closes an idle kept connection: the next request still gets
    // through, on a new connection when it must.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(closing.url(), true).second, "GET [] []") << i;
}

TEST_F(HttpClientTest, AStreamReadToItsLengthIsCompleteAndKeepsItsConnection) {
    // A caller that stops at the announced length (as a proxy passing the
    // answer on does) has the whole answer, and the next request goes over
    // the same connection. Each answer names the client's port.
    server.server().set_keep_alive_max_count(1000);
    // Long enough for a loaded machine between two requests of the loop.
    server.server().set_keep_alive_timeout(3);
    const QByteArray small = payload.left(100 * 1024);
    const QByteArray medium = payload.left(1024 * 1024);
    // The sizes "small" and "medium" are matched by name and anything else gets the whole payload,
    // which is how "large" is served.
    server.server().Get("/sized", [&](const httplib::Request& req, httplib::Response& res) {
        const QByteArray& body = req.get_param_value("size") == "small"    ? small
                                 : req.get_param_value("size") == "medium" ? medium
                                                                           : payload;
        res.set_header("X-Port", std::to_string(req.remote_port));
        res.set_content(body.constData(), size_t(body.size()), "application/octet-stream");
    });
    server.start();

    // Whether the last bytes come while the transfer is paused (the piece
    // before them not yet taken) varies with timing: the large answer, which
    // pauses most, is asked for most often.
    struct Case {
        const char* size;
        const QByteArray* body;
        int rounds;
    };
    const Case cases[] = {{"small", &small, 4}, {"medium", &medium, 8}, {"large", &payload, 40}};
    std::set<QString> ports;
    // This makes 4 + 8 + 40 = 52 requests, which is why the server's limit of requests per
    // connection is raised well above that: if the server closed the connection on reaching its
    // limit, a second port would turn up in the set.
    for (const Case& c : cases) {
        for (int round = 0; round < c.rounds; ++round) {
            HttpRequest req;
            req.url = server.url() + QStringLiteral("/sized?size=") + QString::fromLatin1(c.size);
            req.reuse_connection = true;
            // The stream lives for one round, so it is destroyed before the next one opens, and
            // its connection can be taken up again.
            HttpStream stream(req);
            ASSERT_TRUE(stream.open()) << stream.response().error.toStdString();
            ASSERT_EQ(stream.content_length(), c.body->size());
            QByteArray got;
            // The loop ends on the byte count and does not call next() once more to see the end of
            // the answer. That is the point of the test: complete() must already be true at this
            // moment.
            while (got.size() < c.body->size()) {
                const std::string_view piece = stream.next();
                // An empty piece before the full length means that nothing more will come. Leaving
                // the loop lets the comparison below report the short answer, where going on could
                // spin forever.
                if (piece.empty()) break;
                // The bytes are copied before next() is called again, so nothing here depends on
                // how long the view stays valid.
                got.append(piece.data(), qsizetype(piece.size()));
            }
            ASSERT_EQ(got, *c.body) << c.size;
            EXPECT_TRUE(stream.complete()) << c.size << " in round " << round;
            ports.insert(stream.response().header(QStringLiteral("X-Port")));
        }
    }
    // One port over all rounds and sizes means that every stream left its connection fit for the
    // next request.
    EXPECT_EQ(ports.size(), 1u);
}

TEST_F(HttpClientTest, TotalTimeOutEndsAnUnansweredRequest) {
    std::atomic<int> arrived{0};
    // The count goes up before the wait, so it tells that the request reached the server and that
    // the time-out was spent waiting for an answer, not connecting.
    server.server().Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
        ++arrived;
        release.wait();
        res.set_content("late", "text/plain");
    });
    server.start();

    HttpRequest req;
    req.url = server.url() + QStringLiteral("/hang");
    req.timeout = 300ms;
    const HttpResponse resp = http_request(req);
    // The gate opens after http_request has returned. Opened earlier, it would let the "late"
    // answer through and there would be no time-out to see. The handler thread needs it open to
    // finish.
    release.open();
    EXPECT_EQ(arrived.load(), 1);
    // Status 0 stands for no answer at all, which keeps a transport failure apart from an HTTP
    // error such as 404.
    EXPECT_EQ(resp.status, 0);
    EXPECT_EQ(resp.error_kind, HttpError::Timeout);
    EXPECT_FALSE(resp.error.isEmpty());
    EXPECT_FALSE(resp.ok());
}

TEST_F(HttpClientTest, RefusedConnectionFailsAtOnceNotAtTheTimeOut) {
    HttpRequest req;
    req.url = test::closed_url() + QStringLiteral("/system_stats");
    // Both limits are far longer than a refusal takes, so the error kind tells the two outcomes
    // apart without measuring any time.
    req.connect_timeout = 60s;
    req.timeout = 60s;
    const HttpResponse resp = http_request(req);
    // Refused, not timed out: a wait for the time-out would end as one.
    EXPECT_EQ(resp.status, 0);
    EXPECT_EQ(resp.error_kind, HttpError::Connect) << resp.error.toStdString();

    // A URL with the file scheme ends as InvalidRequest, a kind of its own, so a caller can tell a
    // request that cannot be made from a server that cannot be reached.
    HttpRequest bad;
    bad.url = QStringLiteral("file:///etc/passwd");
    EXPECT_EQ(http_request(bad).error_kind, HttpError::InvalidRequest);
}

TEST_F(HttpClientTest, FollowsRedirectsUpToTheLimit) {
    server.server().Get("/start", [](const httplib::Request&, httplib::Response& res) {
        // Without a status argument the redirect is a 302, which the check with redirects switched
        // off relies on. The next hop uses 301, so both codes are followed on the way to /end.
        res.set_redirect("/middle");
        res.set_header("X-Hop", "start");
    });
    server.server().Get(
        "/middle", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/end", 301); });
    server.server().Get("/end", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("arrived", "text/plain");
    });
    server.server().Get("/loop",
                        [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    server.server().Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("file:///etc/passwd");
    });
    server.start();

    HttpRequest req;
    req.url = server.url() + QStringLiteral("/start");
    HttpResponse resp = http_request(req);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "arrived");
    EXPECT_EQ(resp.effective_url, server.url() + QStringLiteral("/end"));
    EXPECT_TRUE(resp.header(QStringLiteral("X-Hop")).isEmpty()) << "headers are those of the last answer";

    // The same request object is used again with one option changed. The redirect itself is now
    // the answer, and its Location is the text the server sent, "/middle", not joined with the
    // server's address.
    req.follow_redirects = false;
    resp = http_request(req);
    EXPECT_EQ(resp.status, 302);
    EXPECT_EQ(resp.header(QStringLiteral("Location")), QStringLiteral("/middle"));

    // Following has to be switched on again because the object still carries the setting from
    // above. The route redirects to itself, so it is the limit of 3 that ends the chain.
    req.follow_redirects = true;
    req.max_redirects = 3;
    req.url = server.url() + QStringLiteral("/loop");
    resp = http_request(req);
    EXPECT_EQ(resp.error_kind, HttpError::TooManyRedirects);
    EXPECT_FALSE(resp.ok());

    // One hop is within the limit of 3 still set on the request, so the limit is not what stops
    // it. The exact error kind is left open; what counts is that the transfer fails and the body
    // holds nothing from the local file.
    req.url = server.url() + QStringLiteral("/to-file");
    resp = http_request(req);
    EXPECT_FALSE(resp.ok());
    EXPECT_NE(resp.error_kind, HttpError::None);
    EXPECT_TRUE(resp.body.isEmpty());
}

// Adds nothing to its base; it gives the download tests a suite name of their own while they share
// the same server, payload and gate.
class HttpDownloadTest : public HttpClientTest {};

TEST_F(HttpDownloadTest, StreamsIntoTheTargetWithHashAndProgress) {
    server.server().Get("/sized", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(payload.constData(), static_cast<size_t>(payload.size()), "application/octet-stream");
    });
    server.server().Get("/chunked", [this](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
                // The offset grows by what was written. With 3145745 bytes, 48 calls write 64 KiB
                // each, the 49th writes the last 17 bytes, and the 50th finds nothing left and
                // calls done(), which ends the chunked body. Without done() the client would go on
                // waiting for more.
                const size_t left = static_cast<size_t>(payload.size()) - offset;
                if (left == 0) {
                    sink.done();
                    return true;
                }
                return sink.write(payload.constData() + offset, std::min<size_t>(left, 64 * 1024));
            });
    });
    server.server().Get(
        "/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
    server.start();

    // The expected total is what the progress callback must report: the announced length, or -1
    // for the chunked answer, which carries no length.
    struct Case {
        const char* route;
        qint64 expected_total;
        QByteArray body;
    };
    for (const Case& c :
         {Case{"/sized", payload.size(), payload}, Case{"/chunked", -1, payload}, Case{"/empty", 0, {}}}) {
        SCOPED_TRACE(c.route);
        const QString target =
            home.file(QStringLiteral("downloads-%1.bin").arg(QString::fromLatin1(c.route + 1)));
        // The target exists beforehand, so the download has to replace the old content, even when
        // the new content is empty. The index c.route + 1 skips the leading slash: "/sized" gives
        // "downloads-sized.bin".
        home.write(QStringLiteral("downloads-%1.bin").arg(QString::fromLatin1(c.route + 1)), "old content");

        std::vector<std::pair<qint64, qint64>> calls;
        DownloadOptions opts;
        opts.progress = [&](qint64 got, qint64 total) { calls.emplace_back(got, total); };
        opts.expected_sha256 = sha256_hex(c.body).toUpper();  // case is ignored
        HttpRequest req;
        req.url = server.url() + QString::fromLatin1(c.route);
        const DownloadResult r = http_download(req, target, opts);

        ASSERT_TRUE(r.ok()) << r.response.error.toStdString();
        EXPECT_EQ(r.bytes, c.body.size());
        EXPECT_EQ(r.sha256, sha256_hex(c.body));
        // The content went to the file, so the response does not hold a second copy of it in
        // memory.
        EXPECT_TRUE(r.response.body.isEmpty());
        QFile f(target);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_TRUE(f.readAll() == c.body);
        EXPECT_FALSE(QFile::exists(target + QStringLiteral(".part")));

        // An empty body may end without any progress report, so the checks on the reports are left
        // out for it.
        if (c.body.isEmpty()) continue;
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().first, c.body.size());
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].second, c.expected_total);
            // Counts must rise strictly: a report that repeats the previous count fails here, as
            // does one that goes back. The last report has to reach the full size.
            if (i > 0) {
                EXPECT_GT(calls[i].first, calls[i - 1].first);
            }
        }
    }
}

TEST_F(HttpDownloadTest, AFailedDownloadLeavesNoPartialTarget) {
    server.server().Get("/cut", [this](const httplib::Request&, httplib::Response& res) {
        // Announces the whole size, sends half, then drops the connection.
        res.set_content_provider(static_cast<size_t>(payload.size()), "application/octet-stream",
                                 [this](size_t offset, size_t, httplib::DataSink& sink) {
                                     // Half of the payload is 1572872 bytes. Six pieces of 256 KiB
                                     // come to 1572864, just short of it, so a seventh is written
                                     // and the call at offset 1835008 returns false. That drops
                                     // the connection with 1310737 announced bytes still owed.
                                     if (offset >= static_cast<size_t>(payload.size() / 2)) return false;
                                     return sink.write(payload.constData() + offset, 256 * 1024);
                                 });
    });
    server.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("not here", "text/plain");
    });
    server.server().Get("/ok", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(payload.constData(), static_cast<size_t>(payload.size()), "application/octet-stream");
    });
    server.start();

    // A regular file stands where the last case needs a folder, so "blocker/model.bin" cannot be
    // created. Unlike taking away write permission, this also fails for a user who may write
    // everywhere.
    home.write(QStringLiteral("blocker"), "a regular file");
    struct Case {
        const char* name;
        const char* route;
        QString target;
        QString expected_sha;
        HttpError kind;
        int status;
    };
    const QString kept = home.file(QStringLiteral("model.bin"));
    const std::vector<Case> cases = {
        {"cut midway", "/cut", kept, {}, HttpError::Transfer, 200},
        {"not found", "/missing", kept, {}, HttpError::Status, 404},
        {"hash mismatch", "/ok", kept, QString(64, QLatin1Char('0')), HttpError::HashMismatch, 200},
        {"unwritable folder",
         "/ok",
         home.file(QStringLiteral("blocker/model.bin")),
         {},
         HttpError::File,
         200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, so that damage done by one case cannot hide or cause a
        // failure in the next.
        home.write(QStringLiteral("model.bin"), "previous model");
        HttpRequest req;
        req.url = server.url() + QString::fromLatin1(c.route);
        DownloadOptions opts;
        opts.expected_sha256 = c.expected_sha;
        const DownloadResult r = http_download(req, c.target, opts);
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.response.error_kind, c.kind) << r.response.error.toStdString();
        // The status is the server's answer and stays 200 when the failure came afterwards, in the
        // transfer, the hash or the file. The error kind, not the status, tells whether the
        // download worked.
        EXPECT_EQ(r.response.status, c.status);
        EXPECT_FALSE(r.response.error.isEmpty());
        // No hash is reported for a failed download, not even when it was computed: on a mismatch
        // it shows up in the error text alone, where both hashes are cut to 16 digits.
        EXPECT_TRUE(r.sha256.isEmpty());
        EXPECT_EQ(home.read(QStringLiteral("model.bin")), "previous model");
        EXPECT_FALSE(QFile::exists(c.target + QStringLiteral(".part")));
        if (c.kind == HttpError::HashMismatch) {
            EXPECT_EQ(r.response.error,
                      QStringLiteral("Hash mismatch: expected 0000000000000000..., got %1...")
                          .arg(sha256_hex(payload).left(16)));
        }
        // The text of an error answer is handed to the caller in the response body and does not go
        // into the target, which still holds the previous model.
        if (c.kind == HttpError::Status) {
            EXPECT_EQ(r.response.body, "not here");
        }
    }
}

TEST_F(HttpDownloadTest, CancelStopsADownloadAndRemovesThePart) {
    server.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [&](size_t offset, httplib::DataSink& sink) {
                                             // The first 64 KiB go out at once and the second call
                                             // blocks, so the download has begun but cannot finish
                                             // by itself. The provider has no end of its own: once
                                             // the gate is open it stops when a write to the
                                             // departed client fails.
                                             if (offset > 0)
                                                 release.wait();  // the rest only after the test is done
                                             return sink.write(payload.constData(), 64 * 1024);
                                         });
    });
    server.start();

    std::atomic<bool> cancel{false};
    HttpRequest req;
    req.url = server.url() + QStringLiteral("/slow");
    req.cancel = &cancel;
    DownloadOptions opts;
    // Cancelling from the first report that counts any bytes makes sure that data had arrived, so
    // there is something to clean up. The flag is atomic because the transfer reads it while it is
    // running.
    opts.progress = [&](qint64 got, qint64) {
        if (got > 0) cancel = true;
    };
    const QString target = home.file(QStringLiteral("slow.bin"));
    const DownloadResult r = http_download(req, target, opts);
    // The download returned while the server was still holding back the rest, so cancelling does
    // not wait for more data. Opening the gate lets the blocked handler thread end.
    release.open();
    EXPECT_EQ(r.response.error_kind, HttpError::Cancelled);
    EXPECT_FALSE(QFile::exists(target));
    EXPECT_FALSE(QFile::exists(target + QStringLiteral(".part")));
}

// An answer read whole stops at its limit: one that never ends, and one
// that announces more than the limit, end the transfer as TooLarge with
// nothing of the body kept; a download stops writing at its own limit.
TEST_F(HttpDownloadTest, AnswersPastTheirLimitEndTheTransferAndKeepNothing) {
    std::atomic<int> endless_served{0};
    // Builds a handler for the given status. The status is captured by value because this
    // parameter is gone by the time a request arrives. The provider never calls done(), so the
    // answer ends when the client hangs up and the write fails.
    const auto endless = [&](int status) {
        return [&, status](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            ++endless_served;
            res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
                return sink.write(payload.constData(), 64 * 1024);
            });
        };
    };
    server.server().Get("/endless", endless(200));
    server.server().Get("/endless-missing", endless(404));
    server.server().Get("/sized", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(payload.constData(), static_cast<size_t>(payload.size()), "application/octet-stream");
    });
    server.server().Get("/small", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("0123456789", "text/plain");
    });
    server.server().Get("/small-missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("0123456789", "text/plain");
    });
    server.start();

    // The limit itself is still allowed: ten bytes pass a limit of 10 and fail one of 9, and the
    // payload passes a limit of exactly its own size.
    const struct {
        const char* route;
        qint64 limit;
        HttpError kind;
        QByteArray body;
    } requests[] = {
        {"/endless", 256 * 1024, HttpError::TooLarge, {}},
        {"/sized", 1024 * 1024, HttpError::TooLarge, {}},  // announced above the limit
        {"/sized", payload.size(), HttpError::None, payload},
        {"/small", 10, HttpError::None, "0123456789"},
        {"/small", 9, HttpError::TooLarge, {}},
    };
    for (const auto& c : requests) {
        SCOPED_TRACE(std::string(c.route) + " within " + std::to_string(c.limit));
        HttpRequest req;
        req.url = server.url() + QString::fromLatin1(c.route);
        req.max_body_bytes = c.limit;
        const HttpResponse resp = http_request(req);
        EXPECT_EQ(resp.error_kind, c.kind) << resp.error.toStdString();
        EXPECT_TRUE(resp.body == c.body);
        if (c.kind == HttpError::TooLarge) {
            // The limit is named in the largest fitting form for 1048576, "1 MiB", and in plain
            // bytes for the others, such as "262144 bytes" or "9 bytes".
            EXPECT_EQ(resp.error, QStringLiteral("The answer is larger than %1")
                                      .arg(c.limit == 1024 * 1024 ? QStringLiteral("1 MiB")
                                                                  : QStringLiteral("%1 bytes").arg(c.limit)));
            EXPECT_FALSE(resp.ok());
        }
    }

    const struct {
        const char* route;
        qint64 file_limit;
        qint64 body_limit;  // of an error answer
        HttpError kind;
    } downloads[] = {
        {"/endless", 256 * 1024, HTTP_DEFAULT_BODY_LIMIT, HttpError::TooLarge},
        {"/sized", 1024 * 1024, HTTP_DEFAULT_BODY_LIMIT, HttpError::TooLarge},
        {"/sized", payload.size(), HTTP_DEFAULT_BODY_LIMIT, HttpError::None},
        // An error answer cut off at its limit keeps its status.
        {"/endless-missing", 0, 1024, HttpError::Status},
        {"/small-missing", 0, 1024, HttpError::Status},
    };
    for (const auto& c : downloads) {
        SCOPED_TRACE(std::string("download ") + c.route + " within " + std::to_string(c.file_limit));
        HttpRequest req;
        req.url = server.url() + QString::fromLatin1(c.route);
        // Two limits apply to a download: this one to the text of an error answer, and max_bytes
        // below to what goes into the file. The rows with a file limit of 0 expect a 404, so no
        // file is written for them.
        req.max_body_bytes = c.body_limit;
        DownloadOptions opts;
        opts.max_bytes = c.file_limit;
        qint64 most = 0;
        opts.progress = [&most](qint64 got, qint64) { most = std::max(most, got); };
        const QString target = home.file(QStringLiteral("limited.bin"));
        // All cases share one file name. The third one succeeds and leaves its file behind, which
        // would make the existence check of the next case fail.
        QFile::remove(target);
        const DownloadResult r = http_download(req, target, opts);
        EXPECT_EQ(r.response.error_kind, c.kind) << r.response.error.toStdString();
        if (c.file_limit > 0) {
            // Progress must not report more than the limit even for the endless answer, so the
            // piece that crosses the limit is not counted as received.
            EXPECT_LE(most, c.file_limit);
        }
        EXPECT_EQ(QFile::exists(target), c.kind == HttpError::None);
        EXPECT_FALSE(QFile::exists(target + QStringLiteral(".part")));
        if (c.kind == HttpError::Status) {
            EXPECT_EQ(r.response.status, 404);
        }
    }
    // One plain request and two downloads went to the endless routes. A higher count would mean
    // that an answer cut off at its limit had been asked for again.
    EXPECT_EQ(endless_served.load(), 3);
}

// HTTPS for any host name: the test CA signs a certificate for made-up names
// and connect-to sends those names to the local server.
class HttpsTest : public test::HomeTest {
protected:
    // The server is declared before the mutex and the host list, so by default it would be
    // destroyed after them while a handler might still use both. Resetting it here stops it first.
    ~HttpsTest() override { server.reset(); }

    // The certificates come first because the server is built from their files. The wildcard
    // stands for one label, so it covers both "cdn.hub.example.test" and "api.hub.example.test".
    void SetUp() override {
        certs = test::make_test_certificates(
            home.path(), {QStringLiteral("models.example.test"), QStringLiteral("*.hub.example.test")});
        server = std::make_unique<LocalServer>(certs.cert_file, certs.key_file);
        server->server().Get("/file", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            hosts.push_back(req.get_header_value("Host") + " auth=" + req.get_header_value("Authorization"));
            res.set_content("secret-free", "text/plain");
        });
        server->server().Get("/elsewhere", [this](const httplib::Request& req, httplib::Response& res) {
            {
                // The block releases the lock as soon as the entry is stored. An entry reads "host
                // auth=value", and a missing Authorization header leaves nothing after the equals
                // sign.
                std::lock_guard lock(mutex);
                hosts.push_back(req.get_header_value("Host") +
                                " auth=" + req.get_header_value("Authorization"));
            }
            res.set_redirect("https://cdn.hub.example.test/file");
        });
        server->start();
    }

    // Each entry has the form host:port:new-host:new-port. A request for models.example.test on
    // 443, the default HTTPS port, connects to the local server instead, while the certificate
    // check and the Host header still use the name in the URL. The name outside the certificate is
    // routed too, so that its case fails on the certificate and not on the lookup.
    QStringList route_all() const {
        const QString port = QString::number(server->port());
        return {QStringLiteral("models.example.test:443:127.0.0.1:") + port,
                QStringLiteral("cdn.hub.example.test:443:127.0.0.1:") + port,
                QStringLiteral("api.hub.example.test:443:127.0.0.1:") + port,
                QStringLiteral("other.example.org:443:127.0.0.1:") + port};
    }

    test::TestCertificates certs;
    std::unique_ptr<LocalServer> server;
    std::mutex mutex;
    std::vector<std::string> hosts;
};

TEST_F(HttpsTest, TrustsTheGivenBundleAndChecksTheHostName) {
    struct Case {
        const char* url;
        bool with_bundle;
        HttpError kind;
    };
    for (const Case& c :
         {Case{"https://models.example.test/file", true, HttpError::None},
          Case{"https://cdn.hub.example.test/file", true, HttpError::None},
          Case{"https://other.example.org/file", true, HttpError::Tls},        // name not in the certificate
          Case{"https://models.example.test/file", false, HttpError::Tls}}) {  // CA not trusted
        SCOPED_TRACE(std::string(c.url) + (c.with_bundle ? " with bundle" : " without bundle"));
        HttpRequest req;
        req.url = QString::fromLatin1(c.url);
        req.connect_to = route_all();
        if (c.with_bundle) req.ca_bundle = certs.ca_file;
        const HttpResponse resp = http_request(req);
        EXPECT_EQ(resp.error_kind, c.kind) << resp.error.toStdString();
        if (c.kind == HttpError::None) {
            EXPECT_EQ(resp.status, 200);
            EXPECT_EQ(resp.body, "secret-free");
        } else {
            // The handshake failed before any HTTP was exchanged, so there is no status to report.
            EXPECT_EQ(resp.status, 0);
        }
    }
}

TEST_F(HttpsTest, UsesSslCertFileWhenNoBundleIsGiven) {
    const QByteArray old = qgetenv("SSL_CERT_FILE");
    // An unset variable and an empty one both read as an empty value, so whether it was set has to
    // be remembered separately to restore it exactly.
    const bool had = qEnvironmentVariableIsSet("SSL_CERT_FILE");
    qputenv("SSL_CERT_FILE", certs.ca_file.toLocal8Bit());
    HttpRequest req;
    req.url = QStringLiteral("https://models.example.test/file");
    req.connect_to = route_all();
    const HttpResponse resp = http_request(req);
    // The environment belongs to the whole process. It is put back right after the request and
    // before the check, so later tests see it as it was.
    if (had) {
        qputenv("SSL_CERT_FILE", old);
    } else {
        qunsetenv("SSL_CERT_FILE");
    }
    EXPECT_TRUE(resp.ok()) << resp.error.toStdString();
}

TEST_F(HttpsTest, AuthorizationDoesNotFollowARedirectToAnotherHost) {
    HttpRequest req;
    req.url = QStringLiteral("https://api.hub.example.test/elsewhere");
    req.connect_to = route_all();
    req.ca_bundle = certs.ca_file;
    req.headers = {{QStringLiteral("Authorization"), QStringLiteral("Bearer hub-token")}};
    const HttpResponse resp = http_request(req);
    ASSERT_TRUE(resp.ok()) << resp.error.toStdString();
    // Both hosts match the same wildcard and reach the same server, so the handshake succeeds
    // after the redirect and the change of host name is all that can make the client drop the
    // header.
    EXPECT_EQ(resp.effective_url, QStringLiteral("https://cdn.hub.example.test/file"));
    std::lock_guard lock(mutex);
    // The order is that of the hops: the first entry shows that the token was really sent, and
    // without it the empty value in the second would prove nothing.
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(hosts[0], "api.hub.example.test auth=Bearer hub-token");
    EXPECT_EQ(hosts[1], "cdn.hub.example.test auth=");
}

// The program loads the HTTP library first thing with one setting for the
// libraries it pulls in: the environment that later processes inherit is
// left as it was, whether the user had set that variable or not, and
// requests work after it.
TEST_F(HttpClientTest, LoadingTheLibraryLeavesTheEnvironmentAsItWas) {
    const char* const name = "GNUTLS_NO_IMPLICIT_INIT";
    const QByteArray kept = qgetenv(name);
    const bool was_set = qEnvironmentVariableIsSet(name);
    // The cast gives both list elements the type const char*; a bare nullptr next to a string
    // literal would leave the type of the list undeduced. The null entry stands for a variable
    // that is not set.
    for (const char* before : {static_cast<const char*>(nullptr), "0"}) {
        SCOPED_TRACE(before ? before : "(unset)");
        if (before) {
            qputenv(name, before);
        } else {
            qunsetenv(name);
        }
        load_http_library();
        // Being set is checked apart from the value, because a variable left behind empty would
        // read the same as one that is not there.
        EXPECT_EQ(qEnvironmentVariableIsSet(name), before != nullptr);
        if (before) {
            EXPECT_EQ(qgetenv(name), QByteArray(before));
        }
    }
    // Restores what was there before the loop, whose last round left the value "0" behind. This
    // comes before the request, so that runs in the user's own environment.
    if (was_set) {
        qputenv(name, kept);
    } else {
        qunsetenv(name);
    }

    server.server().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("hello", "text/plain");
    });
    server.start();
    const HttpResponse resp = http_get(server.url() + QStringLiteral("/hello"), 5s);
    EXPECT_EQ(resp.error_kind, HttpError::None) << resp.error.toStdString();
    EXPECT_EQ(resp.body, "hello");
}

}  // namespace
}  // namespace ostrevan
