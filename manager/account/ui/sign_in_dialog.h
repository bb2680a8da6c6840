#pragma once

// The account's sign-in: e-mail, password and "Remember me", the password
// grant on a worker. On success the session is stored (and, by the box, the
// remembered e-mail and password, else both removed) and the dialog is
// accepted; a refusal shows its text in the dialog.

#include "manager/account/account_session.h"

#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace ostrevan {

class SignInDialog : public QDialog {
    Q_OBJECT
public:
    SignInDialog(QWidget* parent, const AccountTimings& timings);

    // The dialog's text for a sign-in that gave no session.
    static QString failure_text(const GrantResult& result);

    void _submit();
    bool running() const { return running_; }
    // Not while a sign-in runs: its session would be stored all the same.
    void reject() override;

    QLineEdit* email_edit = nullptr;
    QLineEdit* password_edit = nullptr;
    QCheckBox* remember_box = nullptr;
    QPushButton* sign_in_btn = nullptr;
    QPushButton* cancel_btn = nullptr;
    QLabel* error_label = nullptr;

private:
    void set_running(bool running);
    void finish(const GrantResult& result);

    AccountTimings timings_;
    bool running_ = false;
};

}  // namespace ostrevan
