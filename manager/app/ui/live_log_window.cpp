#include "manager/app/ui/live_log_window.h"

#include "manager/app/rich_text.h"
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
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace ostrevan {

namespace {

// The window, which holds the lines on their way to its view: it may
// outlive the LiveLogWindow that made it (a card its page rebuilt).
class LiveLogDialog : public QDialog {
public:
    LiveLogDialog(QWidget* parent, const LiveLogLook& look, const LiveLogLimits& limits)
        : QDialog(parent), close_follows_button_(look.close_follows_button), limits_(limits) {
        batch_timer_.setSingleShot(true);
        batch_timer_.setInterval(limits_.batch_interval);
        connect(&batch_timer_, &QTimer::timeout, this, &LiveLogDialog::flush);
    }

    QPointer<QPushButton> close_btn;
    QPointer<QPlainTextEdit> view;

    void reject() override {
        if (may_close()) QDialog::reject();
    }

    void append(const QString& line) {
        const int most = std::max(1, limits_.view_lines);
        waiting_.push_back(cut_text(line, limits_.line_chars, most));
        if (waiting_.size() > most) {
            left_out_ += waiting_.size() - most;
            waiting_.remove(0, waiting_.size() - most);
        }
        if (!batch_timer_.isActive()) batch_timer_.start();
    }

    void drop_waiting() {
        batch_timer_.stop();
        waiting_.clear();
        left_out_ = 0;
    }

    void flush() {
        batch_timer_.stop();
        if (!view || (waiting_.isEmpty() && left_out_ == 0)) return;
        QStringList lines = std::exchange(waiting_, {});
        if (left_out_ > 0) {
            // The count takes a line of the view too, so that it stays in it.
            const qsizetype room = std::max(1, limits_.view_lines) - 1;
            if (lines.size() > room) {
                left_out_ += lines.size() - room;
                lines.remove(0, lines.size() - room);
            }
            lines.prepend(QStringLiteral("[\u2026 %1 lines left out]").arg(std::exchange(left_out_, 0)));
        }
        view->appendPlainText(lines.join(QLatin1Char('\n')));
        view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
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
    bool may_close() const { return !close_follows_button_ || !close_btn || close_btn->isEnabled(); }

    const bool close_follows_button_;
    const LiveLogLimits limits_;
    QTimer batch_timer_;
    QStringList waiting_;
    qint64 left_out_ = 0;
};

LiveLogDialog* live_dialog(const QPointer<QDialog>& dialog) {
    return static_cast<LiveLogDialog*>(dialog.data());
}

}  // namespace

LiveLogWindow::LiveLogWindow(QWidget* owner, const LiveLogLook& look, QString first_title,
                             const LiveLogLimits& limits)
    : owner_(owner), look_(look), first_title_(std::move(first_title)), limits_(limits) {}

void LiveLogWindow::ensure() {
    if (dialog_) return;
    QWidget* parent = owner_ && look_.over_owner_window ? owner_->window() : owner_;
    auto* dialog = new LiveLogDialog(parent, look_, limits_);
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
    set_status(QStringLiteral("Idle"), Tone::Idle);
    auto* view = new QPlainTextEdit(dialog);
    view->setReadOnly(true);
    view->setLineWrapMode(QPlainTextEdit::NoWrap);
    view->setMaximumBlockCount(std::max(1, limits_.view_lines));
    if (look_.view_name) view->setObjectName(QString::fromLatin1(look_.view_name));
    // The first of these the system has, else its monospace.
    QFont mono;
    mono.setFamilies({QStringLiteral("SF Mono"), QStringLiteral("Menlo"), QStringLiteral("Consolas")});
    mono.setStyleHint(QFont::Monospace);
    mono.setPixelSize(11);
    view->setFont(mono);
    view_ = view;
    dialog->view = view;
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* copy = new QPushButton(QStringLiteral("Copy Log"), dialog);
    close_ = new QPushButton(QStringLiteral("Close"), dialog);
    QObject::connect(copy, &QPushButton::clicked, dialog, [dialog, view] {
        dialog->flush();
        QApplication::clipboard()->setText(view->toPlainText());
    });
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
        live_dialog(dialog_)->drop_waiting();
        view_->clear();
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

void LiveLogWindow::set_closable(bool closable) {
    if (close_) close_->setEnabled(closable);
}

void LiveLogWindow::append(const QString& line) {
    if (dialog_) live_dialog(dialog_)->append(line);
}

void LiveLogWindow::flush() {
    if (dialog_) live_dialog(dialog_)->flush();
}

}  // namespace ostrevan
