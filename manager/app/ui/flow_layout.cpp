/*
 * Lays items out in wrapped rows with one pass, do_layout(), used both for measuring and for
 * placing, so that the height reported for a width agrees with the placement. Measured heights are
 * remembered until an item is added or taken or the layout is invalidated. The layout owns its
 * items until takeAt() hands one to the caller.
 */
#include "manager/app/ui/flow_layout.h"

#include <QWidget>

#include <algorithm>

namespace ostrevan::detail {

FlowLayout::FlowLayout(QWidget* parent, int margin, int spacing) : QLayout(parent) {
    setObjectName(QStringLiteral("_FlowLayout"));
    setContentsMargins(margin, margin, margin, margin);
    setSpacing(spacing);
}

FlowLayout::~FlowLayout() {
    // The items are ours; their widgets belong to the parent widget.
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) {
    items_.append(item);
    forget_measures();
}

int FlowLayout::count() const {
    return static_cast<int>(items_.size());
}

QLayoutItem* FlowLayout::itemAt(int index) const {
    return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
    if (index < 0 || index >= items_.size()) return nullptr;
    forget_measures();
    return items_.takeAt(index);
}

void FlowLayout::invalidate() {
    forget_measures();
    QLayout::invalidate();
}

Qt::Orientations FlowLayout::expandingDirections() const {
    return {};
}

bool FlowLayout::hasHeightForWidth() const {
    return true;
}

int FlowLayout::heightForWidth(int width) const {
    for (const Measured& known : measured_) {
        if (known.width == width) return known.height;
    }
    // The slots are refilled in turn: with four in the array, a fifth new width overwrites the
    // first.
    Measured& slot = measured_[next_measured_];
    next_measured_ = (next_measured_ + 1) % measured_.size();
    slot = {width, do_layout(QRect(0, 0, width, 0), false)};
    return slot.height;
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    do_layout(rect, true);
}

QSize FlowLayout::sizeHint() const {
    return minimumSize();
}

QSize FlowLayout::minimumSize() const {
    QSize size(0, 0);
    // The largest item on its own, not a sum, since items can wrap: minimums of 40x20 and 30x50
    // give 40x50 plus the margins.
    for (const QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

int FlowLayout::do_layout(const QRect& rect, bool place) const {
    const QMargins m = contentsMargins();
    const QRect area = rect.adjusted(m.left(), m.top(), -m.right(), -m.bottom());
    const int gap = std::max(0, spacing());
    int x = area.x();
    int y = area.y();
    int row_height = 0;
    for (QLayoutItem* item : items_) {
        // Hidden widgets have an empty size hint: no room, but still a gap.
        const QSize hint = item->sizeHint();
        int next = x + hint.width();
        // A row's first item stays however wide it is, since row_height is still 0. With width
        // 100, no margins and gap 8, three 40x20 items would end at 40, 88 and 136: the third
        // moves to y 28, and the height is 48.
        if (row_height > 0 && next > area.right() && area.width() > 0) {
            x = area.x();
            y = y + row_height + gap;
            next = x + hint.width();
            row_height = 0;
        }
        if (place) item->setGeometry(QRect(QPoint(x, y), hint));
        x = next + gap;
        row_height = std::max(row_height, hint.height());
    }
    return y - area.y() + row_height + m.top() + m.bottom();
}

}  // namespace ostrevan::detail
