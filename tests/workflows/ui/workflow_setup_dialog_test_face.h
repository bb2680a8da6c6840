/*
 * Lets tests and the gallery reach into a WorkflowSetupDialog without adding test code to the
 * dialog itself. Each method passes straight through to one of the dialog's widgets, its model,
 * its last evaluation or one of its actions, and nothing is cached here, so a caller sees the
 * dialog's present state.
 */
#pragma once

// What the tests and the gallery look at in the mapping editor dialog: its
// selectors, lists and labels, the model behind it, the desktop seams and
// the button actions that tests trigger directly.

#include "manager/workflows/ui/mapping_editor.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

namespace ostrevan {

// Holds only a reference, so it is cheap enough to make for a single call, but must not be used
// once the dialog is gone.
class WorkflowSetupDialogTestFace {
public:
    explicit WorkflowSetupDialogTestFace(WorkflowSetupDialog& dialog) : dialog_(dialog) {}

    QPushButton* save_button() const { return dialog_.save_button(); }
    QPushButton* download_button() const { return dialog_.download_button_; }
    QComboBox* prompt_combo() const { return dialog_.prompt_; }
    QComboBox* prompt_owner_combo() const { return dialog_.prompt_owner_; }
    QComboBox* model_combo() const { return dialog_.model_combo_; }
    QComboBox* width_combo() const { return dialog_.width_; }
    QComboBox* mode_combo() const { return dialog_.mode_; }
    QComboBox* hero_combo() const { return dialog_.hero_; }
    QComboBox* output_role_combo() const { return dialog_.output_role_; }
    QListWidget* outputs_list() const { return dialog_.outputs_; }
    QLineEdit* outputs_filter() const { return dialog_.outputs_filter_; }
    QLabel* outputs_info() const { return dialog_.outputs_info_; }
    QLabel* readiness_label() const { return dialog_.readiness_; }
    QLabel* warnings_label() const { return dialog_.warnings_; }
    QLabel* preview_label() const { return dialog_.preview_; }
    QWidget* content_widget() const { return dialog_.content_; }

    // Dereferenced without a check, so the dialog must already have its model.
    const MappingEditorModel& model() const { return *dialog_.model_; }
    // Refers to the dialog's own evaluation; take a copy to compare before with after.
    const MappingEvaluation& last_evaluation() const { return dialog_.evaluation_; }
    MappingControls controls() const { return dialog_.controls(); }
    Json build_mapping() const { return dialog_.build_mapping(); }

    // Returned as a changeable reference, so that a test can assign its own function and see the
    // text or the URL.
    std::function<void(QWidget* parent, const QString& text)>& show_warning() { return dialog_.show_warning; }
    std::function<bool(const QUrl& url)>& open_url() { return dialog_.open_url; }

    void apply_suggested_state() { dialog_._apply_suggested_state(); }
    void clear_images() { dialog_._clear_images(); }
    void recommend_output_roles() { dialog_._recommend_output_roles(); }
    void clear_controls() { dialog_._clear_controls(); }
    void open_selected_model_catalog_download() { dialog_._open_selected_model_catalog_download(); }

private:
    WorkflowSetupDialog& dialog_;
};

}  // namespace ostrevan
