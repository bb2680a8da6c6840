#pragma once

// The mapping editor: a modal dialog that stays on top, in which the user
// states how one of their own ComfyUI workflows is driven from a DCC. The
// rules live in MappingEditorModel; this class builds the widgets, moves
// values between them and the model, and shows each evaluation.

#include "manager/app/json.h"
#include "manager/workflows/mapping_editor_model.h"

#include <QDialog>
#include <QPointer>
#include <QString>

#include <array>
#include <functional>
#include <memory>

class QComboBox;
class QDialogButtonBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QUrl;
class QVBoxLayout;

namespace ostrevan {

class PageHost;

// The ComfyUI the editor reports on: the Engine page's choice when the main
// window has one, else the shared state's URL, else the settings.
struct MappingEngine {
    QString url;
    QString label;  // "Ostrevan ComfyUI" or "Local ComfyUI"
};
MappingEngine mapping_active_engine(PageHost* host);

class WorkflowSetupDialog : public QDialog {
    Q_OBJECT
public:
    // `parent` is the Workflows page; its main window names the active
    // engine. Nothing is shown until exec_and_get_mapping.
    WorkflowSetupDialog(QWidget* parent, const QString& workflow_path, const QString& workflow_name,
                        const Json& parsed, const Json& sidecar_data = Json::object(),
                        const Json& workflow_info = Json::object(),
                        MappingModelCatalog catalog = default_mapping_model_catalog());
    ~WorkflowSetupDialog() override;

    // Runs the dialog until the user cancels (null) or saves a mapping
    // that passes the check after Save (the mapping object).
    Json exec_and_get_mapping();

    // "Open in ComfyUI" goes through the page when it sets this (name,
    // workflow id, workflow JSON); otherwise the file opens on the desktop.
    std::function<void(const QString& name, const QString& workflow_id, const Json& workflow)> open_in_comfy;

private:
    friend class WorkflowSetupDialogTestFace;

    // The mapping object of the current controls.
    Json build_mapping() const;
    // The controls as shown, and setting them all at once (followed by one
    // evaluation).
    MappingControls controls() const;
    void set_controls(const MappingControls& controls);
    QPushButton* save_button() const;

    // The live evaluation after each change.
    void _update_mapping_preview();
    // The button actions.
    void _apply_suggested_state();
    void _recommend_images();
    void _clear_images();
    void _recommend_output_roles();
    void _recommend_controls();
    void _clear_controls();
    void _open_selected_model_catalog_download();
    void _open_in_comfy();
    void _reveal_workflow();

    void build_ui(const MappingHeaderTexts& header);
    void build_heading(QVBoxLayout* column, const MappingHeaderTexts& header);
    void build_core_rows(QFormLayout* form, const MappingControls& initial);
    void build_image_rows(QFormLayout* form, const MappingControls& initial);
    void build_video_rows(QFormLayout* form, const MappingControls& initial);
    void build_output_rows(QFormLayout* form, const MappingControls& initial);
    void connect_changes();
    QComboBox* build_combo(const std::vector<MappingChoice>& choices, const QString& initial,
                           bool with_none = true);
    QWidget* build_list_block(const QString& name, QListWidget*& list, QLineEdit*& filter, QLabel*& info,
                              const QString& placeholder, int max_height,
                              const std::vector<std::pair<QString, std::function<void()>>>& actions);
    void fill_lists(const MappingControls& controls);
    void apply_list_states(const MappingControls& controls);
    void filter_list(QListWidget* list, QLineEdit* filter, QLabel* info, const QString& noun);
    void set_visible_checked(QListWidget* list, bool checked);
    void _sync_selected_output_role();
    void _apply_selected_output_role();
    void set_model_download_state(const QString& state, const QString& tooltip);

    // Seams for the desktop: warning boxes and the browser. Tests replace them.
    std::function<void(QWidget* parent, const QString& text)> show_warning;
    std::function<bool(const QUrl& url)> open_url;
    std::function<bool(const QString& path)> open_path;
    std::function<bool(const QString& path)> reveal_path;

    std::unique_ptr<MappingEditorModel> model_;
    MappingEvaluation evaluation_;
    bool applying_ = false;  // set while controls are written, so each write does not evaluate

    QWidget* content_ = nullptr;
    QLineEdit* name_edit_ = nullptr;
    QLabel* readiness_ = nullptr;
    QComboBox* prompt_ = nullptr;
    QComboBox* prompt_owner_ = nullptr;
    QComboBox* seed_ = nullptr;
    QComboBox* seed_owner_ = nullptr;
    QComboBox* model_combo_ = nullptr;
    QComboBox* model_owner_ = nullptr;
    QPushButton* download_button_ = nullptr;
    std::array<QComboBox*, 8> image_roles_{};
    QComboBox* mode_ = nullptr;
    QComboBox* width_ = nullptr;
    QComboBox* height_ = nullptr;
    QComboBox* hero_ = nullptr;
    QComboBox* output_role_ = nullptr;
    QListWidget* outputs_ = nullptr;
    QListWidget* videos_ = nullptr;
    QListWidget* controls_ = nullptr;
    QLineEdit* outputs_filter_ = nullptr;
    QLineEdit* videos_filter_ = nullptr;
    QLineEdit* controls_filter_ = nullptr;
    QLabel* outputs_info_ = nullptr;
    QLabel* videos_info_ = nullptr;
    QLabel* controls_info_ = nullptr;
    QLabel* prompt_hint_ = nullptr;
    QLabel* seed_hint_ = nullptr;
    QLabel* model_hint_ = nullptr;
    QLabel* images_hint_ = nullptr;
    QLabel* video_hint_ = nullptr;
    QLabel* resolution_hint_ = nullptr;
    QLabel* outputs_hint_ = nullptr;
    QLabel* preview_ = nullptr;
    QLabel* ownership_ = nullptr;
    QLabel* targets_ = nullptr;
    QLabel* coverage_ = nullptr;
    QLabel* warnings_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
};

}  // namespace ostrevan
