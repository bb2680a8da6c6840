#include "manager/workflows/edit_in_comfyui.h"

#include "manager/app/background.h"
#include "manager/app/http_client.h"
#include "manager/app/url_rules.h"
#include "manager/engine/comfy_api.h"
#include "manager/workflows/workflow_meta.h"

#include <QDateTime>
#include <QDesktopServices>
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
    out.replace(QLatin1Char('\''), QLatin1String("&#x27;"));
    return out;
}

// Failures to reach the peer at all: the next address or method may work.
bool is_connect_failure(HttpError kind) {
    return kind == HttpError::Connect || kind == HttpError::Resolve || kind == HttpError::InvalidRequest ||
           kind == HttpError::Tls;
}

const char kEditorPage[] = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Ostrevan Edit: @TITLE@</title>
<style>
html, body {
  margin: 0;
  padding: 0;
  width: 100%;
  height: 100%;
  overflow: hidden;
  background: #111111;
  color: #f3f3f3;
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif;
}
#status {
  position: fixed;
  top: 14px;
  left: 14px;
  z-index: 10;
  padding: 10px 14px;
  border-radius: 10px;
  background: rgba(17, 17, 17, 0.88);
  border: 1px solid rgba(255, 255, 255, 0.08);
  font-size: 13px;
  line-height: 1.4;
  -webkit-backdrop-filter: blur(8px);
  backdrop-filter: blur(8px);
}
#status.ok { color: #9ae6b4; border-color: rgba(34, 197, 94, 0.35); }
#status.error { color: #fca5a5; border-color: rgba(239, 68, 68, 0.35); }
#comfy-frame {
  position: fixed;
  top: 0;
  left: 0;
  width: 100%;
  height: 100%;
  border: 0;
  background: #111111;
}
</style>
</head>
<body>
<div id="status">Opening local ComfyUI and loading workflow...</div>
<iframe id="comfy-frame" src="/"></iframe>
<script>
(function () {
  "use strict";
  var WORKFLOW_NAME = @NAME@;
  var WORKFLOW_URL = @URL@;
  var WAIT_LIMIT_MS = @WAIT_LIMIT@;
  var POLL_MS = @POLL@;
  var HIDE_AFTER_MS = @HIDE_AFTER@;
  var statusBox = document.getElementById("status");
  var frame = document.getElementById("comfy-frame");
  var started = false;

  function setStatus(text, kind) {
    statusBox.textContent = text;
    statusBox.className = kind || "";
  }
  function isFunction(value) { return typeof value === "function"; }
  function isObject(value) { return value !== null && typeof value === "object" && !Array.isArray(value); }

  function findApp(win) {
    try {
      if (win.comfyAPI && win.comfyAPI.app && win.comfyAPI.app.app) return win.comfyAPI.app.app;
      if (win.app) return win.app;
      if (win.comfyApp && win.comfyApp.app) return win.comfyApp.app;
      if (win.comfyApp) return win.comfyApp;
    } catch (err) {
      // The frame is still between documents.
    }
    return null;
  }
  function isReady(app, graphForm) {
    if (!app || !app.graph || !isFunction(app.graph.clear)) return false;
    if (graphForm) return isFunction(app.loadGraphData) || isFunction(app.loadWorkflow);
    return isFunction(app.loadApiJson) || isFunction(app.loadGraphData) || isFunction(app.loadWorkflow);
  }
  function waitForApp(graphForm) {
    return new Promise(function (resolve, reject) {
      var deadline = Date.now() + WAIT_LIMIT_MS;
      (function poll() {
        var app = findApp(frame.contentWindow);
        if (isReady(app, graphForm)) {
          resolve(app);
        } else if (Date.now() >= deadline) {
          reject(new Error("Timed out waiting for the ComfyUI editor to initialize."));
        } else {
          setTimeout(poll, POLL_MS);
        }
      })();
    });
  }
  function normalize(value) {
    if (isObject(value) && isObject(value.workflow)) return value.workflow;
    if (isObject(value) && isObject(value.prompt)) return value.prompt;
    return value;
  }
  async function loadInto(app, workflow, graphForm) {
    var loaders = [];
    if (graphForm) {
      if (isFunction(app.loadGraphData)) loaders.push(function () { return app.loadGraphData(workflow); });
      if (isFunction(app.loadWorkflow)) loaders.push(function () { return app.loadWorkflow(workflow); });
    } else {
      if (isFunction(app.loadApiJson)) loaders.push(function () { return app.loadApiJson(workflow, WORKFLOW_NAME); });
      if (isFunction(app.loadGraphData)) loaders.push(function () { return app.loadGraphData(workflow); });
      if (isFunction(app.loadWorkflow)) loaders.push(function () { return app.loadWorkflow(workflow); });
    }
    if (!loaders.length) throw new Error("No compatible ComfyUI workflow loader found.");
    var lastError = null;
    for (var i = 0; i < loaders.length; i++) {
      try {
        await loaders[i]();
        return;
      } catch (err) {
        lastError = err;
        console.warn("ComfyUI loader attempt failed", err);
      }
    }
    throw lastError || new Error("Failed to load workflow in ComfyUI.");
  }
  async function run() {
    try {
      var response = await fetch(WORKFLOW_URL, { cache: "no-store" });
      if (!response.ok) throw new Error("Could not load workflow JSON (HTTP " + response.status + ").");
      var workflow = normalize(await response.json());
      var graphForm = isObject(workflow) && Array.isArray(workflow.nodes);
      var app = await waitForApp(graphForm);
      await loadInto(app, workflow, graphForm);
      setStatus("Loaded \"" + WORKFLOW_NAME + "\" into local ComfyUI.", "ok");
      setTimeout(function () { statusBox.style.display = "none"; }, HIDE_AFTER_MS);
    } catch (err) {
      console.error(err);
      setStatus((err && err.message) || "Failed to open workflow in ComfyUI.", "error");
    }
  }
  function start() {
    if (started) return;
    started = true;
    run();
  }
  frame.addEventListener("load", start, { once: true });
  try {
    var doc = frame.contentDocument;
    if (doc && doc.readyState === "complete" && doc.URL !== "about:blank") start();
  } catch (err) {
    // Not readable yet: the load event starts it.
  }
})();
</script>
</body>
</html>
)HTML";

}  // namespace

QString _edit_token(const QString& workflow_id, qint64 now_ms) {
    return _slugify_workflow_id(workflow_id) + QLatin1Char('-') + QString::number(now_ms);
}

QString _edit_token(const QString& workflow_id) {
    return _edit_token(workflow_id, QDateTime::currentMSecsSinceEpoch());
}

QStringList _comfyui_userdata_urls(const QString& base_url, const QString& relative_path) {
    const QString base = without_trailing_slashes(base_url);
    const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(relative_path));
    return {base + QStringLiteral("/api/userdata/") + encoded, base + QStringLiteral("/userdata/") + encoded};
}

QString _upload_comfyui_userdata(const QString& base_url, const QString& relative_path, const QByteArray& body,
                                 const QString& content_type, const EditInComfyUITimings& timings) {
    QStringList tried;
    for (const QString& url : _comfyui_userdata_urls(base_url, relative_path)) {
        for (const QString& method : {QStringLiteral("POST"), QStringLiteral("PUT")}) {
            HttpRequest request;
            request.method = method;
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
                if (response.status == 404 || response.status == 405) {
                    // Joined, not .arg()-ed: the address holds "%2F".
                    tried << method + QLatin1Char(' ') + url + QStringLiteral(" -> HTTP ") +
                                 QString::number(response.status);
                    continue;
                }
                throw ComfyUploadError(u8(QStringLiteral("ComfyUI user data upload failed: HTTP %1").arg(response.status)));
            }
            if (is_connect_failure(response.error_kind)) {
                tried << method + QLatin1Char(' ') + url + QStringLiteral(" -> ") + response.error;
                continue;
            }
            // Sent, but the answer timed out or the connection broke.
            throw ComfyUploadError(u8(response.error.isEmpty() ? QStringLiteral("ComfyUI user data upload failed.")
                                                               : response.error));
        }
    }
    const QStringList last = tried.mid(std::max<qsizetype>(0, tried.size() - 6));
    throw ComfyUploadError(u8(QStringLiteral("ComfyUI user data upload failed. Tried: ") + last.join(QStringLiteral("; "))));
}

QString _build_comfyui_workflow_editor_html(const QString& workflow_name, const QString& workflow_url,
                                            const EditInComfyUITimings& timings) {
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
    const QString tmpl = QString::fromUtf8(kEditorPage);
    QString page;
    page.reserve(tmpl.size() + 256);
    qsizetype at = 0;
    while (true) {
        const qsizetype open = tmpl.indexOf(QLatin1Char('@'), at);
        const qsizetype close = open < 0 ? -1 : tmpl.indexOf(QLatin1Char('@'), open + 1);
        if (close < 0) {
            page += QStringView(tmpl).mid(at);
            break;
        }
        page += QStringView(tmpl).mid(at, open - at);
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
    if (!check_server(base, timings.reachability_timeout_s)) {
        result.warning = QStringLiteral("Local ComfyUI is not reachable. Start your local ComfyUI first, then try again.");
        return result;
    }
    const QString token = _edit_token(workflow_id);
    const QString folder = QLatin1String(EDIT_IN_COMFYUI_UPLOAD_DIR);
    try {
        const QByteArray workflow_bytes = QByteArray::fromStdString(dump_json(workflow, kJsonPretty));
        result.workflow_url = _upload_comfyui_userdata(base, folder + token + QStringLiteral(".json"), workflow_bytes,
                                                       QStringLiteral("application/json; charset=utf-8"), timings);
        const QString page = _build_comfyui_workflow_editor_html(workflow_name, result.workflow_url, timings);
        result.page_url = _upload_comfyui_userdata(base, folder + token + QStringLiteral(".html"), page.toUtf8(),
                                                   QStringLiteral("text/html; charset=utf-8"), timings);
        result.ok = true;
    } catch (const std::exception& e) {
        result.page_url.clear();
        result.warning = QStringLiteral("Could not prepare the local ComfyUI editor page:\n") + qstr(e.what());
    }
    return result;
}

WorkerSignals* start_workflow_edit_in_comfy(const QString& base_url, const QString& workflow_name,
                                            const QString& workflow_id, const Json& workflow,
                                            std::function<void(const ComfyEditResult&)> done, QObject* owner,
                                            const EditInComfyUITimings& timings) {
    auto job = [base_url, workflow_name, workflow_id, workflow, timings]() {
        return prepare_workflow_edit_in_comfy(base_url, workflow_name, workflow_id, workflow, timings);
    };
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

bool comfyui_page_url_allowed(const QString& url) { return url_is_https_or_loopback(url); }

bool open_comfyui_page_in_browser(const QString& url) {
    if (!comfyui_page_url_allowed(url)) return false;
    return QDesktopServices::openUrl(QUrl(url, QUrl::StrictMode));
}

}  // namespace ostrevan
