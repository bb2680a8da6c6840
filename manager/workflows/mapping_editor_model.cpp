/*
 * Turns a parsed workflow and its saved sidecar into the starting state of a mapping editor, and
 * an edited state back into the JSON mapping. The constructor cleans the inputs, builds the choice
 * and item lists, and then computes two states: a snapshot that the reset and image actions go
 * back to, and the initial state, which is the snapshot with the resolution policy applied. Saved
 * targets are matched to the current parse first, and suggestions fill only what stayed empty. The
 * actions are const and return a changed copy, so the caller holds the live state. Checked flags
 * and roles belong to items by index alone.
 */
#include "manager/workflows/mapping_editor_model.h"

#include "manager/workflows/mapping_editor_helpers.h"
#include "manager/workflows/workflow_meta.h"
#include "manager/workflows/workflow_parser.h"

#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <optional>

namespace ostrevan {

namespace {

// The first key whose value is set and not empty, as text (the way an
// `a or b` chain reads a saved target).
QString first_field(const Json& object, std::initializer_list<const char*> keys) {
    // The order of the keys is their priority: for node_key, node, target, an object with node "5"
    // and target "9" reads "5". Empty text counts as unset and passes on to the next key.
    for (const char* key : keys) {
        const QString value = json_field_text(object, key);
        if (!value.isEmpty()) return value;
    }
    return {};
}

// A missing or wrongly typed value reads as one shared empty object, so callers can chain lookups
// without null checks. The result refers into the given object and must not outlive it.
const Json& object_of(const Json& object, std::string_view key) {
    static const Json kEmpty = Json::object();
    const Json* value = json_find(object, key);
    return value && value->is_object() ? *value : kEmpty;
}

// The comparison is exact, including case and blanks, so a caller that accepts looser spelling has
// to lower and trim the value first.
bool holds(const std::vector<MappingChoice>& choices, const QString& value) {
    return std::any_of(choices.begin(), choices.end(),
                       [&](const MappingChoice& c) { return c.value == value; });
}

// A selector shows "None" for a value it does not hold.
QString shown(const std::vector<MappingChoice>& choices, const QString& value) {
    return holds(choices, value) ? value : QString();
}

// Key form of a saved target: "<key>:<input>", the key alone, or a bare
// value as text.
QString target_to_combo_value(const Json& target) {
    if (target.is_object()) {
        // With node_key "12" and input "text" this gives "12:text", and without an input it gives
        // "12". An input without a node gives empty text, since it names no target.
        const QString key = first_field(target, {"node_key", "node", "target"}).trimmed();
        const QString input = first_field(target, {"input_name", "input", "field"}).trimmed();
        if (!key.isEmpty() && !input.isEmpty()) return key + QLatin1Char(':') + input;
        return key;
    }
    return json_to_text(&target).trimmed();
}

std::vector<MappingChoice> param_choices(const std::vector<Json>& params) {
    std::vector<MappingChoice> out;
    out.reserve(params.size());
    // The order of the parameters is kept. The label is only for display; the value is what the
    // controls store and what the lookups compare.
    for (const Json& p : params) out.push_back({_param_label(p), mapping_param_value(p)});
    return out;
}

// A list state of `n` items; new items start unchecked.
std::vector<bool> sized(std::vector<bool> flags, std::size_t n) {
    // Extra flags are cut and missing ones are added as unchecked; an empty vector therefore gives
    // a fully unchecked list of the right length.
    flags.resize(n, false);
    return flags;
}

}  // namespace

// ------------------------------------------------------------ fixed choices

const std::vector<MappingChoice>& mapping_owner_choices() {
    // The order matters beyond display: saved_targets takes the first entry for a saved owner that
    // is not in this list. The second text of an entry is the one written to the mapping, so
    // changing it makes older sidecars unreadable here.
    static const std::vector<MappingChoice> kChoices{
        {QStringLiteral("DCC Override"), QStringLiteral("houdini")},
        {QStringLiteral("Workflow-Owned"), QStringLiteral("workflow")}};
    return kChoices;
}

const std::vector<MappingChoice>& mapping_mode_choices() {
    // The first entry is also the fallback for a saved mode that is not listed, so a mode "other"
    // opens as "patch_node_inputs".
    static const std::vector<MappingChoice> kChoices{
        {QStringLiteral("Patch mapped width / height"), QStringLiteral("patch_node_inputs")},
        {QStringLiteral("Workflow-owned"), QStringLiteral("workflow_owned")},
        {QStringLiteral("Legacy auto patch"), QStringLiteral("legacy_auto_patch")}};
    return kChoices;
}

const std::vector<MappingChoice>& mapping_output_role_choices() {
    // The role "primary" is absent on purpose: the primary output is held apart in hero_output,
    // and initial_outputs turns a saved "primary" into that choice.
    static const std::vector<MappingChoice> kChoices{
        {QStringLiteral("Auto"), QStringLiteral("auto")},
        {QStringLiteral("Aux"), QStringLiteral("aux")},
        {QStringLiteral("Preview"), QStringLiteral("preview")},
        {QStringLiteral("Alpha"), QStringLiteral("alpha")},
        {QStringLiteral("Depth"), QStringLiteral("depth")},
        {QStringLiteral("Normal"), QStringLiteral("normal")},
        {QStringLiteral("Video"), QStringLiteral("video")},
        {QStringLiteral("Background"), QStringLiteral("background")},
        {QStringLiteral("Objects"), QStringLiteral("objects")}};
    return kChoices;
}

QString mapping_role_choice(const QString& role) {
    // " Depth " gives "depth", while "primary", empty text or an unknown role gives "auto", so the
    // result can be selected in the role list.
    const QString r = mapping_detail::lowered(role);
    return holds(mapping_output_role_choices(), r) ? r : QStringLiteral("auto");
}

// -------------------------------------------------------------- the model

MappingEditorModel::MappingEditorModel(MappingEditorInputs inputs, MappingModelCatalog catalog)
    : inputs_(std::move(inputs)), catalog_(std::move(catalog)) {
    // From here on the three inputs can be read by key. This has to come before existing_setup_ is
    // set, since a sidecar holding a filled array would otherwise count as a saved setup.
    if (!inputs_.parsed.is_object()) inputs_.parsed = Json::object();
    if (!inputs_.sidecar_data.is_object()) inputs_.sidecar_data = Json::object();
    if (!inputs_.workflow_info.is_object()) inputs_.workflow_info = Json::object();
    // A sidecar object with any content counts as a setup. Suggestions for video inputs, outputs
    // and controls are then withheld, so a user who saved with nothing checked finds nothing
    // checked again.
    existing_setup_ = !inputs_.sidecar_data.empty();

    policy_ = _workflow_resolution_policy(inputs_.workflow_info, inputs_.workflow_path);
    if (!policy_.is_object()) policy_ = Json::object();
    // When the file yields no JSON, graph_form_ keeps the value it was declared with.
    if (const std::optional<Json> raw = _load_json_utf8(inputs_.workflow_path))
        graph_form_ = is_workflow_format(*raw);

    // Entries that are not objects are dropped here, so the loops over these lists can read fields
    // without a check. The counts in header_texts come from the unfiltered lists.
    for (const Json& input : mapping_detail::list_of(inputs_.parsed, "image_inputs")) {
        if (input.is_object()) image_inputs_.push_back(input);
    }
    for (const Json& input : mapping_detail::list_of(inputs_.parsed, "video_inputs")) {
        if (input.is_object()) video_inputs_.push_back(input);
    }
    for (const Json& output : mapping_detail::list_of(inputs_.parsed, "outputs")) {
        if (output.is_object()) outputs_.push_back(output);
    }
    // Both are needed by the next steps: the grouped items fill the selectors, and the index
    // resolves saved targets and builds the new ones.
    items_ = _collect_param_items(inputs_.parsed);
    index_ = _param_by_value(inputs_.parsed);

    prompt_choices_ = param_choices(items_.prompt);
    seed_choices_ = param_choices(items_.seed);
    model_choices_ = param_choices(items_.model);
    width_choices_ = param_choices(items_.width);
    height_choices_ = param_choices(items_.height);
    for (const Json& input : image_inputs_)
        image_choices_.push_back({_input_label(input), json_field_text(input, "node_key")});
    for (const Json& output : outputs_)
        hero_choices_.push_back({_output_label(output), json_field_text(output, "node_key")});
    for (const Json& input : video_inputs_)
        video_items_.push_back({_input_label(input), json_field_text(input, "node_key")});
    // The outputs are listed twice because they serve two controls: hero_choices_ for the single
    // primary output, output_items_ for the list with check marks and roles.
    for (const Json& output : outputs_)
        output_items_.push_back({_output_label(output), json_field_text(output, "node_key")});
    for (const Json& control : items_.control)
        control_items_.push_back({_param_label(control), mapping_param_value(control)});

    // Must stay last, as it reads the policy, the index and the choice and item lists built above.
    compute_initial_state();
}

const Json& MappingEditorModel::prompt_graph() const {
    // A null value stands for a parse result without a prompt graph, so callers can pass the
    // reference on without testing for it.
    static const Json kNone;
    const Json* prompt = json_find(inputs_.parsed, "prompt");
    return prompt ? *prompt : kNone;
}

// Finds the parameter a saved target means in the current parse, first by its key and then by
// input name, node title and node type. If node "7" became "12", a saved "7:text" with the title
// "Positive" misses the index, and the first entry with that input and title gives its own value
// instead.
QString MappingEditorModel::resolve_saved_param(const Json& saved) const {
    Json target = saved;
    if (target.is_object()) {
        // The move comes before the key is formed, so the lookup uses the moved target. A result
        // that is not an object means no move, and the saved target stands.
        Json moved = _normalize_manager_prompt_target(prompt_graph(), target);
        if (moved.is_object()) target = std::move(moved);
    }
    const QString key_form = target_to_combo_value(target);
    if (!key_form.isEmpty() && index_.find(key_form)) return key_form;
    // A bare text value has no title, type or input to search by, so its key form is the best
    // answer left.
    if (!target.is_object()) return key_form;
    const QString input = mapping_detail::lowered(first_field(target, {"input_name", "input"}));
    const QString title = mapping_detail::lowered(first_field(target, {"node_title", "title"}));
    const QString type = mapping_detail::lowered(first_field(target, {"node_type", "type"}));
    // Empty fields do not narrow the search below, so without this exit a target with none of the
    // three would match the first entry of the index.
    if (input.isEmpty() && title.isEmpty() && type.isEmpty()) return key_form;
    for (const auto& [value, param] : index_.entries) {
        if (!input.isEmpty() && mapping_detail::lowered(json_field_text(param, "input_name")) != input)
            continue;
        if (!title.isEmpty() && mapping_detail::lowered(json_field_text(param, "node_title")) != title)
            continue;
        if (!type.isEmpty() && mapping_detail::lowered(json_field_text(param, "node_type")) != type) continue;
        // The first match in index order wins; two nodes with the same input, title and type
        // cannot be told apart here.
        return value;
    }
    // The unmatched key is returned instead of empty text. In compute_initial_state this keeps the
    // suggestion from taking the place of a lost target, and the selector shows "None".
    return key_form;
}

// Works like resolve_saved_param, but on node records: the key first, then title and type, with
// the first match in list order. An unmatched key is returned as it is.
QString MappingEditorModel::resolve_saved_node(const Json& saved, const Json& nodes) const {
    const QString key_form = target_to_combo_value(saved);
    if (!key_form.isEmpty() && mapping_detail::record_by_key(nodes, key_form)) return key_form;
    if (!saved.is_object()) return key_form;
    const QString title = mapping_detail::lowered(first_field(saved, {"node_title", "title"}));
    const QString type = mapping_detail::lowered(first_field(saved, {"node_type", "type"}));
    // Without a title or a type the loop would accept the first node, whatever it is.
    if (title.isEmpty() && type.isEmpty()) return key_form;
    for (const Json& node : nodes) {
        if (!title.isEmpty() && mapping_detail::lowered(json_field_text(node, "node_title")) != title)
            continue;
        if (!type.isEmpty() && mapping_detail::lowered(json_field_text(node, "node_type")) != type) continue;
        return json_field_text(node, "node_key").trimmed();
    }
    return key_form;
}

// The order carries the meaning: saved targets, then suggestions, then the check against the
// selectors, the three lists, the snapshot, and the policy last. It appends to the flag lists of a
// fresh MappingControls, so those start empty.
void MappingEditorModel::compute_initial_state() {
    const MappingSuggestion suggestion = suggest_mapping_targets(inputs_.parsed);
    MappingControls c;
    saved_targets(c);

    // Then defaults where nothing was resolved; a resolved value that the
    // selector does not hold shows as "None" without taking a default.
    const auto fill = [](QString& value, const QString& fallback) {
        if (value.isEmpty()) value = fallback;
    };
    fill(c.prompt, suggestion.prompt);
    fill(c.seed, suggestion.seed);
    fill(c.model, suggestion.model);
    fill(c.width, suggestion.width);
    fill(c.height, suggestion.height);
    // Suggested image roles are paired with the controls by index, so both must list the roles in
    // the same order, with at least as many suggestions as controls.
    for (std::size_t i = 0; i < c.image_roles.size(); ++i)
        fill(c.image_roles[i], suggestion.image_roles[i].second);
    // This runs after the defaults on purpose. A saved "7:text" that no longer exists blocks the
    // suggestion first and becomes empty only here; checked earlier, it would be replaced
    // silently.
    c.prompt = shown(prompt_choices_, c.prompt);
    c.seed = shown(seed_choices_, c.seed);
    c.model = shown(model_choices_, c.model);
    c.width = shown(width_choices_, c.width);
    c.height = shown(height_choices_, c.height);
    for (QString& key : c.image_roles) key = shown(image_choices_, key);

    // Video inputs.
    QSet<QString> video_set;
    // A set makes repeated entries harmless. Bare text entries are accepted here as well as
    // objects, because resolve_saved_node handles both.
    for (const Json& entry : mapping_detail::list_of(inputs_.sidecar_data, "video_inputs")) {
        if (const QString key = resolve_saved_node(entry, video_inputs_); !key.isEmpty())
            video_set.insert(key);
    }
    // Suggestions apply only on a first opening. An existing setup whose video inputs are empty
    // stays unchecked.
    if (video_set.isEmpty() && !existing_setup_) {
        for (const QString& key : suggestion.video_inputs) video_set.insert(key);
    }
    // One flag per item, in item order. A resolved key that matches no item has no effect.
    for (const MappingListItem& item : video_items_)
        c.video_checked.push_back(video_set.contains(item.value));

    initial_outputs(c, suggestion);

    // Exposed controls.
    QSet<QString> control_set;
    for (const Json& entry : mapping_detail::list_of(inputs_.sidecar_data, "exposed_params")) {
        if (!entry.is_object()) continue;
        if (const QString value = resolve_saved_param(entry); !value.isEmpty()) control_set.insert(value);
    }
    if (control_set.isEmpty() && !existing_setup_) {
        for (const QString& value : suggestion.exposed_params) control_set.insert(value);
    }
    for (const MappingListItem& item : control_items_)
        c.control_checked.push_back(control_set.contains(item.value));

    // The name comes from the sidecar, then the workflow info, then the workflow's own name; the
    // first that is not empty wins.
    QString display = _workflow_display_name_from_sidecar(inputs_.sidecar_data);
    if (display.isEmpty()) display = json_field_text(inputs_.workflow_info, "name").trimmed();
    if (display.isEmpty()) display = inputs_.workflow_name;
    c.display_name = display;

    // A copy, since c still takes the policy below. A mode set by the policy is therefore in
    // initial_ but not in snapshot_.
    snapshot_ = c;

    // The workflow's resolution policy, applied once after the snapshot.
    const QString policy_mode = mapping_detail::lowered(json_field_text(policy_, "mode"));
    // A locked mode overrides even a saved setup and marks the resolution as locked. The
    // explicit_dimensions policy is weaker: it sets the mode only when nothing was saved.
    if (mapping_detail::is_locked_mode(policy_mode)) {
        c.resolution_mode = QString::fromLatin1(MAPPING_MODE_WORKFLOW);
        resolution_locked_ = true;
    } else if (policy_mode == QLatin1String("explicit_dimensions") && !existing_setup_) {
        c.resolution_mode = QString::fromLatin1(MAPPING_MODE_PATCH);
    }
    if (const QString owner_default = mapping_detail::lowered(json_field_text(policy_, "owner_default"));
        !owner_default.isEmpty()) {
        mode_tooltip_ = QStringLiteral("Workflow metadata default: %1 owns resolution for this workflow.")
                            .arg(owner_default);
    }
    initial_ = std::move(c);
}

// The targets, owners, resolution and image roles the sidecar saved.
void MappingEditorModel::saved_targets(MappingControls& c) const {
    const Json& sidecar = inputs_.sidecar_data;
    // Targets saved in the sidecar; an absent or null one resolves to nothing.
    const auto saved_param = [&](std::string_view key) {
        const Json* value = json_find(sidecar, key);
        return resolve_saved_param(value && !value->is_null() ? *value : Json::object());
    };
    // These three must be resolved before the owners, because an owner without a saved value
    // depends on whether its target was found.
    c.prompt = saved_param("prompt");
    c.seed = saved_param("seed");
    c.model = saved_param("model");

    // Owners are decided before the defaults fill empty targets, so a first
    // opening leaves every value with the workflow.
    const Json& ownership = object_of(sidecar, "ownership");
    // A saved owner wins over the derived one. Without it, a resolved prompt such as "6:text"
    // gives the host and an empty one gives the workflow. A saved owner of blanks only counts as
    // the workflow, and an unlisted one takes the first choice.
    const auto owner = [&](std::string_view key, const QString& resolved) {
        const QString saved = json_field_text(ownership, key);
        QString value;
        if (!saved.isEmpty()) {
            value = mapping_detail::lowered(saved);
            if (value.isEmpty()) value = QString::fromLatin1(MAPPING_OWNER_WORKFLOW);
        } else {
            value = QString::fromLatin1(resolved.isEmpty() ? MAPPING_OWNER_WORKFLOW : MAPPING_OWNER_HOST);
        }
        return holds(mapping_owner_choices(), value) ? value : mapping_owner_choices().front().value;
    };
    c.prompt_owner = owner("prompt", c.prompt);
    c.seed_owner = owner("seed", c.seed);
    c.model_owner = owner("model", c.model);

    const Json& resolution = object_of(sidecar, "resolution");
    QString mode = json_field_text(resolution, "mode");
    if (mode.isEmpty()) mode = QString::fromLatin1(MAPPING_MODE_PATCH);
    c.resolution_mode = holds(mapping_mode_choices(), mode) ? mode : mapping_mode_choices().front().value;
    const Json& res_targets = mapping_detail::list_of(resolution, "targets");
    // Targets are read by position, the first as width and the second as height. An empty list
    // leaves both unset, to be filled later by the suggestions.
    if (!res_targets.empty())
        c.width = resolve_saved_param(res_targets[0].is_null() ? Json::object() : res_targets[0]);
    if (res_targets.size() > 1)
        c.height = resolve_saved_param(res_targets[1].is_null() ? Json::object() : res_targets[1]);

    const Json& images = object_of(sidecar, "image_inputs");
    for (std::size_t i = 0; i < MAPPING_IMAGE_ROLES.size(); ++i) {
        const std::string_view role = MAPPING_IMAGE_ROLES[i];
        Json saved = Json::object();
        // The reference role is stored as a list and can sit under several keys. The first key
        // with a filled list is used, and only its front entry, as the control holds a single
        // node.
        if (role == "reference") {
            for (const QString& key : sidecar_image_role_keys(role)) {
                const Json* list = json_find(images, u8(key));
                if (list && list->is_array() && !list->empty()) {
                    saved = list->front();
                    break;
                }
            }
        } else {
            saved = sidecar_image_role_value(images, role);
        }
        // A null entry becomes an empty object and so resolves to an empty key, which lets the
        // suggestion for that role apply.
        c.image_roles[i] = resolve_saved_node(saved.is_null() ? Json::object() : saved, image_inputs_);
    }
}

// The outputs the sidecar saved (else the suggested ones), their roles and the hero.
void MappingEditorModel::initial_outputs(MappingControls& c, const MappingSuggestion& suggestion) {
    QStringList saved_keys;
    QString hero;
    for (const Json& entry : mapping_detail::list_of(inputs_.sidecar_data, "outputs")) {
        const QString key = resolve_saved_node(entry, outputs_);
        saved_keys << key;
        if (!entry.is_object() || key.isEmpty()) continue;
        const QString role = mapping_detail::lowered(json_field_text(entry, "role"));
        // The first "primary" entry becomes the hero and its role is not recorded, so that output
        // has no saved role from this entry. Further primary entries are ignored.
        if (role == QLatin1String("primary")) {
            if (hero.isEmpty()) hero = key;
        } else if (!role.isEmpty()) {
            // When several entries name the same output, the last role wins, and the pair keeps
            // its first place.
            auto it = std::find_if(saved_output_roles_.begin(), saved_output_roles_.end(),
                                   [&](const auto& pair) { return pair.first == key; });
            if (it != saved_output_roles_.end()) {
                it->second = role;
            } else {
                saved_output_roles_.emplace_back(key, role);
            }
        }
    }
    if (saved_keys.isEmpty() && !existing_setup_) saved_keys = suggestion.outputs;
    // Only reached when no primary was saved. The suggestion looks at the whole output list, not
    // just the checked ones; the first saved key is the second resort.
    if (hero.isEmpty() && !saved_keys.isEmpty()) {
        hero = _suggest_primary_output_key(outputs_);
        if (hero.isEmpty()) hero = saved_keys.front();
    }
    for (const MappingListItem& item : output_items_) {
        c.output_checked.push_back(saved_keys.contains(item.value));
        QString role = QStringLiteral("auto");
        for (const auto& [key, saved] : saved_output_roles_) {
            if (key == item.value) role = saved;
        }
        // Roles are guessed from title and type only on a first opening. With an existing setup,
        // an output without a saved role stays "auto".
        if (!existing_setup_ && role == QLatin1String("auto")) {
            const Json* output = mapping_detail::record_by_key(outputs_, item.value.trimmed());
            role = output ? _suggest_output_role(json_field_text(*output, "node_title"),
                                                 json_field_text(*output, "node_type"))
                          : QStringLiteral("auto");
        }
        c.output_roles.push_back(role);
    }
    c.hero_output = shown(hero_choices_, hero);
}

// ------------------------------------------------------------ header texts

MappingHeaderTexts MappingEditorModel::header_texts() const {
    MappingHeaderTexts texts;
    texts.window_title = QStringLiteral("Workflow Setup — %1").arg(inputs_.workflow_name);
    texts.summary = QStringLiteral("%1 image inputs • %2 video inputs • %3 outputs • %4 params")
                        .arg(mapping_detail::list_of(inputs_.parsed, "image_inputs").size())
                        .arg(mapping_detail::list_of(inputs_.parsed, "video_inputs").size())
                        .arg(mapping_detail::list_of(inputs_.parsed, "outputs").size())
                        .arg(mapping_detail::list_of(inputs_.parsed, "params").size());

    int models = 0;
    int live = 0;
    // Counts model-like parameters over the whole index, not just the model selector. Three of
    // them, two with a filled options list, read "model targets 3 (2 with live options)".
    for (const auto& [value, param] : index_.entries) {
        if (!_manager_is_model_like_param(param)) continue;
        ++models;
        if (!mapping_detail::list_of(param, "options").empty()) ++live;
    }
    const QString targets =
        models == 0 ? QStringLiteral("model targets none detected")
                    : QStringLiteral("model targets %1 (%2 with live options)").arg(models).arg(live);
    texts.engine =
        QStringList{QStringLiteral("Active engine: %1").arg(inputs_.engine_label), inputs_.engine_url,
                    QStringLiteral("reopen Setup after switching Engine"), targets}
            .join(QStringLiteral(" • "));

    texts.policy = _workflow_resolution_policy_text(policy_);
    const QStringList notes = _workflow_setup_notes(inputs_.workflow_path, inputs_.workflow_info);
    // Without notes the field stays empty, so no bare heading is left to show.
    if (!notes.isEmpty())
        texts.setup_notes = QStringLiteral("Setup notes: ") + notes.join(QStringLiteral("  •  "));
    return texts;
}

// ------------------------------------------------------------------ targets

Json MappingEditorModel::param_target(const QString& value, bool is_prompt) const {
    const Json& graph = prompt_graph();
    const Json* param = index_.find(value);
    const qsizetype colon = value.indexOf(QLatin1Char(':'));
    // A node key may hold colons itself (nodes inside a subgraph): a known
    // parameter names its node and input whole instead of the first split.
    if (param && colon >= 0 && json_field_text(*param, "node_key") != value.left(colon)) {
        // For "10:3:text" the first split would give node "10", but the parameter's node is
        // "10:3". The target is built first, then its node and input are overwritten, and only
        // then is a prompt moved, since the move needs the whole node key.
        Json target = _param_target(value, index_, Json(), false);
        const QString input = json_field_text(*param, "input_name");
        target["node_key"] = u8(json_field_text(*param, "node_key"));
        target["input_name"] = u8(input);
        if (target.contains("label")) target["label"] = u8(input);
        if (is_prompt) {
            Json moved = _normalize_manager_prompt_target(graph, target);
            if (moved.is_object()) return moved;
        }
        return target;
    }
    return _param_target(value, index_, graph, is_prompt);
}

// The controls may carry shorter lists than the model: a missing flag counts as unchecked and a
// missing role is passed as empty text.
Json MappingEditorModel::selected_outputs(const MappingControls& controls) const {
    std::vector<OutputChoice> checked;
    for (std::size_t i = 0; i < output_items_.size(); ++i) {
        if (i < controls.output_checked.size() && controls.output_checked[i] &&
            !output_items_[i].value.isEmpty()) {
            checked.push_back({output_items_[i].value,
                               i < controls.output_roles.size() ? controls.output_roles[i] : QString()});
        }
    }
    return _selected_outputs(checked, controls.hero_output, outputs_);
}

// Writes the state in the layout that saved_targets and initial_outputs read back, so a key
// renamed here must be renamed there too. It changes nothing in the model.
Json MappingEditorModel::build_mapping(const MappingControls& c) const {
    const QFileInfo file(inputs_.workflow_path);
    // The version is carried over from the sidecar, or is 1 without one; it is not raised here. It
    // is written both in the identity and at the top level.
    const qint64 version = _workflow_version_from_sidecar(inputs_.sidecar_data).value_or(1);
    const QString mode = mapping_detail::mode_of(c.resolution_mode);

    Json mapping = Json::object();
    mapping["ostrevan_mapping_version"] = OSTREVAN_MAPPING_VERSION;
    Json identity = Json::object();
    identity["workflow_id"] = u8(workflow_file_stem(inputs_.workflow_path));
    identity["filename"] = u8(file.fileName());
    identity["version"] = version;
    mapping["workflow_identity"] = std::move(identity);
    mapping["workflow_version"] = version;

    Json ownership = Json::object();
    ownership["prompt"] = u8(mapping_detail::owner_of(c.prompt_owner));
    ownership["seed"] = u8(mapping_detail::owner_of(c.seed_owner));
    // This owner is derived from the mode, not chosen: the workflow mode gives it to the workflow,
    // the other two modes to the host.
    ownership["resolution"] =
        mode == QLatin1String(MAPPING_MODE_WORKFLOW) ? MAPPING_OWNER_WORKFLOW : MAPPING_OWNER_HOST;
    ownership["model"] = u8(mapping_detail::owner_of(c.model_owner));
    mapping["ownership"] = std::move(ownership);

    mapping["prompt"] = param_target(c.prompt, true);
    mapping["seed"] = param_target(c.seed);
    mapping["model"] = param_target(c.model);

    Json resolution = Json::object();
    resolution["mode"] = u8(mode);
    Json targets = Json::array();
    if (Json width = param_target(c.width); width.is_object()) targets.push_back(std::move(width));
    if (Json height = param_target(c.height); height.is_object()) targets.push_back(std::move(height));
    resolution["targets"] = std::move(targets);
    mapping["resolution"] = std::move(resolution);

    Json images = Json::object();
    for (std::size_t i = 0; i < MAPPING_IMAGE_ROLES.size(); ++i) {
        Json target = _image_target(c.image_roles[i], image_inputs_);
        // The reference is written as a list with no entry or one, matching how it is read. The
        // other roles hold their target directly.
        if (MAPPING_IMAGE_ROLES[i] == "reference") {
            Json list = Json::array();
            if (target.is_object()) list.push_back(std::move(target));
            images["reference"] = std::move(list);
        } else {
            images[std::string(MAPPING_IMAGE_ROLES[i])] = std::move(target);
        }
    }
    mapping["image_inputs"] = std::move(images);

    Json videos = Json::array();
    for (std::size_t i = 0; i < video_items_.size(); ++i) {
        if (i < c.video_checked.size() && c.video_checked[i] && !video_items_[i].value.isEmpty()) {
            videos.push_back(_video_target(video_items_[i].value, video_inputs_));
        }
    }
    mapping["video_inputs"] = std::move(videos);
    mapping["outputs"] = selected_outputs(c);

    Json exposed = Json::array();
    for (std::size_t i = 0; i < control_items_.size(); ++i) {
        const QString& value = control_items_[i].value;
        // A value without a colon names no input and cannot be exposed, so it is left out along
        // with unchecked items.
        if (i >= c.control_checked.size() || !c.control_checked[i] || !value.contains(QLatin1Char(':')))
            continue;
        Json target = _exposed_param_target(value, index_);
        // The same correction as in param_target: for "10:3:seed" the node becomes "10:3" and the
        // input "seed". Here the label is set in either case, whether or not the target had one.
        if (const Json* param = index_.find(value);
            param && json_field_text(*param, "node_key") != value.left(value.indexOf(':'))) {
            const QString input = json_field_text(*param, "input_name");
            target["node_key"] = u8(json_field_text(*param, "node_key"));
            target["input_name"] = u8(input);
            target["label"] = u8(input);
        }
        exposed.push_back(std::move(target));
    }
    mapping["exposed_params"] = std::move(exposed);

    // A blank name leaves the key out instead of storing empty text.
    if (const QString name = c.display_name.trimmed(); !name.isEmpty()) mapping["display_name"] = u8(name);
    return mapping;
}

// ------------------------------------------------------------------ actions

MappingControls MappingEditorModel::reset_to_suggestions(const MappingControls& current) const {
    // Everything except the typed display name returns to the snapshot, which holds saved values
    // where there were any and suggestions elsewhere.
    MappingControls c = snapshot_;
    c.display_name = current.display_name;
    // Output roles go back to what the sidecar saved, else "auto".
    for (std::size_t i = 0; i < output_items_.size(); ++i) {
        // Roles are worked out again because on a first opening the snapshot holds guessed roles,
        // which a reset should not bring back. Writing by index is possible since initial_outputs
        // stored one role per item.
        QString role = QStringLiteral("auto");
        for (const auto& [key, saved] : saved_output_roles_) {
            if (key == output_items_[i].value) role = saved;
        }
        c.output_roles[i] = role;
    }
    return c;
}

MappingControls MappingEditorModel::recommend_images(const MappingControls& current) const {
    MappingControls c = current;
    // The snapshot already combines saved images with suggestions, so a saved image returns here
    // in preference to the suggested one.
    c.image_roles = snapshot_.image_roles;
    return c;
}

MappingControls MappingEditorModel::clear_images(const MappingControls& current) const {
    MappingControls c = current;
    // An empty key is how a selector stands at "None"; the other controls keep their values.
    for (QString& key : c.image_roles) key.clear();
    return c;
}

MappingControls MappingEditorModel::recommend_roles(const MappingControls& current) const {
    MappingControls c = current;
    // The given roles may be fewer than the items, so the list is sized before it is written by
    // index. The loop then replaces roles the user picked, too.
    c.output_roles.resize(output_items_.size());
    for (std::size_t i = 0; i < output_items_.size(); ++i) {
        const Json* output = mapping_detail::record_by_key(outputs_, output_items_[i].value.trimmed());
        c.output_roles[i] = output ? _suggest_output_role(json_field_text(*output, "node_title"),
                                                          json_field_text(*output, "node_type"))
                                   : QStringLiteral("auto");
    }
    // Without a suggestion the current hero stays, instead of being cleared.
    if (const QString hero = _suggest_primary_output_key(outputs_); !hero.isEmpty())
        c.hero_output = shown(hero_choices_, hero);
    return c;
}

MappingControls MappingEditorModel::recommend_controls(const MappingControls& current) const {
    MappingControls c = current;
    // The recommendation is made from the control items alone and replaces the current marks: a
    // control the user checked is unchecked unless it is recommended.
    const QStringList recommended = _recommended_exposed_values(items_.control);
    c.control_checked = sized({}, control_items_.size());
    for (std::size_t i = 0; i < control_items_.size(); ++i)
        c.control_checked[i] = recommended.contains(control_items_[i].value);
    return c;
}

MappingControls MappingEditorModel::clear_controls(const MappingControls& current) const {
    MappingControls c = current;
    c.control_checked = sized({}, control_items_.size());
    return c;
}

// ------------------------------------------------------------ list filters

bool mapping_filter_matches(const QString& item_text, const QString& filter_text) {
    // Case and outer blanks of the filter do not count, and a filter of blanks alone matches
    // everything. Blanks inside it do count: "load image" does not match "LoadImage".
    const QString needle = mapping_detail::lowered(filter_text);
    return needle.isEmpty() || item_text.toLower().contains(needle);
}

QString mapping_filter_info(const QString& noun, const QString& filter_text, int shown_count, int total,
                            int checked_shown, int checked_all) {
    // The same trimming as in the matching decides whether a filter is active, so both agree on a
    // blank one. With a filter, 3 of 12 nodes and 1 mark read "Showing 3/12 nodes • 1 selected in
    // view"; without one, the overall number of marks is given.
    if (!mapping_detail::lowered(filter_text).isEmpty()) {
        return QStringLiteral("Showing %1/%2 %3 • %4 selected in view")
            .arg(shown_count)
            .arg(total)
            .arg(noun)
            .arg(checked_shown);
    }
    return QStringLiteral("Showing all %1 %2 • %3 selected").arg(total).arg(noun).arg(checked_all);
}

}  // namespace ostrevan
