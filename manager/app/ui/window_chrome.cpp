/*
 * Turns the pointer's entering and leaving of the hover column into `expand` and `collapse` calls
 * on the sidebar, then hands each event to the base widget. The column accepts a null sidebar and
 * then only does the latter.
 */
#include "manager/app/ui/window_chrome.h"

#include "manager/app/ui/bridge_manager.h"

#include <QEnterEvent>

namespace ostrevan::detail {

TitleBar::TitleBar(BridgeManager* window) : QWidget(window), window_(window) {
    setObjectName(QStringLiteral("title_bar"));
}

void TitleBar::_update_maximize_button() {}

// The updates index depends on the Spotlight flag: 4 with it, 3 without.
IconSidebar::IconSidebar(QWidget* parent, bool enable_spotlight)
    : QWidget(parent), updates_index_(enable_spotlight ? 4 : 3) {}

void IconSidebar::set_current(int) {}
void IconSidebar::set_balance_label(const QString&) {}
void IconSidebar::set_engine_running(bool) {}
void IconSidebar::expand() {}
void IconSidebar::collapse() {}

HoverColumn::HoverColumn(IconSidebar* sidebar, QWidget* parent) : QWidget(parent), sidebar_(sidebar) {
    setObjectName(QStringLiteral("sidebar_col"));
}

void HoverColumn::enterEvent(QEnterEvent* event) {
    if (sidebar_) sidebar_->expand();
    QWidget::enterEvent(event);
}

void HoverColumn::leaveEvent(QEvent* event) {
    if (sidebar_) sidebar_->collapse();
    QWidget::leaveEvent(event);
}

}  // namespace ostrevan::detail
