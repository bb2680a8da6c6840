/*
 * Builds a scrollable page that offers a link to the account site and takes an optional API key.
 * The page stores nothing and opens no address itself: each link is passed on through open_link,
 * and the key is read from outside with typed_key. Every edit of the key field runs
 * show_key_status, which keeps the badge and the line above the field in step with the text.
 */
#include "manager/setup/ui/setup_wizard_account_step.h"

#include "manager/app/settings.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace ostrevan::wizard {

AccountStep::AccountStep() {
    QVBoxLayout* layout = content();
    layout->addWidget(info_label(t("wizard.step3.desc")));
    layout->addSpacing(4);
    // One address serves the card, the link in the note and the key card below.
    const QString account = site_url(QStringLiteral("/account"));
    account_card_ = new PressCard([this, account] { emit open_link(account); });
    account_card_->setObjectName(QStringLiteral("wizard_account_card"));
    // The selector names the card because QLabel is itself a QFrame: a bare QFrame rule would also
    // draw a border round each label inside.
    account_card_->setStyleSheet(QStringLiteral(
        "QFrame#wizard_account_card { border-width: 1px; border-style: solid; border-radius: 8px; }"));
    auto* card_row = new QHBoxLayout(account_card_);
    card_row->setContentsMargins(14, 10, 14, 10);
    auto* card_column = new QVBoxLayout();
    card_column->setSpacing(2);
    for (QLabel* label :
         {make_label(t("wizard.step3.signup_title"), "accent",
                     QStringLiteral("font-size: 12px; font-weight: 600;")),
          make_label(t("wizard.step3.signup_sub"), "faint", QStringLiteral("font-size: 11px;"))}) {
        label->setWordWrap(true);
        card_column->addWidget(label);
    }
    // The stretch of 1 gives the text all spare width and so keeps the arrow at the right edge.
    card_row->addLayout(card_column, 1);
    card_row->addWidget(make_label(QStringLiteral("\u2197"), "accent", QStringLiteral("font-size: 14px;")));
    layout->addWidget(account_card_);

    account_note_ = make_label(QStringLiteral("Ostrevan Cloud workflows use your <a href=\"%1\" "
                                              "style=\"color: #9dc1ff; text-decoration: none;\">"
                                              "Ostrevan account</a> and cloud balance.")
                                   .arg(account),
                               "accent", QStringLiteral("font-size: 11px; font-weight: 600;"));
    account_note_->setWordWrap(true);
    account_note_->setTextFormat(Qt::RichText);
    // Signal joined to signal: the href of the clicked link becomes the argument of open_link.
    connect(account_note_, &QLabel::linkActivated, this, &AccountStep::open_link);
    layout->addWidget(account_note_);

    auto* key_row = new QHBoxLayout();
    auto* key_title =
        make_label(t("wizard.step3.api_step2"), "step", QStringLiteral("font-size: 12px; font-weight: 600;"));
    key_title->setWordWrap(true);
    key_row->addWidget(key_title, 1);
    optional_badge_ =
        make_label(QStringLiteral("Optional"), "info", QStringLiteral("font-size: 11px; font-weight: 700;"));
    key_row->addWidget(optional_badge_);
    layout->addLayout(key_row);
    auto* key_note =
        make_label(QStringLiteral("Optional. Add a key only if your ComfyUI API service is protected."),
                   "info", QStringLiteral("font-size: 11px;"));
    key_note->setWordWrap(true);
    layout->addWidget(key_note);
    key_status_ = new QLabel();
    key_status_->setWordWrap(true);
    key_status_->setTextFormat(Qt::RichText);
    connect(key_status_, &QLabel::linkActivated, this, &AccountStep::open_link);
    layout->addWidget(key_status_);
    // The stored key is put in before textChanged is connected, so this first text triggers no
    // update and the constructor has to ask for one at its end.
    key_edit_ = new QLineEdit(settings::comfyui_api_key.get());
    key_edit_->setEchoMode(QLineEdit::Password);
    key_edit_->setMinimumHeight(40);
    key_edit_->setPlaceholderText(t("wizard.step3.api_placeholder"));
    key_edit_->setProperty("wizard_part", QStringLiteral("key"));
    key_edit_->setStyleSheet(QStringLiteral(
        "QLineEdit { border-width: 1px; border-style: solid; border-radius: 6px; padding: 8px 12px;"
        " font-size: 13px; }"));
    connect(key_edit_, &QLineEdit::textChanged, this, &AccountStep::show_key_status);
    layout->addWidget(key_edit_);
    key_link_card_ = link_card(t("wizard.step3.api_link_title"), account, t("wizard.step3.api_link_sub"),
                               [this](const QString& url) { emit open_link(url); });
    layout->addWidget(key_link_card_);
    layout->addStretch(1);
    // Must come after the badge, the status label and the field exist, since it uses all three.
    show_key_status();
}

QString AccountStep::typed_key() const {
    return key_edit_->text().trimmed();
}

// Goes by the trimmed text, the same form typed_key returns, so a field holding only spaces counts
// as empty and keeps the Optional badge. It judges only whether there is text and does not test
// the key.
void AccountStep::show_key_status() {
    if (!key_edit_->text().trimmed().isEmpty()) {
        optional_badge_->hide();
        key_status_->setText(
            QStringLiteral("<span style=\"color: #7fbf7f; font-size: 11px;\">API key added. Ostrevan "
                           "can authenticate against ComfyUI API services.</span>"));
    } else {
        optional_badge_->show();
        key_status_->setText(
            QStringLiteral("<span style=\"color: #888888; font-size: 11px;\">Optional. Leave this "
                           "empty unless your ComfyUI API service requires an API key.</span>"));
    }
}

}  // namespace ostrevan::wizard
