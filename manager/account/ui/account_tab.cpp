#include "manager/account/ui/account_tab.h"

#include "manager/app/ui/page_host.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace ostrevan {

AccountTab::AccountTab(PageHost* page_host) : QWidget(page_host ? page_host->page_parent() : nullptr), host(page_host) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(12);
    auto* title = new QLabel(QStringLiteral("Account"), this);
    title->setProperty("heading", true);
    layout->addWidget(title);
    wizard_btn_ = new QPushButton(QStringLiteral("Run Setup Wizard"), this);
    layout->addWidget(wizard_btn_, 0, Qt::AlignLeft);
    layout->addStretch(1);
    connect(wizard_btn_, &QPushButton::clicked, this, [this] {
        if (host) host->show_setup_wizard();
    });
    if (host) host->reload_workflows();
}

}  // namespace ostrevan
