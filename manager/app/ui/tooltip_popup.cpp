/*
 * Shows a hint in a parentless popup window, which Qt closes when the user clicks outside it.
 * `show_near` measures the popup, turns the anchor's corner into global coordinates and leaves the
 * arithmetic to `placement`, which touches no widget and so can be checked with plain numbers.
 */
#include "manager/app/ui/tooltip_popup.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

namespace ostrevan {

TooltipPopup::TooltipPopup(const QString& hint) : QFrame(nullptr, Qt::Popup | Qt::FramelessWindowHint) {
    setObjectName(QStringLiteral("TooltipPopup"));
    setStyleSheet(QStringLiteral(
        "#TooltipPopup { background-color: #1e1e1e; border: 1px solid #383838; border-radius: 8px; }"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 10);
    label_ = new QLabel(hint, this);
    label_->setTextFormat(Qt::PlainText);
    label_->setWordWrap(true);
    label_->setMaximumWidth(420);
    label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label_->setCursor(Qt::IBeamCursor);
    label_->setStyleSheet(
        QStringLiteral("color: #cccccc; font-size: 12px; background: transparent; border: none;"));
    layout->addWidget(label_);
}

QPoint TooltipPopup::placement(const QPoint& anchor, const QSize& widget, const QSize& popup,
                               const QRect& screen) {
    // For an anchor at (1000, 500), a 20x20 widget and a 300x100 popup, x is 1000 + 20 - 300 = 720
    // and y is 506.
    int x = anchor.x() + widget.width() - popup.width();
    int y = anchor.y() + 6;
    if (x + popup.width() > screen.right()) x = screen.right() - popup.width() - 8;
    // Checked after the right edge, so a popup wider than the screen keeps its left side visible.
    if (x < screen.left()) x = screen.left() + 8;
    // With the anchor at y 1000 on a screen 1080 high, 1006 + 100 passes the bottom, so y becomes
    // 1000 - 20 - 100 - 4 = 876, which ends 4 px above the widget.
    if (y + popup.height() > screen.bottom()) y = anchor.y() - widget.height() - popup.height() - 4;
    return {x, y};
}

void TooltipPopup::show_near(QWidget* anchor) {
    // Must come first, since `placement` works from the resulting `size()`.
    adjustSize();
    QPoint pos;
    if (anchor) {
        const QPoint corner = anchor->mapToGlobal(anchor->rect().bottomLeft());
        QRect screen;
        if (QScreen* primary = QGuiApplication::primaryScreen()) screen = primary->availableGeometry();
        pos = placement(corner, anchor->size(), size(), screen);
    }
    move(pos);
    show();
}

}  // namespace ostrevan
