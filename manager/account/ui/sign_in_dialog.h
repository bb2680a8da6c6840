#pragma once

// The account's sign-in: e-mail, password and "Remember me", the password
// grant on a worker. On success the session is stored (and, by the box, the
// remembered e-mail and password, else both removed) and the dialog is
// accepted, also when the credential store did not take the session (it then
// lasts for this run); a refusal shows its text in the dialog. "Remember me"
// is offered only once the store has shown that it keeps what it is given.

#include "manager/account/account_session.h"

#include <QCheckBox>
#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace ostrevan {

namespace detail {

// A check box that draws its own box: a clear tick when checked, and a
// disabled look of its own for box and text, whatever the theme's sheet.
class RememberBox : public QCheckBox {
    Q_OBJECT
public:
    using QCheckBox::QCheckBox;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }

    static constexpr int kBoxSide = 14;
    static constexpr int kTextGap = 8;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace detail

class SignInDialog : public QDialog {
    Q_OBJECT
public:
    SignInDialog(QWidget* parent, const AccountTimings& timings);

    // The dialog's text for a sign-in that gave no session.
    static QString failure_text(const GrantResult& result);

    void _submit();
    bool running() const { return running_; }
    // Whether "Remember me" can be chosen: the credential store keeps writes.
    bool can_remember() const { return can_remember_; }
    // Not while a sign-in runs: its session would be stored all the same.
    void reject() override;

    QLineEdit* email_edit = nullptr;
    QLineEdit* password_edit = nullptr;
    detail::RememberBox* remember_box = nullptr;
    QPushButton* sign_in_btn = nullptr;
    QPushButton* cancel_btn = nullptr;
    QLabel* error_label = nullptr;

signals:
    // Before the dialog is accepted; `kept_in_memory`: the store did not
    // take the session, which lasts for this run only.
    void signed_in(bool kept_in_memory);

private:
    void set_running(bool running);
    void set_can_remember(bool can, bool checked);
    void finish(const GrantResult& result);

    AccountTimings timings_;
    bool running_ = false;
    bool can_remember_ = false;
};

}  // namespace ostrevan
