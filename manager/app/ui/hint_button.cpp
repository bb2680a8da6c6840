/*
 * Toggles a hint card: a click closes the card while it is visible, and otherwise makes a new one
 * from the stored hint and shows it near the button, which owns it.
 */
#include "manager/app/ui/hint_button.h"

#include "manager/app/ui/tooltip_popup.h"

namespace ostrevan {

HintButton::HintButton(const QString& hint, QWidget* parent)
    : QPushButton(QStringLiteral("?"), parent), hint_(hint) {
    setFixedSize(16, 16);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setStyleSheet(
        QStringLiteral("QPushButton { color: #555555; background: transparent; border: 1px solid #383838; "
                       "border-radius: 8px;"
                       " font-size: 10px; font-weight: bold; padding: 0px; }"
                       "QPushButton:hover { color: #999999; border-color: #606060; }"
                       "QPushButton:pressed { color: #cccccc; }"));
    connect(this, &QPushButton::clicked, this, &HintButton::toggle_popup);
}

// Defined here because destroying the unique_ptr needs the full TooltipPopup, which the header
// only declares.
HintButton::~HintButton() = default;

void HintButton::toggle_popup() {
    if (popup_ && popup_->isVisible()) {
        popup_->close();
        popup_.reset();
        return;
    }
    // A card hidden in some other way is destroyed before its successor is made.
    popup_.reset();
    popup_ = std::make_unique<TooltipPopup>(hint_);
    popup_->show_near(this);
}

}  // namespace ostrevan
