#pragma once

// The Workflows page: hosted, product-local and user workflows.

#include <QPointer>
#include <QWidget>

namespace ostrevan {

class BridgeManager;

class WorkflowsTab : public QWidget {
    Q_OBJECT
public:
    explicit WorkflowsTab(BridgeManager* main);

    QPointer<BridgeManager> main;

    // Lists the workflows anew and publishes them into the shared state.
    void _load_workflows();
};

}  // namespace ostrevan
