#include "manager/workflows/workflow_node_rules.h"

#include "manager/workflows/workflow_parser_builtin.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrevan::workflow_detail {

namespace {

// Keys of object-form widget values that only the editor uses.
bool is_ui_only_widget_key(const std::string& key, const Json& value) {
    if (value.is_object()) return true;  // previews and their parameters
    if (key == "videopreview" || key == "audiopreview" || key == "preview" || key == "upload") return true;
    return key.rfind("choose ", 0) == 0;  // "choose video to upload" and the like
}

bool has_upload_widget(const Json& spec) {
    const Json& config = spec_config(spec);
    return config_flag(config, "image_upload") || config_flag(config, "video_upload") ||
           config_flag(config, "audio_upload") || config_flag(config, "animated_image_upload");
}

}  // namespace

const Json& builtin_definitions() {
    static const Json defs = parse_json(detail::builtin_node_definitions_text()).value_or(Json::object());
    return defs;
}

// A node definition: the one given by the server, else a built-in one.
const Json* find_definition(const Json& defs, const std::string& class_type) {
    if (class_type.empty()) return nullptr;
    if (const Json* d = object_member(defs, class_type); d && d->is_object()) return d;
    if (const Json* d = object_member(builtin_definitions(), class_type); d && d->is_object()) return d;
    return nullptr;
}

// The declared inputs, required then optional, in the server's input order
// (or the definition's key order where an older server gives none).
std::vector<InputSpec> declared_inputs(const Json& def, bool optional_too) {
    std::vector<InputSpec> out;
    const Json* input = object_member(def, "input");
    const Json* order = object_member(def, "input_order");
    for (std::string_view section : {std::string_view("required"), std::string_view("optional")}) {
        if (section == "optional" && !optional_too) break;
        const Json* specs = input ? object_member(*input, section) : nullptr;
        if (!specs || !specs->is_object()) continue;
        const Json* names = order ? object_member(*order, section) : nullptr;
        if (names && names->is_array()) {
            for (const Json& n : *names) {
                if (!n.is_string()) continue;
                const Json* s = object_member(*specs, n.get<std::string>());
                if (s) out.push_back({n.get<std::string>(), s});
            }
        } else {
            for (auto it = specs->begin(); it != specs->end(); ++it) out.push_back({it.key(), &it.value()});
        }
    }
    return out;
}

const Json* declared_input(const Json& def, const std::string& name) {
    const Json* input = object_member(def, "input");
    for (std::string_view section : {std::string_view("required"), std::string_view("optional")}) {
        const Json* specs = input ? object_member(*input, section) : nullptr;
        if (const Json* s = specs ? object_member(*specs, name) : nullptr) return s;
    }
    return nullptr;
}

Json combo_options(const Json& spec) {
    const Json& type = spec_type(spec);
    if (type.is_array()) return type;
    if (const Json* o = object_member(spec_config(spec), "options"); o && o->is_array()) return *o;
    return Json::array();
}

bool is_combo(const Json& spec) {
    const Json& type = spec_type(spec);
    return type.is_array() || (type.is_string() && type.get<std::string>() == "COMBO");
}

bool is_widget_input(const Json& spec) {
    const Json& type = spec_type(spec);
    if (config_flag(spec_config(spec), "forceInput")) return false;
    if (type.is_array()) return true;
    if (!type.is_string()) return false;
    const auto& t = type.get_ref<const std::string&>();
    return t == "INT" || t == "FLOAT" || t == "STRING" || t == "BOOLEAN" || t == "COMBO";
}

// The value a widget shows before anyone touches it.
Json widget_default(const Json& spec) {
    const Json& config = spec_config(spec);
    if (const Json* d = object_member(config, "default")) return *d;
    if (is_combo(spec)) {
        Json options = combo_options(spec);
        return options.empty() ? Json() : options.front();
    }
    const Json& type = spec_type(spec);
    if (!type.is_string()) return Json();
    const auto& t = type.get_ref<const std::string&>();
    if (t == "INT") return 0;
    if (t == "FLOAT") return 0.0;
    if (t == "STRING") return "";
    if (t == "BOOLEAN") return false;
    return Json();
}

std::vector<WidgetSlot> widget_slots(const Json& def) {
    std::vector<WidgetSlot> entries;
    bool upload = false;
    const Json* input = object_member(def, "input");
    const Json* required = input ? object_member(*input, "required") : nullptr;
    for (const InputSpec& in : declared_inputs(def)) {
        const bool is_required = required && object_member(*required, in.name) == in.spec;
        if (!is_required && upload) {
            // The editor adds the upload button after the last required input.
            entries.push_back({WidgetSlot::Upload, {}, nullptr});
            upload = false;
        }
        if (!is_widget_input(*in.spec)) continue;
        entries.push_back({WidgetSlot::Value, in.name, in.spec});
        // Older editors gave every INT named seed or noise_seed the control
        // too; the value after it is skipped only when it is one.
        const bool seed_named =
            spec_type(*in.spec) == "INT" && (in.name == "seed" || in.name == "noise_seed");
        if (config_flag(spec_config(*in.spec), "control_after_generate") || seed_named) {
            entries.push_back({WidgetSlot::Control, {}, nullptr});
        }
        if (is_required && has_upload_widget(*in.spec)) upload = true;
    }
    if (upload) entries.push_back({WidgetSlot::Upload, {}, nullptr});
    return entries;
}

// Widget values named from a definition.
void named_widget_values(const Json& def, const Json& values, Json& inputs) {
    if (values.is_object()) {
        for (const InputSpec& in : declared_inputs(def)) {
            if (!is_widget_input(*in.spec)) continue;
            if (const Json* v = object_member(values, in.name)) {
                inputs[in.name] = *v;
            } else if (Json d = widget_default(*in.spec); !d.is_null()) {
                inputs[in.name] = std::move(d);
            }
        }
        return;
    }
    const bool positional = values.is_array();
    std::size_t i = 0;
    const std::size_t count = positional ? values.size() : 0;
    for (const WidgetSlot& slot : widget_slots(def)) {
        switch (slot.kind) {
            case WidgetSlot::Value:
                if (i < count) {
                    inputs[slot.name] = values[i++];
                } else if (Json d = widget_default(*slot.spec); !d.is_null()) {
                    inputs[slot.name] = std::move(d);
                }
                break;
            case WidgetSlot::Control:
                if (i < count && is_control_value(values[i])) ++i;
                break;
            case WidgetSlot::Upload:
                if (i < count && (values[i].is_string() || values[i].is_null())) ++i;
                break;
        }
    }
}

// Widget values of a node nobody defined: object keys, or the names of the
// widget inputs that newer editors list with every node. Each value lands
// under its own name or not at all; false when positional values stay unnamed.
bool unnamed_widget_values(const Json& node, const Json& values, Json& inputs) {
    if (values.is_object()) {
        for (auto it = values.begin(); it != values.end(); ++it) {
            if (!is_ui_only_widget_key(it.key(), it.value())) inputs[it.key()] = it.value();
        }
        return true;
    }
    if (!values.is_array() || values.empty()) return true;
    std::vector<std::string> names;
    if (const Json* entries = node_inputs(node)) {
        for (const Json& slot : *entries) {
            const Json* w = slot.is_object() ? object_member(slot, "widget") : nullptr;
            if (w && w->is_object() && !member_text(*w, "name").empty())
                names.push_back(member_text(*w, "name"));
        }
    }
    // A control word after a number is skipped only when skipping every one
    // of them makes the values meet the names exactly.
    std::vector<bool> control(values.size(), false);
    std::size_t controls = 0;
    for (std::size_t i = 1; i < values.size(); ++i) {
        if (is_integer(values[i - 1]) && values[i].is_string() && is_control_value(values[i])) {
            control[i] = true;
            ++controls;
        }
    }
    const bool skip = values.size() != names.size();
    if (skip && (controls == 0 || values.size() != names.size() + controls)) return false;
    std::size_t n = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (skip && control[i]) continue;
        inputs[names[n++]] = values[i];
    }
    return true;
}

std::string node_title(const Json* written, const Json* def, const std::string& type) {
    std::string title = written && written->is_string() ? written->get<std::string>() : std::string();
    if (!trimmed(title).empty()) return title;
    if (def) {
        std::string display = member_text(*def, "display_name");
        if (!display.empty()) return display;
    }
    return type;
}

}  // namespace ostrevan::workflow_detail
