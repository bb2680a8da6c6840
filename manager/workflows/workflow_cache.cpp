/*
 * Turns workflow ids into .json paths under the cache folder and writes workflows there.
 * get_cached_workflow_path() checks the id and makes the folder; save_cached_workflow() builds on
 * it and turns a refused id into a failure. WorkflowCachePaths answers from a prefix kept in
 * memory and takes the checked route for ids that are not plain.
 */
#include "manager/workflows/workflow_cache.h"

#include "manager/app/files.h"
#include "manager/app/state_dir.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace ostrevan {

std::optional<QString> get_cached_workflow_path(const QString& workflow_id) {
    const QString dir = WORKFLOW_CACHE_DIR();
    auto path = safe_child_path(dir, workflow_id + QStringLiteral(".json"));
    if (!path) return std::nullopt;
    ensure_dir(QFileInfo(*path).absolutePath());
    return path;
}

WorkflowCachePaths::WorkflowCachePaths() {
    prefix_ = QDir::cleanPath(QDir(WORKFLOW_CACHE_DIR()).absolutePath());
    // A root folder already ends in "/", so the test avoids a doubled one.
    if (!prefix_.endsWith(QLatin1Char('/'))) prefix_ += QLatin1Char('/');
}

std::optional<QString> WorkflowCachePaths::path_for(const QString& workflow_id) const {
    // An id of one plain name lands directly in the folder; any other is
    // left to the checks of get_cached_workflow_path().
    const bool plain =
        !workflow_id.isEmpty() && std::none_of(workflow_id.begin(), workflow_id.end(), [](QChar c) {
            return c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char(':') || c == QChar(0);
        });
    if (!plain) return get_cached_workflow_path(workflow_id);
    // x.json is not written; it only makes absolutePath() yield the folder itself.
    std::call_once(made_,
                   [this] { ensure_dir(QFileInfo(prefix_ + QStringLiteral("x.json")).absolutePath()); });
    // The id ".." passes as plain, since the suffix makes it the file name "...json".
    return prefix_ + workflow_id + QStringLiteral(".json");
}

Status save_cached_workflow(const QString& workflow_id, const Json& workflow) {
    const auto path = get_cached_workflow_path(workflow_id);
    if (!path) return Status::failure(QStringLiteral("Invalid workflow id: %1").arg(workflow_id));
    return write_json_file(*path, workflow, kJsonPretty);
}

}  // namespace ostrevan
