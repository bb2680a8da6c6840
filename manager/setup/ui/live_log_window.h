#pragma once

// The window beside the Applications page that follows one kind of install
// (ComfyUI's, or the plug-ins') line by line: a status over the log, Copy
// Log and Close. It is made on first use and kept, hidden, between runs.
// While its Close is off (during a run and the countdown before a restart)
// neither Escape nor the window's close button closes it.

#include <QPointer>
#include <QString>

class QDialog;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace ostrevan {

class LiveLogWindow {
public:
    // How the status line reads: a step under way, the run's success, its
    // failure.
    enum class Tone { Running, Success, Failure };

    LiveLogWindow(QWidget* page, QString first_title);

    // Makes the window if it is not there yet.
    void ensure();
    // Shows it in front with `title`, Close off and "Running...".
    void show(const QString& title, bool clear);
    void set_status(const QString& text, Tone tone);
    // The run's outcome as the status; Close on.
    void finish(bool ok, const QString& message);
    // Adds a line as text; nothing before the window was made.
    void append(const QString& line);

    QDialog* dialog() const { return dialog_; }
    QPlainTextEdit* view() const { return view_; }
    QLabel* status() const { return status_; }
    QPushButton* close_button() const { return close_; }

private:
    QWidget* page_;
    QString first_title_;
    QPointer<QDialog> dialog_;
    QPlainTextEdit* view_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* close_ = nullptr;
};

}  // namespace ostrevan
