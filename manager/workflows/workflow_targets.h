#pragma once

// Heuristics that find, in a ComfyUI workflow, the inputs a mapping targets:
// the prompt text, the seed, the model choice, width and height, the image
// roles, the video inputs and the outputs with their roles. They work on the
// API form (node key -> {class_type, inputs, _meta.title}) and on the
// parser's parse result (prompt, params, image_inputs, video_inputs,
// outputs). All are free functions without state; names are compared
// trimmed and lower-cased, and a token matches when the name contains it.

#include "manager/app/json.h"

#include <QString>
#include <QStringList>

#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace ostrevan {

// ---------------------------------------------------------------- name tables

inline constexpr std::array<std::string_view, 4> MANAGER_PROMPT_STRING_INPUT_NAMES{"text", "value", "prompt",
                                                                                   "string"};
inline constexpr std::array<std::string_view, 5> MANAGER_PROMPT_NODE_TYPE_TOKENS{
    "cliptextencode", "textencode", "prompt", "string", "multiline"};
inline constexpr std::array<std::string_view, 6> MANAGER_PROMPT_ENTRY_NAMES{"text",   "value",    "prompt",
                                                                            "string", "negative", "positive"};
inline constexpr std::array<std::string_view, 7> MANAGER_PROMPT_WALK_INPUT_NAMES{
    "text", "value", "prompt", "string", "negative", "positive", "conditioning"};
inline constexpr std::array<std::string_view, 5> MANAGER_SEED_INPUT_NAMES{"seed", "rand_seed", "noise_seed",
                                                                          "random_seed", "sampler_seed"};
inline constexpr std::array<std::string_view, 7> MANAGER_MODEL_INPUT_NAMES{
    "model", "ckpt_name", "unet_name", "checkpoint", "model_name", "checkpoint_name", "diffusion_model"};
inline constexpr std::array<std::string_view, 4> MANAGER_MODEL_NODE_TYPE_TOKENS{"loader", "checkpoint",
                                                                                "model", "unet"};
inline constexpr std::array<std::string_view, 6> MANAGER_MODEL_FILENAME_TOKENS{
    ".safetensors", ".ckpt", ".gguf", ".bin", ".pt", ".pth"};
inline constexpr std::array<std::string_view, 4> MANAGER_WIDTH_INPUT_NAMES{"width", "out_width",
                                                                           "image_width", "target_width"};
inline constexpr std::array<std::string_view, 4> MANAGER_HEIGHT_INPUT_NAMES{"height", "out_height",
                                                                            "image_height", "target_height"};

// The prompt search follows links upstream this many steps from its entry
// node (so at most nine nodes along one chain), and never visits a node twice.
inline constexpr int MANAGER_PROMPT_WALK_MAX_DEPTH = 8;

// `name`, trimmed and lower-cased, is one of `table`.
template <std::size_t N>
bool name_in(const std::array<std::string_view, N>& table, const QString& name);
// `name`, trimmed and lower-cased, contains one of `tokens`.
template <std::size_t N>
bool contains_token(const std::array<std::string_view, N>& tokens, const QString& name);

// ------------------------------------------------------- prompt and model

bool _manager_is_prompt_like_param(const QString& node_title, const QString& node_type,
                                   const QString& input_name, const QString& value_type = {});

// Prompt candidates of an API-form graph, in the order found: objects with
// node_key, node_title, node_type, input_name, value_type ("STRING") and
// default_value; at most one per node key and input name.
Json _manager_find_prompt_targets(const Json& prompt);

// Moves a prompt target on a linked input to the unlinked prompt-like text
// input of the node that feeds it. Gives the target unchanged when there is
// nothing to move, and null for a target that names no node and input.
Json _normalize_manager_prompt_target(const Json& prompt, const Json& target);

bool _manager_is_model_like_param(const Json& param);

// --------------------------------------------- mapping candidates and defaults

enum class MappingParamKind { Prompt, Seed, Model, Width, Height, Control };

// The one list a parsed parameter goes into, first rule that holds.
MappingParamKind classify_mapping_param(const Json& param);

// "<node_key>:<input_name>" of a parameter or target.
QString mapping_param_value(const Json& param);
// "<title> • <input> [<key>]", "<title> [<key>]", "<input> [<key>]" or "<key> [<key>]".
QString _param_label(const Json& param);
QString _input_label(const Json& input);    // "<node title> [<node key>]"
QString _output_label(const Json& output);  // "<node title> (<node type>) [<node key>]"

struct MappingParamItems {
    std::vector<Json> prompt, seed, model, width, height, control;
};
// The candidates of each selector: the parsed parameters by kind, then the
// prompt search's targets that the prompt list lacks.
MappingParamItems _collect_param_items(const Json& parsed);

// The parameter index: every parsed parameter by value, then the prompt
// search's targets whose value is not yet present.
struct MappingParamIndex {
    std::vector<std::pair<QString, Json>> entries;
    const Json* find(const QString& value) const;
};
MappingParamIndex _param_by_value(const Json& parsed);

// The first image input whose title contains a token, else the first image
// input when `fallback`, else empty.
QString _default_image_key(const Json& image_inputs, const QStringList& tokens, bool fallback);

// The eight image roles in the sidecar's order, with their default tokens.
struct ImageRoleDefault {
    std::string_view role;
    QStringList tokens;
    bool fallback;
};
const std::vector<ImageRoleDefault>& image_role_defaults();

QString _suggest_output_role(const QString& node_title, const QString& node_type);
// The output of the best-ranked role; ties go to the smaller key as text.
QString _suggest_primary_output_key(const Json& outputs);
// Control candidates worth exposing: COMBO and BOOLEAN inputs and the usual
// sampler knobs, at most eight.
QStringList _recommended_exposed_values(const std::vector<Json>& controls);

// The selections a workflow without a saved mapping opens with.
struct MappingSuggestion {
    QString prompt, seed, model, width, height;                     // parameter values, empty for none
    std::vector<std::pair<std::string_view, QString>> image_roles;  // role -> node key, sidecar order
    QStringList video_inputs;                                       // checked video keys
    QStringList outputs;                                            // checked output keys
    std::vector<std::pair<QString, QString>> output_roles;          // output key -> suggested role
    QString hero_output;
    QStringList exposed_params;  // checked control values
};
MappingSuggestion suggest_mapping_targets(const Json& parsed);

// ---------------------------------------------------------- targets written

// A parameter target from a selector value ("key:input", split at the first
// colon); the prompt target is moved upstream by normalisation. Null when
// the value names no input.
Json _param_target(const QString& value, const MappingParamIndex& index, const Json& prompt, bool is_prompt);
// Image and video targets; null (image) for an empty key.
Json _image_target(const QString& node_key, const Json& image_inputs);
Json _video_target(const QString& node_key, const Json& video_inputs);
// An exposed control target from a control value.
Json _exposed_param_target(const QString& value, const MappingParamIndex& index);

struct OutputChoice {
    QString node_key;
    QString role;  // "auto" or empty: the role rule decides
};
// The output targets: checked outputs in order, the hero (or, with no hero,
// the first aux output) as "primary".
Json _selected_outputs(const std::vector<OutputChoice>& checked, const QString& hero, const Json& outputs);

// ------------------------------------------------------------ template bodies

namespace detail {
QString normalized_name(const QString& name);
}

template <std::size_t N>
bool name_in(const std::array<std::string_view, N>& table, const QString& name) {
    const QByteArray n = detail::normalized_name(name).toUtf8();
    const std::string_view view(n.constData(), static_cast<std::size_t>(n.size()));
    for (std::string_view member : table) {
        if (view == member) return true;
    }
    return false;
}

template <std::size_t N>
bool contains_token(const std::array<std::string_view, N>& tokens, const QString& name) {
    const QByteArray n = detail::normalized_name(name).toUtf8();
    const std::string_view view(n.constData(), static_cast<std::size_t>(n.size()));
    for (std::string_view token : tokens) {
        if (view.find(token) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace ostrevan
