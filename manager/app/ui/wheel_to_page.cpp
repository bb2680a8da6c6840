/*
 * Redirects wheel events from unfocused controls to the scroll area around them.
 * `leave_wheel_to_page` installs one shared filter on each control; the filter sees an event
 * before the control does, and returning true keeps it from the control.
 */
#include "manager/app/ui/wheel_to_page.h"

#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QPointer>
#include <QWheelEvent>
#include <QWidget>

namespace ostrevan {

namespace {

// One filter for every guarded control of the application.
class WheelToPage : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Wheel || !watched->isWidgetType()) return false;
        auto* control = static_cast<QWidget*>(watched);
        // A focused control was chosen on purpose, so it handles the wheel itself.
        if (control->hasFocus()) return false;
        auto* wheel = static_cast<QWheelEvent*>(event);
        // The search starts at the parent and ends after the enclosing window, so the innermost
        // scroll area wins and a dialog's wheel never scrolls the window behind it.
        for (QWidget* w = control->parentWidget(); w; w = w->isWindow() ? nullptr : w->parentWidget()) {
            auto* area = qobject_cast<QAbstractScrollArea*>(w);
            if (!area) continue;
            QWidget* viewport = area->viewport();
            // The event's local position refers to the control, so a copy is built with the
            // position mapped to the viewport.
            QWheelEvent passed(viewport->mapFromGlobal(wheel->globalPosition()), wheel->globalPosition(),
                               wheel->pixelDelta(), wheel->angleDelta(), wheel->buttons(), wheel->modifiers(),
                               wheel->phase(), wheel->inverted(), wheel->source(), wheel->pointingDevice());
            QCoreApplication::sendEvent(viewport, &passed);
            // An area that ignores the turn, for instance at its end, leaves the original ignored
            // too, and Qt may offer it to the control's parents.
            event->setAccepted(passed.isAccepted());
            return true;
        }
        // No scroll area: the event goes on to the control's parents as if
        // the control were not there.
        event->ignore();
        return true;
    }
};

QObject* wheel_to_page_filter() {
    // The application owns the filter; the QPointer turns null when it is destroyed, so a later
    // application gets a new one.
    static QPointer<WheelToPage> filter;
    if (!filter) filter = new WheelToPage(QCoreApplication::instance());
    return filter;
}

}  // namespace

void leave_wheel_to_page(QWidget* control) {
    control->setFocusPolicy(Qt::StrongFocus);
    control->installEventFilter(wheel_to_page_filter());
}

}  // namespace ostrevan
