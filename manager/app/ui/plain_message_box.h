#pragma once

// A modal message box whose text is shown exactly as written. The static
// QMessageBox functions read a text that looks like HTML as HTML, and the
// texts they show often quote a server, a file or a process.

#include <QMessageBox>
#include <QString>

class QWidget;

namespace ostrevan {

QMessageBox::StandardButton plain_message_box(
    QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
    QMessageBox::StandardButtons buttons = QMessageBox::Ok,
    QMessageBox::StandardButton default_button = QMessageBox::NoButton);

}  // namespace ostrevan
