#pragma once

// Installing a theme and re-styling a widget whose style marker (`primary`,
// `danger`, `status`) changes while it is shown.

#include <QString>
#include <QVariant>

class QWidget;

namespace ostrevan {

// Installs the named theme (get_theme's choice) as the application's sheet.
void apply_theme(const QString& name);

// Removes the widget's style and applies it again, so that sheet rules that
// select on a dynamic property follow its new value.
void repolish(QWidget* widget);

// Sets the dynamic property and re-polishes the widget at once.
void set_style_marker(QWidget* widget, const char* property, const QVariant& value);

}  // namespace ostrevan
