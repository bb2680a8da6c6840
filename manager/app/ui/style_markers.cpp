/*
 * Drives style sheet changes at two levels: the whole application's sheet, and one widget whose
 * property changed.
 */
#include "manager/app/ui/style_markers.h"

#include "manager/app/themes.h"

#include <QApplication>
#include <QStyle>
#include <QWidget>

namespace ostrevan {

void apply_theme(const QString& name) {
    // Without a QApplication instance the call does nothing.
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        app->setStyleSheet(get_theme(name));
    }
}

void repolish(QWidget* widget) {
    if (!widget) return;
    QStyle* style = widget->style();
    style->unpolish(widget);
    style->polish(widget);
    widget->update();
}

void set_style_marker(QWidget* widget, const char* property, const QVariant& value) {
    if (!widget) return;
    // The property must change before the repolish, which evaluates the sheet's selectors against
    // it.
    widget->setProperty(property, value);
    repolish(widget);
}

}  // namespace ostrevan
