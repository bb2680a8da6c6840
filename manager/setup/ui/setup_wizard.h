#pragma once

// The set-up wizard: a dark translucent overlay over its parent with a
// centred card. This build's card only offers to close it; the steps come
// with the guided set-up.

#include <QPointer>
#include <QWidget>

class QPushButton;

namespace ostrevan {

class PageHost;

class SetupWizard : public QWidget {
    Q_OBJECT
public:
    SetupWizard(PageHost* host, QWidget* parent);

    // The window that holds the page; null in a test that builds it alone.
    PageHost* host = nullptr;
    QPushButton* close_btn() const { return close_btn_; }

signals:
    // The user closed or skipped the wizard.
    void finished();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QPushButton* close_btn_ = nullptr;
};

}  // namespace ostrevan
