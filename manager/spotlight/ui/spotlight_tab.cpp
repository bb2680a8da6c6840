#include "manager/spotlight/ui/spotlight_tab.h"

#include "manager/app/ui/page_host.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace ostrevan {

namespace detail {

SpotlightAutoRow::SpotlightAutoRow(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    scroll = new QScrollArea(this);
    scroll->setFixedHeight(410);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* track = new QWidget(scroll);
    track_layout = new QHBoxLayout(track);
    track_layout->setContentsMargins(0, 0, 0, 0);
    track_layout->setSpacing(6);
    track_layout->addStretch(1);
    scroll->setWidget(track);
    layout->addWidget(scroll);
}

}  // namespace detail

SpotlightTab::SpotlightTab(PageHost* page_host) : QWidget(page_host ? page_host->page_parent() : nullptr), host(page_host) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(12);
    auto* title = new QLabel(QStringLiteral("Spotlight"), this);
    title->setProperty("heading", true);
    layout->addWidget(title);
    mixed_row = new detail::SpotlightAutoRow(this);
    layout->addWidget(mixed_row);
    layout->addStretch(1);
    // Once the rows stand, the sidebar lines its icons up with them.
    QTimer::singleShot(0, this, [this] {
        if (host) host->align_sidebar_with_spotlight();
    });
}

}  // namespace ostrevan
