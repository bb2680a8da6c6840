/*
 * Keeps one dialog that follows a run's output, built on first use and hidden between runs. A run
 * goes through show(), then append() or append_lines() and set_status(), then finish(). Lines pass
 * to the dialog's LogView, which puts them into the text view in batches; finish() flushes them
 * before it shows the outcome. The widgets are held by guarded pointers, so appends, flushes and
 * status changes do nothing once the dialog is gone.
 */
#include "manager/app/ui/live_log_window.h"

#include "manager/app/ui/log_view.h"
#include "manager/app/ui/status_label.h"
#include "manager/app/ui/style_markers.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDialog>
#include <QFont>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

namespace ostrevan {

namespace {

// The window, which holds the lines on their way to its view: it may
// outlive the LiveLogWindow that made it (a card its page rebuilt).
class LiveLogDialog : public QDialog {
public:
    LiveLogDialog(QWidget* parent, const LiveLogLook& look)
        : QDialog(parent), close_follows_button_(look.close_follows_button) {}

    QPointer<QPushButton> close_btn;
    // Holds the lines on their way to the view.
    QPointer<LogView> log;

    // Escape arrives here and the frame's close button at closeEvent(), so both have to ask
    // may_close().
    void reject() override {
        if (may_close()) QDialog::reject();
    }

protected:
    void closeEvent(QCloseEvent* event) override {
        if (may_close()) {
            QDialog::closeEvent(event);
        } else {
            event->ignore();
        }
    }

private:
    // Refuses only when the look ties closing to the button and the button exists and is disabled.
    bool may_close() const { return !close_follows_button_ || !close_btn || close_btn->isEnabled(); }

    const bool close_follows_button_;
};

// The cast holds because ensure() is the one place that sets dialog_, and it makes a
// LiveLogDialog. A null pointer stays null, so callers test dialog_ or call ensure() first.
LiveLogDialog* live_dialog(const QPointer<QDialog>& dialog) {
    return static_cast<LiveLogDialog*>(dialog.data());
}

}  // namespace

LiveLogWindow::LiveLogWindow(QWidget* owner, const LiveLogLook& look, QString first_title,
                             const LogViewLimits& limits)
    : owner_(owner), look_(look), first_title_(std::move(first_title)), limits_(limits) {}

QDialog* LiveLogWindow::dialog() const {
    return dialog_;
}
QPlainTextEdit* LiveLogWindow::view() const {
    return view_;
}
QLabel* LiveLogWindow::status() const {
    return status_;
}
QPushButton* LiveLogWindow::close_button() const {
    return close_;
}

void LiveLogWindow::ensure() {
    if (dialog_) return;
    // With over_owner_window the parent is the owner's top-level window, so deleting the owner
    // alone leaves the dialog alive. Without an owner the dialog has no parent.
    QWidget* parent = owner_ && look_.over_owner_window ? owner_->window() : owner_;
    auto* dialog = new LiveLogDialog(parent, look_);
    if (look_.over_owner_window) dialog->setWindowFlags(Qt::Window | Qt::WindowStaysOnTopHint);
    dialog->setObjectName(QString::fromLatin1(look_.window_name));
    dialog->setModal(false);
    dialog->setWindowTitle(first_title_);
    dialog->resize(860, 520);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(8);
    // The status gets the runs' own messages: it wraps, so that the window
    // keeps its size and its buttons stay in view.
    auto* status = new StatusLabel(QStringLiteral("Idle"), QStringLiteral("info"), dialog);
    if (look_.status_name) status->setObjectName(QString::fromLatin1(look_.status_name));
    status_ = status;
    // Must follow the assignment of status_, since set_status() returns early while that is null.
    set_status(QStringLiteral("Idle"), Tone::Idle);
    auto* view = new QPlainTextEdit(dialog);
    view->setReadOnly(true);
    view->setLineWrapMode(QPlainTextEdit::NoWrap);
    if (look_.view_name) view->setObjectName(QString::fromLatin1(look_.view_name));
    // The first of these the system has, else its monospace.
    QFont mono;
    mono.setFamilies({QStringLiteral("SF Mono"), QStringLiteral("Menlo"), QStringLiteral("Consolas")});
    mono.setStyleHint(QFont::Monospace);
    mono.setPixelSize(11);
    view->setFont(mono);
    view_ = view;
    // The LogView is a child of the text view and is deleted with it.
    dialog->log = new LogView(view, limits_);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* copy = new QPushButton(QStringLiteral("Copy Log"), dialog);
    close_ = new QPushButton(QStringLiteral("Close"), dialog);
    // Captures the dialog and not this object, so copying still works after the LiveLogWindow is
    // gone. text() flushes first, so the copy includes lines still waiting.
    QObject::connect(copy, &QPushButton::clicked, dialog, [dialog] {
        if (dialog->log) QApplication::clipboard()->setText(dialog->log->text());
    });
    // hide() goes past may_close(), but a disabled button sends no click, so the rule still holds.
    QObject::connect(close_, &QPushButton::clicked, dialog, &QDialog::hide);
    buttons->addWidget(copy);
    buttons->addWidget(close_);
    layout->addWidget(status);
    layout->addWidget(view, 1);
    layout->addLayout(buttons);
    dialog->close_btn = close_;
    dialog_ = dialog;
}

void LiveLogWindow::show(const QString& title, bool clear) {
    ensure();
    dialog_->setWindowTitle(title);
    if (clear) {
        if (LogView* log = live_dialog(dialog_)->log) log->clear();
    } else {
        flush();
    }
    set_closable(false);
    set_status(QStringLiteral("Running..."), Tone::Running);
    dialog_->show();
    dialog_->raise();
    dialog_->activateWindow();
}

void LiveLogWindow::set_status(const QString& text, Tone tone) {
    if (!status_) return;
    status_->setText(text);
    // Indexed by the tone's number, so the enum and the look's values must keep the same order.
    // For INSTALL_LIVE_LOG, Running gives "run", while Idle gives an invalid QVariant, which
    // equals a property never set.
    const char* value = look_.tone_values[static_cast<int>(tone)];
    const QVariant marker = value ? QVariant(QString::fromLatin1(value)) : QVariant();
    // Progress sets the status often: the look is worked out again only
    // when the tone changes.
    if (status_->property(look_.tone_marker) != marker) set_style_marker(status_, look_.tone_marker, marker);
}

void LiveLogWindow::finish(bool ok, const QString& message) {
    flush();
    set_status(message, ok ? Tone::Success : Tone::Failure);
    set_closable(true);
}

// Where the look sets close_follows_button, this also blocks or frees Escape and the frame's close
// button, through may_close().
void LiveLogWindow::set_closable(bool closable) {
    if (close_) close_->setEnabled(closable);
}

void LiveLogWindow::append(const QString& line) {
    if (!dialog_) return;
    if (LogView* log = live_dialog(dialog_)->log) log->append(line);
}

void LiveLogWindow::append_lines(const QStringList& lines, qint64 left_out) {
    if (!dialog_) return;
    // The LogView adds left_out to its own count of dropped lines, which the view shows as its
    // first line.
    if (LogView* log = live_dialog(dialog_)->log) log->append_lines(lines, left_out);
}

void LiveLogWindow::flush() {
    if (!dialog_) return;
    if (LogView* log = live_dialog(dialog_)->log) log->flush();
}

}  // namespace ostrevan
