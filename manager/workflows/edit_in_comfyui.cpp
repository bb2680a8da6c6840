/*
 * Uploads two files to ComfyUI's user data: the workflow as JSON, then an HTML page with the
 * JSON's address written into it. That order is fixed, because the address is known only once the
 * first upload has succeeded. One token names both files. Upload errors travel as ComfyUploadError
 * up to the preparation step, which turns them into warning text in its result. The worker variant
 * runs the same blocking preparation with its own copies of the arguments.
 */
#include "manager/workflows/edit_in_comfyui.h"

#include "manager/app/background.h"
#include "manager/app/http_client.h"
#include "manager/app/url_rules.h"
#include "manager/engine/comfy_api.h"
#include "manager/workflows/workflow_meta.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QFile>
#include <QHash>
#include <QUrl>

#include <algorithm>

namespace ostrevan {

namespace {

QString without_trailing_slashes(QString url) {
    while (url.endsWith(QLatin1Char('/'))) url.chop(1);
    return url;
}

// A JSON string literal that can stand inside a <script> element: besides
// JSON's own escapes (non-ASCII too), "<", ">" and "&" become \u escapes, so
// no value can close the element or open a comment.
QString script_string_literal(const QString& text) {
    QString literal = qstr(dump_json(Json(u8(text)), kJsonCompact));
    literal.replace(QLatin1Char('<'), QLatin1String("\\u003c"));
    literal.replace(QLatin1Char('>'), QLatin1String("\\u003e"));
    literal.replace(QLatin1Char('&'), QLatin1String("\\u0026"));
    return literal;
}

QString html_escaped(const QString& text) {
    QString out = text.toHtmlEscaped();  // & < > "
    // Must follow toHtmlEscaped: done first, the "&" of "&#x27;" would itself be escaped and the
    // page would show the entity as text.
    out.replace(QLatin1Char('\''), QLatin1String("&#x27;"));
    return out;
}

// Failures to reach the peer at all: the next address or method may work.
bool is_connect_failure(HttpError kind) {
    // A timeout is left out on purpose: the peer may already hold the body, so the upload stops
    // there instead of sending it again.
    return kind == HttpError::Connect || kind == HttpError::Resolve || kind == HttpError::InvalidRequest ||
           kind == HttpError::Tls;
}

// The editor page's template, built into the program from
// edit_in_comfyui.html; @NAME@ marks a value put in.
QString editor_page_template() {
    QFile file(QStringLiteral(":/ostrevan/workflows/edit_in_comfyui.html"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

}  // namespace

// The time keeps repeated edits of one workflow in separate files. A slug of "portrait" at
// 1700000000000 gives "portrait-1700000000000".
QString _edit_token(const QString& workflow_id, qint64 now_ms) {
    return _slugify_workflow_id(workflow_id) + QLatin1Char('-') + QString::number(now_ms);
}

QString _edit_token(const QString& workflow_id) {
    return _edit_token(workflow_id, QDateTime::currentMSecsSinceEpoch());
}

QStringList _comfyui_userdata_urls(const QString& base_url, const QString& relative_path) {
    const QString base = without_trailing_slashes(base_url);
    // The slashes are encoded too, so the path travels as one URL segment:
    // "ostrevan/edit_tmp/a-1.json" becomes "ostrevan%2Fedit_tmp%2Fa-1.json".
    const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(relative_path));
    return {base + QStringLiteral("/api/userdata/") + encoded, base + QStringLiteral("/userdata/") + encoded};
}

QString _upload_comfyui_userdata(const QString& base_url, const QString& relative_path,
                                 const QByteArray& body, const QString& content_type,
                                 const EditInComfyUITimings& timings) {
    QStringList tried;
    for (const QString& url : _comfyui_userdata_urls(base_url, relative_path)) {
        // At most four attempts: POST and PUT at the "/api" address, then both at the plain one.
        // The first success returns at once.
        for (const QString& method : {QStringLiteral("POST"), QStringLiteral("PUT")}) {
            HttpRequest request;
            request.method = method;
            // The query belongs to the upload alone. The returned address lacks it, since that one
            // is later used to fetch the file.
            request.url = url + QStringLiteral("?overwrite=true");
            request.headers = {{QStringLiteral("Content-Type"), content_type}};
            request.body = body;
            request.timeout = timings.upload_timeout;
            request.connect_timeout = timings.upload_timeout;
            // An answer below 400 is taken as it is, redirects included.
            request.follow_redirects = false;
            const HttpResponse response = http_request(request);
            if (response.error_kind == HttpError::None && response.status > 0) {
                if (response.status < 400) return url;
                // 404 and 405 say that this address or method is not offered, so the next
                // combination may still work. Another error status, such as 500, ends the upload,
                // since the server did handle the request.
                if (response.status == 404 || response.status == 405) {
                    // Joined, not .arg()-ed: the address holds "%2F".
                    tried << method + QLatin1Char(' ') + url + QStringLiteral(" -> HTTP ") +
                                 QString::number(response.status);
                    continue;
                }
                throw ComfyUploadError(
                    u8(QStringLiteral("ComfyUI user data upload failed: HTTP %1").arg(response.status)));
            }
            if (is_connect_failure(response.error_kind)) {
                tried << method + QLatin1Char(' ') + url + QStringLiteral(" -> ") + response.error;
                continue;
            }
            // Sent, but the answer timed out or the connection broke.
            throw ComfyUploadError(u8(response.error.isEmpty()
                                          ? QStringLiteral("ComfyUI user data upload failed.")
                                          : response.error));
        }
    }
    // Keeps the message short by naming the last six attempts at most. With two addresses and two
    // methods there are no more than four, so the start index is 0 and all of them appear.
    const QStringList last = tried.mid(std::max<qsizetype>(0, tried.size() - 6));
    throw ComfyUploadError(
        u8(QStringLiteral("ComfyUI user data upload failed. Tried: ") + last.join(QStringLiteral("; "))));
}

QString _build_comfyui_workflow_editor_html(const QString& workflow_name, const QString& workflow_url,
                                            const EditInComfyUITimings& timings) {
    // The escaping depends on where the value lands: TITLE goes into markup, NAME and URL into
    // script as complete quoted literals. The times are bare millisecond numbers, by default
    // 25000, 200 and 2500.
    const QHash<QString, QString> values{
        {QStringLiteral("TITLE"), html_escaped(workflow_name)},
        {QStringLiteral("NAME"), script_string_literal(workflow_name)},
        {QStringLiteral("URL"), script_string_literal(workflow_url)},
        {QStringLiteral("WAIT_LIMIT"), QString::number(timings.editor_wait_limit.count())},
        {QStringLiteral("POLL"), QString::number(timings.editor_poll.count())},
        {QStringLiteral("HIDE_AFTER"), QString::number(timings.status_hide_after.count())},
    };
    // One pass over the template: inserted texts are never scanned again, so
    // a name that looks like a placeholder stays as it is.
    static const QString tmpl = editor_page_template();
    QString page;
    page.reserve(tmpl.size() + 256);
    qsizetype at = 0;
    while (true) {
        // Finds the next pair of marks. In "a@NAME@b", open is 1 and close is 6, so the four
        // characters from 2 are the name and the scan resumes at 7.
        const qsizetype open = tmpl.indexOf(QLatin1Char('@'), at);
        const qsizetype close = open < 0 ? -1 : tmpl.indexOf(QLatin1Char('@'), open + 1);
        // Without a further complete pair, the rest of the template is copied as it stands, a
        // single "@" included.
        if (close < 0) {
            page += QStringView(tmpl).mid(at);
            break;
        }
        page += QStringView(tmpl).mid(at, open - at);
        // A name that is not in the table yields an empty text, so its marks vanish from the page.
        // A literal "@" in the template would pair up with the next mark.
        page += values.value(tmpl.mid(open + 1, close - open - 1));
        at = close + 1;
    }
    return page;
}

ComfyEditResult prepare_workflow_edit_in_comfy(const QString& base_url, const QString& workflow_name,
                                               const QString& workflow_id, const Json& workflow,
                                               const EditInComfyUITimings& timings) {
    ComfyEditResult result;
    const QString base = without_trailing_slashes(base_url);
    // Asked before anything is uploaded, so a ComfyUI that is not running gives a plain
    // instruction instead of a list of failed attempts.
    if (!check_server(base, timings.reachability_timeout_s)) {
        result.warning =
            QStringLiteral("Local ComfyUI is not reachable. Start your local ComfyUI first, then try again.");
        return result;
    }
    // Taken once for both files. A second call could return a later time, and the two names would
    // no longer match.
    const QString token = _edit_token(workflow_id);
    const QString folder = QLatin1String(EDIT_IN_COMFYUI_UPLOAD_DIR);
    try {
        // Serialising sits inside the try, so an exception from it also ends as a warning.
        const QByteArray workflow_bytes = QByteArray::fromStdString(dump_json(workflow, kJsonPretty));
        result.workflow_url =
            _upload_comfyui_userdata(base, folder + token + QStringLiteral(".json"), workflow_bytes,
                                     QStringLiteral("application/json; charset=utf-8"), timings);
        const QString page = _build_comfyui_workflow_editor_html(workflow_name, result.workflow_url, timings);
        result.page_url =
            _upload_comfyui_userdata(base, folder + token + QStringLiteral(".html"), page.toUtf8(),
                                     QStringLiteral("text/html; charset=utf-8"), timings);
        result.ok = true;
    } catch (const std::exception& e) {
        // workflow_url stays set when only the page upload failed, so a filled address does not
        // mean success; `ok` does.
        result.page_url.clear();
        result.warning =
            QStringLiteral("Could not prepare the local ComfyUI editor page:\n") + qstr(e.what());
    }
    return result;
}

WorkerSignals* start_workflow_edit_in_comfy(const QString& base_url, const QString& workflow_name,
                                            const QString& workflow_id, const Json& workflow,
                                            std::function<void(const ComfyEditResult&)> done, QObject* owner,
                                            const EditInComfyUITimings& timings) {
    // Captures by value, because the job can still be running after the caller's references are
    // gone.
    auto job = [base_url, workflow_name, workflow_id, workflow, timings]() {
        return prepare_workflow_edit_in_comfy(base_url, workflow_name, workflow_id, workflow, timings);
    };
    // Serves exceptions that the preparation does not catch itself, such as one thrown by the
    // reachability check. They reach `done` in the same form as other failures.
    auto on_error = [done](const QString& message) {
        ComfyEditResult failed;
        failed.warning = QStringLiteral("Could not prepare the local ComfyUI editor page:\n") + message;
        if (done) done(failed);
    };
    return run_in_thread(std::move(job), std::function<void(ComfyEditResult)>([done](ComfyEditResult result) {
                             if (done) done(result);
                         }),
                         on_error, owner);
}

QString opened_in_comfy_status_text(const QString& workflow_name) {
    return QStringLiteral("Opened \"%1\" in local ComfyUI.").arg(workflow_name);
}

bool comfyui_page_url_allowed(const QString& url) {
    return url_is_https_or_loopback(url);
}

bool open_comfyui_page_in_browser(const QString& url) {
    if (!comfyui_page_url_allowed(url)) return false;
    // Strict parsing rejects a malformed address rather than repairing it, so the address opened
    // does not drift from the text just checked.
    return QDesktopServices::openUrl(QUrl(url, QUrl::StrictMode));
}

}  // namespace ostrevan
