#include "manager/shell/ui/caller_approval_prompt.h"

#include "manager/app/translations.h"
#include "manager/shell/ui/tray.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

namespace ostrevan {

CallerApprovalPrompt::CallerApprovalPrompt(QWidget* window)
    : QObject(window), window_(window), bridge_(new UICallbackBridge(this)) {}

CallerApprovalPrompt::~CallerApprovalPrompt() {
    drop_dialog();
}

ApprovalAsker CallerApprovalPrompt::asker() const {
    const UICallbackBridge::Poster post = bridge_->poster();
    QPointer<CallerApprovalPrompt> self(const_cast<CallerApprovalPrompt*>(this));
    return [post, self](std::shared_ptr<ApprovalQuestion> question) {
        // The poster drops what arrives after the bridge (a child) is gone,
        // and the bridge goes no later than this object.
        post([self, question] {
            if (self) self->show_question(question);
        });
        const std::weak_ptr<ApprovalQuestion> weak = question;
        question->on_withdrawn([post, self, weak] {
            post([self, weak] {
                if (!self) return;
                const std::shared_ptr<ApprovalQuestion> gone = weak.lock();
                if (gone && self->question_ == gone) self->drop_dialog();
            });
        });
    };
}

void CallerApprovalPrompt::drop_dialog() {
    question_.reset();
    if (!dialog_) return;
    QMessageBox* box = dialog_;
    dialog_ = nullptr;
    box->disconnect(this);
    box->hide();
    box->deleteLater();
}

void CallerApprovalPrompt::show_question(const std::shared_ptr<ApprovalQuestion>& question) {
    if (!question || question == question_) return;
    // An earlier question whose withdrawal is still on its way.
    drop_dialog();
    question_ = question;
    if (window_) {
        bring_window_forward(window_);
        // Where the system keeps the focus with the program in front, the
        // taskbar or dock entry asks for attention instead.
        QApplication::alert(window_);
    }

    auto* box = new QMessageBox(window_);
    box->setIcon(QMessageBox::Question);
    box->setWindowTitle(QStringLiteral("Ostrevan Manager"));
    box->setTextFormat(Qt::PlainText);
    QString text = ostrevan::tr(QStringLiteral("main.dialog.caller_approval"));
    if (question->mentions_api_key())
        text += QStringLiteral("\n\n") + ostrevan::tr(QStringLiteral("main.dialog.caller_approval_key"));
    box->setText(text);
    QPushButton* allow =
        box->addButton(ostrevan::tr(QStringLiteral("main.btn.allow")), QMessageBox::AcceptRole);
    QPushButton* deny =
        box->addButton(ostrevan::tr(QStringLiteral("main.btn.deny")), QMessageBox::RejectRole);
    // The question takes the focus unasked: a key pressed while typing
    // elsewhere must not let a caller in.
    box->setDefaultButton(deny);
    box->setEscapeButton(deny);
    dialog_ = box;
    allow_ = allow;
    deny_ = deny;
    const std::weak_ptr<ApprovalQuestion> weak = question;
    connect(box, &QDialog::finished, this, [this, box, allow, weak](int) {
        const std::shared_ptr<ApprovalQuestion> asked = weak.lock();
        const bool allowed = box->clickedButton() == allow;
        if (dialog_ == box) {
            dialog_ = nullptr;
            question_.reset();
        }
        box->deleteLater();
        if (asked) asked->answer(allowed ? ApprovalAnswer::Allow : ApprovalAnswer::Deny);
    });
    box->open();
    box->raise();
    box->activateWindow();
}

}  // namespace ostrevan
