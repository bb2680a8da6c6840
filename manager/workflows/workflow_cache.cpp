#include "manager/workflows/workflow_cache.h"

#include "manager/app/files.h"
#include "manager/app/state_dir.h"

#include <QFileInfo>

namespace ostrevan {

std::optional<QString> get_cached_workflow_path(const QString& workflow_id) {
    const QString dir = WORKFLOW_CACHE_DIR();
    auto path = safe_child_path(dir, workflow_id + QStringLiteral(".json"));
    if (!path) return std::nullopt;
    ensure_dir(QFileInfo(*path).absolutePath());
    return path;
}

Status save_cached_workflow(const QString& workflow_id, const Json& workflow) {
    const auto path = get_cached_workflow_path(workflow_id);
    if (!path) return Status::failure(QStringLiteral("Invalid workflow id: %1").arg(workflow_id));
    return write_json_file(*path, workflow, kJsonPretty);
}

}  // namespace ostrevan
