#include "manager/spotlight/ui/spotlight_tab.h"

#include "manager/app/ui/page_host.h"

#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

namespace ostrevan {

SpotlightTab::SpotlightTab(PageHost* page_host) : QWidget(page_host ? page_host->page_parent() : nullptr), host(page_host) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(12);
    auto* title = new QLabel(QStringLiteral("Spotlight"), this);
    title->setProperty("heading", true);
    layout->addWidget(title);
    detail::SpotlightAutoRow::Options lane;
    lane.show_meta = false;
    mixed_row = new detail::SpotlightAutoRow(lane, this);
    layout->addWidget(mixed_row);
    layout->addStretch(1);
    // Once the rows stand, the sidebar lines its icons up with them.
    QTimer::singleShot(0, this, [this] {
        if (host) host->align_sidebar_with_spotlight();
    });
}

}  // namespace ostrevan
