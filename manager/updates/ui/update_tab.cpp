#include "manager/updates/ui/update_tab.h"

#include "manager/app/background.h"
#include "manager/app/config.h"
#include "manager/app/ui/page_host.h"
#include "manager/updates/updater.h"

#include <QLabel>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

namespace ostrevan {

UpdateTab::UpdateTab(PageHost* page_host) : QWidget(page_host ? page_host->page_parent() : nullptr), host(page_host) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(12);
    auto* title = new QLabel(QStringLiteral("Updates"), this);
    title->setProperty("heading", true);
    layout->addWidget(title);
    auto* version = new QLabel(QStringLiteral("Manager v%1").arg(QString::fromLatin1(APP_VERSION)), this);
    layout->addWidget(version);
    status_ = new QLabel(this);
    layout->addWidget(status_);
    auto* row = new QHBoxLayout;
    check_btn_ = new QPushButton(QStringLiteral("Check for Updates"), this);
    update_btn_ = new QPushButton(QStringLiteral("Update"), this);
    update_btn_->setProperty("primary", true);
    update_btn_->hide();
    row->addWidget(check_btn_);
    row->addWidget(update_btn_);
    row->addStretch(1);
    layout->addLayout(row);
    update_output = new QTextEdit(this);
    update_output->setReadOnly(true);
    update_output->setMaximumHeight(100);
    update_output->hide();
    layout->addWidget(update_output);
    layout->addStretch(1);
    connect(check_btn_, &QPushButton::clicked, this, &UpdateTab::_check_manager_update);
}

void UpdateTab::_check_manager_update() {
    check_btn_->setEnabled(false);
    update_btn_->hide();
    status_->setText(QStringLiteral("Checking..."));
    QPointer<UpdateTab> self(this);
    run_in_thread(
        [] { return check_for_update(QString::fromLatin1(APP_VERSION)); },
        std::function<void(ManagerUpdateCheck)>([self](const ManagerUpdateCheck& r) {
            if (!self) return;
            if (r.available) {
                self->status_->setText(QStringLiteral("Update available: v%1").arg(r.latest));
                if (!r.url.isEmpty()) self->update_btn_->show();
            } else {
                self->status_->setText(QStringLiteral("Up to date (v%1)").arg(r.latest));
            }
            self->check_btn_->setEnabled(true);
        }),
        [self](const QString& error) {
            if (!self) return;
            self->status_->setText(QStringLiteral("Check failed: %1").arg(error));
            self->check_btn_->setEnabled(true);
        },
        this);
}

}  // namespace ostrevan
