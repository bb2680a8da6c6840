/*
 * Paints a centred row of dots and repaints it whenever the current index changes; an index
 * outside the row leaves every dot dark.
 */
#include "manager/setup/ui/setup_wizard_step_dots.h"

#include <QPainter>

namespace ostrevan::detail {

StepDots::StepDots(int total, QWidget* parent) : QWidget(parent), total_(total) {
    setObjectName(QStringLiteral("_StepDots"));
    setFixedHeight(12);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void StepDots::set_current(int index) {
    current_ = index;
    update();
}

void StepDots::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // Each dot is 8 px wide with 10 px between: three dots take 44 px, so a 100 px wide widget
    // starts them at x = 28, 46 and 64.
    const double row = total_ * 8 + (total_ - 1) * 10;
    double x = (width() - row) / 2.0;
    const double y = height() / 2.0;
    for (int i = 0; i < total_; ++i) {
        painter.setBrush(QColor(i == current_ ? QStringLiteral("#d0d0d0") : QStringLiteral("#333333")));
        painter.drawEllipse(QRect(static_cast<int>(x), static_cast<int>(y - 4), 8, 8));
        x += 18;
    }
}

}  // namespace ostrevan::detail
