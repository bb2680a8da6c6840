#pragma once

// The wizard's last page: the Ostrevan account and the optional ComfyUI API
// key, which Finish stores.

#include "manager/setup/ui/setup_wizard_parts.h"

class QFrame;
class QLabel;
class QLineEdit;

namespace ostrevan {

class SetupWizardTestFace;

namespace wizard {

class AccountStep : public StepScroll {
    Q_OBJECT
public:
    AccountStep();
    // The key as typed, without white space around it.
    QString typed_key() const;
    // Says whether a key is added or left out.
    void show_key_status();

signals:
    void open_link(const QString& url);

private:
    friend class ostrevan::SetupWizardTestFace;

    QFrame* account_card_ = nullptr;
    QLabel* account_note_ = nullptr;
    QLabel* optional_badge_ = nullptr;
    QLabel* key_status_ = nullptr;
    QLineEdit* key_edit_ = nullptr;
    QFrame* key_link_card_ = nullptr;
};

}  // namespace wizard
}  // namespace ostrevan
