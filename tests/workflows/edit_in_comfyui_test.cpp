/*
 * Checks how a workflow gets into a local ComfyUI as an editable page, from the small helpers up
 * to the whole preparation. Tokens, addresses and page text are compared with fixed values. The
 * upload tests queue answers at the fake server's two userdata routes and compare the requests
 * that follow, since the order of attempts is the rule being kept. The preparation tests then join
 * these steps: probe the server, upload the workflow, upload a page that points to it. The last
 * two run this as a background job and check on which thread, and whether at all, its callback
 * runs.
 */
#include "manager/workflows/edit_in_comfyui.h"

#include "manager/app/background.h"
#include "tests/support/fake_comfyui.h"
#include "tests/support/json_helpers.h"
#include "tests/support/test_home.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <optional>

namespace ostrevan {
namespace {

using test::FakeComfyUI;
using test::FakeReply;
using test::HomeTest;
using test::kRouteApiUserdata;
using test::kRouteUserdata;

// A canned answer for the fake's queues; the body is valid but empty JSON, so only the status
// matters.
FakeReply status_reply(int status) {
    FakeReply reply;
    reply.status = status;
    reply.body = "{}";
    return reply;
}

// Runs an upload and returns the text of its failure. A run that does not throw gives "<no
// error>", which no expected message equals. Only ComfyUploadError is caught, so an exception of
// another type fails the test.
std::string upload_error(const std::function<void()>& upload) {
    try {
        upload();
    } catch (const ComfyUploadError& e) {
        return e.what();
    }
    return "<no error>";
}

// ---------------------------------------------------------- token and names

TEST(EditInComfyUI, EditToken) {
    // The space and bracket between the words become a single underscore and the closing bracket
    // at the end leaves none, so "My Flow (v2)" turns into "My_Flow_v2" before the time is added.
    EXPECT_EQ(_edit_token("My Flow (v2)", 1700000000123), "My_Flow_v2-1700000000123");
    // A name with no usable character left falls back to "workflow", so the token never starts
    // with the dash.
    EXPECT_EQ(_edit_token("!!!***", 5), "workflow-5");
    EXPECT_EQ(_edit_token("", 7), "workflow-7");
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const QString token = _edit_token("flow");
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    ASSERT_TRUE(token.startsWith("flow-"));
    // Skips the five characters of "flow-". What remains must be the current time in milliseconds,
    // bracketed by the two clock readings.
    const qint64 ms = token.mid(5).toLongLong();
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
}

TEST(EditInComfyUI, UserdataAddresses) {
    struct Case {
        const char* base;
        const char* path;
        const char* api;
        const char* plain;
    };
    // The first address is the one under /api and the second the plain one; upload order and other
    // tests rely on this. Slashes in the path become %2F, which keeps the file name a single path
    // segment. Slashes at the end of the base are dropped, and other characters are encoded as
    // UTF-8 bytes, so "ü" becomes %C3%BC.
    const Case cases[] = {
        {"http://127.0.0.1:8188", "ostrevan/edit_tmp/a-1.json",
         "http://127.0.0.1:8188/api/userdata/ostrevan%2Fedit_tmp%2Fa-1.json",
         "http://127.0.0.1:8188/userdata/ostrevan%2Fedit_tmp%2Fa-1.json"},
        {"http://127.0.0.1:8188//", "a b?&#=.html",
         "http://127.0.0.1:8188/api/userdata/a%20b%3F%26%23%3D.html",
         "http://127.0.0.1:8188/userdata/a%20b%3F%26%23%3D.html"},
        {"http://h:1/", "ü~_-.x", "http://h:1/api/userdata/%C3%BC~_-.x", "http://h:1/userdata/%C3%BC~_-.x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_comfyui_userdata_urls(c.base, QString::fromUtf8(c.path)), (QStringList{c.api, c.plain}))
            << c.path;
    }
}

TEST(EditInComfyUI, BrowserAddresses) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8188/api/userdata/ostrevan%2Fedit_tmp%2Fa.html", true},
        {"http://127.4.5.6/x", true},
        {"http://localhost:8188/x", true},
        {"http://[::1]:8188/x", true},
        {"https://example.org/x", true},
        {"http://example.org/x", false},
        {"http://127.0.0.1.example.org/x", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://127.0.0.1/x", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(comfyui_page_url_allowed(c.url), c.allowed) << c.url;
    // The opener applies the same rule itself and reports the refusal by returning false.
    EXPECT_FALSE(open_comfyui_page_in_browser("file:///etc/passwd"));
}

// ------------------------------------------------------------------ uploads

class EditUploads : public HomeTest {
protected:
    void SetUp() override { fake.start(); }
    // Lists the userdata requests as "METHOD route" in the order the fake recorded them, leaving
    // out other routes.
    QStringList attempts() const {
        QStringList out;
        for (const auto& r : fake.requests()) {
            if (r.route != kRouteApiUserdata && r.route != kRouteUserdata) continue;
            out << QString::fromStdString(r.method + " " + r.route);
        }
        return out;
    }
    QString api(const QString& path = "ostrevan/x.json") const {
        return _comfyui_userdata_urls(fake.url(), path)[0];
    }
    QString plain(const QString& path = "ostrevan/x.json") const {
        return _comfyui_userdata_urls(fake.url(), path)[1];
    }
    // Uses the fixture's timings at the time of the call, so a test can shorten a timeout between
    // two uploads. Failures arrive as ComfyUploadError.
    QString upload() {
        return _upload_comfyui_userdata(fake.url(), "ostrevan/x.json", "{\"a\": 1}",
                                        "application/json; charset=utf-8", timings);
    }

    EditInComfyUITimings timings;
    FakeComfyUI fake;
};

// The order is POST then PUT at the first address, then the same at the second. A 404 or 405 moves
// on to the next attempt, and the first answer that is accepted ends the sequence. With 404 and
// 405 queued for the first address and 405 for the second, the fourth attempt, PUT on the second
// address, succeeds.
TEST_F(EditUploads, FallbackSequences) {
    struct Case {
        const char* what;
        std::vector<int> api_statuses;    // queued answers of /api/userdata
        std::vector<int> plain_statuses;  // and of /userdata
        QStringList attempts;
        bool at_api;  // which address took it
    };
    const Case cases[] = {
        {"first POST", {}, {}, {"POST /api/userdata"}, true},
        {"404 twice, then the second address",
         {404, 404},
         {},
         {"POST /api/userdata", "PUT /api/userdata", "POST /userdata"},
         false},
        {"405 then PUT", {405}, {}, {"POST /api/userdata", "PUT /api/userdata"}, true},
        {"a redirect is an answer below 400", {302}, {}, {"POST /api/userdata"}, true},
        {"PUT on the second address",
         {404, 405},
         {405},
         {"POST /api/userdata", "PUT /api/userdata", "POST /userdata", "PUT /userdata"},
         false},
    };
    for (const Case& c : cases) {
        // A fresh server for each case, so recorded requests and stored files cannot carry over
        // from the previous one.
        FakeComfyUI local;
        local.start();
        std::vector<FakeReply> api_replies, plain_replies;
        for (int s : c.api_statuses) api_replies.push_back(status_reply(s));
        for (int s : c.plain_statuses) plain_replies.push_back(status_reply(s));
        // Once the queued answers are used up, the fake handles a request itself and stores the
        // file. An empty queue therefore means that the first attempt at that address succeeds.
        local.queue_replies(kRouteApiUserdata, api_replies);
        local.queue_replies(kRouteUserdata, plain_replies);
        const QString took = _upload_comfyui_userdata(local.url(), "ostrevan/x.json", "{\"a\": 1}",
                                                      "application/json; charset=utf-8", timings);
        const QStringList urls = _comfyui_userdata_urls(local.url(), "ostrevan/x.json");
        EXPECT_EQ(took, c.at_api ? urls[0] : urls[1]) << c.what;
        QStringList seen;
        // Repeated attempts must send the same request again: the overwrite flag, content type and
        // body are checked on every one.
        for (const auto& r : local.requests()) {
            seen << QString::fromStdString(r.method + " " + r.route);
            EXPECT_EQ(r.param("overwrite"), "true") << c.what;
            EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8") << c.what;
            EXPECT_EQ(r.body, "{\"a\": 1}") << c.what;
        }
        EXPECT_EQ(seen, c.attempts) << c.what;
        // The 302 counts as success for the uploader, but it is a canned answer, so the stored
        // file is checked only in the other cases.
        if (c.api_statuses.empty() || c.api_statuses.back() != 302) {
            EXPECT_EQ(local.userdata_file("ostrevan/x.json"), std::optional<std::string>("{\"a\": 1}"))
                << c.what;
        }
    }
}

TEST_F(EditUploads, OtherErrorStatusStopsAtOnce) {
    for (int status : {500, 400, 403, 409}) {
        fake.queue_replies(kRouteApiUserdata, {status_reply(status)});
        // The fake is shared by all four statuses, so the count is taken before each upload. One
        // more request afterwards means there was no PUT and no second address.
        const size_t before = fake.requests().size();
        EXPECT_EQ(upload_error([&] { upload(); }),
                  "ComfyUI user data upload failed: HTTP " + std::to_string(status));
        EXPECT_EQ(fake.requests().size(), before + 1);
    }
}

TEST_F(EditUploads, AllAttemptsRecorded) {
    fake.queue_replies(kRouteApiUserdata, {status_reply(404), status_reply(405)});
    fake.queue_replies(kRouteUserdata, {status_reply(405), status_reply(404)});
    // Both addresses are passed to one arg() call on purpose. They contain "%2F", and a second
    // chained arg() would take the "%2" in the text already inserted for a place marker.
    EXPECT_EQ(
        QString::fromStdString(upload_error([&] { upload(); })),
        QStringLiteral("ComfyUI user data upload failed. Tried: POST %1 -> HTTP 404; PUT %1 -> HTTP 405; "
                       "POST %2 -> HTTP 405; PUT %2 -> HTTP 404")
            .arg(api(), plain()));
}

TEST_F(EditUploads, RefusedConnectionsGiveTheTriedText) {
    // Nothing listens at this address. A refused connection never delivered the request, so all
    // four attempts are made, as they are after a 404.
    const QString base = test::closed_url();
    const QString error = QString::fromStdString(upload_error([&] {
        _upload_comfyui_userdata(base, "ostrevan/x.json", "{}", "application/json; charset=utf-8", timings);
    }));
    const QStringList urls = _comfyui_userdata_urls(base, "ostrevan/x.json");
    ASSERT_TRUE(error.startsWith("ComfyUI user data upload failed. Tried: ")) << error.toStdString();
    const QStringList records =
        error.mid(QStringLiteral("ComfyUI user data upload failed. Tried: ").size()).split("; ");
    ASSERT_EQ(records.size(), 4) << error.toStdString();
    const QString prefixes[] = {"POST " + urls[0] + " -> ", "PUT " + urls[0] + " -> ",
                                "POST " + urls[1] + " -> ", "PUT " + urls[1] + " -> "};
    // The reason after the arrow comes from the network layer and may vary, so only the method,
    // the address and the presence of some text are checked.
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(records[i].startsWith(prefixes[i])) << records[i].toStdString();
        EXPECT_GT(records[i].size(), prefixes[i].size()) << "the failure's text follows";
    }
}

TEST_F(EditUploads, NoAnswerAfterSendingStopsAtOnce) {
    // Here the request was sent and the connection then closed without an answer. The server may
    // already have acted on it, so the upload fails without another attempt.
    FakeReply closed;
    closed.close = true;
    fake.queue_replies(kRouteApiUserdata, {closed});
    EXPECT_NE(upload_error([&] { upload(); }), "<no error>");
    EXPECT_TRUE(fake.wait_for_requests(kRouteApiUserdata, 1));  // recorded once its handler ends
    EXPECT_EQ(attempts(), QStringList{"POST /api/userdata"});

    FakeReply hang;
    hang.hang = true;
    fake.queue_replies(kRouteApiUserdata, {hang});
    // Shortened so that the hanging request times out soon; a timeout after sending must stop the
    // upload in the same way.
    timings.upload_timeout = std::chrono::milliseconds(300);
    const std::string timed_out = upload_error([&] { upload(); });
    // The hanging handler has to be let go first, because its request is recorded only when it
    // ends. The expected count is two since the closed request above is still on record.
    fake.release_hanging();
    EXPECT_NE(timed_out, "<no error>");
    EXPECT_TRUE(fake.wait_for_requests(kRouteApiUserdata, 2));
    EXPECT_EQ(attempts(), (QStringList{"POST /api/userdata", "POST /api/userdata"}));
}

// ------------------------------------------------------------- editor page

// The value of `var <name> = <literal>;` in the page, read back as JSON.
std::optional<QString> script_value(const QString& page, const QString& name) {
    // The match runs to the last quote and semicolon on the line, so quotes and semicolons inside
    // the literal do not cut it short. A literal broken over two lines would not match.
    const QRegularExpression re(QStringLiteral("var %1 = (\"[^\\n]*\");\\n").arg(name));
    const auto match = re.match(page);
    if (!match.hasMatch()) return std::nullopt;
    // Parsing the literal as JSON undoes its escapes and gives back the original text. Invalid
    // JSON, or a value that is not a string, counts as missing.
    const auto value = parse_json(match.captured(1).toStdString());
    if (!value || !value->is_string()) return std::nullopt;
    return qstr(value->get<std::string>());
}

// The whole number of `var <name> = <digits>;` in the page, as written.
std::optional<QString> script_number(const QString& page, const QString& name) {
    const auto match = QRegularExpression(QStringLiteral("var %1 = (\\d+);\\n").arg(name)).match(page);
    if (!match.hasMatch()) return std::nullopt;
    return match.captured(1);
}

TEST(EditorPage, NamesCannotBreakOutOfTitleOrScript) {
    // The names try to close the script or title, open a comment, and pose as the template's own
    // placeholders, which must not be filled in a second time. The third also has U+2028 and a
    // character outside the basic plane, which takes two UTF-16 units.
    const QString names[] = {
        QStringLiteral("a</script><script>alert(1)</script>"),
        QStringLiteral("<!-- \"quoted\" & 'single' </title>"),
        QStringLiteral("@URL@ @TITLE@ \u2028 Ünï \U0001F600"),
        QStringLiteral("plain"),
    };
    const QString url =
        QStringLiteral("http://127.0.0.1:8188/api/userdata/ostrevan%2Fedit_tmp%2Fa<b>&c.json");
    for (const QString& name : names) {
        const QString page = _build_comfyui_workflow_editor_html(name, url);
        // One occurrence is the page's own tag; a second would mean that the name got into the
        // markup unescaped.
        EXPECT_EQ(page.count(QStringLiteral("</script"), Qt::CaseInsensitive), 1) << name.toStdString();
        EXPECT_EQ(page.count(QStringLiteral("<script"), Qt::CaseInsensitive), 1) << name.toStdString();
        EXPECT_EQ(page.count(QStringLiteral("</title"), Qt::CaseInsensitive), 1) << name.toStdString();
        EXPECT_FALSE(page.contains(QStringLiteral("<!--"))) << name.toStdString();
        // toHtmlEscaped leaves the single quote as it is, so the expected title adds that
        // replacement itself.
        EXPECT_TRUE(page.contains(QStringLiteral("<title>Ostrevan Edit: ") +
                                  name.toHtmlEscaped().replace("'", "&#x27;") + QStringLiteral("</title>")))
            << name.toStdString();
        EXPECT_EQ(script_value(page, "WORKFLOW_NAME"), std::optional<QString>(name));
        EXPECT_EQ(script_value(page, "WORKFLOW_URL"), std::optional<QString>(url));
        // The script's literals are plain ASCII.
        const auto match = QRegularExpression(QStringLiteral("var WORKFLOW_NAME = ([^\\n]*);")).match(page);
        for (const QChar ch : match.captured(1)) EXPECT_LT(ch.unicode(), 128) << name.toStdString();
    }
}

// The page's script takes its waits from the timings it was built with, and
// finds the status box and the editor frame by their ids.
TEST(EditorPage, ScriptWaitsAsTheTimingsSay) {
    // Three different numbers, so that a page which mixed up two of the waits would fail.
    EditInComfyUITimings shortened;
    shortened.editor_wait_limit = std::chrono::milliseconds(1234);
    shortened.editor_poll = std::chrono::milliseconds(56);
    shortened.status_hide_after = std::chrono::milliseconds(789);
    const struct {
        const char* name;
        EditInComfyUITimings timings;
        const char* wait_limit;
        const char* poll;
        const char* hide_after;
    } cases[] = {{"defaults", {}, "25000", "200", "2500"}, {"shortened", shortened, "1234", "56", "789"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString page = _build_comfyui_workflow_editor_html("n", "http://127.0.0.1:1/x", c.timings);
        EXPECT_EQ(script_number(page, "WAIT_LIMIT_MS"), std::optional<QString>(c.wait_limit));
        EXPECT_EQ(script_number(page, "POLL_MS"), std::optional<QString>(c.poll));
        EXPECT_EQ(script_number(page, "HIDE_AFTER_MS"), std::optional<QString>(c.hide_after));
        EXPECT_FALSE(page.contains('@')) << "a placeholder was left in the page";
        EXPECT_TRUE(page.contains(QStringLiteral("<div id=\"status\">")));
        EXPECT_TRUE(page.contains(QStringLiteral("<iframe id=\"comfy-frame\" src=\"/\">")));
    }
}

// ------------------------------------------------------------ whole preparation

class EditPrepare : public HomeTest {
protected:
    void SetUp() override { fake.start(); }
    // The non-ASCII title lets a test see how the upload writes such characters.
    Json workflow = test::J(R"({"nodes": [{"id": 1, "title": "Ünï"}], "links": []})");
    FakeComfyUI fake;
};

TEST_F(EditPrepare, UploadsWorkflowThenPage) {
    // The slash at the end checks that the result addresses do not get a double slash.
    const QString base = fake.url() + QStringLiteral("/");
    const ComfyEditResult result = prepare_workflow_edit_in_comfy(base, "My \"Flow\"", "my flow", workflow);
    ASSERT_TRUE(result.ok) << result.warning.toStdString();
    EXPECT_TRUE(result.warning.isEmpty());
    // arg() with one argument fills only the lowest numbered marker, here %1, so the "%2F" parts
    // stay as they are. The server address is escaped because its dots would otherwise match any
    // character.
    const QRegularExpression page_re(
        QStringLiteral("^%1/api/userdata/ostrevan%2Fedit_tmp%2Fmy_flow-(\\d+)\\.html$")
            .arg(QRegularExpression::escape(fake.url())));
    const auto match = page_re.match(result.page_url);
    ASSERT_TRUE(match.hasMatch()) << result.page_url.toStdString();
    // The token is made from the id "my flow" and not from the displayed name. The workflow and
    // its page share it, so the two files differ only in their ending.
    const std::string token = "my_flow-" + match.captured(1).toStdString();
    EXPECT_EQ(result.workflow_url, fake.url() + QStringLiteral("/api/userdata/ostrevan%2Fedit_tmp%2F") +
                                       QString::fromStdString(token) + ".json");

    const auto stored = fake.userdata_file("ostrevan/edit_tmp/" + token + ".json");
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, dump_json(workflow, kJsonPretty));
    // The stored JSON is ASCII, with the title's letters written as escapes.
    EXPECT_NE(stored->find("\\u00dcn\\u00ef"), std::string::npos);
    const auto page = fake.userdata_file("ostrevan/edit_tmp/" + token + ".html");
    ASSERT_TRUE(page);
    // Building the page again from the same name and the returned workflow address must give
    // exactly the stored text, which shows that the page points to the uploaded workflow.
    EXPECT_EQ(QString::fromStdString(*page),
              _build_comfyui_workflow_editor_html("My \"Flow\"", result.workflow_url));

    const auto uploads = fake.requests_to(kRouteApiUserdata);
    // One request per file means both were accepted at the first attempt. The workflow goes first
    // because the page contains its address.
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(uploads[1].header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(opened_in_comfy_status_text("My \"Flow\""), "Opened \"My \"Flow\"\" in local ComfyUI.");
}

TEST_F(EditPrepare, UnreachableComfyUIUploadsNothing) {
    fake.set_reply(test::kRouteSystemStats, status_reply(500));
    // A server that answers its status route with 500 is treated just like one that refuses the
    // connection. The probe comes before any upload, so no file is left behind.
    for (const QString& base : {fake.url(), test::closed_url()}) {
        const ComfyEditResult result = prepare_workflow_edit_in_comfy(base, "n", "id", workflow);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.warning,
                  "Local ComfyUI is not reachable. Start your local ComfyUI first, then try again.");
        EXPECT_TRUE(result.page_url.isEmpty());
    }
    EXPECT_TRUE(fake.requests_to(kRouteApiUserdata).empty());
    EXPECT_TRUE(fake.requests_to(kRouteUserdata).empty());
}

TEST_F(EditPrepare, FailedPageUploadKeepsTheWorkflow) {
    // The workflow goes up at the second address, the page's first POST gets a 500.
    fake.queue_replies(kRouteApiUserdata, {status_reply(404), status_reply(404), status_reply(500)});
    // The two 404s use up POST and PUT at the first address, so the workflow is stored by the POST
    // at the second. The page then starts again at the first address, where the 500 ends its
    // upload at once.
    const ComfyEditResult result = prepare_workflow_edit_in_comfy(fake.url(), "n", "wf", workflow);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.warning,
              "Could not prepare the local ComfyUI editor page:\nComfyUI user data upload failed: HTTP 500");
    EXPECT_TRUE(result.page_url.isEmpty());
    // The workflow's address is still returned although the preparation failed, and it names the
    // address that really took the file.
    EXPECT_TRUE(result.workflow_url.contains("/userdata/ostrevan%2Fedit_tmp%2Fwf-"));
    const auto listing = fake.requests_to(kRouteUserdata);
    ASSERT_EQ(listing.size(), 1u);
    // The request's path without its prefix is the name under which the fake keeps the file.
    EXPECT_TRUE(fake.userdata_file(listing[0].path.substr(std::string("/userdata/").size())).has_value());
    // Two of these requests belong to the workflow and one to the page.
    EXPECT_EQ(fake.requests_to(kRouteApiUserdata).size(), 3u);
}

TEST_F(EditPrepare, RunsOffTheGuiThreadAndAnswersOnIt) {
    // The status probe is held open, so the job cannot get past its first step until the test lets
    // it.
    FakeReply slow;
    slow.hang = true;
    fake.set_reply(test::kRouteSystemStats, slow);
    QObject owner;
    std::optional<ComfyEditResult> outcome;
    QThread* answered_on = nullptr;
    start_workflow_edit_in_comfy(
        fake.url(), "n", "wf", workflow,
        [&](const ComfyEditResult& r) {
            outcome = r;
            answered_on = QThread::currentThread();
        },
        &owner);
    // The GUI thread is free while ComfyUI has not answered yet.
    QCoreApplication::processEvents();
    // Had the call done its work on this thread, it could not have returned while the probe was
    // hanging.
    EXPECT_FALSE(outcome.has_value());
    // The hanging answer is removed before the waiting request is let go, and the rest of the job
    // then runs as usual.
    fake.clear_reply(test::kRouteSystemStats);
    fake.release_hanging();
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, 20000));
    EXPECT_TRUE(outcome->ok) << outcome->warning.toStdString();
    // The callback has to arrive on the application's thread, where it may touch widgets.
    EXPECT_EQ(answered_on, QCoreApplication::instance()->thread());
}

TEST_F(EditPrepare, NoAnswerOnceTheOwnerIsGone) {
    FakeReply slow;
    slow.hang = true;
    fake.set_reply(test::kRouteSystemStats, slow);
    bool called = false;
    WorkerSignals* job = nullptr;
    {
        // The owner is destroyed at the end of this block, while the probe still hangs, so the job
        // is certain to outlive it.
        QObject owner;
        job = start_workflow_edit_in_comfy(
            fake.url(), "n", "wf", workflow, [&](const ComfyEditResult&) { called = true; }, &owner);
        ASSERT_NE(job, nullptr);
    }
    // The job cannot finish before release_hanging(), so attaching the spy here cannot miss its
    // done signal.
    QSignalSpy done(job, &WorkerSignals::done);
    fake.release_hanging();
    ASSERT_TRUE(done.wait(20000));
    // The job has reported its end by now, so the flag shows that the callback was dropped and not
    // merely that it is late.
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace ostrevan
