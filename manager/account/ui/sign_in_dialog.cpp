#include "manager/account/ui/sign_in_dialog.h"

#include "manager/account/credential_store.h"
#include "manager/account/credits_backend.h"
#include "manager/app/background.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace ostrevan {

SignInDialog::SignInDialog(QWidget* parent, const AccountTimings& timings) : QDialog(parent), timings_(timings) {
    setWindowTitle(QStringLiteral("Sign in"));
    setModal(true);
    setMinimumWidth(360);
    setStyleSheet(QStringLiteral("QDialog { background: #151515; color: #e6e6e6; }"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(10);
    auto* title = new QLabel(QStringLiteral("Sign in to your Ostrevan account"), this);
    title->setStyleSheet(QStringLiteral("color: #f2f2f2; font-size: 14px; font-weight: bold;"));
    layout->addWidget(title);

    email_edit = new QLineEdit(this);
    email_edit->setPlaceholderText(QStringLiteral("E-mail"));
    layout->addWidget(email_edit);
    password_edit = new QLineEdit(this);
    password_edit->setPlaceholderText(QStringLiteral("Password"));
    password_edit->setEchoMode(QLineEdit::Password);
    layout->addWidget(password_edit);

    remember_box = new QCheckBox(QStringLiteral("Remember me"), this);
    // Without a store that outlives the run the password would have nowhere
    // safe to go: remembering is not offered.
    if (!credential_store()->persistent()) {
        remember_box->setEnabled(false);
        remember_box->setToolTip(QStringLiteral(
            "No credential store is available on this computer, so the sign-in cannot be remembered."));
    }
    layout->addWidget(remember_box);

    error_label = new QLabel(this);
    error_label->setWordWrap(true);
    error_label->setStyleSheet(QStringLiteral("color: #ef4444; font-size: 11px;"));
    error_label->hide();
    layout->addWidget(error_label);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_btn = new QPushButton(QStringLiteral("Cancel"), this);
    sign_in_btn = new QPushButton(QStringLiteral("Sign in"), this);
    sign_in_btn->setDefault(true);
    buttons->addWidget(cancel_btn);
    buttons->addWidget(sign_in_btn);
    layout->addLayout(buttons);

    connect(cancel_btn, &QPushButton::clicked, this, &QDialog::reject);
    connect(sign_in_btn, &QPushButton::clicked, this, &SignInDialog::_submit);
    connect(password_edit, &QLineEdit::returnPressed, this, &SignInDialog::_submit);
}

QString SignInDialog::failure_text(const GrantResult& result) {
    if (result.http_status == 400 || result.http_status == 401) return QStringLiteral("E-mail or password is incorrect.");
    BalanceLoadResult as_load;
    as_load.http_status = result.http_status;
    return balance_load_failure_text(as_load);
}

void SignInDialog::_submit() {
    if (running_) return;
    const QString email = email_edit->text().trimmed();
    const QString password = password_edit->text();
    if (email.isEmpty() || password.isEmpty()) {
        error_label->setText(QStringLiteral("Enter your e-mail and password."));
        error_label->show();
        return;
    }
    const bool remember = remember_box->isEnabled() && remember_box->isChecked();
    set_running(true);
    const AccountEndpoint endpoint = balance_account_endpoint(timings_);
    run_in_thread([email, password, remember, endpoint] { return account_sign_in(email, password, remember, endpoint); },
                  [this](const GrantResult& result) { finish(result); },
                  [this](const QString& error) {
                      GrantResult failed;
                      failed.error = error;
                      finish(failed);
                  },
                  this);
}

void SignInDialog::finish(const GrantResult& result) {
    set_running(false);
    if (result.ok) {
        password_edit->clear();
        accept();
        return;
    }
    error_label->setText(failure_text(result));
    error_label->show();
}

void SignInDialog::reject() {
    if (running_) return;
    QDialog::reject();
}

void SignInDialog::set_running(bool running) {
    running_ = running;
    for (QWidget* w : std::initializer_list<QWidget*>{email_edit, password_edit, sign_in_btn, cancel_btn}) w->setEnabled(!running);
    remember_box->setEnabled(!running && credential_store()->persistent());
    sign_in_btn->setText(running ? QStringLiteral("Signing in…") : QStringLiteral("Sign in"));
    if (running) error_label->hide();
}

}  // namespace ostrevan
