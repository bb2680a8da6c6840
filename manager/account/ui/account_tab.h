#pragma once

// The Account page. This build offers the set-up wizard; the account
// session, the ComfyUI API key and the language come with the account.

#include <QPointer>
#include <QWidget>

class QPushButton;

namespace ostrevan {

class PageHost;

class AccountTab : public QWidget {
    Q_OBJECT
public:
    explicit AccountTab(PageHost* host);

    // The window that holds the page; null in a test that builds it alone.
    PageHost* host = nullptr;
    QPushButton* wizard_btn() const { return wizard_btn_; }

private:
    QPushButton* wizard_btn_ = nullptr;
};

}  // namespace ostrevan
