#include "manager/app/ui/wrapping_label.h"

#include "manager/app/rich_text.h"

#include <QLabel>

namespace ostrevan {

void _set_wrapping_label_text(QLabel* label, const QString& text) {
    if (!label) return;
    label->setTextFormat(Qt::RichText);
    label->setText(_break_friendly_text(text));
    label->setToolTip(text);
}

}  // namespace ostrevan
