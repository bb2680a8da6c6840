#pragma once

// The Workflows page's listing without its widgets: which manifest is read,
// which user folders are searched, the entries built for each workflow, the
// workflow cache filled on the way and the texts of each user card. It runs
// on a worker; the page applies its result on the GUI thread.

#include "manager/app/app_context.h"
#include "manager/app/json.h"
#include "manager/workflows/mapping_status.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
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

// Card texts as listings keep them: files with the same texts share one.
using SharedMappingReport = std::shared_ptr<const WorkflowMappingReport>;

struct WorkflowListing {
    std::vector<Json> hosted;         // source "API"
    std::vector<Json> local;          // source "OstrevanLocal"
    std::vector<Json> user;           // source "Local" or "AutoLocal"
    std::vector<QString> user_paths;  // per user entry: its "path"
    // Per user entry: the card texts, when its file exists.
    std::vector<SharedMappingReport> user_reports;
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

// What a listing found out about each user workflow file, for the next
// listing: a file whose workflow, sidecar and cached copy are unchanged on
// disk (same size, modification time and file) is not read, parsed or
// cached again, and keeps its card texts while the node definitions they
// were worked out with are the same. A page keeps one for its listings;
// listings on several threads may share it.
class WorkflowListingMemo {
public:
    // A file as the disk has it now; `size` -1: there is none. A file changed
    // within the last moments is not `settled`: a write in place of the same
    // size within the clock's tick keeps its time, so its stamp is trusted
    // only once that time lies well in the past.
    struct Stamp {
        qint64 size = -1;
        qint64 modified = 0;
        quint64 file = 0;
        bool settled = true;
        bool operator==(const Stamp& other) const {
            return size == other.size && modified == other.modified && file == other.file;
        }
    };
    // How long ago a file must have changed for its stamp to be trusted
    // (tests shorten it).
    static std::chrono::milliseconds& settle_time();
    static Stamp stamp(const QString& path);

    struct File {
        Stamp workflow;
        Stamp sidecar;
        Stamp cached;
        bool in_cache = false;  // a copy is in the workflow cache
        bool listed = false;    // a JSON object, so on the list
        bool has_sidecar = false;
        QString name;
        std::optional<qint64> version;
        SharedMappingReport report;
    };
    // What is known of `path`, when it was found with these stamps; `cached`
    // is the place of its copy in the workflow cache (none: never cached).
    std::optional<File> find(const QString& path, const Stamp& workflow, const Stamp& sidecar,
                             const std::optional<QString>& cached) const;
    // The files of the latest listing replace what was known.
    void replace(QHash<QString, File> files, std::shared_ptr<const Json> definitions);
    // Card texts worked out after the listing with `definitions`, for a file
    // it kept; kept only when they are the definitions of the listing.
    void keep_report(const QString& path, const SharedMappingReport& report, const Json& definitions);
    // Whether the card texts kept were worked out with `definitions`.
    bool reports_fit(const std::shared_ptr<const Json>& definitions) const;
    // Whether anything is kept of `path`, whatever it was then.
    bool knows(const QString& path) const;
    // The one report the memo keeps with these texts, each text the one
    // copy it keeps of it: most cards of a folder show the same few texts.
    SharedMappingReport shared_report(WorkflowMappingReport report);

private:
    // Shared by the lookups of a listing's readers, which run side by side.
    mutable std::shared_mutex mutex_;
    QHash<QString, File> files_;
    // The reports of files_, by their texts, and the texts themselves.
    QHash<QString, SharedMappingReport> reports_;
    QSet<QString> texts_;
    std::shared_ptr<const Json> definitions_;
};

// A listing that finds many files it has to read can hand over its first
// user rows before it reads the rest: a folder of thousands of new
// workflows then shows its first cards long before its last are read.
struct FirstListedRows {
    // How many user rows, from the first (the first `rows` files in the
    // listing's order, less those that are not listed).
    std::size_t rows = 0;
    // Only when the memo knows fewer than all but this many of the files,
    std::size_t unknown_files = 1000;
    // or when there are more than this many in all: a file the memo knows is
    // still looked at again (its stamps, its cached copy's), and tens of
    // thousands of those take longer than the first cards may wait.
    std::size_t files = 4000;
    // Gets a listing of the manifest's workflows and these rows, with the
    // texts of each row, on the listing's thread; the listing goes on once
    // it returns.
    std::function<void(WorkflowListing)> deliver;
};

// Reads the manifest and the user folders, fills the workflow cache and,
// with `with_reports`, works out the texts of the first `report_limit` user
// cards (all by default), asking the ComfyUI at `comfyui_url` (the
// configured one when empty) once for its node definitions. With a memo,
// the unchanged files are taken from it (with their texts, also beyond
// `report_limit`) and what was read is kept in it. With `first_rows` (and
// `with_reports`), the first rows may be handed over ahead (see above).
WorkflowListing collect_workflow_listing(const Json& settings, const QString& comfyui_dir,
                                         bool with_reports = true, const QString& comfyui_url = QString(),
                                         std::size_t report_limit = static_cast<std::size_t>(-1),
                                         WorkflowListingMemo* memo = nullptr,
                                         const FirstListedRows* first_rows = nullptr);

// The card texts of the user workflows at `paths`, side by side, as a
// listing works them out (kept in `memo` for the files it knows).
std::vector<SharedMappingReport> workflow_user_reports(const std::vector<QString>& paths,
                                                       const Json& node_definitions,
                                                       WorkflowListingMemo* memo = nullptr);

// "Loaded 3 API + 2 Local workflow(s)." from the non-zero counts.
QString workflow_listing_status_text(int hosted, int local, int user);

// *.json files directly in `folder` that are not mapping sidecars.
int count_workflow_files(const QString& folder);

}  // namespace ostrevan
