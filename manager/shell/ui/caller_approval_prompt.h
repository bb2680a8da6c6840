#pragma once

// The question the manager API asks when a caller may be a web page (a
// sandboxed frame: the Figma plug-in's UI or any page's): the window comes to
// the front, from the tray too, and shows one question at a time. Allow lets
// the caller in; Deny and closing the question refuse it.

#include "manager/app/background.h"
#include "manager/service/caller_approval.h"

#include <QAbstractButton>
#include <QObject>
#include <QPointer>

#include <memory>

class QMessageBox;
class QWidget;

namespace ostrevan {

class CallerApprovalPrompt : public QObject {
    Q_OBJECT
public:
    explicit CallerApprovalPrompt(QWidget* window);
    ~CallerApprovalPrompt() override;

    // For the manager API: called on its workers, it hands the question to
    // the GUI thread. Outliving this object is harmless: its questions then
    // wait out their hold.
    ApprovalAsker asker() const;

    // The question on screen; null when none.
    QMessageBox* dialog() const { return dialog_; }
    QAbstractButton* allow_button() const { return allow_; }
    QAbstractButton* deny_button() const { return deny_; }

private:
    void show_question(const std::shared_ptr<ApprovalQuestion>& question);
    void drop_dialog();

    QPointer<QWidget> window_;
    UICallbackBridge* bridge_;
    QPointer<QMessageBox> dialog_;
    QPointer<QAbstractButton> allow_;
    QPointer<QAbstractButton> deny_;
    std::shared_ptr<ApprovalQuestion> question_;  // the one dialog_ asks
};

}  // namespace ostrevan
