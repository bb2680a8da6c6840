#include "manager/setup/ui/setup_wizard_consent_step.h"

#include "manager/app/rich_text.h"
#include "manager/setup/ui/setup_wizard_parts.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace ostrevan::wizard {

ConsentStep::ConsentStep() {
    // The text scrolls when the window is low; the tick box and Decline &
    // Exit stay under it, in view, whatever the language's length.
    setAttribute(Qt::WA_TranslucentBackground);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* text = new StepScroll();
    QVBoxLayout* layout = text->content();
    desc_ = make_label({}, "body", QStringLiteral("font-size: 13px;"));
    desc_->setTextFormat(Qt::RichText);
    desc_->setWordWrap(true);
    layout->addWidget(desc_);
    layout->addSpacing(8);
    policy_card_ = link_card(t("wizard.privacy.policy_link"), site_url(QStringLiteral("/privacy")), {},
                             [this](const QString& url) { emit open_link(url); });
    layout->addWidget(policy_card_);
    column->addWidget(text, 1);
    column->addSpacing(12);
    check_ = new QCheckBox();
    check_->setCursor(Qt::PointingHandCursor);
    check_->setProperty("wizard_part", QStringLiteral("consent"));
    check_->setStyleSheet(QStringLiteral(
        "QCheckBox { font-size: 13px; spacing: 10px; background: transparent; }"
        "QCheckBox::indicator { width: 18px; height: 18px; border-width: 2px; border-style: solid;"
        " border-radius: 4px; }"));
    connect(check_, &QCheckBox::toggled, this, &ConsentStep::tick_changed);
    column->addWidget(check_);
    column->addSpacing(16);
    decline_ = new QPushButton();
    decline_->setFlat(true);
    decline_->setCursor(Qt::PointingHandCursor);
    decline_->setProperty("wizard_part", QStringLiteral("decline"));
    decline_->setStyleSheet(QStringLiteral(
        "QPushButton { background: transparent; font-size: 11px; border: none; padding: 6px 0px; }"));
    connect(decline_, &QPushButton::clicked, this, &ConsentStep::declined);
    column->addWidget(decline_, 0, Qt::AlignHCenter);
    retext();
}

void ConsentStep::retext() {
    desc_->setText(_line_height_html(t("wizard.privacy.desc"), 160));
    check_->setText(t("wizard.privacy.checkbox"));
    // A lone "&" would be taken for a shortcut mark and vanish.
    decline_->setText(t("wizard.privacy.btn_decline").replace(QLatin1Char('&'), QStringLiteral("&&")));
}

bool ConsentStep::ticked() const {
    return check_->isChecked();
}

}  // namespace ostrevan::wizard
