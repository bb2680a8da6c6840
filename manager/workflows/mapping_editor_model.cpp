#include "manager/workflows/mapping_editor_model.h"

#include "manager/workflows/workflow_meta.h"
#include "manager/workflows/workflow_parser.h"

#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <array>
#include <optional>

namespace ostrevan {

namespace {

// The first key whose value is set and not empty, as text (the way an
// `a or b` chain reads a saved target).
QString first_field(const Json& object, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        const QString value = json_field_text(object, key);
        if (!value.isEmpty()) return value;
    }
    return {};
}

const Json& list_of(const Json& object, std::string_view key) {
    static const Json kEmpty = Json::array();
    const Json* value = json_find(object, key);
    return value && value->is_array() ? *value : kEmpty;
}

const Json& object_of(const Json& object, std::string_view key) {
    static const Json kEmpty = Json::object();
    const Json* value = json_find(object, key);
    return value && value->is_object() ? *value : kEmpty;
}

QString role_name(std::string_view role) {
    return QString::fromLatin1(role.data(), static_cast<qsizetype>(role.size()));
}

bool is_locked_mode(const QString& mode) {
    return mode == QLatin1String("input_locked") || mode == QLatin1String("video_locked") ||
           mode == QLatin1String("realtime_locked");
}

bool holds(const std::vector<MappingChoice>& choices, const QString& value) {
    return std::any_of(choices.begin(), choices.end(),
                       [&](const MappingChoice& c) { return c.value == value; });
}

// A selector shows "None" for a value it does not hold.
QString shown(const std::vector<MappingChoice>& choices, const QString& value) {
    return holds(choices, value) ? value : QString();
}

const Json* record_by_key(const Json& records, const QString& key) {
    if (key.isEmpty()) return nullptr;
    for (const Json& record : records) {
        if (record.is_object() && json_field_text(record, "node_key").trimmed() == key) return &record;
    }
    return nullptr;
}

// Key form of a saved target: "<key>:<input>", the key alone, or a bare
// value as text.
QString target_to_combo_value(const Json& target) {
    if (target.is_object()) {
        const QString key = first_field(target, {"node_key", "node", "target"}).trimmed();
        const QString input = first_field(target, {"input_name", "input", "field"}).trimmed();
        if (!key.isEmpty() && !input.isEmpty()) return key + QLatin1Char(':') + input;
        return key;
    }
    return json_to_text(&target).trimmed();
}

QString lowered(const QString& text) {
    return text.trimmed().toLower();
}

std::vector<MappingChoice> param_choices(const std::vector<Json>& params) {
    std::vector<MappingChoice> out;
    out.reserve(params.size());
    for (const Json& p : params) out.push_back({_param_label(p), mapping_param_value(p)});
    return out;
}

QString owner_of(const QString& value) {
    return value.isEmpty() ? QString::fromLatin1(MAPPING_OWNER_WORKFLOW) : value;
}

QString mode_of(const QString& value) {
    return value.isEmpty() ? QString::fromLatin1(MAPPING_MODE_PATCH) : value;
}

// "<title>.<input> [<key>]", "<key>.<input>", the key, or "none".
QString param_target_text(const Json& target) {
    if (!target.is_object()) return QStringLiteral("none");
    const QString key = json_field_text(target, "node_key");
    const QString input = json_field_text(target, "input_name");
    const QString title = json_field_text(target, "node_title");
    if (!title.isEmpty() && !input.isEmpty()) return QStringLiteral("%1.%2 [%3]").arg(title, input, key);
    if (!key.isEmpty() && !input.isEmpty()) return QStringLiteral("%1.%2").arg(key, input);
    return key.isEmpty() ? QStringLiteral("none") : key;
}

QString image_target_text(const Json& target) {
    if (!target.is_object()) return QStringLiteral("none");
    const QString key = json_field_text(target, "node_key");
    const QString title = json_field_text(target, "node_title");
    if (!title.isEmpty() && !key.isEmpty()) return QStringLiteral("%1 [%2]").arg(title, key);
    return key.isEmpty() ? QStringLiteral("none") : key;
}

// A list state of `n` items; new items start unchecked.
std::vector<bool> sized(std::vector<bool> flags, std::size_t n) {
    flags.resize(n, false);
    return flags;
}

}  // namespace

// ------------------------------------------------------------ fixed choices

const std::vector<MappingChoice>& mapping_owner_choices() {
    static const std::vector<MappingChoice> kChoices{
        {QStringLiteral("DCC Override"), QStringLiteral("houdini")},
        {QStringLiteral("Workflow-Owned"), QStringLiteral("workflow")}};
    return kChoices;
}

const std::vector<MappingChoice>& mapping_mode_choices() {
    static const std::vector<MappingChoice> kChoices{
        {QStringLiteral("Patch mapped width / height"), QStringLiteral("patch_node_inputs")},
        {QStringLiteral("Workflow-owned"), QStringLiteral("workflow_owned")},
        {QStringLiteral("Legacy auto patch"), QStringLiteral("legacy_auto_patch")}};
    return kChoices;
}

const std::vector<MappingChoice>& mapping_output_role_choices() {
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
    const QString r = lowered(role);
    return holds(mapping_output_role_choices(), r) ? r : QStringLiteral("auto");
}

// -------------------------------------------------------------- the model

MappingEditorModel::MappingEditorModel(MappingEditorInputs inputs, MappingModelCatalog catalog)
    : inputs_(std::move(inputs)), catalog_(std::move(catalog)) {
    if (!inputs_.parsed.is_object()) inputs_.parsed = Json::object();
    if (!inputs_.sidecar_data.is_object()) inputs_.sidecar_data = Json::object();
    if (!inputs_.workflow_info.is_object()) inputs_.workflow_info = Json::object();
    existing_setup_ = !inputs_.sidecar_data.empty();

    policy_ = _workflow_resolution_policy(inputs_.workflow_info, inputs_.workflow_path);
    if (!policy_.is_object()) policy_ = Json::object();
    if (const std::optional<Json> raw = _load_json_utf8(inputs_.workflow_path))
        graph_form_ = is_workflow_format(*raw);

    for (const Json& input : list_of(inputs_.parsed, "image_inputs")) {
        if (input.is_object()) image_inputs_.push_back(input);
    }
    for (const Json& input : list_of(inputs_.parsed, "video_inputs")) {
        if (input.is_object()) video_inputs_.push_back(input);
    }
    for (const Json& output : list_of(inputs_.parsed, "outputs")) {
        if (output.is_object()) outputs_.push_back(output);
    }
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
    for (const Json& output : outputs_)
        output_items_.push_back({_output_label(output), json_field_text(output, "node_key")});
    for (const Json& control : items_.control)
        control_items_.push_back({_param_label(control), mapping_param_value(control)});

    compute_initial_state();
}

const Json& MappingEditorModel::prompt_graph() const {
    static const Json kNone;
    const Json* prompt = json_find(inputs_.parsed, "prompt");
    return prompt ? *prompt : kNone;
}

QString MappingEditorModel::resolve_saved_param(const Json& saved) const {
    Json target = saved;
    if (target.is_object()) {
        Json moved = _normalize_manager_prompt_target(prompt_graph(), target);
        if (moved.is_object()) target = std::move(moved);
    }
    const QString key_form = target_to_combo_value(target);
    if (!key_form.isEmpty() && index_.find(key_form)) return key_form;
    if (!target.is_object()) return key_form;
    const QString input = lowered(first_field(target, {"input_name", "input"}));
    const QString title = lowered(first_field(target, {"node_title", "title"}));
    const QString type = lowered(first_field(target, {"node_type", "type"}));
    if (input.isEmpty() && title.isEmpty() && type.isEmpty()) return key_form;
    for (const auto& [value, param] : index_.entries) {
        if (!input.isEmpty() && lowered(json_field_text(param, "input_name")) != input) continue;
        if (!title.isEmpty() && lowered(json_field_text(param, "node_title")) != title) continue;
        if (!type.isEmpty() && lowered(json_field_text(param, "node_type")) != type) continue;
        return value;
    }
    return key_form;
}

QString MappingEditorModel::resolve_saved_node(const Json& saved, const Json& nodes) const {
    const QString key_form = target_to_combo_value(saved);
    if (!key_form.isEmpty() && record_by_key(nodes, key_form)) return key_form;
    if (!saved.is_object()) return key_form;
    const QString title = lowered(first_field(saved, {"node_title", "title"}));
    const QString type = lowered(first_field(saved, {"node_type", "type"}));
    if (title.isEmpty() && type.isEmpty()) return key_form;
    for (const Json& node : nodes) {
        if (!title.isEmpty() && lowered(json_field_text(node, "node_title")) != title) continue;
        if (!type.isEmpty() && lowered(json_field_text(node, "node_type")) != type) continue;
        return json_field_text(node, "node_key").trimmed();
    }
    return key_form;
}

void MappingEditorModel::compute_initial_state() {
    const Json& sidecar = inputs_.sidecar_data;
    const MappingSuggestion suggestion = suggest_mapping_targets(inputs_.parsed);
    MappingControls c;

    // Targets saved in the sidecar; an absent or null one resolves to nothing.
    const auto saved_param = [&](std::string_view key) {
        const Json* value = json_find(sidecar, key);
        return resolve_saved_param(value && !value->is_null() ? *value : Json::object());
    };
    c.prompt = saved_param("prompt");
    c.seed = saved_param("seed");
    c.model = saved_param("model");

    // Owners are decided before the defaults fill empty targets, so a first
    // opening leaves every value with the workflow.
    const Json& ownership = object_of(sidecar, "ownership");
    const auto owner = [&](std::string_view key, const QString& resolved) {
        const QString saved = json_field_text(ownership, key);
        QString value;
        if (!saved.isEmpty()) {
            value = lowered(saved);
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
    const Json& res_targets = list_of(resolution, "targets");
    if (!res_targets.empty())
        c.width = resolve_saved_param(res_targets[0].is_null() ? Json::object() : res_targets[0]);
    if (res_targets.size() > 1)
        c.height = resolve_saved_param(res_targets[1].is_null() ? Json::object() : res_targets[1]);

    const Json& images = object_of(sidecar, "image_inputs");
    for (std::size_t i = 0; i < MAPPING_IMAGE_ROLES.size(); ++i) {
        const std::string_view role = MAPPING_IMAGE_ROLES[i];
        Json saved = Json::object();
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
        c.image_roles[i] = resolve_saved_node(saved.is_null() ? Json::object() : saved, image_inputs_);
    }

    // Defaults where nothing was resolved; a resolved value that the
    // selector does not hold shows as "None" without taking a default.
    const auto fill = [](QString& value, const QString& fallback) {
        if (value.isEmpty()) value = fallback;
    };
    fill(c.prompt, suggestion.prompt);
    fill(c.seed, suggestion.seed);
    fill(c.model, suggestion.model);
    fill(c.width, suggestion.width);
    fill(c.height, suggestion.height);
    for (std::size_t i = 0; i < c.image_roles.size(); ++i)
        fill(c.image_roles[i], suggestion.image_roles[i].second);
    c.prompt = shown(prompt_choices_, c.prompt);
    c.seed = shown(seed_choices_, c.seed);
    c.model = shown(model_choices_, c.model);
    c.width = shown(width_choices_, c.width);
    c.height = shown(height_choices_, c.height);
    for (QString& key : c.image_roles) key = shown(image_choices_, key);

    // Video inputs.
    QSet<QString> video_set;
    for (const Json& entry : list_of(sidecar, "video_inputs")) {
        if (const QString key = resolve_saved_node(entry, video_inputs_); !key.isEmpty())
            video_set.insert(key);
    }
    if (video_set.isEmpty() && !existing_setup_) {
        for (const QString& key : suggestion.video_inputs) video_set.insert(key);
    }
    for (const MappingListItem& item : video_items_)
        c.video_checked.push_back(video_set.contains(item.value));

    // Outputs, their roles and the hero.
    QStringList saved_keys;
    QString hero;
    for (const Json& entry : list_of(sidecar, "outputs")) {
        const QString key = resolve_saved_node(entry, outputs_);
        saved_keys << key;
        if (!entry.is_object() || key.isEmpty()) continue;
        const QString role = lowered(json_field_text(entry, "role"));
        if (role == QLatin1String("primary")) {
            if (hero.isEmpty()) hero = key;
        } else if (!role.isEmpty()) {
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
        if (!existing_setup_ && role == QLatin1String("auto")) {
            const Json* output = record_by_key(outputs_, item.value.trimmed());
            role = output ? _suggest_output_role(json_field_text(*output, "node_title"),
                                                 json_field_text(*output, "node_type"))
                          : QStringLiteral("auto");
        }
        c.output_roles.push_back(role);
    }
    c.hero_output = shown(hero_choices_, hero);

    // Exposed controls.
    QSet<QString> control_set;
    for (const Json& entry : list_of(sidecar, "exposed_params")) {
        if (!entry.is_object()) continue;
        if (const QString value = resolve_saved_param(entry); !value.isEmpty()) control_set.insert(value);
    }
    if (control_set.isEmpty() && !existing_setup_) {
        for (const QString& value : suggestion.exposed_params) control_set.insert(value);
    }
    for (const MappingListItem& item : control_items_)
        c.control_checked.push_back(control_set.contains(item.value));

    QString display = _workflow_display_name_from_sidecar(sidecar);
    if (display.isEmpty()) display = json_field_text(inputs_.workflow_info, "name").trimmed();
    if (display.isEmpty()) display = inputs_.workflow_name;
    c.display_name = display;

    snapshot_ = c;

    // The workflow's resolution policy, applied once after the snapshot.
    const QString policy_mode = lowered(json_field_text(policy_, "mode"));
    if (is_locked_mode(policy_mode)) {
        c.resolution_mode = QString::fromLatin1(MAPPING_MODE_WORKFLOW);
        resolution_locked_ = true;
    } else if (policy_mode == QLatin1String("explicit_dimensions") && !existing_setup_) {
        c.resolution_mode = QString::fromLatin1(MAPPING_MODE_PATCH);
    }
    if (const QString owner_default = lowered(json_field_text(policy_, "owner_default"));
        !owner_default.isEmpty()) {
        mode_tooltip_ = QStringLiteral("Workflow metadata default: %1 owns resolution for this workflow.")
                            .arg(owner_default);
    }
    initial_ = std::move(c);
}

// ------------------------------------------------------------ header texts

MappingHeaderTexts MappingEditorModel::header_texts() const {
    MappingHeaderTexts texts;
    texts.window_title = QStringLiteral("Workflow Setup — %1").arg(inputs_.workflow_name);
    texts.summary = QStringLiteral("%1 image inputs • %2 video inputs • %3 outputs • %4 params")
                        .arg(list_of(inputs_.parsed, "image_inputs").size())
                        .arg(list_of(inputs_.parsed, "video_inputs").size())
                        .arg(list_of(inputs_.parsed, "outputs").size())
                        .arg(list_of(inputs_.parsed, "params").size());

    int models = 0;
    int live = 0;
    for (const auto& [value, param] : index_.entries) {
        if (!_manager_is_model_like_param(param)) continue;
        ++models;
        if (!list_of(param, "options").empty()) ++live;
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

Json MappingEditorModel::build_mapping(const MappingControls& c) const {
    const QFileInfo file(inputs_.workflow_path);
    const qint64 version = _workflow_version_from_sidecar(inputs_.sidecar_data).value_or(1);
    const QString mode = mode_of(c.resolution_mode);

    Json mapping = Json::object();
    mapping["ostrevan_mapping_version"] = OSTREVAN_MAPPING_VERSION;
    Json identity = Json::object();
    identity["workflow_id"] = u8(workflow_file_stem(inputs_.workflow_path));
    identity["filename"] = u8(file.fileName());
    identity["version"] = version;
    mapping["workflow_identity"] = std::move(identity);
    mapping["workflow_version"] = version;

    Json ownership = Json::object();
    ownership["prompt"] = u8(owner_of(c.prompt_owner));
    ownership["seed"] = u8(owner_of(c.seed_owner));
    ownership["resolution"] =
        mode == QLatin1String(MAPPING_MODE_WORKFLOW) ? MAPPING_OWNER_WORKFLOW : MAPPING_OWNER_HOST;
    ownership["model"] = u8(owner_of(c.model_owner));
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
        if (i >= c.control_checked.size() || !c.control_checked[i] || !value.contains(QLatin1Char(':')))
            continue;
        Json target = _exposed_param_target(value, index_);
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

    if (const QString name = c.display_name.trimmed(); !name.isEmpty()) mapping["display_name"] = u8(name);
    return mapping;
}

// -------------------------------------------------------------- evaluation

namespace {

// What one evaluation derives from the controls, each value once.
struct Derived {
    QStringList expected, optional;
    Json prompt, seed, model, width, height;
    QString prompt_owner, seed_owner, model_owner;
    QString mode;
    bool width_chosen = false, height_chosen = false;
    QStringList set_roles;  // role names in form order
    QStringList set_role_texts;
    Json outputs;  // selected output entries
    QStringList output_roles;
    int video_checked = 0, video_total = 0;
    int controls_checked = 0, controls_total = 0;
    int image_inputs = 0;
    bool has_outputs = false;
    const Json* model_param = nullptr;
    QString policy_mode;

    bool expects(const char* bit) const { return expected.contains(QLatin1String(bit)); }
    bool res_done() const {
        return mode == QLatin1String(MAPPING_MODE_WORKFLOW) || (width_chosen && height_chosen);
    }
    QString res_owner() const {
        return QString::fromLatin1(mode == QLatin1String(MAPPING_MODE_WORKFLOW) ? MAPPING_OWNER_WORKFLOW
                                                                                : MAPPING_OWNER_HOST);
    }
};

QStringList model_options(const Json& param) {
    QStringList out;
    for (const Json& option : list_of(param, "options")) {
        if (const QString text = json_to_text(&option).trimmed(); !text.isEmpty()) out << text;
    }
    return out;
}

QStringList live_warnings(const Derived& d) {
    QStringList w;
    if (d.prompt_owner == QLatin1String(MAPPING_OWNER_WORKFLOW) && !d.prompt.is_object()) {
        w << QStringLiteral("prompt is workflow-owned but not explicitly mapped");
    }
    if (d.seed_owner == QLatin1String(MAPPING_OWNER_WORKFLOW) && !d.seed.is_object()) {
        w << QStringLiteral("seed is workflow-owned but not explicitly mapped");
    }
    if (d.model_owner == QLatin1String(MAPPING_OWNER_WORKFLOW) && !d.model.is_object()) {
        w << QStringLiteral("model is workflow-owned but not explicitly mapped");
    }
    if (d.model_param) {
        const QStringList options = model_options(*d.model_param);
        const QString def = json_field_text(*d.model_param, "default_value").trimmed();
        if (list_of(*d.model_param, "options").empty()) {
            w << QStringLiteral(
                "active engine did not provide live model options for the selected model target");
        } else if (!def.isEmpty() && !options.contains(def)) {
            w << QStringLiteral("workflow model is not available on the active engine");
        }
    }
    if (d.mode == QLatin1String(MAPPING_MODE_PATCH) && !(d.width_chosen && d.height_chosen) &&
        !is_locked_mode(d.policy_mode)) {
        w << QStringLiteral("resolution patch mode is active without both width and height targets");
    }
    if (d.image_inputs > 0 && d.set_roles.isEmpty())
        w << QStringLiteral("no workflow image inputs are mapped");
    return w;
}

QStringList missing_requirements(const Derived& d) {
    QStringList m;
    if (d.expects("prompt") && !d.prompt.is_object()) m << QStringLiteral("prompt target");
    if (d.expects("seed") && !d.seed.is_object()) m << QStringLiteral("seed target");
    if (d.expects("model") && !d.model.is_object()) m << QStringLiteral("model target");
    if (d.expects("image roles") && !d.set_roles.contains(QLatin1String("primary")))
        m << QStringLiteral("primary image");
    if (d.expects("video inputs") && d.video_checked == 0) m << QStringLiteral("video input");
    if (d.expects("outputs") && d.outputs.empty()) m << QStringLiteral("outputs");
    if (d.mode == QLatin1String(MAPPING_MODE_PATCH) && d.width_chosen != d.height_chosen) {
        m << QStringLiteral("resolution width+height");
    }
    return m;
}

QString blocking_problem(const Derived& d, const QStringList& missing, const QString& hero,
                         bool hero_selected) {
    if (!missing.isEmpty())
        return QStringLiteral("Missing required mapping: %1.").arg(missing.join(QStringLiteral(", ")));
    if (d.prompt_owner == QLatin1String(MAPPING_OWNER_HOST) && !d.prompt.is_object()) {
        return QStringLiteral("Prompt ownership is set to DCC Override, but no prompt target is mapped.");
    }
    if (d.seed_owner == QLatin1String(MAPPING_OWNER_HOST) && !d.seed.is_object()) {
        return QStringLiteral("Seed ownership is set to DCC Override, but no seed target is mapped.");
    }
    if (d.model_owner == QLatin1String(MAPPING_OWNER_HOST) && !d.model.is_object()) {
        return QStringLiteral("Model ownership is set to DCC Override, but no model target is mapped.");
    }
    if (d.has_outputs && d.outputs.empty())
        return QStringLiteral("Select at least one output so the DCC knows what to collect.");
    if (!hero.isEmpty() && !hero_selected)
        return QStringLiteral("The selected hero output must also be enabled in Outputs.");
    return {};
}

MappingHint owned_target_hint(const Json& target, const QString& owner, bool expected, const char* name,
                              const char* optional_text, const char* missing_host,
                              const char* missing_workflow) {
    if (target.is_object()) {
        return {owner == QLatin1String(MAPPING_OWNER_HOST) ? QStringLiteral("ok") : QStringLiteral("info"),
                QStringLiteral("%1 target confirmed: %2. Owner: %3.")
                    .arg(QString::fromLatin1(name), param_target_text(target), owner)};
    }
    if (!expected) return {QStringLiteral("info"), QString::fromUtf8(optional_text)};
    return {QStringLiteral("warn"),
            QString::fromUtf8(owner == QLatin1String(MAPPING_OWNER_HOST) ? missing_host : missing_workflow)};
}

}  // namespace

MappingEvaluation MappingEditorModel::evaluate(const MappingControls& c) const {
    MappingEvaluation e;
    Derived d;
    d.expected = _workflow_expected_setup_bits(inputs_.workflow_path, inputs_.workflow_info);
    d.optional = _workflow_optional_setup_bits(inputs_.workflow_path, inputs_.workflow_info);
    e.expected_bits = d.expected;
    e.optional_bits = d.optional;

    d.prompt = param_target(c.prompt, true);
    d.seed = param_target(c.seed);
    d.model = param_target(c.model);
    d.width = param_target(c.width);
    d.height = param_target(c.height);
    d.prompt_owner = owner_of(c.prompt_owner);
    d.seed_owner = owner_of(c.seed_owner);
    d.model_owner = owner_of(c.model_owner);
    d.mode = mode_of(c.resolution_mode);
    d.width_chosen = !c.width.isEmpty();
    d.height_chosen = !c.height.isEmpty();
    for (std::size_t i = 0; i < MAPPING_IMAGE_ROLES.size(); ++i) {
        if (c.image_roles[i].isEmpty()) continue;
        const QString role = role_name(MAPPING_IMAGE_ROLES[i]);
        d.set_roles << role;
        d.set_role_texts << QStringLiteral("%1 → %2").arg(
            role, image_target_text(_image_target(c.image_roles[i], image_inputs_)));
    }
    d.outputs = selected_outputs(c);
    bool hero_selected = false;
    for (const Json& entry : d.outputs) {
        d.output_roles << json_field_text(entry, "role");
        if (json_field_text(entry, "node_key") == c.hero_output) hero_selected = true;
    }
    d.video_total = static_cast<int>(video_items_.size());
    for (std::size_t i = 0; i < video_items_.size(); ++i) {
        if (i < c.video_checked.size() && c.video_checked[i] && !video_items_[i].value.isEmpty())
            ++d.video_checked;
    }
    d.controls_total = static_cast<int>(control_items_.size());
    for (std::size_t i = 0; i < control_items_.size(); ++i) {
        if (i < c.control_checked.size() && c.control_checked[i] && !control_items_[i].value.isEmpty())
            ++d.controls_checked;
    }
    d.image_inputs = static_cast<int>(list_of(inputs_.parsed, "image_inputs").size());
    d.has_outputs = !list_of(inputs_.parsed, "outputs").empty();
    d.model_param = c.model.isEmpty() ? nullptr : index_.find(c.model);
    d.policy_mode = lowered(json_field_text(policy_, "mode"));

    const QStringList warnings = live_warnings(d);
    const QStringList missing = missing_requirements(d);
    const QString blocking = blocking_problem(d, missing, c.hero_output.trimmed(), hero_selected);
    e.warnings = warnings;
    e.missing = missing;
    e.blocking = blocking;

    // 1-3: preview, ownership, targets.
    QString hero_text = QStringLiteral("auto");
    if (!c.hero_output.isEmpty()) {
        const Json* hero = record_by_key(outputs_, c.hero_output.trimmed());
        const QString title = hero ? json_field_text(*hero, "node_title") : QString();
        hero_text = title.isEmpty() ? c.hero_output : title;
    }
    const QString res_preview =
        d.mode == QLatin1String(MAPPING_MODE_WORKFLOW) ? QStringLiteral("workflow-owned")
        : d.mode == QLatin1String(MAPPING_MODE_LEGACY) ? QStringLiteral("legacy auto patch")
        : (d.width_chosen && d.height_chosen)          ? QStringLiteral("mapped width+height")
                                                       : QStringLiteral("partial mapped");
    const QString none = QStringLiteral("none");
    // One pass over the pattern: titles may hold "%" followed by digits.
    e.preview =
        QStringLiteral(
            "Preview: images [%1] • videos [%2] • outputs [%3: %4] • hero [%5] • exposed params [%6] • "
            "resolution [%7] • ownership [%8]")
            .arg(d.set_roles.isEmpty() ? none : d.set_roles.join(QStringLiteral(", ")),
                 QString::number(d.video_checked), QString::number(d.outputs.size()),
                 d.output_roles.isEmpty() ? none : d.output_roles.join(QStringLiteral(", ")), hero_text,
                 QString::number(d.controls_checked), res_preview,
                 QStringLiteral("prompt=%1, seed=%2, model=%3, res=%4")
                     .arg(d.prompt_owner, d.seed_owner, d.model_owner, d.res_owner()));
    e.ownership = QStringLiteral("Source of truth: prompt=%1  |  seed=%2  |  model=%3  |  res=%4")
                      .arg(d.prompt_owner, d.seed_owner, d.model_owner, d.res_owner());

    const QString bar = QStringLiteral("  |  ");
    QStringList pieces{QStringLiteral("prompt → ") + param_target_text(d.prompt),
                       QStringLiteral("seed → ") + param_target_text(d.seed),
                       QStringLiteral("model → ") + param_target_text(d.model)};
    if (d.model_param) {
        const auto n = list_of(*d.model_param, "options").size();
        pieces << QStringLiteral("engine models → %1 %2 on %3")
                      .arg(n)
                      .arg(n == 1 ? QStringLiteral("option") : QStringLiteral("options"),
                           inputs_.engine_label);
    }
    if (d.mode == QLatin1String(MAPPING_MODE_PATCH)) {
        pieces
            << QStringLiteral("res → %1 / %2").arg(param_target_text(d.width), param_target_text(d.height));
    }
    if (!d.set_role_texts.isEmpty())
        pieces << QStringLiteral("images: ") + d.set_role_texts.join(QStringLiteral("; "));
    e.targets = QStringLiteral("Mapped targets: ") + pieces.join(bar);

    // 4: model status and the download button.
    if (!d.model_param) {
        e.model_status = {QStringLiteral("info"), QStringLiteral("Model target: none selected yet.")};
    } else {
        const Json& param = *d.model_param;
        const QString def = json_field_text(param, "default_value").trimmed();
        const QStringList options = model_options(param);
        const QString label = _param_label(param);
        if (!def.isEmpty() && catalog_.find_matches) {
            Json matches = catalog_.find_matches(def);
            if (matches.is_array()) e.model_matches = std::move(matches);
        }
        const QString hint =
            catalog_.describe && !e.model_matches.empty() ? catalog_.describe(e.model_matches) : QString();
        const QString suffix = hint.isEmpty() ? QString() : QStringLiteral(" ") + hint;
        const bool api_only =
            !e.model_matches.empty() &&
            lowered(json_field_text(e.model_matches.front(), "availability")) == QLatin1String("api_only");
        const QString& engine = inputs_.engine_label;
        const QString& url = inputs_.engine_url;
        if (options.isEmpty() && !def.isEmpty() && api_only) {
            e.model_status = {
                QStringLiteral("info"),
                QStringLiteral(
                    "Model target \"%1\" uses \"%2\". %3 did not expose local model options at %4.")
                        .arg(label, def, engine, url) +
                    suffix};
        } else if (options.isEmpty() && !def.isEmpty()) {
            e.model_status = {
                QStringLiteral("warn"),
                QStringLiteral(
                    "Model target \"%1\" uses \"%2\", but %3 did not expose live model options at %4.")
                        .arg(label, def, engine, url) +
                    suffix};
        } else if (options.isEmpty()) {
            e.model_status = {
                QStringLiteral("warn"),
                QStringLiteral(
                    "Model target \"%1\" is mapped, but %2 did not expose live model options at %3.")
                    .arg(label, engine, url)};
        } else if (def.isEmpty()) {
            e.model_status = {QStringLiteral("info"),
                              QStringLiteral("Model target \"%1\" has %2 engine option(s) available on %3.")
                                  .arg(label, QString::number(options.size()), engine)};
        } else if (options.contains(def)) {
            e.model_status = {
                QStringLiteral("ok"),
                QStringLiteral("Model \"%1\" is available on %2 for target \"%3\".").arg(def, engine, label) +
                    suffix};
        } else {
            e.model_status = {
                QStringLiteral("warn"),
                QStringLiteral("Model \"%1\" is not currently available on %2 for target \"%3\".")
                        .arg(def, engine, label) +
                    suffix};
        }
    }
    const Json first_match = e.model_matches.empty() ? Json::object() : e.model_matches.front();
    if (const QString url = json_field_text(first_match, "url").trimmed(); !url.isEmpty()) {
        e.download_state = QStringLiteral("download");
        e.download_tooltip = url;
        e.download_url = url;
    } else if (lowered(json_field_text(first_match, "availability")) == QLatin1String("api_only")) {
        e.download_state = QStringLiteral("api");
        e.download_tooltip =
            QStringLiteral("This model is hosted/API-only and is not expected as a local ComfyUI download.");
    } else {
        e.download_state = QStringLiteral("missing");
        e.download_tooltip =
            QStringLiteral("No downloadable catalog match available for the currently selected model.");
    }

    // 5: coverage.
    {
        int core_total = 0;
        int core_done = 0;
        const auto core = [&](const char* bit, bool done) {
            if (!d.expects(bit)) return;
            ++core_total;
            if (done) ++core_done;
        };
        core("prompt", d.prompt.is_object());
        core("seed", d.seed.is_object());
        core("model", d.model.is_object());
        core("resolution", d.res_done());
        const int roles_done = static_cast<int>(d.set_roles.size());
        const int roles_total = std::max(1, d.image_inputs);
        const int outputs_done = static_cast<int>(d.outputs.size());
        const int outputs_total = static_cast<int>(output_items_.size());
        int explicit_roles = 0;
        for (const QString& role : d.output_roles) {
            if (!role.isEmpty() && role != QLatin1String("auto")) ++explicit_roles;
        }
        const bool solid = core_done == core_total && (!d.expects("outputs") || outputs_done > 0) &&
                           (!d.expects("image roles") || roles_done > 0) &&
                           (!d.expects("video inputs") || d.video_checked > 0) && warnings.isEmpty();
        const bool partial = core_done > 0 || roles_done > 0 || outputs_done > 0 || d.video_checked > 0;
        QStringList parts{QStringLiteral("Coverage: ") + (solid     ? QStringLiteral("solid")
                                                          : partial ? QStringLiteral("partial")
                                                                    : QStringLiteral("minimal"))};
        if (core_total > 0) parts << QStringLiteral("core %1/%2").arg(core_done).arg(core_total);
        if (d.expects("image roles"))
            parts << QStringLiteral("image roles %1/%2").arg(roles_done).arg(roles_total);
        if (d.expects("video inputs"))
            parts << QStringLiteral("video %1/%2").arg(d.video_checked).arg(d.video_total);
        if (d.expects("outputs"))
            parts << QStringLiteral("outputs %1/%2").arg(outputs_done).arg(outputs_total);
        if (explicit_roles > 0) parts << QStringLiteral("explicit roles %1").arg(explicit_roles);
        if (d.controls_total > 0)
            parts << QStringLiteral("controls %1/%2").arg(d.controls_checked).arg(d.controls_total);
        if (!d.optional.isEmpty()) {
            QStringList sorted = d.optional;
            std::sort(sorted.begin(), sorted.end());
            parts << QStringLiteral("optional ") + sorted.join(QStringLiteral(", "));
        }
        e.coverage = parts.join(bar);
    }

    // 6: field hints.
    e.prompt_hint = owned_target_hint(
        d.prompt, d.prompt_owner, d.expects("prompt"), "Prompt",
        "Prompt mapping is optional for this workflow.",
        "Prompt target missing. Pick the upstream text field that actually drives image generation.",
        "No explicit prompt target selected yet. Map the real upstream prompt field before saving.");
    e.seed_hint = owned_target_hint(
        d.seed, d.seed_owner, d.expects("seed"), "Seed", "Seed mapping is optional for this workflow.",
        "Seed target missing. Pick the workflow field that controls randomness.",
        "No explicit seed target selected yet. Map it if this workflow should sync seeds with the DCC.");
    e.model_hint = (!d.expects("model") && !d.model.is_object())
                       ? MappingHint{QStringLiteral("info"),
                                     QStringLiteral("Model mapping is optional for this workflow.")}
                       : e.model_status;
    if (d.image_inputs > 0) {
        e.images_hint =
            d.set_roles.isEmpty()
                ? MappingHint{QStringLiteral("warn"),
                              QStringLiteral(
                                  "No workflow image roles are mapped yet. Start with Primary Image, then "
                                  "add reference/style/AOV roles if this workflow needs them.")}
                : MappingHint{d.set_roles.contains(QLatin1String("primary")) ? QStringLiteral("ok")
                                                                             : QStringLiteral("info"),
                              QStringLiteral("Image roles confirmed: %1.")
                                  .arg(d.set_roles.join(QStringLiteral(", ")))};
    } else {
        e.images_hint = {QStringLiteral("info"),
                         QStringLiteral("This workflow has no image loader nodes to map.")};
    }
    if (!list_of(inputs_.parsed, "video_inputs").empty()) {
        e.video_hint =
            d.video_checked > 0
                ? MappingHint{QStringLiteral("ok"),
                              QStringLiteral("Video inputs confirmed: %1 selected.").arg(d.video_checked)}
                : MappingHint{QStringLiteral("warn"),
                              QStringLiteral("No video inputs selected yet. Check the video nodes "
                                             "the DCC should drive for this workflow.")};
    } else {
        e.video_hint = {QStringLiteral("info"), QStringLiteral("This workflow has no video inputs to map.")};
    }
    if (!d.expects("resolution") && d.optional.contains(QLatin1String("resolution")) && !d.width_chosen &&
        !d.height_chosen) {
        e.resolution_hint = {QStringLiteral("info"),
                             QStringLiteral("Resolution mapping is optional here. This workflow already "
                                            "carries its own policy/lock behavior.")};
    } else if (d.mode == QLatin1String(MAPPING_MODE_WORKFLOW)) {
        e.resolution_hint = {QStringLiteral("info"),
                             QStringLiteral("Resolution is workflow-owned here. The DCC will not patch "
                                            "width or height for this workflow.")};
    } else if (d.width_chosen && d.height_chosen) {
        e.resolution_hint = {QStringLiteral("ok"),
                             QStringLiteral("Resolution targets confirmed: %1 / %2.")
                                 .arg(param_target_text(d.width), param_target_text(d.height))};
    } else if (d.width_chosen || d.height_chosen) {
        e.resolution_hint = {QStringLiteral("warn"),
                             QStringLiteral("Resolution mapping is incomplete. Select both width and "
                                            "height targets, or switch to Workflow-owned.")};
    } else {
        e.resolution_hint = {QStringLiteral("warn"),
                             QStringLiteral("Resolution targets are not mapped yet. Select both width "
                                            "and height, or switch to Workflow-owned.")};
    }
    e.outputs_hint =
        d.outputs.empty()
            ? MappingHint{QStringLiteral("warn"),
                          QStringLiteral("No outputs selected yet. Choose at least one output "
                                         "so the DCC knows what to collect.")}
            : MappingHint{QStringLiteral("ok"), QStringLiteral("Outputs confirmed: %1 selected • roles: %2.")
                                                    .arg(d.outputs.size())
                                                    .arg(d.output_roles.join(QStringLiteral(", ")))};

    // 7: warnings line.
    if (!warnings.isEmpty()) {
        e.warnings_text = QStringLiteral("Review before save:");
        for (const QString& w : warnings) e.warnings_text += QStringLiteral("\n• ") + w;
    }

    // 8: readiness and Save.
    QStringList lines;
    const QString optional_line =
        d.optional.isEmpty() ? QString()
                             : QStringLiteral("• Optional: ") + d.optional.join(QStringLiteral(", "));
    if (!blocking.isEmpty()) {
        e.readiness_state = QStringLiteral("blocked");
        lines << QStringLiteral("Blocked before save:");
        if (!missing.isEmpty()) {
            lines << QStringLiteral("• Missing: ") + missing.join(QStringLiteral(", "))
                  << QStringLiteral("• Next: finish the mapped fields above, then Save.");
        } else {
            lines << QStringLiteral("• ") + blocking;
        }
        if (!d.expected.isEmpty())
            lines << QStringLiteral("• Required: ") + d.expected.join(QStringLiteral(", "));
        e.save_enabled = false;
        e.save_tooltip = blocking;
    } else if (!warnings.isEmpty()) {
        e.readiness_state = QStringLiteral("warnings");
        lines << QStringLiteral("Ready to save, but review these warnings:");
        for (const QString& w : warnings) lines << QStringLiteral("• ") + w;
        e.save_tooltip = QStringLiteral("Save is allowed, but review the warnings above.");
    } else {
        e.readiness_state = QStringLiteral("ready");
        lines << QStringLiteral("Ready to save. The current mapping is complete enough for DCCs to use.");
    }
    if (!optional_line.isEmpty()) lines << optional_line;
    e.readiness_text = lines.join(QLatin1Char('\n'));
    return e;
}

QString MappingEditorModel::validate_before_save(const MappingControls& controls) const {
    return evaluate(controls).blocking;
}

// ------------------------------------------------------------------ actions

MappingControls MappingEditorModel::reset_to_suggestions(const MappingControls& current) const {
    MappingControls c = snapshot_;
    c.display_name = current.display_name;
    // Output roles go back to what the sidecar saved, else "auto".
    for (std::size_t i = 0; i < output_items_.size(); ++i) {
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
    c.image_roles = snapshot_.image_roles;
    return c;
}

MappingControls MappingEditorModel::clear_images(const MappingControls& current) const {
    MappingControls c = current;
    for (QString& key : c.image_roles) key.clear();
    return c;
}

MappingControls MappingEditorModel::recommend_roles(const MappingControls& current) const {
    MappingControls c = current;
    c.output_roles.resize(output_items_.size());
    for (std::size_t i = 0; i < output_items_.size(); ++i) {
        const Json* output = record_by_key(outputs_, output_items_[i].value.trimmed());
        c.output_roles[i] = output ? _suggest_output_role(json_field_text(*output, "node_title"),
                                                          json_field_text(*output, "node_type"))
                                   : QStringLiteral("auto");
    }
    if (const QString hero = _suggest_primary_output_key(outputs_); !hero.isEmpty())
        c.hero_output = shown(hero_choices_, hero);
    return c;
}

MappingControls MappingEditorModel::recommend_controls(const MappingControls& current) const {
    MappingControls c = current;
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
    const QString needle = lowered(filter_text);
    return needle.isEmpty() || item_text.toLower().contains(needle);
}

QString mapping_filter_info(const QString& noun, const QString& filter_text, int shown_count, int total,
                            int checked_shown, int checked_all) {
    if (!lowered(filter_text).isEmpty()) {
        return QStringLiteral("Showing %1/%2 %3 • %4 selected in view")
            .arg(shown_count)
            .arg(total)
            .arg(noun)
            .arg(checked_shown);
    }
    return QStringLiteral("Showing all %1 %2 • %3 selected").arg(total).arg(noun).arg(checked_all);
}

}  // namespace ostrevan
