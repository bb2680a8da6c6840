/*
 * Keeps one non-modal log dialog, built on first need and hidden between runs. show() opens a run
 * and turns Close off, append() and set_status() feed it, and finish() writes the outcome and
 * turns Close on again. The enabled state of the Close button is the single lock that the dialog
 * consults before it lets itself be dismissed.
 */
#include "manager/setup/ui/live_log_window.h"

#include "manager/app/ui/status_label.h"
#include "manager/app/ui/style_markers.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include <utility>

namespace ostrevan {

namespace {

// Refuses Escape and the window's close button while Close is off.
class LiveLogDialog : public QDialog {
public:
    using QDialog::QDialog;
    // Null until ensure() hands the button over, and null again once the button is destroyed;
    // may_close() reads null as free to close.
    QPointer<QPushButton> close_btn;

    // QDialog routes Escape here, so the check has to sit in this override as well as in
    // closeEvent().
    void reject() override {
        if (may_close()) QDialog::reject();
    }

protected:
    void closeEvent(QCloseEvent* event) override {
        if (may_close()) {
            QDialog::closeEvent(event);
        } else {
            // An ignored close event leaves the window open.
            event->ignore();
        }
    }

private:
    bool may_close() const { return !close_btn || close_btn->isEnabled(); }
};

const char* tone_marker(LiveLogWindow::Tone tone) {
    switch (tone) {
        case LiveLogWindow::Tone::Running:
            return "run";
        case LiveLogWindow::Tone::Success:
            return "ok";
        case LiveLogWindow::Tone::Failure:
            return "fail";
    }
    return "run";
}

}  // namespace

LiveLogWindow::LiveLogWindow(QWidget* page, QString first_title)
    : page_(page), first_title_(std::move(first_title)) {}

void LiveLogWindow::ensure() {
    // The QPointer turns null if the page destroys the dialog, and the next call then builds a new
    // one. The raw pointers to the status, view and button are children of the dialog and share
    // its life.
    if (dialog_) return;
    auto* dialog = new LiveLogDialog(page_);
    // The theme's rules for this window select on its name.
    dialog->setObjectName(QStringLiteral("setup_live_log"));
    dialog->setModal(false);
    dialog->setWindowTitle(first_title_);
    dialog->resize(860, 520);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(8);
    // The status gets the installers' own messages: it wraps, so that the
    // window keeps its size and its buttons stay in view.
    status_ = new StatusLabel(QStringLiteral("Idle"), QStringLiteral("info"), dialog);
    view_ = new QPlainTextEdit(dialog);
    view_->setReadOnly(true);
    view_->setLineWrapMode(QPlainTextEdit::NoWrap);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setFamilies(
        {QStringLiteral("SF Mono"), QStringLiteral("Menlo"), QStringLiteral("Consolas"), mono.family()});
    mono.setPixelSize(11);
    view_->setFont(mono);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* copy = new QPushButton(QStringLiteral("Copy Log"), dialog);
    close_ = new QPushButton(QStringLiteral("Close"), dialog);
    // The copy handler holds the view itself, not this object, and the connection ends with the
    // dialog.
    QPlainTextEdit* view = view_;
    QObject::connect(copy, &QPushButton::clicked, dialog,
                     [view] { QApplication::clipboard()->setText(view->toPlainText()); });
    // Hides instead of destroying, so the log can still be there for a later show() with `clear`
    // false.
    QObject::connect(close_, &QPushButton::clicked, dialog, &QDialog::hide);
    buttons->addWidget(copy);
    buttons->addWidget(close_);
    layout->addWidget(status_);
    layout->addWidget(view_, 1);
    layout->addLayout(buttons);
    // Without this link the dialog would find no button to ask and could be dismissed in the
    // middle of a run.
    dialog->close_btn = close_;
    dialog_ = dialog;
}

void LiveLogWindow::show(const QString& title, bool clear) {
    ensure();
    dialog_->setWindowTitle(title);
    if (clear) view_->clear();
    // Stays off until finish(), so each run opened here needs a finish() on its failure paths too.
    close_->setEnabled(false);
    set_status(QStringLiteral("Running..."), Tone::Running);
    dialog_->show();
    dialog_->raise();
    dialog_->activateWindow();
}

void LiveLogWindow::set_status(const QString& text, Tone tone) {
    if (!status_) return;
    status_->setText(text);
    // The tone travels as a style marker, separate from the text, so the theme can colour the same
    // wording differently.
    set_style_marker(status_, "liveLogTone", QString::fromLatin1(tone_marker(tone)));
}

void LiveLogWindow::finish(bool ok, const QString& message) {
    set_status(message, ok ? Tone::Success : Tone::Failure);
    if (close_) close_->setEnabled(true);
}

void LiveLogWindow::append(const QString& line) {
    if (!view_) return;
    view_->appendPlainText(line);
    // Follows the newest line, also when the reader has scrolled up.
    view_->verticalScrollBar()->setValue(view_->verticalScrollBar()->maximum());
}

}  // namespace ostrevan
