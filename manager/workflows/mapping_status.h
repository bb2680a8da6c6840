#pragma once

// What a user workflow's card says about its mapping sidecar: whether it is
// saved, still fits the workflow file and covers what the workflow needs.
// Free functions of the workflow file's path (and its sidecar); each call
// reads the workflow, the sidecar and the manifests afresh. None throws.
//
// The checks parse the workflow the way the mapping editor does: with the
// node definitions of the running ComfyUI when it answers. The single-call
// functions ask the configured ComfyUI for them on every call; a listing
// fetches them once and hands them to workflow_mapping_report for each card.

#include "manager/app/json.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace ostrevan {

// Waits for the node definitions of the configured ComfyUI.
struct MappingStatusTimings {
    double server_check_seconds = 0.75;
    double node_definitions_seconds = 1.5;
};
MappingStatusTimings& mapping_status_timings();

struct MappingStatus {
    QString kind;  // "ok" or "warn"
    QString text;
};

// (node key, input name), both trimmed and non-empty; nothing otherwise.
std::optional<std::pair<QString, QString>> _workflow_param_target(const Json& target);
// A node key from an image, video or output target; possibly empty.
QString _workflow_target_token(const Json& target);

// The node definitions of the ComfyUI at `comfyui_url` (the configured one
// when empty) when it answers within the waits; nothing otherwise.
std::optional<Json> fetch_mapping_node_definitions(const QString& comfyui_url = QString());

QStringList _workflow_mapping_problems(const QString& workflow_path, const Json& sidecar);
// With definitions at hand; a null or empty `node_definitions`: none.
QStringList _workflow_mapping_problems(const QString& workflow_path, const Json& sidecar,
                                       const Json& node_definitions);
QStringList _workflow_mapping_problem_labels(const QStringList& problems);

QString _workflow_mapping_summary(const Json& sidecar);
QString _workflow_mapping_details(const Json& sidecar);
QString _workflow_mapping_details_for_workflow(const QString& workflow_path, const Json& sidecar);

MappingStatus _workflow_mapping_status(const QString& workflow_path);
QString _workflow_mapping_tooltip(const QString& workflow_path);
QString _workflow_mapping_actionable_card_text(const QString& workflow_path);
MappingStatus _workflow_mapping_actionable_state(const QString& workflow_path);
bool _workflow_mapping_ready(const QString& workflow_path);
QString _workflow_format_note(const QString& workflow_path);

// Every text of one card, computed from one reading of the files.
struct WorkflowMappingReport {
    MappingStatus status;
    // The status's tool tip without its lines naming the workflow and its
    // sidecar, which most cards of a folder then share (see
    // workflow_mapping_tooltip()).
    QString tooltip_details;
    QString callout_text;
    QString callout_kind;
    bool ready = false;
};
WorkflowMappingReport workflow_mapping_report(const QString& workflow_path);
WorkflowMappingReport workflow_mapping_report(const QString& workflow_path, const Json& node_definitions);
// The status's whole tool tip, as _workflow_mapping_tooltip() gives it.
QString workflow_mapping_tooltip(const QString& workflow_path, const WorkflowMappingReport& report);

}  // namespace ostrevan
