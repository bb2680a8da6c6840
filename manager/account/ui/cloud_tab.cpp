#include "manager/account/ui/cloud_tab.h"

#include "manager/app/ui/page_host.h"

#include <QLabel>
#include <QVBoxLayout>

namespace ostrevan {

CloudTab::CloudTab(PageHost* page_host) : QWidget(page_host ? page_host->page_parent() : nullptr), host(page_host) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    auto* title = new QLabel(QStringLiteral("Balance"), this);
    title->setProperty("heading", true);
    layout->addWidget(title);
    layout->addWidget(new QLabel(QStringLiteral("The balance is not available in this build."), this));
    layout->addStretch(1);
}

}  // namespace ostrevan
