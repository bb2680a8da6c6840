/*
 * Shows the modal dialog that maps a workflow's nodes to prompt, seed, model, image, video,
 * resolution, output and control choices, and hands the result back as JSON. The rules live in
 * MappingEditorModel; the widgets hold only the user's current picks. Each evaluation is a round
 * trip: controls() reads the widgets into a MappingControls, the model evaluates it, and
 * _update_mapping_preview() writes the texts, hints and Save state back. Bulk actions pass the
 * same struct through the model and return through set_controls(). The applying_ flag and signal
 * blockers keep such programmatic writes from starting an evaluation per widget. Callers run
 * exec_and_get_mapping(), which writes no file itself.
 */
#include "manager/workflows/ui/mapping_editor.h"

#include "manager/app/config.h"
#include "manager/app/desktop_actions.h"
#include "manager/app/rich_text.h"
#include "manager/app/settings.h"
#include "manager/app/ui/page_host.h"
#include "manager/app/ui/plain_message_box.h"
#include "manager/app/ui/style_markers.h"
#include "manager/app/ui/wheel_to_page.h"
#include "manager/engine/comfyui_source.h"
#include "manager/workflows/ui/workflows_tab.h"
#include "manager/workflows/workflow_meta.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QUrl>
#include <QVBoxLayout>

namespace ostrevan {

namespace {

// This has to stay Qt::UserRole: QComboBox::addItem(text, data) stores its data under that role,
// and combo_value() and select_value() read it back from there. List items use the same role for
// their value.
constexpr int kValueRole = Qt::UserRole;
// Holds an output's role on its list item, next to the item's value, so that each output keeps its
// own role while a single combo edits them all.
constexpr int kOutputRole = Qt::UserRole + 1;

// The editor's look is the theme's (theme/pages/mapping_editor.qss): each widget names its part
// of it with a "mapping_look" marker.
void set_look(QWidget* widget, const char* look) {
    // Qt does not look at property selectors again when a property changes on a widget that is
    // already styled. This plain setProperty is therefore for looks set once at creation; markers
    // that change later go through set_style_marker().
    widget->setProperty("mapping_look", QString::fromLatin1(look));
}

// Push buttons inside a QDialog are auto-default, so Enter in a filter or name field could press
// one of them. Turning that off leaves Enter to the dialog's own button box.
QPushButton* small_action_button(const QString& text) {
    auto* button = new QPushButton(text);
    button->setCursor(Qt::PointingHandCursor);
    set_look(button, "action");
    button->setAutoDefault(false);
    return button;
}

// The format is forced to plain text because workflow names and paths are shown through this
// label. With QLabel's automatic detection, a name holding something like "<b>" would be rendered
// as markup.
QLabel* text_label(const QString& text, const char* look, bool wrap = true) {
    auto* label = new QLabel(text);
    set_look(label, look);
    label->setWordWrap(wrap);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel* boxed_label(const QString& text, const char* look) {
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    set_look(label, look);
    return label;
}

// The box has no parent here; adding it to the form gives it one, and with that an owner. The same
// holds for the other helpers that return a bare widget.
QWidget* section_heading(const QString& title, const QString& subtitle) {
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 8, 0, 2);
    layout->setSpacing(2);
    layout->addWidget(text_label(title, "heading", false));
    layout->addWidget(text_label(subtitle, "heading_note"));
    return box;
}

// An empty hint hides the label instead of blanking it, so that it shows no stale text. The kind
// is compared first, so the marker is set again only when it differs: on the first hint, and then
// on a change such as "ok" to "warn".
void set_field_hint(QLabel* label, const MappingHint& hint) {
    if (hint.text.isEmpty()) {
        label->hide();
        return;
    }
    label->setText(hint.text);
    // The theme colours "ok" and "warn"; any other kind looks like "info".
    if (label->property("hint_kind").toString() != hint.kind) set_style_marker(label, "hint_kind", hint.kind);
    label->show();
}

// Starts hidden because it has no text yet; set_field_hint() shows it once an evaluation supplies
// one.
QLabel* hint_label() {
    auto* label = new QLabel;
    set_look(label, "hint");
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    label->hide();
    return label;
}

// Gives the stored value, not the visible label. The "None" entry and a combo with no selection
// both give an empty string, so callers see one form of "nothing chosen".
QString combo_value(const QComboBox* combo) {
    return combo->currentData(kValueRole).toString();
}

// Selects the item of that value, else the first item.
void select_value(QComboBox* combo, const QString& value) {
    // findData() returns -1 for a value that is not among the choices, for example a saved node
    // the workflow no longer has. Index 0 is then "None" in the combos that offer it, and the
    // first real choice in the owner, mode and role combos.
    const int index = combo->findData(value, kValueRole);
    combo->setCurrentIndex(index >= 0 ? index : 0);
}

void fill_choices(QComboBox* combo, const std::vector<MappingChoice>& choices) {
    for (const MappingChoice& choice : choices) combo->addItem(choice.label, choice.value);
}

// A labelled row of the form, and a hint under the row before it.
void add_field(QFormLayout* form, const char* label, QWidget* field) {
    // Labels arrive as UTF-8 literals and are not wrapped, so the label column takes the width of
    // its longest entry.
    form->addRow(text_label(QString::fromUtf8(label), "field", false), field);
}

// The empty label fills the label column, which puts the hint under the field instead of across
// the whole row.
void add_hint(QFormLayout* form, QLabel* hint) {
    form->addRow(new QLabel, hint);
}

}  // namespace

// ------------------------------------------------------------ active engine

MappingEngine mapping_active_engine(PageHost* host) {
    // A window's host is asked first, as it knows the engine in use. Without one, the address and
    // the label both come from a single settings snapshot, so the two cannot describe different
    // states of the settings.
    if (host) return {host->comfyui_url(), host->comfyui_source_label()};
    const settings::Snapshot settings;
    return {comfyui_url_from_settings(settings.object()),
            comfyui_source_label(read_comfyui_source_settings(settings.object()).source)};
}

// ------------------------------------------------------------------ dialog

WorkflowSetupDialog::WorkflowSetupDialog(QWidget* parent, const QString& workflow_path,
                                         const QString& workflow_name, const Json& parsed,
                                         const Json& sidecar_data, const Json& workflow_info,
                                         MappingModelCatalog catalog)
    : QDialog(parent) {
    // The host is found only when the parent is the Workflows page. With another parent, or none,
    // it stays null and mapping_active_engine() falls back to the settings.
    PageHost* host = nullptr;
    if (auto* page = qobject_cast<WorkflowsTab*>(parent)) host = page->host;
    const MappingEngine engine = mapping_active_engine(host);

    MappingEditorInputs inputs;
    inputs.workflow_path = workflow_path;
    inputs.workflow_name = workflow_name;
    inputs.parsed = parsed;
    inputs.sidecar_data = sidecar_data;
    inputs.workflow_info = workflow_info;
    inputs.engine_url = engine.url;
    inputs.engine_label = engine.label;
    // The model has to exist before build_ui(), since the builders take their choices, list items
    // and initial values from it. The inputs are moved into it, so later code reads them through
    // model_->inputs().
    model_ = std::make_unique<MappingEditorModel>(std::move(inputs), std::move(catalog));

    // These callbacks are the dialog's ways to the desktop and to message boxes, held as members
    // so that a caller can replace them. They may also be emptied: each use checks for a callable
    // first. open_in_comfy gets no default here, and _open_in_comfy() has a fallback for that.
    show_warning = [](QWidget* owner, const QString& text) {
        plain_message_box(owner, QMessageBox::Warning, QStringLiteral("Workflow Setup"), text);
    };
    open_url = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    open_path = [](const QString& path) { return _open_path_in_os(path); };
    reveal_path = [](const QString& path) { return _reveal_path_in_os(path); };

    const MappingHeaderTexts header = model_->header_texts();
    setWindowTitle(header.window_title);
    // Changing a window flag hides a window that is already visible, so this is done before the
    // dialog is first shown.
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    setModal(true);
    resize(760, 620);
    setMinimumSize(760, 560);
    setObjectName(QStringLiteral("workflow_setup_dialog"));

    // Building and filling happen with evaluation switched off, because handlers would otherwise
    // read half-finished state. The filter calls run with empty filter texts and only set the
    // hidden flags and the first count lines. Once the flag is cleared, one role sync and one
    // evaluation bring the whole dialog up to date.
    applying_ = true;
    build_ui(header);
    connect_changes();
    filter_list(outputs_, outputs_filter_, outputs_info_, QStringLiteral("outputs"));
    filter_list(videos_, videos_filter_, videos_info_, QStringLiteral("video inputs"));
    filter_list(controls_, controls_filter_, controls_info_, QStringLiteral("controls"));
    applying_ = false;
    _sync_selected_output_role();
    _update_mapping_preview();
}

WorkflowSetupDialog::~WorkflowSetupDialog() = default;

QPushButton* WorkflowSetupDialog::save_button() const {
    return buttons_->button(QDialogButtonBox::Save);
}

// The initial value is selected before connect_changes() runs, so setting it triggers nothing.
// Combos for owner, mode and output role pass false for with_none, as they need some choice at all
// times.
QComboBox* WorkflowSetupDialog::build_combo(const std::vector<MappingChoice>& choices, const QString& initial,
                                            bool with_none) {
    auto* combo = new QComboBox;
    if (with_none) combo->addItem(QStringLiteral("None"), QString());
    fill_choices(combo, choices);
    combo->setMinimumWidth(340);
    leave_wheel_to_page(combo);
    select_value(combo, initial);
    return combo;
}

// The list, filter and info pointers are references to the dialog's members and are assigned here.
// The members are therefore valid only after this call, and action lambdas must capture "this" and
// read the member when clicked, not copy the pointer beforehand.
QWidget* WorkflowSetupDialog::build_list_block(
    const QString& name, QListWidget*& list, QLineEdit*& filter, QLabel*& info, const QString& placeholder,
    int max_height, const std::vector<std::pair<QString, std::function<void()>>>& actions) {
    auto* block = new QWidget;
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    filter = new QLineEdit;
    filter->setPlaceholderText(placeholder);
    filter->setClearButtonEnabled(true);
    set_look(filter, "filter");
    column->addWidget(filter);
    info = text_label(QString(), "list_info");
    column->addWidget(info);
    list = new QListWidget;
    list->setMaximumHeight(max_height);
    column->addWidget(list);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 6, 0, 0);
    row->setSpacing(8);
    for (const auto& [text, action] : actions) {
        QPushButton* button = small_action_button(text);
        // The object name joins the block's name and the button text in lower case: "outputs" with
        // "Recommend Roles" gives "outputs_recommend_roles". Rewording a button therefore also
        // renames the object for anything that finds it by name.
        button->setObjectName(name + QLatin1Char('_') +
                              text.toLower().replace(QLatin1Char(' '), QLatin1Char('_')));
        connect(button, &QPushButton::clicked, this, action);
        row->addWidget(button);
    }
    row->addStretch(1);
    column->addLayout(row);
    return block;
}

// The order matters: the row builders create the combos and lists, fill_lists() then needs all
// three lists, and the labels and buttons made last are written by the first evaluation, which
// runs only after this returns.
void WorkflowSetupDialog::build_ui(const MappingHeaderTexts& header) {
    const MappingControls& initial = model_->initial_controls();

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(18, 16, 18, 16);
    root->setSpacing(12);

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setObjectName(QStringLiteral("workflow_setup_scroll"));
    content_ = new QWidget;
    content_->setObjectName(QStringLiteral("workflow_setup_content"));
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 8, 0);
    column->setSpacing(12);
    scroll->setWidget(content_);
    // Only the content scrolls. The button box is added to the root layout below it, so Save and
    // Cancel stay in view however long the form gets.
    root->addWidget(scroll, 1);

    build_heading(column, header);

    // 12: the form.
    auto* form = new QFormLayout;
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignTop);
    form->setFormAlignment(Qt::AlignTop);
    form->setHorizontalSpacing(16);
    form->setVerticalSpacing(10);
    build_core_rows(form, initial);
    build_image_rows(form, initial);
    build_video_rows(form, initial);
    build_output_rows(form, initial);
    form->addRow(section_heading(
        QStringLiteral("Workflow Controls"),
        QStringLiteral("Expose workflow params back into the DCC for interactive tweaking.")));
    add_field(form, "Expose Params",
              build_list_block(QStringLiteral("controls"), controls_, controls_filter_, controls_info_,
                               QStringLiteral("Filter controls by node or input name..."), 180,
                               {{QStringLiteral("Recommend Controls"), [this] { _recommend_controls(); }},
                                {QStringLiteral("Clear Controls"), [this] { _clear_controls(); }}}));
    column->addLayout(form);
    // Runs once the video, output and control blocks exist, since it adds items to all three lists
    // and then applies the initial check states and roles.
    fill_lists(initial);

    // 13-15: preview lines, warnings, footer.
    preview_ = text_label(QString(), "preview");
    ownership_ = text_label(QString(), "ownership");
    targets_ = text_label(QString(), "targets");
    coverage_ = text_label(QString(), "coverage");
    warnings_ = text_label(QString(), "warnings");
    warnings_->hide();
    for (QLabel* label : {preview_, ownership_, targets_, coverage_, warnings_}) column->addWidget(label);
    column->addWidget(text_label(
        QStringLiteral("This creates a Ostrevan sidecar next to the workflow so DCC clients can load "
                       "and render it deterministically."),
        "muted"));
    column->addStretch(1);

    buttons_ = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
    // Save only ends exec() with Accepted. The check of the chosen values comes afterwards in
    // exec_and_get_mapping(), which can open the dialog again.
    connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    root->addWidget(buttons_);
}

// 1-11: the heading, the name and path, the actions, the notes and readiness.
void WorkflowSetupDialog::build_heading(QVBoxLayout* column, const MappingHeaderTexts& header) {
    const MappingEditorInputs& in = model_->inputs();
    const MappingControls& initial = model_->initial_controls();
    // 1-3: heading, display name, path.
    column->addWidget(text_label(in.workflow_name, "title"));
    auto* name_row = new QHBoxLayout;
    name_row->setSpacing(10);
    name_row->addWidget(text_label(QStringLiteral("Workflow name"), "field", false));
    // The name field is not wired to an evaluation; its text is picked up by controls() whenever
    // that runs, at the latest on Save.
    name_edit_ = new QLineEdit(initial.display_name);
    name_edit_->setPlaceholderText(QStringLiteral("Display name shown in Ostrevan"));
    set_look(name_edit_, "name");
    name_row->addWidget(name_edit_, 1);
    column->addLayout(name_row);
    column->addWidget(text_label(in.workflow_path, "muted"));

    // 4: actions.
    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    QPushButton* open = small_action_button(QStringLiteral("Open in ComfyUI"));
    QPushButton* reveal = small_action_button(QStringLiteral("Reveal"));
    QPushButton* reset = small_action_button(QStringLiteral("Reset to Suggestions"));
    connect(open, &QPushButton::clicked, this, &WorkflowSetupDialog::_open_in_comfy);
    connect(reveal, &QPushButton::clicked, this, &WorkflowSetupDialog::_reveal_workflow);
    connect(reset, &QPushButton::clicked, this, &WorkflowSetupDialog::_apply_suggested_state);
    actions->addWidget(open);
    actions->addWidget(reveal);
    actions->addWidget(reset);
    actions->addStretch(1);
    column->addLayout(actions);

    // 5-10: summary, notes, boxes.
    column->addWidget(text_label(header.summary, "summary"));
    column->addWidget(text_label(
        QStringLiteral(
            "Saved setup is read automatically by the Manager and supported DCCs, including Figma."),
        "note"));
    // The caution appears only when the model reports the graph form of the file. The policy and
    // setup notes below are likewise left out when empty, so no empty box takes up space.
    if (model_->graph_form()) {
        column->addWidget(boxed_label(QStringLiteral("This workflow is in ComfyUI UI/workflow format. "
                                                     "Mapping can be less reliable unless the active "
                                                     "Engine exposes matching node definitions. "
                                                     "Prompt-format JSON remains the most reliable option."),
                                      "caution_box"));
    }
    if (!header.policy.isEmpty()) {
        column->addWidget(text_label(header.policy, "policy"));
    }
    if (!header.setup_notes.isEmpty()) {
        column->addWidget(boxed_label(header.setup_notes, "notes_box"));
    }
    column->addWidget(boxed_label(header.engine, "engine_box"));

    // 11: readiness.
    readiness_ = new QLabel;
    readiness_->setWordWrap(true);
    // Unlike the other labels this one is rich text, because _update_mapping_preview() fills it
    // with the HTML made by _format_callout_html().
    readiness_->setTextFormat(Qt::RichText);
    set_look(readiness_, "readiness");
    column->addWidget(readiness_);
}

// Prompt, seed and model with their owners.
void WorkflowSetupDialog::build_core_rows(QFormLayout* form, const MappingControls& initial) {
    form->addRow(section_heading(QStringLiteral("Core Mapping"),
                                 QStringLiteral("Prompt, seed, model, and resolution ownership.")));
    prompt_ = build_combo(model_->prompt_choices(), initial.prompt);
    prompt_owner_ = build_combo(mapping_owner_choices(), initial.prompt_owner, false);
    prompt_hint_ = hint_label();
    add_field(form, "Prompt", prompt_);
    add_field(form, "Prompt Ownership", prompt_owner_);
    add_hint(form, prompt_hint_);
    seed_ = build_combo(model_->seed_choices(), initial.seed);
    seed_owner_ = build_combo(mapping_owner_choices(), initial.seed_owner, false);
    seed_hint_ = hint_label();
    add_field(form, "Seed", seed_);
    add_field(form, "Seed Ownership", seed_owner_);
    add_hint(form, seed_hint_);
    model_combo_ = build_combo(model_->model_choices(), initial.model);
    download_button_ = new QPushButton;
    download_button_->setAutoDefault(false);
    connect(download_button_, &QPushButton::clicked, this,
            &WorkflowSetupDialog::_open_selected_model_catalog_download);
    // Gives the button its text, look and disabled state before the first evaluation supplies the
    // real download state.
    set_model_download_state(QStringLiteral("missing"), QString());
    auto* model_row = new QWidget;
    auto* model_layout = new QHBoxLayout(model_row);
    model_layout->setContentsMargins(0, 0, 0, 0);
    model_layout->setSpacing(8);
    model_layout->addWidget(model_combo_, 1);
    model_layout->addWidget(download_button_);
    add_field(form, "Model", model_row);
    model_owner_ = build_combo(mapping_owner_choices(), initial.model_owner, false);
    model_hint_ = hint_label();
    add_field(form, "Model Ownership", model_owner_);
    add_hint(form, model_hint_);
}

void WorkflowSetupDialog::build_image_rows(QFormLayout* form, const MappingControls& initial) {
    form->addRow(section_heading(
        QStringLiteral("Image Roles"),
        QStringLiteral("Map workflow image loaders to Ostrevan's primary/reference/style/AOV inputs.")));
    // The labels are paired with image_roles_ by index, so both need the same length and order.
    // Adding or moving a role means changing this table and the order used in MappingControls
    // together.
    const char* role_labels[] = {"Primary Image", "Reference Image", "Style Image",     "Alpha / Matte",
                                 "Depth",         "Normal",          "Background Only", "Objects Only"};
    for (std::size_t i = 0; i < image_roles_.size(); ++i) {
        image_roles_[i] = build_combo(model_->image_choices(), initial.image_roles[i]);
        add_field(form, role_labels[i], image_roles_[i]);
    }
    auto* image_actions = new QWidget;
    auto* image_actions_layout = new QHBoxLayout(image_actions);
    image_actions_layout->setContentsMargins(0, 0, 0, 0);
    image_actions_layout->setSpacing(8);
    QPushButton* recommend_images = small_action_button(QStringLiteral("Recommend Images"));
    QPushButton* clear_images = small_action_button(QStringLiteral("Clear Images"));
    connect(recommend_images, &QPushButton::clicked, this, &WorkflowSetupDialog::_recommend_images);
    connect(clear_images, &QPushButton::clicked, this, &WorkflowSetupDialog::_clear_images);
    image_actions_layout->addWidget(recommend_images);
    image_actions_layout->addWidget(clear_images);
    image_actions_layout->addStretch(1);
    add_field(form, "Image Actions", image_actions);
    images_hint_ = hint_label();
    add_hint(form, images_hint_);
}

// The video inputs and the resolution.
void WorkflowSetupDialog::build_video_rows(QFormLayout* form, const MappingControls& initial) {
    form->addRow(section_heading(
        QStringLiteral("Video Inputs"),
        QStringLiteral("Pick which workflow video nodes the DCC should drive for local video workflows.")));
    add_field(form, "Video Inputs",
              build_list_block(
                  QStringLiteral("video_inputs"), videos_, videos_filter_, videos_info_,
                  QStringLiteral("Filter video inputs by node or title..."), 100,
                  {{QStringLiteral("Select Visible"), [this] { set_visible_checked(videos_, true); }},
                   {QStringLiteral("Clear Visible"), [this] { set_visible_checked(videos_, false); }}}));
    video_hint_ = hint_label();
    add_hint(form, video_hint_);
    mode_ = build_combo(mapping_mode_choices(), initial.resolution_mode, false);
    width_ = build_combo(model_->width_choices(), initial.width);
    height_ = build_combo(model_->height_choices(), initial.height);
    if (!model_->resolution_mode_tooltip().isEmpty())
        mode_->setToolTip(plain_tool_tip(model_->resolution_mode_tooltip()));
    // Locked combos are disabled, not removed. controls() still reads them, so the values in force
    // keep going into evaluations and the saved mapping.
    if (model_->resolution_locked()) {
        mode_->setEnabled(false);
        width_->setEnabled(false);
        height_->setEnabled(false);
    }
    add_field(form, "Resolution Mode", mode_);
    add_field(form, "Resolution Width", width_);
    add_field(form, "Resolution Height", height_);
    resolution_hint_ = hint_label();
    add_hint(form, resolution_hint_);
}

// The outputs, the hero and the selected output's role.
void WorkflowSetupDialog::build_output_rows(QFormLayout* form, const MappingControls& initial) {
    form->addRow(section_heading(
        QStringLiteral("Outputs"),
        QStringLiteral("Choose what the DCC should collect and how each output should be treated.")));
    add_field(form, "Outputs",
              build_list_block(
                  QStringLiteral("outputs"), outputs_, outputs_filter_, outputs_info_,
                  QStringLiteral("Filter outputs by node or title..."), 120,
                  {{QStringLiteral("Recommend Roles"), [this] { _recommend_output_roles(); }},
                   {QStringLiteral("Select Visible"), [this] { set_visible_checked(outputs_, true); }},
                   {QStringLiteral("Clear Visible"), [this] { set_visible_checked(outputs_, false); }}}));
    hero_ = build_combo(model_->hero_choices(), initial.hero_output);
    add_field(form, "Hero Output", hero_);
    // This combo edits whichever output row is current. No row is current yet, so it starts on
    // "auto" and disabled until _sync_selected_output_role() finds a checked one.
    output_role_ = build_combo(mapping_output_role_choices(), QStringLiteral("auto"), false);
    output_role_->setEnabled(false);
    add_field(form, "Selected Output Role", output_role_);
    outputs_hint_ = hint_label();
    add_hint(form, outputs_hint_);
}

// Meant to run once, while building: it appends items and does not clear the lists first. Later
// changes go through apply_list_states(), which reuses the items.
void WorkflowSetupDialog::fill_lists(const MappingControls& controls) {
    const auto fill = [](QListWidget* list, const std::vector<MappingListItem>& items) {
        for (const MappingListItem& entry : items) {
            // Passing the list to the constructor appends the item and makes the list its owner.
            auto* item = new QListWidgetItem(entry.text, list);
            item->setData(kValueRole, entry.value);
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            // A list item draws a check box only once it has a check state, so one is set for each
            // item even though apply_list_states() overwrites it straight after.
            item->setCheckState(Qt::Unchecked);
        }
    };
    fill(videos_, model_->video_items());
    fill(outputs_, model_->output_items());
    fill(controls_, model_->control_items());
    apply_list_states(controls);
}

// States are matched to rows by position, so the vectors must follow the order in which
// fill_lists() added the items. A vector that is too short is accepted: with three rows and {true,
// false}, the third row becomes unchecked, and a missing role becomes "auto".
void WorkflowSetupDialog::apply_list_states(const MappingControls& controls) {
    const auto apply = [](QListWidget* list, const std::vector<bool>& checked) {
        // The blocker silences the list's own itemChanged signal. Its internal model is a separate
        // object and still notifies the view, so the check boxes repaint.
        const QSignalBlocker block(list);
        for (int i = 0; i < list->count(); ++i) {
            const bool on =
                static_cast<std::size_t>(i) < checked.size() && checked[static_cast<std::size_t>(i)];
            list->item(i)->setCheckState(on ? Qt::Checked : Qt::Unchecked);
        }
    };
    apply(videos_, controls.video_checked);
    apply(outputs_, controls.output_checked);
    apply(controls_, controls.control_checked);
    // Storing a role with setData() emits itemChanged just as a check does, so the outputs need a
    // blocker here as well.
    const QSignalBlocker block(outputs_);
    for (int i = 0; i < outputs_->count(); ++i) {
        const auto index = static_cast<std::size_t>(i);
        outputs_->item(i)->setData(kOutputRole, index < controls.output_roles.size()
                                                    ? controls.output_roles[index]
                                                    : QStringLiteral("auto"));
    }
}

// Called after the widgets are built and filled, so that construction sets nothing off. Handlers
// that evaluate directly test applying_, which lets set_controls() change many widgets and
// evaluate once at the end.
void WorkflowSetupDialog::connect_changes() {
    const auto evaluate = [this] {
        if (!applying_) _update_mapping_preview();
    };
    for (QComboBox* combo : {prompt_, prompt_owner_, seed_, seed_owner_, model_combo_, model_owner_, mode_,
                             width_, height_, hero_}) {
        connect(combo, &QComboBox::currentIndexChanged, this, evaluate);
    }
    for (QComboBox* combo : image_roles_) connect(combo, &QComboBox::currentIndexChanged, this, evaluate);
    // Checking or unchecking an output also decides whether its role may be edited, so the role
    // combo is synced before the evaluation.
    connect(outputs_, &QListWidget::itemChanged, this, [this](QListWidgetItem*) {
        if (applying_) return;
        _sync_selected_output_role();
        _update_mapping_preview();
    });
    connect(outputs_, &QListWidget::currentItemChanged, this, [this] { _sync_selected_output_role(); });
    // Has no applying_ test of its own: _sync_selected_output_role() blocks this combo's signals,
    // so the handler runs for the user's choices and not for a sync.
    connect(output_role_, &QComboBox::currentIndexChanged, this, [this] { _apply_selected_output_role(); });
    connect(videos_, &QListWidget::itemChanged, this, evaluate);
    connect(controls_, &QListWidget::itemChanged, this, evaluate);
    connect(outputs_filter_, &QLineEdit::textChanged, this,
            [this] { filter_list(outputs_, outputs_filter_, outputs_info_, QStringLiteral("outputs")); });
    connect(videos_filter_, &QLineEdit::textChanged, this,
            [this] { filter_list(videos_, videos_filter_, videos_info_, QStringLiteral("video inputs")); });
    connect(controls_filter_, &QLineEdit::textChanged, this,
            [this] { filter_list(controls_, controls_filter_, controls_info_, QStringLiteral("controls")); });
}

// Takes a complete snapshot of the widgets and changes nothing. The check vectors hold one entry
// per row, including rows hidden by a filter: four outputs with only the second checked give
// {false, true, false, false}. Filtering therefore never drops a choice from the mapping.
MappingControls WorkflowSetupDialog::controls() const {
    MappingControls c;
    c.prompt = combo_value(prompt_);
    c.seed = combo_value(seed_);
    c.model = combo_value(model_combo_);
    c.prompt_owner = combo_value(prompt_owner_);
    c.seed_owner = combo_value(seed_owner_);
    c.model_owner = combo_value(model_owner_);
    for (std::size_t i = 0; i < image_roles_.size(); ++i) c.image_roles[i] = combo_value(image_roles_[i]);
    c.resolution_mode = combo_value(mode_);
    c.width = combo_value(width_);
    c.height = combo_value(height_);
    const auto checked = [](const QListWidget* list) {
        std::vector<bool> out;
        for (int i = 0; i < list->count(); ++i) out.push_back(list->item(i)->checkState() == Qt::Checked);
        return out;
    };
    c.video_checked = checked(videos_);
    c.output_checked = checked(outputs_);
    c.control_checked = checked(controls_);
    // A role is recorded for unchecked outputs too, which keeps output_roles aligned with
    // output_checked and brings the role back if the output is checked again.
    for (int i = 0; i < outputs_->count(); ++i)
        c.output_roles.push_back(outputs_->item(i)->data(kOutputRole).toString());
    c.hero_output = combo_value(hero_);
    c.display_name = name_edit_->text();
    return c;
}

// The counterpart of controls(), used by the bulk actions. Evaluation is held back while the
// widgets pass through mixed states; then the role combo is synced and a single evaluation covers
// the final state.
void WorkflowSetupDialog::set_controls(const MappingControls& c) {
    applying_ = true;
    select_value(prompt_, c.prompt);
    select_value(seed_, c.seed);
    select_value(model_combo_, c.model);
    select_value(prompt_owner_, c.prompt_owner);
    select_value(seed_owner_, c.seed_owner);
    select_value(model_owner_, c.model_owner);
    for (std::size_t i = 0; i < image_roles_.size(); ++i) select_value(image_roles_[i], c.image_roles[i]);
    select_value(mode_, c.resolution_mode);
    select_value(width_, c.width);
    select_value(height_, c.height);
    select_value(hero_, c.hero_output);
    apply_list_states(c);
    // setText() clears the undo history and moves the cursor to the end, so it is skipped when the
    // name is unchanged.
    if (name_edit_->text() != c.display_name) name_edit_->setText(c.display_name);
    applying_ = false;
    _sync_selected_output_role();
    _update_mapping_preview();
}

Json WorkflowSetupDialog::build_mapping() const {
    // Builds from whatever is selected now, without the check that exec_and_get_mapping() makes
    // first.
    return model_->build_mapping(controls());
}

Json WorkflowSetupDialog::exec_and_get_mapping() {
    // Each pass shows the dialog until it is closed. Cancel returns a default-constructed Json,
    // which callers must treat as "nothing to save". If the model names a problem, the warning is
    // shown and the dialog opens again with the user's entries intact, since the widgets live on
    // between runs.
    for (;;) {
        if (exec() != QDialog::Accepted) return Json();
        // One snapshot serves both the check and the result, so the mapping returned is exactly
        // the one that passed.
        const MappingControls current = controls();
        const QString problem = model_->validate_before_save(current);
        if (problem.isEmpty()) return model_->build_mapping(current);
        if (show_warning) show_warning(this, problem);
    }
}

// ------------------------------------------------------------- evaluation

void WorkflowSetupDialog::set_model_download_state(const QString& state, const QString& tooltip) {
    // The theme draws each state (theme/pages/mapping_editor.qss, "download_state"); anything but
    // a download or an API model has nothing to download.
    QString look = QStringLiteral("missing");
    QString text = QStringLiteral("No Download");
    bool enabled = false;
    if (state == QLatin1String("download")) {
        look = state;
        text = QStringLiteral("Download Model");
        enabled = true;
    } else if (state == QLatin1String("api")) {
        look = state;
        text = QStringLiteral("API Only");
    }
    download_button_->setText(text);
    download_button_->setEnabled(enabled);
    download_button_->setToolTip(plain_tool_tip(tooltip));
    // The marker is set only when the look changes, as evaluations run often and most leave the
    // download state as it was.
    if (download_button_->property("download_state").toString() != look)
        set_style_marker(download_button_, "download_state", look);
    download_button_->setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

// The single place where results of an evaluation reach the widgets. It must run after any change
// to the choices, including changes made with signals blocked, or the hints and the Save button
// would describe the previous state.
void WorkflowSetupDialog::_update_mapping_preview() {
    // The result is kept in a member because _open_selected_model_catalog_download() later takes
    // the model matches and URL from it.
    evaluation_ = model_->evaluate(controls());
    const MappingEvaluation& e = evaluation_;
    preview_->setText(e.preview);
    ownership_->setText(e.ownership);
    targets_->setText(e.targets);
    set_model_download_state(e.download_state, e.download_tooltip);
    coverage_->setText(e.coverage);
    set_field_hint(prompt_hint_, e.prompt_hint);
    set_field_hint(seed_hint_, e.seed_hint);
    set_field_hint(model_hint_, e.model_hint);
    set_field_hint(images_hint_, e.images_hint);
    set_field_hint(video_hint_, e.video_hint);
    set_field_hint(resolution_hint_, e.resolution_hint);
    set_field_hint(outputs_hint_, e.outputs_hint);
    if (e.warnings_text.isEmpty()) {
        warnings_->hide();
    } else {
        warnings_->setText(e.warnings_text);
        warnings_->show();
    }

    // The callout knows only two tones here: "blocked" and "warnings" both use "warn", and other
    // states use "ok". The readiness marker below keeps the exact state for the theme.
    QString tone = QStringLiteral("ok");
    if (e.readiness_state == QLatin1String("blocked") || e.readiness_state == QLatin1String("warnings"))
        tone = QStringLiteral("warn");
    readiness_->setText(_format_callout_html(e.readiness_text, tone));
    readiness_->setToolTip(plain_tool_tip(e.readiness_text));
    // The theme colours "blocked" and "warnings"; any other state looks ready.
    if (readiness_->property("readiness").toString() != e.readiness_state)
        set_style_marker(readiness_, "readiness", e.readiness_state);
    if (QPushButton* save = save_button()) {
        // The evaluation can refuse Save before the user tries it; validate_before_save() is a
        // second check, made after the dialog is accepted.
        save->setEnabled(e.save_enabled);
        save->setToolTip(plain_tool_tip(e.save_tooltip));
    }
}

// ---------------------------------------------------------------- lists

void WorkflowSetupDialog::filter_list(QListWidget* list, QLineEdit* filter, QLabel* info,
                                      const QString& noun) {
    // Filtering only hides rows; their check states stay. For example, with five rows of which two
    // match, one matching row checked and one hidden row checked, the counts are shown 2, total 5,
    // checked_shown 1 and checked_all 2.
    const QString needle = filter->text();
    int shown = 0;
    int checked_shown = 0;
    int checked_all = 0;
    for (int i = 0; i < list->count(); ++i) {
        QListWidgetItem* item = list->item(i);
        const bool visible = mapping_filter_matches(item->text(), needle);
        item->setHidden(!visible);
        const bool checked = item->checkState() == Qt::Checked;
        if (visible) ++shown;
        if (visible && checked) ++checked_shown;
        // Rows without a value are left out of this total, although checked_shown counts them when
        // visible.
        if (checked && !item->data(kValueRole).toString().isEmpty()) ++checked_all;
    }
    info->setText(mapping_filter_info(noun, needle, shown, list->count(), checked_shown, checked_all));
}

void WorkflowSetupDialog::set_visible_checked(QListWidget* list, bool checked) {
    {
        // Blocked so that a long list does not evaluate once per row. The inner scope ends the
        // block before the sync and the single evaluation that follow.
        const QSignalBlocker block(list);
        for (int i = 0; i < list->count(); ++i) {
            // Hidden rows keep their state: if a filter leaves two of five rows visible, "Clear
            // Visible" unchecks at most those two.
            if (!list->item(i)->isHidden())
                list->item(i)->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
        }
    }
    // The blocked itemChanged would normally have refreshed the role combo, so it is done by hand
    // for the outputs list.
    if (list == outputs_) _sync_selected_output_role();
    _update_mapping_preview();
}

void WorkflowSetupDialog::_sync_selected_output_role() {
    // Without the blocker, moving to another row would call _apply_selected_output_role() and
    // write the combo's value back to that row as if the user had picked it.
    const QSignalBlocker block(output_role_);
    QListWidgetItem* item = outputs_->currentItem();
    if (!item) {
        output_role_->setEnabled(false);
        select_value(output_role_, QStringLiteral("auto"));
        return;
    }
    // A role can be edited only while its output is checked, but the stored one is shown either
    // way. It passes through mapping_role_choice() for display only; the item's own data is not
    // changed here.
    output_role_->setEnabled(item->checkState() == Qt::Checked);
    select_value(output_role_, mapping_role_choice(item->data(kOutputRole).toString()));
}

void WorkflowSetupDialog::_apply_selected_output_role() {
    QListWidgetItem* item = outputs_->currentItem();
    // With no current row there is nothing to store the role on, so the call has no effect.
    if (!item) return;
    QString role = combo_value(output_role_);
    if (role.isEmpty()) role = QStringLiteral("auto");
    {
        // Storing the role would emit itemChanged and run the sync and an evaluation from inside
        // this handler. Blocking it leaves the one evaluation at the end.
        const QSignalBlocker block(outputs_);
        item->setData(kOutputRole, role);
    }
    output_role_->setEnabled(item->checkState() == Qt::Checked);
    _update_mapping_preview();
}

// ------------------------------------------------------------------ actions

void WorkflowSetupDialog::_apply_suggested_state() {
    // This and the five actions below share one pattern: read the current widgets, let the model
    // return a changed copy, and apply it whole. Passing the current controls in lets the model
    // base its answer on the user's present choices.
    set_controls(model_->reset_to_suggestions(controls()));
}
void WorkflowSetupDialog::_recommend_images() {
    set_controls(model_->recommend_images(controls()));
}
void WorkflowSetupDialog::_clear_images() {
    set_controls(model_->clear_images(controls()));
}
void WorkflowSetupDialog::_recommend_output_roles() {
    set_controls(model_->recommend_roles(controls()));
}
void WorkflowSetupDialog::_recommend_controls() {
    set_controls(model_->recommend_controls(controls()));
}
void WorkflowSetupDialog::_clear_controls() {
    set_controls(model_->clear_controls(controls()));
}

void WorkflowSetupDialog::_open_selected_model_catalog_download() {
    // Uses the last evaluation instead of making a new one, which holds as long as each change of
    // the model combo is followed by _update_mapping_preview(). Both a match and a URL are needed
    // before a link is opened.
    const Json& matches = evaluation_.model_matches;
    const QString url = evaluation_.download_url;
    if (matches.empty() || url.isEmpty()) {
        if (show_warning)
            show_warning(
                this,
                QStringLiteral("No downloadable model URL is available for the currently selected model."));
        return;
    }
    if (open_url) open_url(QUrl(url));
}

void WorkflowSetupDialog::_open_in_comfy() {
    const QString path = model_->inputs().workflow_path;
    QString error;
    // The file is read and parsed before either way of opening it, so an unreadable workflow gives
    // a message with the reason and nothing is opened.
    const std::optional<Json> workflow = _load_json_utf8(path, &error);
    if (!workflow) {
        if (show_warning) show_warning(this, QStringLiteral("Could not read the workflow JSON:\n") + error);
        return;
    }
    const QString stem = workflow_file_stem(path);
    // A set callback receives the parsed workflow and ends the action. The display name falls back
    // to the file's stem when the workflow has none, while the stem itself is passed along in both
    // cases.
    if (open_in_comfy) {
        const QString name = model_->inputs().workflow_name.isEmpty() ? stem : model_->inputs().workflow_name;
        open_in_comfy(name, stem, *workflow);
        return;
    }
    // Without the callback the file goes to the desktop's own handler. A missing open_path and a
    // failed one lead to the same warning.
    if (!open_path || !open_path(path)) {
        if (show_warning) show_warning(this, QStringLiteral("Could not open the workflow file."));
    }
}

void WorkflowSetupDialog::_reveal_workflow() {
    // Only the path is used here, so unlike _open_in_comfy() this also works for a file whose JSON
    // cannot be parsed.
    if (!reveal_path || !reveal_path(model_->inputs().workflow_path)) {
        if (show_warning) show_warning(this, QStringLiteral("Could not reveal the workflow file."));
    }
}

}  // namespace ostrevan
