#pragma once

// The question the manager API asks when a caller may be a web page (a
// sandboxed frame: the Figma plug-in's UI or any page's). It names the
// program that asks and shows one question at a time, others waiting their
// turn. It never takes the keyboard: the window and the question come up
// without being activated and ask for attention instead (the taskbar, the
// tray), and Allow can be pressed only a moment after the question is
// visible, so keys meant for another program cannot answer it. Deny and
// closing the question refuse the caller.

#include "manager/app/background.h"
#include "manager/service/caller_approval.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>

class QString;
class QTimer;
class QWidget;

namespace ostrevan {

struct CallerApprovalPromptTimings {
    // Allow stays disabled this long after the question shows.
    std::chrono::milliseconds allow_after{1000};
};

class CallerApprovalPrompt : public QObject {
    Q_OBJECT
public:
    explicit CallerApprovalPrompt(QWidget* window, CallerApprovalPromptTimings timings = {});
    ~CallerApprovalPrompt() override;

    // For the manager API: called on its workers, it hands the question to
    // the GUI thread. Outliving this object is harmless: its questions then
    // wait out their hold.
    ApprovalAsker asker() const;
    // Called with the question's text when one shows, to ask for attention
    // elsewhere as well (the tray).
    void set_attention(std::function<void(const QString& text)> attention) {
        attention_ = std::move(attention);
    }

    // The question on screen; null when none.
    QMessageBox* dialog() const { return dialog_; }
    QAbstractButton* allow_button() const { return allow_; }
    QAbstractButton* deny_button() const { return deny_; }
    // Questions waiting behind the one on screen.
    size_t queued() const { return queued_.size(); }

private:
    void enqueue(const std::shared_ptr<ApprovalQuestion>& question);
    void withdrawn(const std::shared_ptr<ApprovalQuestion>& question);
    void show_next();
    void show_question(const std::shared_ptr<ApprovalQuestion>& question);
    void drop_dialog();

    QPointer<QWidget> window_;
    CallerApprovalPromptTimings timings_;
    UICallbackBridge* bridge_;
    std::function<void(const QString&)> attention_;
    QPointer<QMessageBox> dialog_;
    QPointer<QAbstractButton> allow_;
    QPointer<QAbstractButton> deny_;
    std::shared_ptr<ApprovalQuestion> question_;  // the one dialog_ asks
    std::deque<std::shared_ptr<ApprovalQuestion>> queued_;
};

}  // namespace ostrevan
