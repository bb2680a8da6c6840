#pragma once

// What the files of the Workflows page share and nothing else uses.

#include "manager/app/rich_text.h"
#include "manager/app/ui/status_label.h"
#include "manager/workflows/mapping_status.h"
#include "manager/workflows/ui/workflow_card.h"

#include <QFileInfo>
#include <QString>

#include <optional>

namespace ostrevan::workflows_page {

// How long the page waits for ComfyUI to answer at all, and for its node
// definitions.
inline constexpr double kServerCheckSeconds = 5.0;
inline constexpr double kNodeDefinitionsSeconds = 15.0;

// The mapping texts of a user workflow on its card.
inline void show_report_texts(WorkflowCard* card, const QString& workflow_path,
                              const WorkflowMappingReport& report) {
    card->set_status_badge(report.status.kind, report.status.text);
    card->status_lbl->setToolTip(plain_tool_tip(workflow_mapping_tooltip(workflow_path, report)));
    card->set_mapping_meta(report.callout_text, report.callout_kind);
}

// The workflow file of a card that is not built, found as its card would.
inline std::optional<QString> existing_file(const QString& path) {
    if (!path.isEmpty() && QFileInfo(path).isFile()) return path;
    return std::nullopt;
}

}  // namespace ostrevan::workflows_page
