/*
 * Answers an application activation by showing, raising and activating the window, provided it
 * still exists and is hidden. A visible window is left as it is.
 */
#include "manager/app/ui/dock_click_filter.h"

#include <QEvent>

namespace ostrevan::detail {

DockClickFilter::DockClickFilter(QWidget* window, QObject* parent) : QObject(parent), window_(window) {
    setObjectName(QStringLiteral("_DockClickFilter"));
}

bool DockClickFilter::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ApplicationActivate && window_ && !window_->isVisible()) {
        window_->show();
        window_->raise();
        window_->activateWindow();
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace ostrevan::detail
