#pragma once

// What the Account page's tests read and trigger inside the page: its
// widgets and the fold of the API key section.

#include "manager/account/ui/account_tab.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace ostrevan {

class AccountTabTestFace {
public:
    explicit AccountTabTestFace(AccountTab* page) : page_(page) {}

    QPushButton* api_key_toggle() const { return page_->api_key_toggle; }
    QWidget* api_key_section() const { return page_->api_key_section; }
    QLineEdit* api_key_edit() const { return page_->api_key_edit; }
    QPushButton* edit_key_btn() const { return page_->edit_key_btn; }
    QLabel* api_key_status() const { return page_->api_key_status; }
    QComboBox* language_combo() const { return page_->language_combo; }
    QLabel* restart_note() const { return page_->restart_note; }
    QPushButton* wizard_btn() const { return page_->wizard_btn_; }

    void toggle_api_key_section() const { page_->_toggle_api_key_section(); }

private:
    AccountTab* page_;
};

inline AccountTabTestFace face(AccountTab* page) {
    return AccountTabTestFace(page);
}

}  // namespace ostrevan
