/*
 * Puts a manager API question before the user and carries the answer back. The asker runs on a
 * worker and posts each question to enqueue, which shows it at once or leaves it behind the one on
 * screen. show_question builds the box, and its finished handler answers the question, then calls
 * show_next for the oldest one waiting. A withdrawn question leaves by the same queue and box, but
 * without an answer.
 */
#include "manager/shell/ui/caller_approval_prompt.h"

#include "manager/app/translations.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <algorithm>

namespace ostrevan {

namespace {

// A program's file name comes from outside: a long one is cut, not let
// widen the question.
constexpr qsizetype kProgramNameShown = 60;

QString shown_program(const std::string& name) {
    QString text = QString::fromStdString(name);
    // A name of 60 characters is shown whole. One of 61 keeps its first 59 and gains the ellipsis,
    // so the result is 60 again.
    if (text.size() > kProgramNameShown) text = text.left(kProgramNameShown - 1) + QChar(0x2026);
    return text;
}

// Visible and out of the minimised state, without taking the keyboard from
// the program the user is typing in.
void show_without_focus(QWidget* window) {
    const bool had = window->testAttribute(Qt::WA_ShowWithoutActivating);
    window->setAttribute(Qt::WA_ShowWithoutActivating, true);
    window->setVisible(true);
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    // Put back as it was, so later shows of the window activate it or not as they did before.
    window->setAttribute(Qt::WA_ShowWithoutActivating, had);
}

}  // namespace

CallerApprovalPrompt::CallerApprovalPrompt(QWidget* window, CallerApprovalPromptTimings timings)
    : QObject(window), window_(window), timings_(timings), bridge_(new UICallbackBridge(this)) {}

CallerApprovalPrompt::~CallerApprovalPrompt() {
    // The queue is emptied before the box is dropped, and neither step answers a question.
    queued_.clear();
    drop_dialog();
}

ApprovalAsker CallerApprovalPrompt::asker() const {
    const UICallbackBridge::Poster post = bridge_->poster();
    QPointer<CallerApprovalPrompt> self(const_cast<CallerApprovalPrompt*>(this));
    return [post, self](std::shared_ptr<ApprovalQuestion> question) {
        // The poster drops what arrives after the bridge (a child) is gone,
        // and the bridge goes no later than this object.
        post([self, question] {
            if (self) self->enqueue(question);
        });
        // The callback is handed to the question itself. A strong pointer in it would make the
        // question keep itself alive.
        const std::weak_ptr<ApprovalQuestion> weak = question;
        question->on_withdrawn([post, self, weak] {
            post([self, weak] {
                const std::shared_ptr<ApprovalQuestion> gone = weak.lock();
                if (self && gone) self->withdrawn(gone);
            });
        });
    };
}

void CallerApprovalPrompt::enqueue(const std::shared_ptr<ApprovalQuestion>& question) {
    // A question already on screen or waiting is not queued again.
    if (!question || question == question_ ||
        std::find(queued_.begin(), queued_.end(), question) != queued_.end())
        return;
    queued_.push_back(question);
    if (!dialog_) show_next();
}

void CallerApprovalPrompt::withdrawn(const std::shared_ptr<ApprovalQuestion>& question) {
    if (question == question_) {
        // The box goes without an answer, since the caller no longer waits for one, and the next
        // question takes its place.
        drop_dialog();
        show_next();
        return;
    }
    // Nothing is removed when the question was already answered.
    std::erase(queued_, question);
}

void CallerApprovalPrompt::show_next() {
    if (dialog_ || queued_.empty()) return;
    const std::shared_ptr<ApprovalQuestion> next = queued_.front();
    queued_.pop_front();
    show_question(next);
}

void CallerApprovalPrompt::drop_dialog() {
    question_.reset();
    if (!dialog_) return;
    QMessageBox* box = dialog_;
    // Cleared before the box is touched, so show_next sees a free screen. The disconnect then
    // keeps the finished handler from answering Deny for a withdrawn question.
    dialog_ = nullptr;
    box->disconnect(this);
    box->hide();
    box->deleteLater();
}

void CallerApprovalPrompt::show_question(const std::shared_ptr<ApprovalQuestion>& question) {
    question_ = question;
    QString text = question->program_name().empty()
                       ? ostrevan::tr(QStringLiteral("main.dialog.caller_approval"))
                       : ostrevan::tr(QStringLiteral("main.dialog.caller_approval_program"))
                             .arg(shown_program(question->program_name()));
    // Taken before the API key sentence is added, so attention_ receives the short question only.
    const QString asked = text;
    if (question->mentions_api_key())
        text += QStringLiteral("\n\n") + ostrevan::tr(QStringLiteral("main.dialog.caller_approval_key"));
    if (window_) show_without_focus(window_);

    auto* box = new QMessageBox(window_);
    box->setAttribute(Qt::WA_ShowWithoutActivating, true);
    box->setIcon(QMessageBox::Question);
    box->setWindowTitle(QStringLiteral("Ostrevan Manager"));
    // The text holds a program name from outside, which rich text could read as markup.
    box->setTextFormat(Qt::PlainText);
    box->setText(text);
    QPushButton* allow =
        box->addButton(ostrevan::tr(QStringLiteral("main.btn.allow")), QMessageBox::AcceptRole);
    QPushButton* deny =
        box->addButton(ostrevan::tr(QStringLiteral("main.btn.deny")), QMessageBox::RejectRole);
    // Keys the user meant for another program must not let a caller in:
    // Enter and Escape deny, and Allow takes no key or click until the
    // question has been on screen a moment.
    box->setDefaultButton(deny);
    box->setEscapeButton(deny);
    allow->setAutoDefault(false);
    allow->setEnabled(false);
    dialog_ = box;
    allow_ = allow;
    deny_ = deny;
    // The box does not keep the question alive. If it is gone by the time the user decides, no
    // answer is sent.
    const std::weak_ptr<ApprovalQuestion> weak = question;
    connect(box, &QDialog::finished, this, [this, box, allow, weak](int) {
        const std::shared_ptr<ApprovalQuestion> answered = weak.lock();
        // Escape, the close button and Deny all leave another button, or none, as the clicked one,
        // and so refuse.
        const bool allowed = box->clickedButton() == allow && allow->isEnabled();
        // Must come before show_next, which does nothing while dialog_ is set.
        if (dialog_ == box) {
            dialog_ = nullptr;
            question_.reset();
        }
        box->deleteLater();
        if (answered) answered->answer(allowed ? ApprovalAnswer::Allow : ApprovalAnswer::Deny);
        show_next();
    });
    // open() returns at once, unlike exec(), so the steps below run while the question is on
    // screen.
    box->open();
    box->raise();
    // The button is the timer's context: if the box is deleted before the delay ends, the call is
    // dropped.
    QTimer::singleShot(timings_.allow_after, allow, [allow] { allow->setEnabled(true); });
    if (window_) QApplication::alert(window_);
    if (attention_) attention_(asked);
}

}  // namespace ostrevan
