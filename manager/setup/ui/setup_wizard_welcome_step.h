#pragma once

// The wizard's first page: the logo, what the manager does, the three steps
// ahead and the link to the documentation.

#include "manager/setup/ui/setup_wizard_parts.h"

#include <QObject>

class QLabel;

namespace ostrevan {

class SetupWizardTestFace;

namespace wizard {

class WelcomeStep : public StepScroll {
    Q_OBJECT
public:
    WelcomeStep();
    // Sets the texts again in the current language.
    void retext();

signals:
    void open_link(const QString& url);

private:
    friend class ostrevan::SetupWizardTestFace;

    QLabel* desc_ = nullptr;
    QLabel* steps_[3] = {nullptr, nullptr, nullptr};
    QLabel* docs_link_ = nullptr;
};

}  // namespace wizard
}  // namespace ostrevan
