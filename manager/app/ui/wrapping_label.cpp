/*
 * Fills labels with breakable rich text and caches the heights of wrapped labels. heightForWidth
 * compares the current shape with the one last measured, answers from four remembered widths where
 * it can and otherwise calls measure_height. changeEvent empties the cache for style and font
 * changes.
 */
#include "manager/app/ui/wrapping_label.h"

#include "manager/app/rich_text.h"

#include <QEvent>

namespace ostrevan {

void _set_wrapping_label_text(QLabel* label, const QString& text, VersionBreaks versions) {
    if (!label) return;
    label->setTextFormat(Qt::RichText);
    label->setText(_break_friendly_text(text, versions));
    label->setToolTip(plain_tool_tip(text));
}

WrappedLabel::Shape WrappedLabel::shape() const {
    return {text(),
            font(),
            contentsMargins(),
            margin(),
            indent(),
            frameWidth(),
            static_cast<int>(textFormat()),
            wordWrap()};
}

int WrappedLabel::heightForWidth(int width) const {
    Shape now = shape();
    if (!(now == measured_)) {
        measured_ = std::move(now);
        // Heights measured for another shape are worthless at any width, so all four slots go at
        // once.
        heights_.fill({});
        next_ = 0;
    } else {
        for (const Height& h : heights_) {
            if (h.width == width) return h.height;
        }
    }
    const int height = measure_height(width);
    heights_[next_] = {width, height};
    // The slots form a ring: with four widths stored, a fifth overwrites the oldest.
    next_ = (next_ + 1) % heights_.size();
    return height;
}

int WrappedLabel::measure_height(int width) const {
    return QLabel::heightForWidth(width);
}

void WrappedLabel::changeEvent(QEvent* event) {
    // A style (sheet) may change what the shape does not show, such as the
    // line spacing of the text: measure again.
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::FontChange) heights_.fill({});
    QLabel::changeEvent(event);
}

}  // namespace ostrevan
