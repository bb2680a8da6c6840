#pragma once

// The cache of workflow files the host plug-ins load, one <id>.json each in
// the state folder's workflows/.

#include "manager/app/json.h"
#include "manager/app/status.h"

#include <QString>

#include <mutex>
#include <optional>

namespace ostrevan {

// Nothing for an id that would leave the folder.
std::optional<QString> get_cached_workflow_path(const QString& workflow_id);
Status save_cached_workflow(const QString& workflow_id, const Json& workflow);

// get_cached_workflow_path() for the thousands of ids of one listing: the
// folder is worked out and made once (when first asked), not once per id.
// Safe to ask from several threads.
class WorkflowCachePaths {
public:
    WorkflowCachePaths();
    std::optional<QString> path_for(const QString& workflow_id) const;

private:
    QString prefix_;  // the folder, cleaned, with a trailing "/"
    mutable std::once_flag made_;
};

}  // namespace ostrevan
