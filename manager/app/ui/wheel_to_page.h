#pragma once

// In a form that scrolls, a wheel turn that reaches a closed combo box, a
// spin box or a slider would change its value as the form rolls past under
// the pointer, and the page would save a choice nobody made. A control
// given to leave_wheel_to_page takes the focus only by a click or Tab
// (Qt::StrongFocus), and while it does not hold the focus the wheel goes to
// the nearest scroll area around it instead.

class QWidget;

namespace ostrevan {

void leave_wheel_to_page(QWidget* control);

}  // namespace ostrevan
