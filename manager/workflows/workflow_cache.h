#pragma once

// The cache of workflow files the host plug-ins load, one <id>.json each in
// the state folder's workflows/.

#include "manager/app/json.h"
#include "manager/app/status.h"

#include <QString>

#include <optional>

namespace ostrevan {

// Nothing for an id that would leave the folder.
std::optional<QString> get_cached_workflow_path(const QString& workflow_id);
Status save_cached_workflow(const QString& workflow_id, const Json& workflow);

}  // namespace ostrevan
