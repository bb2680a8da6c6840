#pragma once

// "Edit in ComfyUI": puts a workflow and a small editor page into the user
// data of the ComfyUI in use and opens that page in the browser. Served from
// ComfyUI's own address, the page shows the editor in a full-window frame
// and loads the workflow into it through the editor's own loading functions.
// The uploads block, so the page runs them on a worker
// (start_workflow_edit_in_comfy) and the window stays responsive while
// ComfyUI is slow.

#include "manager/app/json.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <stdexcept>

namespace ostrevan {

class WorkerSignals;

inline constexpr char EDIT_IN_COMFYUI_TITLE[] = "Open in ComfyUI";
inline constexpr char EDIT_IN_COMFYUI_UPLOAD_DIR[] = "ostrevan/edit_tmp/";

struct EditInComfyUITimings {
    double reachability_timeout_s = 5.0;               // check_server
    std::chrono::milliseconds upload_timeout{15'000};  // per attempt
    // The editor page's own waits.
    std::chrono::milliseconds editor_wait_limit{25'000};
    std::chrono::milliseconds editor_poll{200};
    std::chrono::milliseconds status_hide_after{2'500};
};

// An upload that ComfyUI refused, or whose answer never came.
class ComfyUploadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// <slugified id>-<milliseconds since the epoch>.
QString _edit_token(const QString& workflow_id, qint64 now_ms);
QString _edit_token(const QString& workflow_id);

// <base>/api/userdata/<path> and <base>/userdata/<path>, the path
// percent-encoded whole (slashes too), the base without its trailing "/".
QStringList _comfyui_userdata_urls(const QString& base_url, const QString& relative_path);

// POST, then PUT, at each user-data address with "?overwrite=true"; the
// address (without query) that took the body. Throws ComfyUploadError.
QString _upload_comfyui_userdata(const QString& base_url, const QString& relative_path,
                                 const QByteArray& body, const QString& content_type,
                                 const EditInComfyUITimings& timings = {});

// The editor page for a workflow name and the absolute address of the
// uploaded workflow JSON.
QString _build_comfyui_workflow_editor_html(const QString& workflow_name, const QString& workflow_url,
                                            const EditInComfyUITimings& timings = {});

struct ComfyEditResult {
    bool ok = false;
    QString page_url;      // the editor page's address, on success
    QString workflow_url;  // the workflow's address, once uploaded
    QString warning;       // the warning box's text, on failure
};

// The whole preparation, blocking: reachability, token, both uploads.
ComfyEditResult prepare_workflow_edit_in_comfy(const QString& base_url, const QString& workflow_name,
                                               const QString& workflow_id, const Json& workflow,
                                               const EditInComfyUITimings& timings = {});

// The same on a worker; `done` runs on the GUI thread while `owner` lives.
// Call on the GUI thread.
WorkerSignals* start_workflow_edit_in_comfy(const QString& base_url, const QString& workflow_name,
                                            const QString& workflow_id, const Json& workflow,
                                            std::function<void(const ComfyEditResult&)> done, QObject* owner,
                                            const EditInComfyUITimings& timings = {});

// The page's status line after the browser was asked to open the page.
QString opened_in_comfy_status_text(const QString& workflow_name);

// Only an http or https address on this machine (the local ComfyUI), or any
// https address, is handed to the browser.
bool comfyui_page_url_allowed(const QString& url);
// Opens an allowed address in the default browser; false when refused or
// when the desktop could not open it.
bool open_comfyui_page_in_browser(const QString& url);

}  // namespace ostrevan
