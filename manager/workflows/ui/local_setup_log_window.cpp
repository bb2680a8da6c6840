/*
 * Builds a log window at the first show and reuses it afterwards; Close only hides it, so the text
 * stays until a show that asks to clear it. The widgets are held through QPointer, and append,
 * set_status and set_closable do nothing before the first show or after the window was destroyed
 * with its parent.
 */
#include "manager/workflows/ui/local_setup_log_window.h"

#include "manager/app/ui/style_markers.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

namespace ostrevan {

void LocalSetupLogWindow::show(QWidget* owner, bool clear, const QString& title) {
    if (!window_) {
        auto* dialog = new QDialog(owner->window());
        dialog->setWindowFlags(Qt::Window | Qt::WindowStaysOnTopHint);
        dialog->setModal(false);
        dialog->setObjectName(QStringLiteral("local_setup_log"));
        auto* layout = new QVBoxLayout(dialog);
        layout->setContentsMargins(14, 14, 14, 14);
        layout->setSpacing(8);
        status_ = new QLabel(QStringLiteral("Idle"), dialog);
        status_->setTextFormat(Qt::PlainText);
        status_->setObjectName(QStringLiteral("local_setup_log_status"));
        status_->setProperty("log_tone", QStringLiteral("idle"));
        layout->addWidget(status_);
        view_ = new QPlainTextEdit(dialog);
        view_->setReadOnly(true);
        view_->setLineWrapMode(QPlainTextEdit::NoWrap);
        QFont mono;
        mono.setFamilies({QStringLiteral("SF Mono"), QStringLiteral("Menlo"), QStringLiteral("Consolas")});
        mono.setStyleHint(QFont::Monospace);
        mono.setPixelSize(11);
        view_->setFont(mono);
        view_->setObjectName(QStringLiteral("local_setup_log_view"));
        layout->addWidget(view_, 1);
        auto* row = new QHBoxLayout();
        row->addStretch(1);
        auto* copy = new QPushButton(QStringLiteral("Copy Log"), dialog);
        close_ = new QPushButton(QStringLiteral("Close"), dialog);
        row->addWidget(copy);
        row->addWidget(close_);
        layout->addLayout(row);
        // The button's handler gets a guarded pointer of its own instead of `this`: the dialog
        // belongs to its parent window and can outlive the LocalSetupLogWindow object.
        QPointer<QPlainTextEdit> view = view_;
        QObject::connect(copy, &QPushButton::clicked, dialog, [view] {
            if (view) QApplication::clipboard()->setText(view->toPlainText());
        });
        QObject::connect(close_, &QPushButton::clicked, dialog, &QDialog::hide);
        dialog->resize(860, 520);
        window_ = dialog;
    }
    // view_ is made together with window_ and is a child of it, so past the block above both
    // exist.
    if (clear) view_->clear();
    window_->setWindowTitle(title);
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void LocalSetupLogWindow::append(const QString& text) {
    if (!view_) return;
    view_->appendPlainText(text);
    // Each append jumps to the newest line, also when the user has scrolled up.
    if (QScrollBar* bar = view_->verticalScrollBar()) bar->setValue(bar->maximum());
}

void LocalSetupLogWindow::set_status(const QString& text, const QString& tone) {
    if (!status_) return;
    status_->setText(text);
    // Progress texts mostly arrive in an unchanged tone; the marker is touched only when the tone
    // differs.
    if (status_->property("log_tone").toString() != tone) set_style_marker(status_, "log_tone", tone);
}

void LocalSetupLogWindow::finish(bool success, const QString& message) {
    set_status(message, success ? QStringLiteral("ok") : QStringLiteral("failed"));
    set_closable(true);
}

void LocalSetupLogWindow::set_closable(bool closable) {
    if (close_) close_->setEnabled(closable);
}

}  // namespace ostrevan
