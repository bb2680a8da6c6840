#pragma once

// A label whose text colour follows a status ("ok", "error", "warn",
// "info"); the colours come from the theme's rules on the property.

#include "manager/app/ui/wrapping_label.h"

namespace ostrevan {

class StatusLabel : public WrappedLabel {
    Q_OBJECT
public:
    explicit StatusLabel(const QString& text = {}, const QString& status = QStringLiteral("info"),
                         QWidget* parent = nullptr);

    void set_status(const QString& status);
    void set_ok(const QString& text);
    void set_error(const QString& text);
    void set_warn(const QString& text);
    void set_info(const QString& text);
};

}  // namespace ostrevan
