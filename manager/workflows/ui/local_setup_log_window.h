#pragma once

// The live log of a local workflow's setup run: a window of its own with a
// status line, the log and Copy Log / Close. It is parented to the top-level
// window, so that it outlives a card the page rebuilt during the run. Its
// look is the theme's (base.qss), by object name.

#include <QPointer>
#include <QString>

class QDialog;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace ostrevan {

class LocalSetupLogWindow {
public:
    // Makes the window over `owner`'s top-level window at the first call,
    // then shows and raises it under `title`.
    void show(QWidget* owner, bool clear, const QString& title);
    void append(const QString& text);
    // `tone`: "idle", "running", "ok" or "failed"; the theme colours each.
    void set_status(const QString& text, const QString& tone = QStringLiteral("idle"));
    // The run's end: the status in green or red, and Close enabled again.
    void finish(bool success, const QString& message);
    void set_closable(bool closable);

    QDialog* window() const { return window_; }
    QLabel* status() const { return status_; }
    QPlainTextEdit* view() const { return view_; }
    QPushButton* close_button() const { return close_; }

private:
    QPointer<QDialog> window_;
    QPointer<QLabel> status_;
    QPointer<QPlainTextEdit> view_;
    QPointer<QPushButton> close_;
};

}  // namespace ostrevan
