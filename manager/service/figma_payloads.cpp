/*
 * Builds the JSON descriptions of workflows from the shared state's entries.
 * _collect_figma_workflows asks ComfyUI for node definitions and hands each entry to
 * _build_figma_workflow_payload, which finds the file, converts it to a prompt and reads the
 * sidecar. Two families of helpers then fill the payload: the mapped_ ones read the sidecar, and
 * the inferred_ ones, which work from the parser's findings, run when the mapped result is empty.
 * The image slots have to exist before the single image target is chosen, because that choice can
 * fall back to them. The prompt is moved into the payload last, once its readers are done.
 */
#include "manager/service/figma_payloads.h"

#include "manager/app/app_context.h"
#include "manager/app/files.h"
#include "manager/app/logging.h"
#include "manager/engine/comfy_api.h"
#include "manager/service/manifest_sync.h"
#include "manager/service/service_state.h"
#include "manager/workflows/workflow_meta.h"
#include "manager/workflows/workflow_parser.h"

#include <QDir>
#include <QFileInfo>

#include <map>
#include <set>
#include <utility>

namespace ostrevan {

namespace {

constexpr char kFigmaLogger[] = "ostrevan.service.figma";

const QString kDefaultComfyUIUrl = QStringLiteral("http://127.0.0.1:8288");

// Text of a scalar, trimmed; containers and absent values give "".
QString text_at(const Json& object, std::string_view key) {
    const Json* v = json_find(object, key);
    if (!v || v->is_object() || v->is_array()) return {};
    return json_to_text(*v).trimmed();
}

// A missing key and a value of another type both give nullptr, so callers treat a malformed
// section as an absent one. The pointer leads into `object` and is good only while that lives
// unchanged.
const Json* object_at(const Json& object, std::string_view key) {
    const Json* v = json_find(object, key);
    return v && v->is_object() ? v : nullptr;
}

const Json* list_at(const Json& object, std::string_view key) {
    const Json* v = json_find(object, key);
    return v && v->is_array() ? v : nullptr;
}

// The short form, with just the node and its input; slot_target adds the node's title and type for
// entries inside a slot.
Json target(const QString& node_key, const QString& input_name) {
    Json t = Json::object();
    t["node_key"] = u8(node_key);
    t["input_name"] = u8(input_name);
    return t;
}

// A target read from a sidecar value: an object with non-empty node key and
// input name after trimming.
std::optional<Json> read_target(const Json* value) {
    // Takes a pointer so that a json_find result can be passed straight in, with null meaning
    // absent. The target is built anew, so other fields of the sidecar value are not carried over.
    if (!value || !value->is_object()) return std::nullopt;
    const QString key = text_at(*value, "node_key");
    const QString input = text_at(*value, "input_name");
    if (key.isEmpty() || input.isEmpty()) return std::nullopt;
    return target(key, input);
}

// Expects a trimmed, lower-case role, as mapped_image_slots passes it; the table matches exactly.
// A role outside the table is turned into words: "control_map" becomes "Control Map".
QString image_role_label(const QString& role) {
    static const std::map<QString, QString> labels = {
        {QStringLiteral("primary"), QStringLiteral("Primary image")},
        {QStringLiteral("reference"), QStringLiteral("Reference image")},
        {QStringLiteral("reference_images"), QStringLiteral("Reference image")},
        {QStringLiteral("style"), QStringLiteral("Style image")},
        {QStringLiteral("style_image"), QStringLiteral("Style image")},
        {QStringLiteral("alpha"), QStringLiteral("Alpha image")},
        {QStringLiteral("alpha_image"), QStringLiteral("Alpha image")},
        {QStringLiteral("depth"), QStringLiteral("Depth image")},
        {QStringLiteral("depth_image"), QStringLiteral("Depth image")},
        {QStringLiteral("normal"), QStringLiteral("Normal image")},
        {QStringLiteral("normal_image"), QStringLiteral("Normal image")},
        {QStringLiteral("background"), QStringLiteral("Background image")},
        {QStringLiteral("background_image"), QStringLiteral("Background image")},
        {QStringLiteral("objects"), QStringLiteral("Objects image")},
        {QStringLiteral("objects_image"), QStringLiteral("Objects image")},
        {QStringLiteral("foreground"), QStringLiteral("Foreground image")},
    };
    auto it = labels.find(role);
    if (it != labels.end()) return it->second;
    return figma_title_case(QString(role).replace(QLatin1Char('_'), QLatin1Char(' ')));
}

// The input name and node type come from the caller, not from `source`: an input_name that the
// sidecar holds for an image or video is not read here.
Json slot_target(const Json& source, const char* input_name, const QString& node_type) {
    Json t = Json::object();
    t["node_key"] = u8(text_at(source, "node_key"));
    t["input_name"] = input_name;
    t["node_title"] = u8(text_at(source, "node_title"));
    t["node_type"] = u8(node_type);
    return t;
}

Json slot(const QString& key, const QString& label, Json targets) {
    Json s = Json::object();
    s["key"] = u8(key);
    s["label"] = u8(label);
    s["targets"] = std::move(targets);
    return s;
}

// The targets of one role of the sidecar's image_inputs: one object or a list.
std::vector<const Json*> role_targets(const Json& value) {
    // The pointers lead into `value`, so it must outlive the list. A value that is neither object
    // nor array gives an empty list, and list items that are no objects are skipped.
    std::vector<const Json*> out;
    if (value.is_object()) {
        out.push_back(&value);
    } else if (value.is_array()) {
        for (const Json& item : value) {
            if (item.is_object()) out.push_back(&item);
        }
    }
    return out;
}

// One slot per role, which may drive several nodes. An empty result, from a missing image_inputs
// or from roles without a usable node key, is what makes the caller infer slots instead.
Json mapped_image_slots(const Json& sidecar) {
    Json slots_out = Json::array();
    const Json* images = object_at(sidecar, "image_inputs");
    if (!images) return slots_out;
    // Roles are compared after trimming and lower-casing, so "Style" and " style" are the same
    // role and the first one met supplies the slot.
    std::set<QString> used;
    for (auto it = images->begin(); it != images->end(); ++it) {
        const QString role = qstr(it.key()).trimmed().toLower();
        if (role.isEmpty() || used.count(role)) continue;
        Json targets = Json::array();
        for (const Json* t : role_targets(it.value())) {
            if (text_at(*t, "node_key").isEmpty()) continue;
            targets.push_back(slot_target(*t, "image", text_at(*t, "node_type")));
        }
        // Checked before the role is marked as used: a spelling of the role without usable targets
        // must not block a later spelling that has some.
        if (targets.empty()) continue;
        used.insert(role);
        slots_out.push_back(slot(role, image_role_label(role), std::move(targets)));
    }
    return slots_out;
}

// Slots follow the order in which the parser found the images: three images give the keys
// "primary", "reference_1" and "reference_2". Each slot has exactly one target.
Json inferred_image_slots(const Json& images) {
    Json slots_out = Json::array();
    int n = 0;
    for (const Json& image : images) {
        Json targets = Json::array({slot_target(image, "image", QStringLiteral("LoadImage"))});
        if (n == 0) {
            slots_out.push_back(
                slot(QStringLiteral("primary"), QStringLiteral("Primary image"), std::move(targets)));
        } else {
            slots_out.push_back(slot(QStringLiteral("reference_%1").arg(n),
                                     QStringLiteral("Reference image %1").arg(n), std::move(targets)));
        }
        ++n;
    }
    return slots_out;
}

// The node key doubles as the slot key, which is why both callers drop entries without one. The
// node's own title serves as label when it has one.
Json video_slot(const Json& source, const QString& fallback_type) {
    const QString key = text_at(source, "node_key");
    const QString title = text_at(source, "node_title");
    const QString type = text_at(source, "node_type");
    return slot(key, title.isEmpty() ? QStringLiteral("Driving video") : title,
                Json::array({slot_target(source, "video", type.isEmpty() ? fallback_type : type)}));
}

Json mapped_video_slots(const Json& sidecar) {
    Json slots_out = Json::array();
    const Json* videos = list_at(sidecar, "video_inputs");
    if (!videos) return slots_out;
    // Slot keys are node keys here, so a node listed twice would give two slots with the same key;
    // the first entry stands.
    std::set<QString> seen;
    for (const Json& v : *videos) {
        if (!v.is_object()) continue;
        const QString key = text_at(v, "node_key");
        if (key.isEmpty() || seen.count(key)) continue;
        seen.insert(key);
        slots_out.push_back(video_slot(v, QStringLiteral("LoadVideo")));
    }
    return slots_out;
}

Json inferred_video_slots(const Json& videos) {
    Json slots_out = Json::array();
    for (const Json& v : videos) {
        if (text_at(v, "node_key").isEmpty()) continue;
        // The parser's type is not carried: the plug-in drives a video loader.
        Json copy = v;
        // With the type gone, video_slot takes its fallback. The erasing is done on a copy because
        // the list is read-only here.
        copy.erase("node_type");
        slots_out.push_back(video_slot(copy, QStringLiteral("LoadVideo")));
    }
    return slots_out;
}

// Picks one image input in order of preference: the sidecar's "primary" object, the first usable
// reference, then the first target of the slots already built. Null when there is none. The role
// names are matched exactly here, so a "Primary" or a list under "primary" is reached only through
// the slots.
Json single_image_target(const Json& sidecar, const Json& image_slots) {
    if (const Json* images = object_at(sidecar, "image_inputs")) {
        if (const Json* primary = object_at(*images, "primary")) {
            const QString key = text_at(*primary, "node_key");
            if (!key.isEmpty()) return target(key, QStringLiteral("image"));
        }
        const Json* refs = list_at(*images, "reference");
        // The second spelling is tried only when the first is absent, no list or empty. A filled
        // "reference" list without a usable node key does not lead to "reference_images".
        if (!refs || refs->empty()) refs = list_at(*images, "reference_images");
        if (refs) {
            for (const Json& r : *refs) {
                if (!r.is_object()) continue;
                const QString key = text_at(r, "node_key");
                if (!key.isEmpty()) return target(key, QStringLiteral("image"));
            }
        }
    }
    // Indexing a constant Json by a key that is not there is undefined, so this relies on slots
    // made by slot(), which sets "targets" in every one.
    if (!image_slots.empty() && !image_slots[0]["targets"].empty()) {
        const Json& first = image_slots[0]["targets"][0];
        const QString input = text_at(first, "input_name");
        return target(text_at(first, "node_key"), input.isEmpty() ? QStringLiteral("image") : input);
    }
    return Json();
}

// The first parameter with this input name (trimmed, lower-cased).
const Json* param_named(const Json& params, const QString& name, bool need_input_name) {
    // Only the parameter's side is lower-cased, so `name` must be passed in lower case. Parameters
    // without a node key are passed over, and the search goes on to the next match.
    for (const Json& p : params) {
        if (text_at(p, "input_name").toLower() != name) continue;
        if (text_at(p, "node_key").isEmpty()) continue;
        if (need_input_name && text_at(p, "input_name").isEmpty()) continue;
        return &p;
    }
    return nullptr;
}

// Copies what the parser knows of a parameter's choices and range, under the names the payload
// uses (min_val becomes min_value). Unknown limits leave the key out instead of setting null, and
// a limit of 0 is kept because only null is skipped.
void add_limits(Json& control, const Json* param) {
    if (!param) return;
    if (const Json* options = list_at(*param, "options"); options && !options->empty())
        control["options"] = *options;
    if (const Json* v = json_find(*param, "min_val"); v && !v->is_null()) control["min_value"] = *v;
    if (const Json* v = json_find(*param, "max_val"); v && !v->is_null()) control["max_value"] = *v;
}

// Reads an input's value directly from the API-form prompt, where nodes are stored under their
// keys.
Json prompt_literal(const Json& prompt, const QString& node_key, const QString& input_name) {
    const Json* node = object_at(prompt, u8(node_key));
    const Json* inputs = node ? object_at(*node, "inputs") : nullptr;
    const Json* value = inputs ? json_find(*inputs, u8(input_name)) : nullptr;
    // An array in an API-form prompt is a link to another node's output, not a value, so such an
    // input has no default to show.
    if (!value || value->is_array()) return Json();
    return *value;
}

// Builds the controls in the sidecar's order. The sidecar's texts take precedence and the parser's
// parameter fills the gaps; an entry the parser does not know still becomes a control.
Json mapped_controls(const Json& sidecar, const Json& params, const Json& prompt) {
    Json controls = Json::array();
    const Json* entries = list_at(sidecar, "exposed_params");
    if (!entries) return controls;
    // Finds a parameter by node and input together, since input names repeat across nodes. The
    // pointers lead into `params`, and emplace keeps the first of two equal pairs.
    std::map<std::pair<QString, QString>, const Json*> index;
    for (const Json& p : params) {
        index.emplace(std::make_pair(qstr(p.value("node_key", "")), qstr(p.value("input_name", ""))), &p);
    }
    std::set<std::pair<QString, QString>> seen;
    for (const Json& entry : *entries) {
        const std::optional<Json> t = read_target(&entry);
        if (!t) continue;
        const QString key = qstr((*t)["node_key"].get<std::string>());
        const QString input = qstr((*t)["input_name"].get<std::string>());
        // A second entry for the same node and input is dropped, so the label and type of the
        // first one stand.
        if (!seen.insert({key, input}).second) continue;
        auto found = index.find({key, input});
        const Json* param = found == index.end() ? nullptr : found->second;
        // A text that is empty after trimming counts as missing, so a blank label in the sidecar
        // still gets the parser's text.
        auto pick = [&](const char* entry_key, const char* param_key) {
            QString v = text_at(entry, entry_key);
            if (v.isEmpty() && param) v = text_at(*param, param_key);
            return v;
        };
        QString label = pick("label", "input_name");
        if (label.isEmpty()) label = input;
        QString value_type = pick("value_type", "value_type").toUpper();
        if (value_type.isEmpty()) value_type = QStringLiteral("STRING");
        Json control = target(key, input);
        control["label"] = u8(label);
        control["node_title"] = u8(pick("node_title", "node_title"));
        control["node_type"] = u8(pick("node_type", "node_type"));
        control["value_type"] = u8(value_type);
        // The prompt is consulted only when the parser has no such parameter. A known parameter
        // without a default gives null.
        control["default_value"] =
            param ? param->value("default_value", Json()) : prompt_literal(prompt, key, input);
        add_limits(control, param);
        controls.push_back(std::move(control));
    }
    return controls;
}

// Without a mapping only inputs named exactly "seed" or "resolution", in any case, are offered;
// "noise_seed" is not. The input name is passed on in its original spelling, because only the
// comparison uses the lower-case form.
Json inferred_controls(const Json& params) {
    Json controls = Json::array();
    for (const Json& p : params) {
        const QString name = text_at(p, "input_name").toLower();
        if (name != QLatin1String("seed") && name != QLatin1String("resolution")) continue;
        const QString input = qstr(p.value("input_name", ""));
        QString value_type = text_at(p, "value_type").toUpper();
        if (value_type.isEmpty()) value_type = QStringLiteral("STRING");
        Json control = Json::object();
        control["node_key"] = p.value("node_key", "");
        control["input_name"] = u8(input);
        control["label"] = u8(figma_title_case(QString(input).replace(QLatin1Char('_'), QLatin1Char(' '))));
        control["node_title"] = p.value("node_title", "");
        control["node_type"] = p.value("node_type", "");
        control["value_type"] = u8(value_type);
        control["default_value"] = p.value("default_value", Json());
        add_limits(control, &p);
        controls.push_back(std::move(control));
    }
    return controls;
}

// Tries workflow_identity.version, then workflow_version; a value that cannot be coerced passes
// the question on to the next source.
std::optional<qint64> sidecar_version(const Json& sidecar) {
    if (const Json* identity = object_at(sidecar, "workflow_identity")) {
        if (const Json* v = json_find(*identity, "version")) {
            if (auto version = _coerce_workflow_version(*v)) return version;
        }
    }
    if (const Json* v = json_find(sidecar, "workflow_version")) {
        if (auto version = _coerce_workflow_version(*v)) return version;
    }
    const Json* format = json_find(sidecar, "ostrevan_mapping_version");
    // Only the presence of an integer counts here, not its value: a sidecar whose sole version
    // field is ostrevan_mapping_version 3 still gives 1.
    if (format && (format->is_number_integer() || is_big_integer(*format))) return 1;
    return std::nullopt;
}

// Targets without a node key add an empty string, which does no harm: additional_images skips
// empty keys before it looks here.
std::set<QString> mapped_image_keys(const Json& sidecar) {
    std::set<QString> keys;
    if (const Json* images = object_at(sidecar, "image_inputs")) {
        for (auto it = images->begin(); it != images->end(); ++it) {
            for (const Json* t : role_targets(it.value())) keys.insert(text_at(*t, "node_key"));
        }
    }
    return keys;
}

// Lists the image nodes that no sidecar role names. Without image_inputs in the sidecar nothing
// counts as mapped, so image nodes with a key appear here even when they also became inferred
// slots.
Json additional_images(const Json& images, const Json& sidecar) {
    Json out = Json::array();
    const std::set<QString> mapped = mapped_image_keys(sidecar);
    for (const Json& image : images) {
        const QString key = text_at(image, "node_key");
        if (key.isEmpty() || mapped.count(key)) continue;
        Json a = Json::object();
        a["node_key"] = u8(key);
        a["input_name"] = "image";
        a["node_title"] = image.value("node_title", "");
        a["current_image"] = image.value("current_image", "");
        out.push_back(std::move(a));
    }
    return out;
}

// The mode and the list of targets are set first, so both keys exist whatever the sidecar holds.
// Targets lacking a node key or input name are dropped one by one, and the others stay.
Json resolution_of(const Json& sidecar) {
    Json r = Json::object();
    r["mode"] = "workflow_owned";
    r["targets"] = Json::array();
    if (const Json* res = object_at(sidecar, "resolution")) {
        const QString mode = text_at(*res, "mode");
        if (!mode.isEmpty()) r["mode"] = u8(mode);
        if (const Json* targets = list_at(*res, "targets")) {
            for (const Json& t : *targets) {
                if (auto valid = read_target(&t)) r["targets"].push_back(std::move(*valid));
            }
        }
    }
    return r;
}

}  // namespace

// Digits and punctuation end a word as a space does: "sdxl v2b" becomes "Sdxl V2B".
QString figma_title_case(const QString& text) {
    QString out = text;
    bool after_letter = false;
    for (QChar& c : out) {
        if (c.isLetter()) {
            c = after_letter ? c.toLower() : c.toUpper();
            after_letter = true;
        } else {
            after_letter = false;
        }
    }
    return out;
}

// Only the first two members are set. get_node_definitions_text stays empty, so a caller must test
// it before calling it.
FigmaComfyUIQueries default_figma_comfyui_queries() {
    return {[](const QString& url, double timeout) { return check_server(url, timeout); },
            [](const QString& url, double timeout) { return get_node_definitions(url, timeout); }};
}

// A path that is missing, is no file or lacks the .json ending is no failure yet: the search goes
// on by id. The ending is compared without regard to case.
std::optional<QString> _resolve_workflow_path(const Json& entry) {
    const QString path = expand_home(text_at(entry, "path"));
    if (path.toLower().endsWith(QLatin1String(".json")) && QFileInfo(path).isFile()) return path;
    const QString id = workflow_entry_id(entry);
    if (id.isEmpty()) return std::nullopt;
    const QString cache = WORKFLOW_CACHE_DIR();
    // The order decides when several folders hold the same id: the cache's workflows folder, then
    // the cache itself, then the service's own folder.
    for (const QString& dir : {cache + QStringLiteral("/workflows"), cache, SERVICE_WORKFLOWS_DIR()}) {
        if (!QFileInfo(dir).isDir()) continue;
        // Ids come from the state file: they must not lead out of the folder.
        const std::optional<QString> candidate = safe_child_path(dir, id + QStringLiteral(".json"));
        if (candidate && QFileInfo(*candidate).isFile()) return candidate;
    }
    return std::nullopt;
}

// Each early return leaves the workflow out: no file, unreadable or oversized JSON, a failed
// conversion, unresolved nodes or no prompt target. Missing seeds, images, videos or controls do
// not; they become null or empty lists.
std::optional<Json> _build_figma_workflow_payload(const Json& entry, const Json& node_definitions) {
    const std::optional<QString> path = _resolve_workflow_path(entry);
    if (!path) return std::nullopt;
    QString unread;
    const std::optional<Json> workflow = read_workflow_json(*path, &unread);
    // A file over the size limit is reported by name, so that its absence from the list can be
    // traced. Other read failures return without a message at the check below.
    if (!workflow && QFileInfo(*path).size() > file_read_limits().workflow_bytes) {
        log_warning(kFigmaLogger,
                    QStringLiteral("Workflow %1 left out of the Figma list: %2").arg(*path, unread));
        return std::nullopt;
    }
    const Json sidecar = _load_workflow_mapping_sidecar(*path);
    if (!workflow || !workflow->is_object()) return std::nullopt;

    const bool graph = is_workflow_format(*workflow);
    // A named constant keeps both arms of the choice below lvalues of the same type, so it yields
    // a reference; a temporary there would force a copy of the definitions.
    static const Json no_definitions;
    // API-form files convert without definitions (and without copying them).
    WorkflowIssues issues;
    QString error;
    std::optional<Json> prompt =
        workflow_to_prompt(*workflow, graph ? node_definitions : no_definitions, &error, &issues);
    // Logged before the checks that follow, so that a workflow dropped by them still leaves its
    // reasons in the log.
    log_workflow_issues(*path, issues, error);
    if (!prompt || !prompt->is_object() || prompt->empty()) return std::nullopt;
    // Nodes whose values could not be named would run without them.
    if (!issues.unresolved_nodes.isEmpty()) return std::nullopt;
    const Json params = extract_params(*prompt, node_definitions);

    // The sidecar's target wins even when the parser would choose another. Otherwise the first
    // parameter named "prompt" is taken, and a workflow with neither is left out.
    std::optional<Json> prompt_target = read_target(json_find(sidecar, "prompt"));
    if (!prompt_target) {
        if (const Json* p = param_named(params, QStringLiteral("prompt"), true)) {
            prompt_target = target(text_at(*p, "node_key"), text_at(*p, "input_name"));
        }
    }
    if (!prompt_target) return std::nullopt;

    const Json images = find_image_inputs(*prompt);
    Json image_slots = mapped_image_slots(sidecar);
    // The choice is all or nothing: one usable mapped slot turns inference off, and the image
    // nodes left over show up in additional_image_inputs.
    if (image_slots.empty()) image_slots = inferred_image_slots(images);
    Json video_slots = mapped_video_slots(sidecar);
    if (video_slots.empty()) video_slots = inferred_video_slots(find_video_inputs(*prompt));
    Json image_input = single_image_target(sidecar, image_slots);

    // Stays null, and is sent as null, when neither the sidecar nor a parameter named "seed" gives
    // a target.
    Json seed_target;
    if (auto t = read_target(json_find(sidecar, "seed"))) {
        seed_target = std::move(*t);
    } else if (const Json* p = param_named(params, QStringLiteral("seed"), false)) {
        seed_target = target(text_at(*p, "node_key"), QStringLiteral("seed"));
    }

    Json controls = mapped_controls(sidecar, params, *prompt);
    // A single usable exposed_params entry is enough to suppress the inferred seed and resolution
    // controls.
    if (controls.empty()) controls = inferred_controls(params);

    const std::optional<qint64> version = sidecar_version(sidecar);
    const QFileInfo file(*path);
    const QString stem = workflow_file_stem(*path);
    QString id = workflow_entry_id(entry);
    if (id.isEmpty()) id = stem;
    // The name comes from the sidecar, then the entry, then the file: "portrait_relight.json"
    // would be shown as "Portrait Relight".
    QString name = _workflow_display_name_from_sidecar(sidecar);
    if (name.isEmpty()) name = text_at(entry, "name");
    if (name.isEmpty()) name = figma_title_case(QString(stem).replace(QLatin1Char('_'), QLatin1Char(' ')));
    QString source = text_at(entry, "source");
    if (source.isEmpty()) source = QStringLiteral("Local");
    QString description = text_at(entry, "description");
    if (description.isEmpty()) description = QStringLiteral("Custom workflow: ") + file.fileName();
    // The source and version are appended to the entry's own description too. With the fallbacks
    // and version 2, a file a.json gives "Custom workflow: a.json • Local • v2".
    description += QStringLiteral(" \u2022 ") + source;
    if (version) description += QStringLiteral(" \u2022 v%1").arg(*version);

    Json payload = Json::object();
    payload["id"] = u8(id);
    payload["name"] = u8(name);
    payload["description"] = u8(description);
    payload["source"] = u8(source);
    payload["workflow_version"] = version ? Json(*version) : Json();
    // The prompt is emptied by this move, so whatever reads it (the image and video search, the
    // controls) has to run earlier. `images`, used further down, is a value of its own.
    payload["prompt"] = std::move(*prompt);
    payload["prompt_target"] = std::move(*prompt_target);
    payload["seed_target"] = std::move(seed_target);
    payload["image_inputs"] = std::move(image_slots);
    payload["video_inputs"] = std::move(video_slots);
    payload["image_input"] = std::move(image_input);
    payload["additional_image_inputs"] = additional_images(images, sidecar);
    payload["resolution"] = resolution_of(sidecar);
    payload["exposed_params"] = std::move(controls);
    return payload;
}

QString figma_comfyui_base(const ServiceState& state) {
    QString base = state.comfyui_url.isEmpty() ? kDefaultComfyUIUrl : state.comfyui_url;
    while (base.endsWith(QLatin1Char('/'))) base.chop(1);
    return base;
}

Json _collect_figma_workflows(const ServiceState& state, const FigmaComfyUIQueries& queries,
                              const FigmaTimings& timings) {
    Json list = Json::array();
    // Returns before any query, so a state without workflows costs no wait for ComfyUI.
    if (!state.workflows.is_array() || state.workflows.empty()) return list;

    const QString base = figma_comfyui_base(state);
    Json definitions;
    try {
        // Either function may be unset, and calling an empty one would throw. The reachability
        // check comes first with its shorter time-out (0.75 s by default), so that an unreachable
        // ComfyUI does not also cost the 1.5 s allowed for the definitions.
        if (queries.check_server && queries.get_node_definitions &&
            queries.check_server(base, timings.reachability_timeout)) {
            std::optional<Json> answer = queries.get_node_definitions(base, timings.definitions_timeout);
            // Anything but an object is ignored and the definitions stay null, the same state as
            // with ComfyUI down; conversion is still tried for each entry.
            if (answer && answer->is_object()) definitions = std::move(*answer);
        }
    } catch (const std::exception&) {
        definitions = Json();  // listed without definitions
    }

    std::set<std::string> ids;
    for (const Json& entry : state.workflows) {
        if (!entry.is_object()) continue;
        std::optional<Json> payload;
        try {
            payload = _build_figma_workflow_payload(entry, definitions);
        } catch (const std::exception&) {
            continue;  // one damaged workflow never costs the others
        }
        if (!payload) continue;
        // Read from the finished payload and not from the entry, because an entry without an id
        // takes its file's stem.
        const std::string id = (*payload)["id"].get<std::string>();
        // Ids are unique in the list: of two entries with the same id, the first that yields a
        // payload is kept. One that failed to build has not claimed its id, so a later entry can
        // still use it.
        if (id.empty() || !ids.insert(id).second) continue;
        list.push_back(std::move(*payload));
    }
    return list;
}

}  // namespace ostrevan
