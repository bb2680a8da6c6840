#include "manager/workflows/ui/local_setup_log_window.h"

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
        dialog->setStyleSheet(
            QStringLiteral("QDialog { background: #111111; color: #e6e6e6; }"
                           "QLabel { color: #999999; font-size: 12px; }"
                           "QPushButton { min-height: 30px; padding: 0 14px; }"));
        auto* layout = new QVBoxLayout(dialog);
        layout->setContentsMargins(14, 14, 14, 14);
        layout->setSpacing(8);
        status_ = new QLabel(QStringLiteral("Idle"), dialog);
        status_->setTextFormat(Qt::PlainText);
        layout->addWidget(status_);
        view_ = new QPlainTextEdit(dialog);
        view_->setReadOnly(true);
        view_->setLineWrapMode(QPlainTextEdit::NoWrap);
        QFont mono;
        mono.setFamilies({QStringLiteral("SF Mono"), QStringLiteral("Menlo"), QStringLiteral("Consolas")});
        mono.setStyleHint(QFont::Monospace);
        mono.setPixelSize(11);
        view_->setFont(mono);
        view_->setStyleSheet(
            QStringLiteral("QPlainTextEdit { background: #0a0a0a; border: 1px solid #222222; "
                           "border-radius: 6px; color: #bbbbbb; padding: 8px; }"));
        layout->addWidget(view_, 1);
        auto* row = new QHBoxLayout();
        row->addStretch(1);
        auto* copy = new QPushButton(QStringLiteral("Copy Log"), dialog);
        close_ = new QPushButton(QStringLiteral("Close"), dialog);
        row->addWidget(copy);
        row->addWidget(close_);
        layout->addLayout(row);
        QPointer<QPlainTextEdit> view = view_;
        QObject::connect(copy, &QPushButton::clicked, dialog, [view] {
            if (view) QApplication::clipboard()->setText(view->toPlainText());
        });
        QObject::connect(close_, &QPushButton::clicked, dialog, &QDialog::hide);
        dialog->resize(860, 520);
        window_ = dialog;
    }
    if (clear) view_->clear();
    window_->setWindowTitle(title);
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void LocalSetupLogWindow::append(const QString& text) {
    if (!view_) return;
    view_->appendPlainText(text);
    if (QScrollBar* bar = view_->verticalScrollBar()) bar->setValue(bar->maximum());
}

void LocalSetupLogWindow::set_status(const QString& text, const QString& color) {
    if (!status_) return;
    status_->setText(text);
    status_->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(color));
}

void LocalSetupLogWindow::finish(bool success, const QString& message) {
    set_status(message, success ? QStringLiteral("#22c55e") : QStringLiteral("#ef4444"));
    set_closable(true);
}

void LocalSetupLogWindow::set_closable(bool closable) {
    if (close_) close_->setEnabled(closable);
}

}  // namespace ostrevan
