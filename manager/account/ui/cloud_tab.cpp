#include "manager/account/ui/cloud_tab.h"

#include "manager/app/ui/bridge_manager.h"

#include <QLabel>
#include <QVBoxLayout>

namespace ostrevan {

CloudTab::CloudTab(BridgeManager* main_window) : QWidget(main_window), main(main_window) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    auto* title = new QLabel(QStringLiteral("Balance"), this);
    title->setProperty("heading", true);
    layout->addWidget(title);
    layout->addWidget(new QLabel(QStringLiteral("The balance is not available in this build."), this));
    layout->addStretch(1);
}

}  // namespace ostrevan
