#include "manager/spotlight/ui/spotlight_tab.h"

#include "manager/app/ui/bridge_manager.h"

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

SpotlightTab::SpotlightTab(BridgeManager* main_window) : QWidget(main_window), main(main_window) {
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
    QPointer<BridgeManager> guarded(main_window);
    QTimer::singleShot(0, this, [guarded] {
        if (guarded) guarded->_queue_sidebar_spotlight_alignment();
    });
}

}  // namespace ostrevan
