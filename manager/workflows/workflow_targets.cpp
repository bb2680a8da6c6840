/*
 * Sorts the parameters of a parsed workflow into prompt, seed, model, size and control candidates,
 * proposes defaults from them, and builds the target records for the values finally chosen. A
 * parameter travels as one "node_key:input_name" string, which mapping_param_value writes and
 * MappingParamIndex looks up. Prompt candidates come both from the parsed params list and from
 * PromptSearch, which follows links upstream to the node that holds the text.
 * suggest_mapping_targets joins these steps into one proposal, while the _param_target family and
 * _selected_outputs turn choices into Json. No state outlives a call except constant tables.
 */
#include "manager/workflows/workflow_targets.h"

#include <QSet>

#include <map>

namespace ostrevan {

namespace detail {
// The token tests here are written in lower case and match case-sensitively, so text has to pass
// through this or toLower first.
QString normalized_name(const QString& name) {
    return name.trimmed().toLower();
}
}  // namespace detail

namespace {

using detail::normalized_name;

// A member of another type is treated like a missing one, so callers test only for null.
const Json* find_target_object(const Json& object, std::string_view key) {
    const Json* value = json_find(object, key);
    return value && value->is_object() ? value : nullptr;
}

// Returns a reference either into the given object or to a shared empty array, so callers can loop
// without a check but must keep the object alive.
const Json& list_of(const Json& object, std::string_view key) {
    static const Json kEmpty = Json::array();
    const Json* value = json_find(object, key);
    return value && value->is_array() ? *value : kEmpty;
}

// Plain substring search: "loader" is found in "checkpointloadersimple". The text must already be
// in lower case, as the tokens are.
bool contains_any(const QString& text, std::initializer_list<const char*> tokens) {
    for (const char* token : tokens) {
        if (text.contains(QLatin1String(token))) return true;
    }
    return false;
}

// In a prompt graph a literal input is a scalar and a link is a list such as ["12", 0], so any
// non-empty array counts as a link.
bool is_link(const Json& value) {
    return value.is_array() && !value.empty();
}

// The node an input links to: the list's first element as text, trimmed.
QString link_source(const Json& value) {
    return is_link(value) ? json_to_text(&value.front()).trimmed() : QString();
}

// Null for a prompt that is not an object, an empty key, an unknown key, or a node that is not an
// object, which is how dangling links end quietly.
const Json* graph_node(const Json& prompt, const QString& key) {
    if (!prompt.is_object() || key.isEmpty()) return nullptr;
    const Json* node = json_find(prompt, u8(key));
    return node && node->is_object() ? node : nullptr;
}

QString node_type_of(const Json& node) {
    return json_field_text(node, "class_type");
}

// `_meta.title`, else the node's type.
QString node_title_of(const Json& node) {
    QString title;
    if (const Json* meta = find_target_object(node, "_meta")) title = json_field_text(*meta, "title");
    // A title of blanks only counts as missing, but a real title is returned untrimmed.
    return title.trimmed().isEmpty() ? node_type_of(node) : title;
}

// The shared empty object lets callers iterate over a node without inputs and simply find nothing.
const Json& inputs_of(const Json& node) {
    static const Json kEmpty = Json::object();
    const Json* inputs = find_target_object(node, "inputs");
    return inputs ? *inputs : kEmpty;
}

// The value-type rule shared by the two type-based rules of prompt likeness.
bool prompt_value_type_ok(const QString& value_type, const QString& node_type) {
    // An empty type means unknown and passes. A different type passes only if the node's type
    // speaks of text: FLOAT on "cliptextencode" is accepted, FLOAT on "ksampler" is not. It
    // expects the value type in upper case and the node type in lower case.
    return value_type.isEmpty() || value_type == QLatin1String("STRING") ||
           node_type.contains(QLatin1String("string")) || node_type.contains(QLatin1String("text"));
}

// Collects the text inputs that hold a workflow's prompts. It keeps only a reference to the
// prompt, which must outlive the search, and run moves the result out, so one object serves one
// run.
class PromptSearch {
public:
    explicit PromptSearch(const Json& prompt) : prompt_(prompt) {}

    Json run() {
        if (!prompt_.is_object()) return Json::array();
        for (auto it = prompt_.begin(); it != prompt_.end(); ++it) {
            if (!it->is_object()) continue;
            const QString key = qstr(it.key());
            const QString type = node_type_of(*it);
            const QString title = node_title_of(*it);
            const Json& inputs = inputs_of(*it);
            for (auto in = inputs.begin(); in != inputs.end(); ++in) {
                const QString name = qstr(in.key());
                // Only inputs with an entry name start a search; other inputs are looked at only
                // when a walk reaches their node.
                if (!name_in(MANAGER_PROMPT_ENTRY_NAMES, name)) continue;
                if (is_link(*in)) {
                    // Each starting link gets its own visited set, so one start does not cut short
                    // the walk of another. A text reached from both is still listed once, thanks
                    // to seen_.
                    QSet<QString> visited;
                    walk(link_source(*in), 0, visited);
                } else {
                    offer(key, title, type, name, *in);
                }
            }
        }
        return std::move(found_);
    }

private:
    // Goes upstream depth first. The node's own inputs are all offered before any link is
    // followed, so nearer texts come before farther ones along a path. visited ends cycles, and
    // the depth limit ends long chains.
    void walk(const QString& key, int depth, QSet<QString>& visited) {
        if (key.isEmpty() || visited.contains(key) || depth > MANAGER_PROMPT_WALK_MAX_DEPTH) return;
        visited.insert(key);
        const Json* node = graph_node(prompt_, key);
        if (!node) return;
        const QString type = node_type_of(*node);
        const QString title = node_title_of(*node);
        const Json& inputs = inputs_of(*node);
        for (auto in = inputs.begin(); in != inputs.end(); ++in) offer(key, title, type, qstr(in.key()), *in);
        for (auto in = inputs.begin(); in != inputs.end(); ++in) {
            // Every input of a visited node is offered, but only links under the listed names are
            // followed, which keeps the walk on the branches that carry text.
            if (is_link(*in) && name_in(MANAGER_PROMPT_WALK_INPUT_NAMES, qstr(in.key()))) {
                walk(link_source(*in), depth + 1, visited);
            }
        }
    }

    // The single gate into found_: it drops what is not a literal string, then names and titles
    // that speak against a prompt, then whatever no positive rule accepts, and finally repeats.
    void offer(const QString& node_key, const QString& title, const QString& type, const QString& input_name,
               const Json& value) {
        if (!value.is_string()) return;
        const QString key = node_key.trimmed();
        const QString input = input_name.trimmed();
        if (key.isEmpty() || input.isEmpty()) return;
        const QString name = input.toLower();
        // Has to come before the acceptance rules, since a title containing "prompt" would
        // otherwise let a system prompt in.
        if (name == QLatin1String("system_prompt")) return;
        const QString title_l = (title.isEmpty() ? type : title).toLower();
        const bool named_prompt = name == QLatin1String("prompt") || name == QLatin1String("negative") ||
                                  name == QLatin1String("positive");
        // Strings on nodes titled after files or media are mostly paths, so they are dropped
        // unless the input is named prompt, positive or negative, or the title itself says prompt.
        // "text" on "Load Video" is dropped, while "text" on "Video Prompt" goes on to the next
        // test.
        if (!named_prompt && contains_any(title_l, {"url", "file", "path", "video"}) &&
            !title_l.contains(QLatin1String("prompt"))) {
            return;
        }
        // Any one rule is enough here, which makes this wider than _manager_is_prompt_like_param
        // alone: that one wants a listed name together with a matching title or type.
        const bool accepted = _manager_is_prompt_like_param(title, type, input, QStringLiteral("STRING")) ||
                              name_in(MANAGER_PROMPT_STRING_INPUT_NAMES, input) ||
                              title_l.contains(QLatin1String("prompt")) ||
                              contains_token(MANAGER_PROMPT_NODE_TYPE_TOKENS, type);
        if (!accepted) return;
        // The zero character keeps pairs distinct: without it, key "1" with input "2x" and key
        // "12" with input "x" would both read "12x".
        const QString pair = key + QChar(0) + input;
        if (seen_.contains(pair)) return;
        seen_.insert(pair);
        Json candidate = Json::object();
        candidate["node_key"] = u8(key);
        candidate["node_title"] = u8(!title.isEmpty() ? title : !type.isEmpty() ? type : key);
        candidate["node_type"] = u8(type);
        candidate["input_name"] = u8(input);
        candidate["value_type"] = "STRING";
        candidate["default_value"] = value;
        found_.push_back(std::move(candidate));
    }

    const Json& prompt_;
    Json found_ = Json::array();
    QSet<QString> seen_;
};

QString node_key_of(const Json& record) {
    return json_field_text(record, "node_key").trimmed();
}

// The records' keys are trimmed for the comparison, so the caller must pass a trimmed key. The
// pointer leads into records, and the first match wins.
const Json* record_by_key(const Json& records, const QString& key) {
    if (key.isEmpty() || !records.is_array()) return nullptr;
    for (const Json& record : records) {
        if (record.is_object() && node_key_of(record) == key) return &record;
    }
    return nullptr;
}

}  // namespace

// ------------------------------------------------------- prompt and model

bool _manager_is_prompt_like_param(const QString& node_title, const QString& node_type,
                                   const QString& input_name, const QString& value_type) {
    const QString name = normalized_name(input_name);
    const QString title = normalized_name(node_title);
    const QString type = normalized_name(node_type);
    const QString vt = value_type.trimmed().toUpper();
    // Accepted whatever the value type is; the type rule applies only to the less telling names
    // below.
    if (name == QLatin1String("prompt")) return true;
    if (name == QLatin1String("system_prompt")) return false;
    // A listed name is not enough alone. It needs support from the node's type here or from the
    // title in the next rule, and both then check the value type.
    if (name_in(MANAGER_PROMPT_STRING_INPUT_NAMES, name) &&
        contains_token(MANAGER_PROMPT_NODE_TYPE_TOKENS, type)) {
        return prompt_value_type_ok(vt, type);
    }
    if (title.contains(QLatin1String("prompt")) && name_in(MANAGER_PROMPT_STRING_INPUT_NAMES, name)) {
        return prompt_value_type_ok(vt, type);
    }
    return false;
}

Json _manager_find_prompt_targets(const Json& prompt) {
    return PromptSearch(prompt).run();
}

// Moves a target whose input is fed by a link to the literal on the node upstream, because a value
// written over the link's place would not reach that node. It goes one link up and no further. A
// null Json means the target had no usable key or input; whenever no better place is found, the
// target comes back unchanged.
Json _normalize_manager_prompt_target(const Json& prompt, const Json& target) {
    if (!target.is_object()) return Json();
    QString key = json_field_text(target, "node_key").trimmed();
    // Records may spell the fields node and input instead; the longer names win when both are
    // filled.
    if (key.isEmpty()) key = json_field_text(target, "node").trimmed();
    QString input = json_field_text(target, "input_name").trimmed();
    if (input.isEmpty()) input = json_field_text(target, "input").trimmed();
    if (key.isEmpty() || input.isEmpty()) return Json();

    const Json* node = graph_node(prompt, key);
    if (!node) return target;
    const Json* linked = json_find(inputs_of(*node), u8(input));
    if (!linked || !is_link(*linked)) return target;
    const QString upstream_key = link_source(*linked);
    const Json* upstream = graph_node(prompt, upstream_key);
    if (!upstream) return target;

    const QString type = node_type_of(*upstream);
    const QString title = node_title_of(*upstream);
    const Json& inputs = inputs_of(*upstream);
    // The order is the preference. If target 6:text holds the link ["12", 0] and node 12 has
    // literal inputs "value" and "text", "value" is tried first and "text" only if that is
    // refused.
    for (const char* candidate : {"value", "text", "string", "prompt", "positive", "negative"}) {
        const Json* value = json_find(inputs, candidate);
        // An array is another link or a list, not a value that could be replaced in place.
        if (!value || value->is_array()) continue;
        if (!_manager_is_prompt_like_param(title, type, QLatin1String(candidate), QStringLiteral("STRING")))
            continue;
        Json moved = Json::object();
        moved["node_key"] = u8(upstream_key);
        moved["input_name"] = candidate;
        moved["node_title"] = u8(title);
        moved["node_type"] = u8(type);
        moved["value_type"] = "STRING";
        moved["label"] = candidate;
        return moved;
    }
    return target;
}

// A listed input name decides at once. Everything else must be a COMBO, and then a hint in the
// name, the title, the node type or one option is enough.
bool _manager_is_model_like_param(const Json& param) {
    const QString name = normalized_name(json_field_text(param, "input_name"));
    if (name_in(MANAGER_MODEL_INPUT_NAMES, name)) return true;
    if (json_field_text(param, "value_type").trimmed().toUpper() != QLatin1String("COMBO")) return false;
    const QString title = normalized_name(json_field_text(param, "node_title"));
    const QString type = normalized_name(json_field_text(param, "node_type"));
    if (contains_any(name, {"model", "checkpoint", "unet", "ckpt"})) return true;
    // The title speaks for all COMBO inputs of its node: one named "dtype" on "Load Diffusion
    // Model" counts as model-like too.
    if (contains_any(title, {"model", "checkpoint", "loader", "unet"})) return true;
    if (contains_token(MANAGER_MODEL_NODE_TYPE_TOKENS, type)) return true;
    // The costliest test runs last; one option that looks like a model file settles it.
    for (const Json& option : list_of(param, "options")) {
        if (contains_token(MANAGER_MODEL_FILENAME_TOKENS, json_to_text(&option))) return true;
    }
    return false;
}

// --------------------------------------------- mapping candidates and defaults

MappingParamKind classify_mapping_param(const Json& param) {
    // The first matching kind wins, so the order of the tests is part of the result. A COMBO that
    // passes the model test is a Model even if it is named "width", since sizes are tested later.
    const QString input = json_field_text(param, "input_name");
    if (_manager_is_prompt_like_param(json_field_text(param, "node_title"),
                                      json_field_text(param, "node_type"), input,
                                      json_field_text(param, "value_type"))) {
        return MappingParamKind::Prompt;
    }
    const QString name = normalized_name(input);
    // The suffix catches compound names: "noise_seed" is a seed, while "seed_mode" is not matched
    // by it.
    if (name_in(MANAGER_SEED_INPUT_NAMES, name) || name.endsWith(QLatin1String("_seed")))
        return MappingParamKind::Seed;
    if (_manager_is_model_like_param(param)) return MappingParamKind::Model;
    if (name_in(MANAGER_WIDTH_INPUT_NAMES, name) || name.endsWith(QLatin1String("_width")))
        return MappingParamKind::Width;
    if (name_in(MANAGER_HEIGHT_INPUT_NAMES, name) || name.endsWith(QLatin1String("_height"))) {
        return MappingParamKind::Height;
    }
    // Control is the remainder, and the only group that exposed parameters are suggested from.
    return MappingParamKind::Control;
}

// The identity of a parameter throughout this code, for example "6:text". Parameters and found
// prompt targets both go through here, which is what makes their duplicates comparable.
QString mapping_param_value(const Json& param) {
    return json_field_text(param, "node_key") + QLatin1Char(':') + json_field_text(param, "input_name");
}

QString _param_label(const Json& param) {
    const QString title = json_field_text(param, "node_title").trimmed();
    const QString input = json_field_text(param, "input_name").trimmed();
    const QString key = json_field_text(param, "node_key").trimmed();
    // The input is left out when it only repeats the title: "Sampler" with "cfg" on node 3 gives
    // "Sampler • cfg [3]", but "Seed" with "seed" gives "Seed [3]".
    if (!title.isEmpty() && !input.isEmpty() && title.compare(input, Qt::CaseInsensitive) != 0) {
        // Passing all texts to one arg call fills the places in a single pass, so a "%1" inside a
        // title is not replaced again.
        return QStringLiteral("%1 • %2 [%3]").arg(title, input, key);
    }
    if (!title.isEmpty()) return QStringLiteral("%1 [%2]").arg(title, key);
    if (!input.isEmpty()) return QStringLiteral("%1 [%2]").arg(input, key);
    // Both places take the same argument, so key 7 reads "7 [7]".
    return QStringLiteral("%1 [%1]").arg(key);
}

QString _input_label(const Json& input) {
    return QStringLiteral("%1 [%2]").arg(json_field_text(input, "node_title"),
                                         json_field_text(input, "node_key"));
}

QString _output_label(const Json& output) {
    return QStringLiteral("%1 (%2) [%3]")
        .arg(json_field_text(output, "node_title"), json_field_text(output, "node_type"),
             json_field_text(output, "node_key"));
}

// Keeps the order of params within each group, which matters because the suggestion takes the
// front entry of some groups. Prompt texts found through links are added behind the listed ones.
MappingParamItems _collect_param_items(const Json& parsed) {
    MappingParamItems items;
    QSet<QString> prompt_values;
    for (const Json& param : list_of(parsed, "params")) {
        if (!param.is_object()) continue;
        switch (classify_mapping_param(param)) {
            case MappingParamKind::Prompt:
                prompt_values.insert(mapping_param_value(param));
                items.prompt.push_back(param);
                break;
            case MappingParamKind::Seed:
                items.seed.push_back(param);
                break;
            case MappingParamKind::Model:
                items.model.push_back(param);
                break;
            case MappingParamKind::Width:
                items.width.push_back(param);
                break;
            case MappingParamKind::Height:
                items.height.push_back(param);
                break;
            case MappingParamKind::Control:
                items.control.push_back(param);
                break;
        }
    }
    // Without a prompt the search receives a null Json and returns an empty list.
    const Json* prompt = json_find(parsed, "prompt");
    for (const Json& target : _manager_find_prompt_targets(prompt ? *prompt : Json())) {
        const QString value = mapping_param_value(target);
        // Compares with prompt entries only, so an input that was classified as Control and is
        // also found by the search appears in both groups.
        if (prompt_values.contains(value)) continue;
        prompt_values.insert(value);
        items.prompt.push_back(target);
    }
    return items;
}

// A linear scan over entries in insertion order. The pointer is good only while entries is not
// changed.
const Json* MappingParamIndex::find(const QString& value) const {
    for (const auto& [key, param] : entries) {
        if (key == value) return &param;
    }
    return nullptr;
}

// Builds the lookup from the same two sources as _collect_param_items, so a value offered there
// can be found here.
MappingParamIndex _param_by_value(const Json& parsed) {
    MappingParamIndex index;
    const auto put = [&index](const Json& param, bool replace) {
        const QString value = mapping_param_value(param);
        for (auto& [key, existing] : index.entries) {
            if (key == value) {
                // A later param with the same value replaces the data but keeps the earlier
                // position.
                if (replace) existing = param;
                return;
            }
        }
        index.entries.emplace_back(value, param);
    };
    for (const Json& param : list_of(parsed, "params")) {
        if (param.is_object()) put(param, true);
    }
    const Json* prompt = json_find(parsed, "prompt");
    // Found targets only fill gaps, because a listed param must not lose its own fields to the
    // smaller record the search makes.
    for (const Json& target : _manager_find_prompt_targets(prompt ? *prompt : Json())) put(target, false);
    return index;
}

// Goes through the inputs first and the tokens second, so the earliest input that matches any
// token wins. With tokens "editor" and "source" and inputs titled "Source" then "Editor", the
// result is the key of "Source".
QString _default_image_key(const Json& image_inputs, const QStringList& tokens, bool fallback) {
    QStringList wanted;
    for (const QString& token : tokens) {
        if (const QString t = normalized_name(token); !t.isEmpty()) wanted << t;
    }
    if (!image_inputs.is_array() || image_inputs.empty()) return {};
    for (const Json& input : image_inputs) {
        if (!input.is_object()) continue;
        const QString title = normalized_name(json_field_text(input, "node_title"));
        for (const QString& token : wanted) {
            if (title.contains(token)) return json_field_text(input, "node_key");
        }
    }
    // With fallback set, a non-empty list gives its first input when no title matches; otherwise
    // an empty key means no suggestion.
    return fallback ? json_field_text(image_inputs.front(), "node_key") : QString();
}

// The table's order is the order in which roles are reported. Only primary may fall back to the
// first image, so the other roles stay empty unless a title names them.
const std::vector<ImageRoleDefault>& image_role_defaults() {
    static const std::vector<ImageRoleDefault> kRoles{
        {"primary", {"load image", "editor", "source"}, true},
        {"reference", {"reference"}, false},
        {"style", {"style"}, false},
        {"alpha", {"alpha", "mask"}, false},
        {"depth", {"depth", "z"}, false},
        {"normal", {"normal"}, false},
        {"background", {"background"}, false},
        {"objects", {"object", "hero", "foreground"}, false},
    };
    return kRoles;
}

// Tests run from strongest to weakest and the first hit decides: "Background Mask" becomes
// background, not alpha, and "Object Mask" becomes objects.
QString _suggest_output_role(const QString& node_title, const QString& node_type) {
    const QString title = normalized_name(node_title);
    const QString type = normalized_name(node_type);
    if (type.contains(QLatin1String("video")) || title.contains(QLatin1String("video")))
        return QStringLiteral("video");
    if (contains_any(title, {"object", "hero", "foreground"})) return QStringLiteral("objects");
    if (title.contains(QLatin1String("background"))) return QStringLiteral("background");
    if (contains_any(title, {"alpha", "matte", "mask"})) return QStringLiteral("alpha");
    // A lone z counts only as the whole title or its last word, so "Render Z" is depth while
    // "Resize" is not.
    if (title.contains(QLatin1String("depth")) || title.endsWith(QLatin1String(" z")) ||
        title == QLatin1String("z")) {
        return QStringLiteral("depth");
    }
    if (title.contains(QLatin1String("normal"))) return QStringLiteral("normal");
    // Tested late on purpose: a preview node titled "Depth" should report depth, the more telling
    // role.
    if (type.contains(QLatin1String("preview")) || title.contains(QLatin1String("preview")))
        return QStringLiteral("preview");
    return QStringLiteral("aux");
}

// Picks the output with the lowest rank for its suggested role, so a preview is preferred to a
// mask and a video comes last. Outputs without a key are passed over, and an empty result means
// none had one.
QString _suggest_primary_output_key(const Json& outputs) {
    static const std::map<QString, int> kRank{
        {QStringLiteral("primary"), 0},    {QStringLiteral("preview"), 1}, {QStringLiteral("objects"), 2},
        {QStringLiteral("background"), 3}, {QStringLiteral("aux"), 4},     {QStringLiteral("depth"), 5},
        {QStringLiteral("normal"), 6},     {QStringLiteral("alpha"), 7},   {QStringLiteral("video"), 8}};
    QString best;
    int best_rank = 0;
    if (!outputs.is_array()) return best;
    for (const Json& output : outputs) {
        if (!output.is_object()) continue;
        const QString key = node_key_of(output);
        if (key.isEmpty()) continue;
        const auto it = kRank.find(_suggest_output_role(json_field_text(output, "node_title"),
                                                        json_field_text(output, "node_type")));
        const int rank = it == kRank.end() ? 9 : it->second;
        // Equal ranks go to the smaller key, which makes the choice independent of list order.
        // Keys compare as text, so between "9" and "10" the result is "10".
        if (best.isEmpty() || rank < best_rank || (rank == best_rank && key < best)) {
            best = key;
            best_rank = rank;
        }
    }
    return best;
}

// Keeps the order of the controls and stops at eight. Choice and yes/no inputs qualify under any
// name, other types only under a name in the set.
QStringList _recommended_exposed_values(const std::vector<Json>& controls) {
    static const QSet<QString> kNames{
        "cfg",       "eta",       "blend",     "noise",       "shift",        "steps",
        "top_k",     "top_p",     "weight",    "denoise",     "guidance",     "strength",
        "cfg_scale", "num_steps", "scheduler", "temperature", "sampler_name", "guidance_scale"};
    QStringList out;
    for (const Json& control : controls) {
        if (out.size() >= 8) break;
        const QString vt = json_field_text(control, "value_type").trimmed().toUpper();
        if (vt == QLatin1String("COMBO") || vt == QLatin1String("BOOLEAN") ||
            kNames.contains(normalized_name(json_field_text(control, "input_name")))) {
            out << mapping_param_value(control);
        }
    }
    return out;
}

// Sorts the params once, then draws each suggestion from those groups and from the image, video
// and output lists. An empty string stands for no suggestion.
MappingSuggestion suggest_mapping_targets(const Json& parsed) {
    MappingSuggestion s;
    const MappingParamItems items = _collect_param_items(parsed);
    const auto first = [](const std::vector<Json>& list) {
        return list.empty() ? QString() : mapping_param_value(list.front());
    };
    // Width and height are proposed only when there is exactly one candidate; with two, picking
    // either would be a guess, so the field stays empty.
    const auto only = [](const std::vector<Json>& list) {
        return list.size() == 1 ? mapping_param_value(list.front()) : QString();
    };
    s.prompt = first(items.prompt);
    s.seed = first(items.seed);
    s.model = first(items.model);
    s.width = only(items.width);
    s.height = only(items.height);

    const Json& images = list_of(parsed, "image_inputs");
    // Each role searches the whole list on its own, so one input can serve several. A single image
    // titled "Style Reference" is proposed as primary through the fallback, and as reference and
    // style through its title.
    for (const ImageRoleDefault& role : image_role_defaults()) {
        s.image_roles.emplace_back(role.role, _default_image_key(images, role.tokens, role.fallback));
    }
    for (const Json& video : list_of(parsed, "video_inputs")) {
        if (const QString key = node_key_of(video); !key.isEmpty()) s.video_inputs << key;
    }
    const Json& outputs = list_of(parsed, "outputs");
    for (const Json& output : outputs) {
        const QString key = node_key_of(output);
        if (key.isEmpty()) continue;
        s.outputs << key;
        // Written together with s.outputs, so both lists have the same keys in the same order.
        s.output_roles.emplace_back(key, _suggest_output_role(json_field_text(output, "node_title"),
                                                              json_field_text(output, "node_type")));
    }
    s.hero_output = _suggest_primary_output_key(outputs);
    if (s.hero_output.isEmpty() && !s.outputs.isEmpty()) s.hero_output = s.outputs.front();
    s.exposed_params = _recommended_exposed_values(items.control);
    return s;
}

// ---------------------------------------------------------- targets written

Json _param_target(const QString& value, const MappingParamIndex& index, const Json& prompt, bool is_prompt) {
    const qsizetype colon = value.indexOf(QLatin1Char(':'));
    // A null Json says that the value does not name a parameter; otherwise the result is always an
    // object.
    if (value.isEmpty() || colon < 0) return Json();
    Json target = Json::object();
    target["node_key"] = u8(value.left(colon));
    target["input_name"] = u8(value.mid(colon + 1));
    // A value unknown to the index still gives a target with key and input, only without title,
    // type and label.
    if (const Json* param = index.find(value)) {
        target["node_title"] = u8(json_field_text(*param, "node_title"));
        target["node_type"] = u8(json_field_text(*param, "node_type"));
        target["value_type"] = u8(json_field_text(*param, "value_type"));
        target["label"] = u8(value.mid(colon + 1));
    }
    if (is_prompt) {
        Json moved = _normalize_manager_prompt_target(prompt, target);
        // The step above gives null when the key or input is blank, as with ":text"; the target
        // built here is then kept. If the text was found upstream, the moved record replaces this
        // one entirely, label included.
        if (moved.is_object()) return moved;
    }
    return target;
}

namespace {

// A loader node's target: its key, and its title and the loader's type when
// the workflow lists the node.
Json loader_target(const QString& node_key, const Json& inputs, const char* node_type) {
    // A blank key means that no node was chosen. The lookup trims the key, while the record keeps
    // it as given.
    if (node_key.trimmed().isEmpty()) return Json();
    Json target = Json::object();
    target["node_key"] = u8(node_key);
    if (const Json* input = record_by_key(inputs, node_key.trimmed())) {
        target["node_title"] = u8(json_field_text(*input, "node_title"));
        // The type is the caller's constant and not the listed node's own type.
        target["node_type"] = node_type;
    }
    return target;
}

}  // namespace

Json _image_target(const QString& node_key, const Json& image_inputs) {
    return loader_target(node_key, image_inputs, "LoadImage");
}

Json _video_target(const QString& node_key, const Json& video_inputs) {
    return loader_target(node_key, video_inputs, "LoadVideo");
}

// Unlike a prompt target, this one is never moved upstream: it stays on the input the user
// exposed, even if that input is linked.
Json _exposed_param_target(const QString& value, const MappingParamIndex& index) {
    const qsizetype colon = value.indexOf(QLatin1Char(':'));
    if (value.isEmpty() || colon < 0) return Json();
    Json target = Json::object();
    target["node_key"] = u8(value.left(colon));
    target["input_name"] = u8(value.mid(colon + 1));
    if (const Json* param = index.find(value)) {
        target["label"] = u8(value.mid(colon + 1));
        target["node_title"] = u8(json_field_text(*param, "node_title"));
        target["node_type"] = u8(json_field_text(*param, "node_type"));
        target["value_type"] = u8(json_field_text(*param, "value_type"));
    }
    return target;
}

// Works in two passes, since the primary role can depend on all choices: the first builds the
// entries and collects roles beside them, the second settles the primary and writes the roles in.
Json _selected_outputs(const std::vector<OutputChoice>& checked, const QString& hero, const Json& outputs) {
    const QString requested = hero.trimmed();
    Json entries = Json::array();
    std::vector<QString> roles;
    for (const OutputChoice& choice : checked) {
        if (choice.node_key.isEmpty()) continue;
        Json entry = Json::object();
        entry["node_key"] = u8(choice.node_key);
        entry["enabled"] = true;
        const Json* output = record_by_key(outputs, choice.node_key.trimmed());
        if (output) {
            entry["node_title"] = u8(json_field_text(*output, "node_title"));
            entry["node_type"] = u8(json_field_text(*output, "node_type"));
        }
        const QString set_role = choice.role.trimmed().toLower();
        // A role set by the user wins. Blank or "auto" asks for the suggestion, and an output the
        // workflow does not list becomes aux.
        QString role = !set_role.isEmpty() && set_role != QLatin1String("auto") ? set_role
                       : output ? _suggest_output_role(json_field_text(*output, "node_title"),
                                                       json_field_text(*output, "node_type"))
                                : QStringLiteral("aux");
        if (!requested.isEmpty() && choice.node_key == requested) role = QStringLiteral("primary");
        roles.push_back(role);
        entries.push_back(std::move(entry));
    }
    // Only without a requested hero is one promoted, and only the first aux: depth, aux, aux
    // becomes depth, primary, aux. If no role is aux, nothing is promoted.
    if (requested.isEmpty()) {
        for (QString& role : roles) {
            if (role == QLatin1String("aux")) {
                role = QStringLiteral("primary");
                break;
            }
        }
    }
    // roles and entries grow together, one each per kept choice, so index i means the same output
    // in both.
    for (std::size_t i = 0; i < roles.size(); ++i) entries[i]["role"] = u8(roles[i]);
    return entries;
}

}  // namespace ostrevan
