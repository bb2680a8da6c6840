#pragma once

// The Workflows page's listing without its widgets: which manifest is read,
// which user folders are searched, the entries built for each workflow, the
// workflow cache filled on the way and the texts of each user card. It runs
// on a worker; the page applies its result on the GUI thread.

#include "manager/app/app_context.h"
#include "manager/app/json.h"
#include "manager/workflows/mapping_status.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

namespace ostrevan {

// The folders in which user workflows are looked for, each an existing
// folder and each once: the linked folder, then user/default/workflows,
// user/workflows and workflows under the ComfyUI folder (`comfyui_path`,
// else `comfyui_dir`), then the same under ~/ComfyUI, ~/Documents/ComfyUI
// and ~/.ostrevan/comfyui_ostrevan.
QStringList collect_local_workflow_dirs(const Json& settings, const QString& comfyui_dir);

// The id with "_" and "-" as blanks and every run of letters capitalised.
QString workflow_name_from_id(const QString& id);

// Ids that are never written to the workflow cache: the package that shares
// its folder keeps its manifest there.
bool is_reserved_cache_id(const QString& id);

struct WorkflowListing {
    std::vector<Json> hosted;  // source "API"
    std::vector<Json> local;   // source "OstrevanLocal"
    std::vector<Json> user;    // source "Local" or "AutoLocal"
    // Per user entry: the card texts, when its file exists.
    std::vector<std::optional<WorkflowMappingReport>> user_reports;
    // How many user entries, from the first, have had their texts worked
    // out (see `report_limit` below).
    std::size_t reported = 0;
    QString local_workflows_dir;  // the setting, trimmed
    // The running ComfyUI's node definitions the reports were worked out
    // with (null: none answered or none were needed).
    std::shared_ptr<const Json> node_definitions;
    // The page's count of card changes when the listing began.
    quint64 started_after_change = 0;

    bool empty() const { return hosted.empty() && local.empty() && user.empty(); }
};

// Reads the manifest and the user folders, fills the workflow cache and,
// with `with_reports`, works out the texts of the first `report_limit` user
// cards (all by default), asking the ComfyUI at `comfyui_url` (the
// configured one when empty) once for its node definitions.
WorkflowListing collect_workflow_listing(const Json& settings, const QString& comfyui_dir, bool with_reports = true,
                                         const QString& comfyui_url = QString(),
                                         std::size_t report_limit = static_cast<std::size_t>(-1));

// The card texts of the user workflows at `paths`, side by side, as a
// listing works them out.
std::vector<WorkflowMappingReport> workflow_user_reports(const std::vector<QString>& paths,
                                                         const Json& node_definitions);

// "Loaded 3 API + 2 Local workflow(s)." from the non-zero counts.
QString workflow_listing_status_text(int hosted, int local, int user);

// *.json files directly in `folder` that are not mapping sidecars.
int count_workflow_files(const QString& folder);

}  // namespace ostrevan
