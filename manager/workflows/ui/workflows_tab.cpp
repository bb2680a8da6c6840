#include "manager/workflows/ui/workflows_tab.h"

#include "manager/app/ui/bridge_manager.h"

namespace ostrevan {

WorkflowsTab::WorkflowsTab(BridgeManager* main_window) : QWidget(main_window), main(main_window) {}

void WorkflowsTab::_load_workflows() {}

}  // namespace ostrevan
