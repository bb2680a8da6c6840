#include "manager/app/ui/status_label.h"

#include "manager/app/ui/style_markers.h"

namespace ostrevan {

StatusLabel::StatusLabel(const QString& text, const QString& status, QWidget* parent) : WrappedLabel(text, parent) {
    setProperty("status", status);
}

void StatusLabel::set_status(const QString& status) { set_style_marker(this, "status", status); }

void StatusLabel::set_ok(const QString& text) {
    setText(text);
    set_status(QStringLiteral("ok"));
}

void StatusLabel::set_error(const QString& text) {
    setText(text);
    set_status(QStringLiteral("error"));
}

void StatusLabel::set_warn(const QString& text) {
    setText(text);
    set_status(QStringLiteral("warn"));
}

void StatusLabel::set_info(const QString& text) {
    setText(text);
    set_status(QStringLiteral("info"));
}

}  // namespace ostrevan
