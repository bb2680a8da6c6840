/*
 * Sends each workflow warning to the hook held in one process-wide slot, or to a message box while
 * that slot is empty.
 */
#include "manager/workflows/ui/workflow_warnings.h"
#include "manager/app/ui/plain_message_box.h"

#include <QMessageBox>

#include <utility>

namespace ostrevan {

namespace {
WorkflowWarningHook& hook() {
    static WorkflowWarningHook current;
    return current;
}
}  // namespace

void show_workflow_warning(QWidget* parent, const QString& title, const QString& text) {
    if (const WorkflowWarningHook& h = hook()) {
        h(parent, title, text);
        return;
    }
    plain_message_box(parent, QMessageBox::Warning, title, text);
}

WorkflowWarningHook set_workflow_warning_hook(WorkflowWarningHook next) {
    // Handing back the old hook lets a caller restore it afterwards.
    return std::exchange(hook(), std::move(next));
}

}  // namespace ostrevan
