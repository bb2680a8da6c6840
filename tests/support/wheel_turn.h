#pragma once

// A turn of the mouse wheel over a widget, as the window system delivers
// it: at the widget's middle, one notch (120) per step, down for positive
// steps.

#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QScrollBar>
#include <QWheelEvent>
#include <QWidget>

namespace ostrevan::test {

inline void turn_wheel(QWidget* over, int steps) {
    const QPointF at = QRectF(over->rect()).center();
    QWheelEvent wheel(at, over->mapToGlobal(at), QPoint(), QPoint(0, -120 * steps), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(over, &wheel);
}

// How far the scroll area around `widget` is scrolled down.
inline int scrolled_down(const QWidget* widget) {
    for (const QWidget* w = widget->parentWidget(); w; w = w->parentWidget()) {
        if (const auto* area = qobject_cast<const QAbstractScrollArea*>(w))
            return area->verticalScrollBar()->value();
    }
    return -1;
}

}  // namespace ostrevan::test
