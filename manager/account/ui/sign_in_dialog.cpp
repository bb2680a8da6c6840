/*
 * Draws a custom check box and runs a modal sign-in dialog around it. The constructor builds the
 * form and settles whether the sign-in may be remembered, asking the credential store on a worker
 * when that is not yet known. A submit checks the fields, locks the form and hands copies of the
 * input to a worker, whose answer or error ends in the same place: the form is unlocked, then the
 * dialog either announces the sign-in and closes or shows a message and stays open. Two flags,
 * running_ and can_remember_, together decide when the check box is enabled.
 */
#include "manager/account/ui/sign_in_dialog.h"

#include "manager/account/credential_store.h"
#include "manager/app/background.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QVBoxLayout>

#include <algorithm>

namespace ostrevan {

namespace {

// Each of these tips gives a reason why the box is disabled; once a probe succeeds the tip is
// emptied.
const QString kNoStoreTip =
    QStringLiteral("No credential store is available on this computer, so the sign-in cannot be remembered.");
const QString kRefusingStoreTip =
    QStringLiteral("This computer's credential store does not keep the sign-in, so it cannot be remembered.");
const QString kCheckingStoreTip = QStringLiteral("Checking whether this computer can remember the sign-in…");

}  // namespace

namespace detail {

// The 6 extra pixels of height leave 3 above and below the box, enough for the focus ring that
// paintEvent draws 2 pixels outside it.
QSize RememberBox::sizeHint() const {
    const QFontMetrics metrics(font());
    return {kBoxSide + kTextGap + metrics.horizontalAdvance(text()) + 2,
            std::max(kBoxSide + 6, metrics.height() + 4)};
}

void RememberBox::paintEvent(QPaintEvent*) {
    QStyleOptionButton option;
    initStyleOption(&option);
    const bool enabled = isEnabled();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);

    const int side = kBoxSide;
    // The half-pixel inset suits the 1-pixel pen, which is centred on the outline: horizontally
    // the stroke then fills whole pixels, from column 0 to column side - 1, instead of blurring
    // over two.
    const QRectF box(0.5, (height() - side) / 2.0 + 0.5, side - 1, side - 1);
    const QColor border = !enabled ? QColor(0x33, 0x33, 0x33)
                                   : (underMouse() ? QColor(0x8a, 0x8a, 0x8a) : QColor(0x5a, 0x5a, 0x5a));
    const QColor fill = isChecked() ? (enabled ? QColor(0xe6, 0xe6, 0xe6) : QColor(0x3a, 0x3a, 0x3a))
                                    : QColor(0x1c, 0x1c, 0x1c);
    // A checked box takes its fill as the border colour, so the hover shade shows only while it is
    // unchecked.
    p.setPen(QPen(isChecked() ? fill : border, 1));
    p.setBrush(fill);
    p.drawRoundedRect(box, 3, 3);
    if (isChecked()) {
        QPainterPath tick;
        tick.moveTo(box.left() + 3, box.center().y());
        tick.lineTo(box.left() + 5.8, box.bottom() - 3.2);
        tick.lineTo(box.right() - 2.8, box.top() + 3.2);
        p.setPen(QPen(enabled ? QColor(0x15, 0x15, 0x15) : QColor(0x70, 0x70, 0x70), 2, Qt::SolidLine,
                      Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(tick);
    }
    if (hasFocus()) {
        p.setPen(QPen(QColor(0x8a, 0x8a, 0x8a), 1, Qt::DotLine));
        // The ring encloses the whole box, and an unchecked box leaves its fill brush set; without
        // this reset the ring would paint over the border.
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(box.adjusted(-2, -2, 2, 2), 4, 4);
    }
    p.setPen(enabled ? QColor(0xe6, 0xe6, 0xe6) : QColor(0x5a, 0x5a, 0x5a));
    const QRect text_rect = rect().adjusted(side + kTextGap, 0, 0, 0);
    p.drawText(text_rect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, option.text);
}

}  // namespace detail

SignInDialog::SignInDialog(QWidget* parent, const AccountTimings& timings)
    : QDialog(parent), timings_(timings) {
    setWindowTitle(QStringLiteral("Sign in"));
    setModal(true);
    setMinimumWidth(360);
    setStyleSheet(QStringLiteral("QDialog { background: #151515; color: #e6e6e6; }"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(10);
    auto* title = new QLabel(this);
    title->setTextFormat(Qt::PlainText);
    title->setText(QStringLiteral("Sign in to your Ostrevan account"));
    title->setStyleSheet(QStringLiteral("color: #f2f2f2; font-size: 14px; font-weight: bold;"));
    layout->addWidget(title);

    email_edit = new QLineEdit(this);
    email_edit->setPlaceholderText(QStringLiteral("E-mail"));
    layout->addWidget(email_edit);
    password_edit = new QLineEdit(this);
    password_edit->setPlaceholderText(QStringLiteral("Password"));
    password_edit->setEchoMode(QLineEdit::Password);
    layout->addWidget(password_edit);

    remember_box = new detail::RememberBox(QStringLiteral("Remember me"), this);
    remember_box->setCursor(Qt::PointingHandCursor);
    remember_box->setMinimumHeight(20);
    layout->addWidget(remember_box);
    // The password goes only where it stays: a store that outlives the run
    // and has kept a write in it (a store may answer and yet refuse, such as
    // a locked keyring with nobody to unlock it). Until that is known the box
    // waits; the probe blocks on the store, so it runs on a worker.
    if (!credential_store()->persistent()) {
        set_can_remember(false, false);
        remember_box->setToolTip(kNoStoreTip);
    } else if (credential_store_keeps_sign_in()) {
        set_can_remember(true, false);
    } else {
        set_can_remember(false, false);
        remember_box->setToolTip(kCheckingStoreTip);
        // The box is already disabled here, so the error callback needs to change only the tip.
        // The user can submit before the probe answers; that sign-in then goes out without being
        // remembered.
        run_in_thread([] { return probe_credential_store(); },
                      [this](const bool& keeps) {
                          set_can_remember(keeps, false);
                          remember_box->setToolTip(keeps ? QString() : kRefusingStoreTip);
                      },
                      [this](const QString&) { remember_box->setToolTip(kRefusingStoreTip); }, this);
    }

    error_label = new QLabel(this);
    error_label->setTextFormat(Qt::PlainText);
    error_label->setWordWrap(true);
    // An explicit minimum replaces the label's own minimum size hint, so a long message wraps
    // instead of forcing the dialog wider.
    error_label->setMinimumWidth(1);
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

// The status is tested first, so a 400 or 401 reads as wrong credentials whatever no_answer says.
// A 503 that did arrive falls through to the last text. result.error is never shown to the user.
QString SignInDialog::failure_text(const GrantResult& result) {
    if (result.http_status == 400 || result.http_status == 401)
        return QStringLiteral("E-mail or password is incorrect.");
    if (result.no_answer) {
        return QStringLiteral(
            "The Ostrevan account service could not be reached. Check your internet connection and try "
            "again.");
    }
    return QStringLiteral(
        "The Ostrevan account service could not sign you in right now. Please try again later.");
}

void SignInDialog::_submit() {
    // Enter in the password field can arrive twice, through returnPressed and through the default
    // button; this check lets only the first start a request.
    if (running_) return;
    // An e-mail of only spaces becomes empty and is refused below. The password is taken as typed,
    // since spaces may belong to it.
    const QString email = email_edit->text().trimmed();
    const QString password = password_edit->text();
    if (email.isEmpty() || password.isEmpty()) {
        error_label->setText(QStringLiteral("Enter your e-mail and password."));
        error_label->show();
        return;
    }
    const bool remember = can_remember_ && remember_box->isChecked();
    set_running(true);
    const AccountEndpoint endpoint = balance_account_endpoint(timings_);
    // The worker gets copies of the values, so it never reads the widgets.
    run_in_thread([email, password, remember,
                   endpoint] { return account_sign_in(email, password, remember, endpoint); },
                  [this](const GrantResult& result) { finish(result); },
                  [this](const QString& error) {
                      // An error from the worker is wrapped as a failed result so that finish()
                      // also unlocks the form in this case.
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
        // The signal goes out before accept(), so a directly connected slot runs while the dialog
        // is still open. After a failure the password stays in its field for another try.
        emit signed_in(result.kept_in_memory);
        accept();
        return;
    }
    error_label->setText(failure_text(result));
    error_label->show();
}

void SignInDialog::set_can_remember(bool can, bool checked) {
    can_remember_ = can;
    // A probe may answer during a sign-in. The box then stays disabled, and set_running(false)
    // enables it later from can_remember_.
    remember_box->setEnabled(can && !running_);
    // `checked` applies only when remembering is impossible; otherwise the current tick is left
    // alone.
    if (!can) remember_box->setChecked(checked);
}

// Escape and the window's close button also come through here, so disabling Cancel alone would not
// keep the dialog open during a request.
void SignInDialog::reject() {
    if (running_) return;
    QDialog::reject();
}

void SignInDialog::set_running(bool running) {
    running_ = running;
    for (QWidget* w : std::initializer_list<QWidget*>{email_edit, password_edit, sign_in_btn, cancel_btn})
        w->setEnabled(!running);
    // The box is kept out of the loop above because the end of a request must not enable it when
    // the sign-in cannot be remembered.
    remember_box->setEnabled(!running && can_remember_);
    sign_in_btn->setText(running ? QStringLiteral("Signing in…") : QStringLiteral("Sign in"));
    if (running) error_label->hide();
}

}  // namespace ostrevan
