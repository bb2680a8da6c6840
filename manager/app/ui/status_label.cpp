#include "manager/app/ui/status_label.h"

#include "manager/app/ui/plain_status.h"
#include "manager/app/ui/style_markers.h"

#include <QVariant>

namespace ostrevan {

namespace {

// What set_error_plain changed, kept on the label until its next text.
constexpr const char* kPlainBefore = "_ostrevan_plain_before";

void restore_plain_format(StatusLabel* label) {
    const QVariant kept = label->property(kPlainBefore);
    if (!kept.isValid()) return;
    const QVariantList before = kept.toList();
    label->setTextFormat(static_cast<Qt::TextFormat>(before.value(0).toInt()));
    label->setWordWrap(before.value(1).toBool());
    label->setToolTip(before.value(2).toString());
    label->setProperty(kPlainBefore, QVariant());
}

}  // namespace

void set_error_plain(StatusLabel* label, const QString& text) {
    if (!label) return;
    if (!label->property(kPlainBefore).isValid()) {
        label->setProperty(kPlainBefore, QVariantList{int(label->textFormat()), label->wordWrap(), label->toolTip()});
    }
    label->setWordWrap(true);
    _set_wrapping_label_text(label, text);  // escaped, with break chances
    label->set_status(QStringLiteral("error"));
}

StatusLabel::StatusLabel(const QString& text, const QString& status, QWidget* parent) : WrappedLabel(text, parent) {
    setProperty("status", status);
}

void StatusLabel::set_status(const QString& status) { set_style_marker(this, "status", status); }

void StatusLabel::set_ok(const QString& text) {
    restore_plain_format(this);
    setText(text);
    set_status(QStringLiteral("ok"));
}

void StatusLabel::set_error(const QString& text) {
    restore_plain_format(this);
    setText(text);
    set_status(QStringLiteral("error"));
}

void StatusLabel::set_warn(const QString& text) {
    restore_plain_format(this);
    setText(text);
    set_status(QStringLiteral("warn"));
}

void StatusLabel::set_info(const QString& text) {
    restore_plain_format(this);
    setText(text);
    set_status(QStringLiteral("info"));
}

}  // namespace ostrevan
