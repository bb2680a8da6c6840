/*
 * Builds the page's widgets once with empty texts and leaves the wording to retext(), which the
 * constructor calls last and which can run again after a language change. A click on the
 * documentation link leaves through the open_link signal, so whoever listens decides how to open
 * it.
 */
#include "manager/setup/ui/setup_wizard_welcome_step.h"

#include "manager/app/rich_text.h"
#include "manager/app/ui/app_icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace ostrevan::wizard {

namespace {

QString docs_html() {
    // Both placeholders are filled by one arg() call, so a percent sign in the address is not
    // taken for a placeholder. The translation is escaped because the label reads it as HTML.
    return QStringLiteral("<a href=\"%1\" style=\"color: #555555; text-decoration: none;\">%2 \u2197</a>")
        .arg(site_url(QStringLiteral("/docs")), t("wizard.welcome.docs").toHtmlEscaped());
}

}  // namespace

WelcomeStep::WelcomeStep() {
    QVBoxLayout* layout = content();
    layout->setSpacing(16);
    // Without an icon, the logo and the gap below it are both left out.
    if (const auto icon = _load_icon_pixmap(72)) {
        auto* logo = new QLabel();
        logo->setPixmap(*icon);
        logo->setAlignment(Qt::AlignCenter);
        logo->setStyleSheet(QString::fromLatin1(kClear));
        layout->addWidget(logo);
        layout->addSpacing(4);
    }
    desc_ = make_label({}, "body", QStringLiteral("font-size: 13px;"));
    desc_->setTextFormat(Qt::RichText);
    desc_->setAlignment(Qt::AlignCenter);
    desc_->setWordWrap(true);
    layout->addWidget(desc_);
    layout->addSpacing(8);
    for (int i = 0; i < 3; ++i) {
        auto* row = new QHBoxLayout();
        row->addStretch(1);
        auto* badge = new QLabel(QString::number(i + 1));
        badge->setProperty("wizard_tone", QStringLiteral("badge"));
        badge->setStyleSheet(
            QStringLiteral("border-radius: 13px; font-size: 12px; font-weight: 600; border: none;"));
        // Half of 26 is the 13 px radius set above, which makes the badge a circle; change the two
        // together.
        badge->setFixedSize(26, 26);
        badge->setAlignment(Qt::AlignCenter);
        row->addWidget(badge);
        row->addSpacing(14);
        steps_[i] = make_label({}, "step", QStringLiteral("font-size: 13px;"));
        // 200 px, or what a longer translation needs.
        steps_[i]->setMinimumWidth(200);
        row->addWidget(steps_[i]);
        row->addStretch(1);
        layout->addLayout(row);
    }
    layout->addSpacing(12);
    docs_link_ = make_label({}, nullptr, QStringLiteral("font-size: 12px;"));
    docs_link_->setAlignment(Qt::AlignCenter);
    docs_link_->setTextFormat(Qt::RichText);
    // QLabel emits linkActivated only while it does not open links itself.
    docs_link_->setOpenExternalLinks(false);
    connect(docs_link_, &QLabel::linkActivated, this, &WelcomeStep::open_link);
    layout->addWidget(docs_link_);
    layout->addStretch(1);
    // Has to stay last, since it writes to every label created above without a null check.
    retext();
}

void WelcomeStep::retext() {
    desc_->setText(_line_height_html(t("wizard.welcome.desc"), 150));
    steps_[0]->setText(t("wizard.step.setup_comfyui"));
    steps_[1]->setText(t("wizard.step.install_dcc"));
    steps_[2]->setText(t("wizard.step.cloud_nodes"));
    docs_link_->setText(docs_html());
}

}  // namespace ostrevan::wizard
