/*
 * Runs a message box on the stack and blocks in its own event loop until the user answers.
 */
#include "manager/app/ui/plain_message_box.h"

namespace ostrevan {

QMessageBox::StandardButton plain_message_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                              const QString& text, QMessageBox::StandardButtons buttons,
                                              QMessageBox::StandardButton default_button) {
    QMessageBox box(icon, title, text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    // `NoButton` means that the caller named no default, so the box is left to pick one itself.
    if (default_button != QMessageBox::NoButton) box.setDefaultButton(default_button);
    const int answer = box.exec();
    // As the static functions answer: the button clicked, or Escape's.
    return box.clickedButton() ? box.standardButton(box.clickedButton())
                               : QMessageBox::StandardButton(answer);
}

}  // namespace ostrevan
