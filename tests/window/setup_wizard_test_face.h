/*
 * Wraps a pointer to a live wizard and forwards each call to the wizard or to one of its steps.
 * Nothing is cached, so two calls to the same accessor can differ once the wizard has moved on.
 * The getters hand out the real widgets, which a test may click or edit, while the triggers call
 * the wizard's own handlers directly. The flags, the ComfyUI path and the dialog pointer are the
 * wizard's own state, so what a test sets here is what the wizard works with next.
 */
#pragma once

// What the wizard's tests look at and trigger: the frame's controls, each
// step's children and the handlers that have no button of their own.

#include "manager/setup/host_spec.h"
#include "manager/setup/ui/setup_wizard.h"
#include "manager/setup/ui/setup_wizard_account_step.h"
#include "manager/setup/ui/setup_wizard_comfyui_step.h"
#include "manager/setup/ui/setup_wizard_consent_step.h"
#include "manager/setup/ui/setup_wizard_plugin_step.h"
#include "manager/setup/ui/setup_wizard_step_dots.h"
#include "manager/setup/ui/setup_wizard_welcome_step.h"

#include <QPointer>

#include <utility>
#include <vector>

// Forward declarations are enough because these types are only returned as pointers; a test that
// calls into one of them has to include its Qt header itself.
class QCheckBox;
class QDialog;
class QLineEdit;
class QProgressBar;
class QTextEdit;

namespace ostrevan {

// A copy of this object looks at the same wizard. The methods are const because they leave the
// stored pointer alone, even where they change the wizard behind it.
class SetupWizardTestFace {
public:
    explicit SetupWizardTestFace(SetupWizard* wizard) : w_(wizard) {}

    // ---- Frame and navigation ----
    QPushButton* close_btn() const { return w_->close_btn_; }
    detail::StepDots* dots() const { return w_->dots_; }
    QLabel* title_label() const { return w_->title_label_; }
    QFrame* divider() const { return w_->divider_; }
    QStackedWidget* stack() const { return w_->stack_; }
    QLabel* status_line() const { return w_->status_line_; }
    QPushButton* skip_btn() const { return w_->skip_btn_; }
    QComboBox* lang_combo() const { return w_->lang_combo_; }
    QPushButton* back_btn() const { return w_->back_btn_; }
    QPushButton* verify_btn() const { return w_->verify_btn_; }
    QPushButton* next_btn() const { return w_->next_btn_; }
    int current_step() const { return w_->current_step_; }
    void show_step(int index) const { w_->_show_step(index); }
    void skip() const { w_->_on_skip(); }
    // Whether the ComfyUI step (0) or the plug-in step (1) is done.
    bool verified(int i) const { return i == 0 ? w_->comfy_->done_ : w_->plugins_->done_; }
    // Sets the flag alone and runs no check of the step. Any index other than 0 means the plug-in
    // step. The parentheses matter: without them the assignment would belong to the last operand,
    // and index 0 would assign nothing.
    void set_verified(int i, bool done) const { (i == 0 ? w_->comfy_->done_ : w_->plugins_->done_) = done; }

    // ---- Welcome and consent ----
    QLabel* welcome_desc() const { return w_->welcome_->desc_; }
    QLabel* docs_link() const { return w_->welcome_->docs_link_; }
    QLabel* privacy_desc() const { return w_->consent_->desc_; }
    QFrame* privacy_card() const { return w_->consent_->policy_card_; }
    QCheckBox* privacy_check() const { return w_->consent_->check_; }
    QPushButton* decline_btn() const { return w_->consent_->decline_; }

    // ---- ComfyUI ----
    StatusLabel* comfy_status() const { return w_->comfy_->status_; }
    PathPicker* comfy_picker() const { return w_->comfy_->picker_; }
    QPushButton* comfy_install_btn() const { return w_->comfy_->install_btn_; }
    QPushButton* comfy_reinstall_btn() const { return w_->comfy_->reinstall_btn_; }
    QProgressBar* comfy_progress() const { return w_->comfy_->progress_; }
    QLabel* comfy_stage() const { return w_->comfy_->stage_; }
    QTextEdit* comfy_log() const { return w_->comfy_->log_; }
    QPushButton* comfy_copy_btn() const { return w_->comfy_->copy_btn_; }
    bool comfy_busy() const { return w_->comfy_->busy(); }
    void install_comfyui() const { w_->comfy_->install(); }
    void verify_comfyui() const { w_->comfy_->verify(); }
    void update_install_timer() const { w_->comfy_->update_elapsed(); }
    bool elapsed_counting() const { return w_->comfy_->elapsed_counting(); }

    // ---- Plug-ins ----
    // Each host row's id and folder field, in order.
    std::vector<std::pair<QString, PathPicker*>> plugin_pickers() const {
        // The list is a snapshot of the rows, but its pickers are the step's own widgets, so text
        // set in one reaches the step.
        std::vector<std::pair<QString, PathPicker*>> rows;
        for (const auto& row : w_->plugins_->rows_) rows.emplace_back(row.host->host_id(), row.picker);
        return rows;
    }
    StatusLabel* plugin_status() const { return w_->plugins_->status_; }
    QTextEdit* install_log() const { return w_->plugins_->log_; }
    // Takes the folder from the ComfyUI step at the time of the call, so a test sets that picker
    // first.
    void verify_plugins() const { w_->plugins_->run(w_->comfy_->picked_path()); }

    // ---- Key and finish ----
    QFrame* account_card() const { return w_->account_->account_card_; }
    QLabel* optional_badge() const { return w_->account_->optional_badge_; }
    QLabel* api_status() const { return w_->account_->key_status_; }
    QLineEdit* api_key_edit() const { return w_->account_->key_edit_; }
    void complete_setup_with_restart() const { w_->_complete_setup_with_restart(); }
    void show_success_screen() const { w_->_show_success_screen(); }
    // Returned by reference, so the caller sees the wizard's own pointer change, including its
    // turn to null when the dialog is deleted.
    QPointer<QDialog>& success_dialog() const { return w_->success_dialog_; }
    QLabel* countdown_label() const { return w_->countdown_label_; }
    RestartCountdown* countdown() const { return w_->countdown_; }

private:
    // Not owned and not cleared when the wizard is deleted: the wizard has to outlive the last
    // call made through this object.
    SetupWizard* w_;
};

}  // namespace ostrevan
