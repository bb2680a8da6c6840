#pragma once

// What the tests of the Workflows page look at and trigger: its cards, its
// buttons and texts, its state, and the handlers a card or a button calls.

#include "manager/engine/comfyui_setup.h"
#include "manager/workflows/ui/collapsible_section.h"
#include "manager/workflows/ui/workflows_tab.h"
#include "manager/workflows/workflow_listing.h"

#include <memory>
#include <vector>

namespace ostrevan {

class WorkflowsTabTestFace {
public:
    explicit WorkflowsTabTestFace(WorkflowsTab& page) : page_(page) {}
    explicit WorkflowsTabTestFace(WorkflowsTab* page) : page_(*page) {}
    template <typename Page>
    explicit WorkflowsTabTestFace(const std::unique_ptr<Page>& page) : page_(*page) {}

    // The cards of the latest listing: hosted, product, then user cards.
    const std::vector<WorkflowPageCard>& cards() const { return page_.cards; }

    QPushButton* check_nodes_btn() const { return page_.check_nodes_btn; }
    QPushButton* refresh_btn() const { return page_.refresh_btn; }
    StatusLabel* info_label() const { return page_.info_label; }
    detail::CollapsibleSection* local_section() const { return page_.local_section; }
    detail::CollapsibleSection* user_section() const { return page_.user_section; }
    detail::CollapsibleSection* cloud_section() const { return page_.cloud_section; }
    PathPicker* user_local_wf_picker() const { return page_.user_local_wf_picker; }
    QPushButton* user_local_wf_load_btn() const { return page_.user_local_wf_load_btn; }
    StatusLabel* user_local_wf_status() const { return page_.user_local_wf_status; }
    QLabel* user_local_wf_hint() const { return page_.user_local_wf_hint; }
    QGroupBox* missing_group() const { return page_.missing_group; }
    QTextEdit* missing_text() const { return page_.missing_text; }
    QScrollArea* scroll_area() const { return page_.scroll_; }

    ServiceState& state() const { return page_._state(); }
    QString active_comfyui_url() const { return page_._active_comfyui_url(); }

    void check_missing_nodes() const { page_._check_missing_nodes(); }
    void open_local_workflow_in_comfy(const Json& entry) const { page_._open_local_workflow_in_comfy(entry); }
    void open_workflow_setup(WorkflowCard* card) const { page_._open_workflow_setup(card); }

    // The folders the page's listing searches for user workflows.
    static QStringList collect_local_workflow_dirs(const Json& settings) {
        return ostrevan::collect_local_workflow_dirs(settings, comfyui_dir());
    }

private:
    WorkflowsTab& page_;
};

}  // namespace ostrevan
