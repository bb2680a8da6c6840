#include "manager/account/ui/account_tab.h"

#include "manager/app/ui/bridge_manager.h"
#include "manager/workflows/ui/workflows_tab.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace ostrevan {

AccountTab::AccountTab(BridgeManager* main_window) : QWidget(main_window), main(main_window) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(12);
    auto* title = new QLabel(QStringLiteral("Account"), this);
    title->setProperty("heading", true);
    layout->addWidget(title);
    wizard_btn_ = new QPushButton(QStringLiteral("Run Setup Wizard"), this);
    layout->addWidget(wizard_btn_, 0, Qt::AlignLeft);
    layout->addStretch(1);
    QPointer<BridgeManager> guarded(main_window);
    connect(wizard_btn_, &QPushButton::clicked, this, [guarded] {
        if (guarded) guarded->_show_setup_wizard();
    });
    if (main_window && main_window->workflows_tab) main_window->workflows_tab->_load_workflows();
}

}  // namespace ostrevan
