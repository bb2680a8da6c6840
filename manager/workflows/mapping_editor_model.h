#pragma once

// The mapping editor without its widgets: the candidates of every selector,
// the values the editor opens with (from a saved sidecar or from the
// suggestions), the mapping object built from the current controls, and the
// live evaluation that fills the preview, the hints, the coverage, the
// warnings and the readiness and decides whether Save is allowed. The dialog
// (ui/mapping_editor.h) holds a model and only moves values between it and
// its widgets, so every rule here is tested without showing anything.

#include "manager/app/json.h"
#include "manager/workflows/workflow_targets.h"

#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <string_view>
#include <vector>

namespace ostrevan {

// ------------------------------------------------------------ fixed choices

inline constexpr char MAPPING_OWNER_HOST[] = "houdini";
inline constexpr char MAPPING_OWNER_WORKFLOW[] = "workflow";

inline constexpr char MAPPING_MODE_PATCH[] = "patch_node_inputs";
inline constexpr char MAPPING_MODE_WORKFLOW[] = "workflow_owned";
inline constexpr char MAPPING_MODE_LEGACY[] = "legacy_auto_patch";

// The eight image roles in the order of the sidecar and of the form.
inline constexpr std::array<std::string_view, 8> MAPPING_IMAGE_ROLES{
    "primary", "reference", "style", "alpha", "depth", "normal", "background", "objects"};

// The roles an output item can hold ("primary" is the hero selector's).
inline constexpr std::array<std::string_view, 9> MAPPING_OUTPUT_ROLES{
    "auto", "aux", "preview", "alpha", "depth", "normal", "video", "background", "objects"};

struct MappingChoice {
    QString label;
    QString value;
};
// The owner, mode and output-role selectors, value and label as shown.
const std::vector<MappingChoice>& mapping_owner_choices();
const std::vector<MappingChoice>& mapping_mode_choices();
const std::vector<MappingChoice>& mapping_output_role_choices();

// ---------------------------------------------------------- model catalog

// How the editor asks the model catalog about the selected model: matches
// for a model value, best first, and the one-line hint for them.
struct MappingModelCatalog {
    std::function<Json(const QString& model_value)> find_matches;
    std::function<QString(const Json& matches)> describe;
};
// The product's model catalog, loaded once for the editor that holds it and
// again only when one of the files it is read from changed since.
MappingModelCatalog default_mapping_model_catalog();
// The same with the catalog loaded by `load` (load_model_catalog for the
// product), which it calls only when the catalog's files changed.
MappingModelCatalog cached_mapping_model_catalog(std::function<Json()> load);

// ------------------------------------------------------------------ inputs

struct MappingEditorInputs {
    QString workflow_path;
    QString workflow_name;
    Json parsed = Json::object();         // the parser's result; missing lists count as empty
    Json sidecar_data = Json::object();   // the saved sidecar; empty: no setup saved yet
    Json workflow_info = Json::object();  // the card's manifest entry
    QString engine_url;                   // the active ComfyUI, taken once
    QString engine_label;                 // "Ostrevan ComfyUI" or "Local ComfyUI"
};

// One item of the outputs, video inputs or controls list.
struct MappingListItem {
    QString text;
    QString value;
};

// Every control of the editor as the dialog shows it. Selector values are
// empty for "None"; the three list states run parallel to the model's items.
struct MappingControls {
    QString prompt, seed, model;
    QString prompt_owner, seed_owner, model_owner;
    std::array<QString, 8> image_roles;  // node keys, MAPPING_IMAGE_ROLES order
    QString resolution_mode;
    QString width, height;
    std::vector<bool> video_checked;
    std::vector<bool> output_checked;
    std::vector<QString> output_roles;  // "auto" leaves it to the role rule
    QString hero_output;
    std::vector<bool> control_checked;
    QString display_name;

    bool operator==(const MappingControls&) const = default;
};

// ------------------------------------------------------------- evaluation

struct MappingHint {
    QString kind;  // "info", "ok" or "warn"; empty text: hidden
    QString text;
};

// Everything the editor shows after a change, each value computed once.
struct MappingEvaluation {
    QStringList expected_bits;  // read from the manifests / the workflow file
    QStringList optional_bits;

    QString preview;    // "Preview: ..."
    QString ownership;  // "Source of truth: ..."
    QString targets;    // "Mapped targets: ..."
    QString coverage;   // "Coverage: ..."

    MappingHint prompt_hint, seed_hint, model_hint, images_hint, video_hint, resolution_hint, outputs_hint;
    MappingHint model_status;

    QStringList warnings;
    QString warnings_text;  // "Review before save:..." or empty (hidden)
    QStringList missing;
    QString blocking;  // the problem that blocks saving, or empty

    QString readiness_state;  // "blocked", "warnings" or "ready"
    QString readiness_text;   // plain lines joined by "\n"
    bool save_enabled = true;
    QString save_tooltip;

    Json model_matches = Json::array();  // catalog rows for the selected model, best first
    QString download_state;              // "download", "api" or "missing"
    QString download_tooltip;
    QString download_url;
};

// The texts over the editor's selectors, taken together when it opens.
struct MappingHeaderTexts {
    QString window_title;  // "Workflow Setup — <name>"
    QString summary;       // the counts of inputs, outputs and params
    QString engine;        // the active engine and its model targets
    QString policy;        // the resolution policy; empty: none
    QString setup_notes;   // empty when the workflow has no notes
};

// -------------------------------------------------------------- the model

class MappingEditorModel {
public:
    explicit MappingEditorModel(MappingEditorInputs inputs,
                                MappingModelCatalog catalog = default_mapping_model_catalog());

    const MappingEditorInputs& inputs() const { return inputs_; }
    bool existing_setup() const { return existing_setup_; }

    // Selector candidates (label, value), without the leading "None".
    const std::vector<MappingChoice>& prompt_choices() const { return prompt_choices_; }
    const std::vector<MappingChoice>& seed_choices() const { return seed_choices_; }
    const std::vector<MappingChoice>& model_choices() const { return model_choices_; }
    const std::vector<MappingChoice>& width_choices() const { return width_choices_; }
    const std::vector<MappingChoice>& height_choices() const { return height_choices_; }
    const std::vector<MappingChoice>& image_choices() const { return image_choices_; }
    const std::vector<MappingChoice>& hero_choices() const { return hero_choices_; }

    const std::vector<MappingListItem>& video_items() const { return video_items_; }
    const std::vector<MappingListItem>& output_items() const { return output_items_; }
    const std::vector<MappingListItem>& control_items() const { return control_items_; }

    const MappingParamIndex& param_index() const { return index_; }

    // The controls at opening (resolution policy applied) and the
    // suggestion snapshot taken just before the policy.
    const MappingControls& initial_controls() const { return initial_; }
    const MappingControls& snapshot() const { return snapshot_; }

    // Policy modes that fix the resolution: mode, width and height stay
    // disabled for the life of the editor.
    bool resolution_locked() const { return resolution_locked_; }
    QString resolution_mode_tooltip() const { return mode_tooltip_; }

    // Texts of the upper part of the editor.
    MappingHeaderTexts header_texts() const;
    bool graph_form() const { return graph_form_; }

    // The mapping object of the given controls (the sidecar's content
    // before the page adds the graph hashes).
    Json build_mapping(const MappingControls& controls) const;

    // The live evaluation. Reads the expected and optional setup bits from
    // disk on every call, so an edit of the manifest or the workflow shows
    // at the next change.
    MappingEvaluation evaluate(const MappingControls& controls) const;
    // The blocking problem alone (the check after Save), or empty.
    QString validate_before_save(const MappingControls& controls) const;

    // Actions: each returns the controls after it.
    MappingControls reset_to_suggestions(const MappingControls& current) const;
    MappingControls recommend_images(const MappingControls& current) const;
    MappingControls clear_images(const MappingControls& current) const;
    MappingControls recommend_roles(const MappingControls& current) const;
    MappingControls recommend_controls(const MappingControls& current) const;
    MappingControls clear_controls(const MappingControls& current) const;

private:
    // A parameter target of a selector value (prompt: normalised upstream).
    Json param_target(const QString& value, bool is_prompt = false) const;
    const Json& prompt_graph() const;
    QString resolve_saved_param(const Json& saved) const;
    QString resolve_saved_node(const Json& saved, const Json& nodes) const;
    void compute_initial_state();
    void saved_targets(MappingControls& c) const;
    void initial_outputs(MappingControls& c, const MappingSuggestion& suggestion);
    Json selected_outputs(const MappingControls& controls) const;

    MappingEditorInputs inputs_;
    MappingModelCatalog catalog_;
    bool existing_setup_ = false;
    bool graph_form_ = false;
    Json policy_ = Json::object();
    Json image_inputs_ = Json::array();
    Json video_inputs_ = Json::array();
    Json outputs_ = Json::array();
    MappingParamItems items_;
    MappingParamIndex index_;

    std::vector<MappingChoice> prompt_choices_, seed_choices_, model_choices_, width_choices_,
        height_choices_;
    std::vector<MappingChoice> image_choices_, hero_choices_;
    std::vector<MappingListItem> video_items_, output_items_, control_items_;

    std::vector<std::pair<QString, QString>> saved_output_roles_;  // output key -> role from the sidecar
    MappingControls initial_;
    MappingControls snapshot_;
    bool resolution_locked_ = false;
    QString mode_tooltip_;
};

// ------------------------------------------------------------ list filters

// The filter rule of the three lists: an empty needle shows everything.
bool mapping_filter_matches(const QString& item_text, const QString& filter_text);
// The info line under a list filter. `noun` is "outputs", "video inputs" or
// "controls".
QString mapping_filter_info(const QString& noun, const QString& filter_text, int shown, int total,
                            int checked_shown, int checked_all);

// The role selector's value for an item role ("auto" for empty or unknown).
QString mapping_role_choice(const QString& role);

}  // namespace ostrevan
