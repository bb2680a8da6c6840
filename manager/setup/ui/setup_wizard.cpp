#include "manager/setup/ui/setup_wizard.h"

#include "manager/app/ui/page_host.h"
#include "manager/setup/installer.h"

#include <QEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace ostrevan {

SetupWizard::SetupWizard(PageHost* page_host, QWidget* parent) : QWidget(parent), host(page_host) {
    _refresh_plugin_release_states_for_ui();
    setObjectName(QStringLiteral("SetupWizard"));
    setAttribute(Qt::WA_StyledBackground, false);
    setFocusPolicy(Qt::StrongFocus);
    auto* outer = new QVBoxLayout(this);
    outer->setAlignment(Qt::AlignCenter);
    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("SetupWizardCard"));
    card->setFixedWidth(620);
    card->setStyleSheet(QStringLiteral(
        "QFrame#SetupWizardCard { background: #141414; border: 1px solid #2a2a2a; border-radius: 10px; }"));
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(28, 24, 28, 24);
    layout->setSpacing(12);
    auto* title = new QLabel(QStringLiteral("Ostrevan Setup"), card);
    title->setStyleSheet(QStringLiteral("color: #ffffff; font-size: 18px; font-weight: bold; background: transparent;"));
    layout->addWidget(title);
    auto* text = new QLabel(QStringLiteral("Guided set-up is not available in this build."), card);
    text->setWordWrap(true);
    text->setStyleSheet(QStringLiteral("color: #999999; font-size: 13px; background: transparent;"));
    layout->addWidget(text);
    close_btn_ = new QPushButton(QStringLiteral("Close"), card);
    layout->addWidget(close_btn_, 0, Qt::AlignRight);
    outer->addWidget(card, 0, Qt::AlignCenter);
    connect(close_btn_, &QPushButton::clicked, this, &SetupWizard::finished);
    if (parent) parent->installEventFilter(this);
}

bool SetupWizard::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

void SetupWizard::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        emit finished();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SetupWizard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, 190));
}

void SetupWizard::showEvent(QShowEvent* event) {
    if (parentWidget()) setGeometry(parentWidget()->rect());
    QWidget::showEvent(event);
}

}  // namespace ostrevan
