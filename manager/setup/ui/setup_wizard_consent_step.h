#pragma once

// The consent page: how the manager uses the user's data, the policy link,
// the tick that lets the wizard go on and Decline & Exit.

#include <QString>
#include <QWidget>

class QCheckBox;
class QFrame;
class QLabel;
class QPushButton;

namespace ostrevan {

class SetupWizardTestFace;

namespace wizard {

class ConsentStep : public QWidget {
    Q_OBJECT
public:
    ConsentStep();
    void retext();
    bool ticked() const;

signals:
    void open_link(const QString& url);
    void tick_changed(bool ticked);
    void declined();

private:
    friend class ostrevan::SetupWizardTestFace;

    QLabel* desc_ = nullptr;
    QFrame* policy_card_ = nullptr;
    QCheckBox* check_ = nullptr;
    QPushButton* decline_ = nullptr;
};

}  // namespace wizard
}  // namespace ostrevan
