#pragma once

// The set-up wizard: a dark translucent overlay over the main area with a
// centred card that walks through language, consent, the managed ComfyUI,
// the host plug-ins and the optional ComfyUI API key. Closing or skipping
// emits `finished`; finishing saves, shows a success dialog and restarts the
// manager after a countdown; declining the consent closes the main window.
//
// The card's frame (step dots, title, status row, navigation and language)
// and the finish are the wizard's own; each step is a page of its own
// (manager/setup/ui/setup_wizard_*_step.h) that tells the navigation what
// it did through its signals.

#include "manager/app/restart_countdown.h"
#include "manager/setup/ui/setup_wizard_services.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <QWidget>

class QComboBox;
class QDialog;
class QFrame;
class QLabel;
class QPushButton;
class QSpacerItem;
class QStackedWidget;

namespace ostrevan {

class PageHost;

namespace detail {
class StepDots;
}

namespace wizard {
class AccountStep;
class ComfyUIStep;
class ConsentStep;
class PluginStep;
class WelcomeStep;
}  // namespace wizard

class SetupWizard : public QWidget {
    Q_OBJECT
public:
    static constexpr int TOTAL_STEPS = 3;

    SetupWizard(PageHost* host, QWidget* parent);
    ~SetupWizard() override;

    // What a wizard built from now on uses; tests replace them.
    static SetupWizardServices& default_services();
    static SetupWizardTimings& default_timings();

    // The main window sets the restart and its tick once it has made the
    // wizard.
    SetupWizardServices services;
    SetupWizardTimings timings;

signals:
    // The user closed or skipped the wizard.
    void finished();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    friend class SetupWizardTestFace;

    void build_frame();
    void build_steps();
    void _show_step(int index);
    void _on_next();
    void _on_back();
    void _on_skip();
    void _dismiss_wizard();
    void _on_verify();
    void _on_privacy_toggled(bool ticked);
    void _on_privacy_decline();
    void _on_lang_changed(int index);
    void _complete_setup_with_restart();
    void _show_success_screen();
    // What the steps report and the navigation follows.
    void on_comfy_failed();
    void on_comfy_installed();
    void on_plugins_failed();
    void set_status(const QString& text, bool grey = false);
    void open(const QString& url);
    void set_busy_controls();
    bool busy() const;
    QWidget* main_window() const;

    // The window that holds the wizard; null in a test that builds it alone.
    PageHost* host_ = nullptr;
    int current_step_ = 0;
    QElapsedTimer step_shown_;

    // Frame.
    QPushButton* close_btn_ = nullptr;
    detail::StepDots* dots_ = nullptr;
    QSpacerItem* dots_gap_ = nullptr;
    QLabel* title_label_ = nullptr;
    QLabel* subtitle_label_ = nullptr;
    QFrame* divider_ = nullptr;
    QSpacerItem* divider_gap_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QLabel* status_line_ = nullptr;
    QPushButton* skip_btn_ = nullptr;
    QLabel* lang_caption_ = nullptr;
    QComboBox* lang_combo_ = nullptr;
    QPushButton* back_btn_ = nullptr;
    QPushButton* verify_btn_ = nullptr;
    QPushButton* next_btn_ = nullptr;

    // Steps, in order.
    wizard::WelcomeStep* welcome_ = nullptr;
    wizard::ConsentStep* consent_ = nullptr;
    wizard::ComfyUIStep* comfy_ = nullptr;
    wizard::PluginStep* plugins_ = nullptr;
    wizard::AccountStep* account_ = nullptr;

    // Finish.
    QPointer<QDialog> success_dialog_;
    QLabel* countdown_label_ = nullptr;
    RestartCountdown* countdown_ = nullptr;
};

}  // namespace ostrevan
