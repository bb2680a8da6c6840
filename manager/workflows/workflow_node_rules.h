#pragma once

// The rules of ComfyUI node types that the workflow parser follows: which
// nodes live only in the editor, how a node definition declares its inputs,
// and how a node's widget values are named by its definition (or without
// one). Also the small readers of node and slot objects that every part of
// the parser uses. Internal to the parser.

#include "manager/app/json.h"

#include <QString>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrevan::workflow_detail {

// Litegraph node modes: 2 never runs (muted), 4 passes its inputs through.
inline constexpr int kModeMuted = 2;
inline constexpr int kModeBypassed = 4;

// Nodes that exist only in the editor and are never sent to the server.
inline constexpr std::array<std::string_view, 13> kFrontendOnlyTypes = {
    "Reroute",
    "PrimitiveNode",
    "Note",
    "MarkdownNote",
    "SetNode",
    "GetNode",
    "Reroute (rgthree)",
    "Label (rgthree)",
    "Bookmark (rgthree)",
    "Fast Groups Bypasser (rgthree)",
    "Fast Groups Muter (rgthree)",
    "Fast Bypasser (rgthree)",
    "Fast Muter (rgthree)",
};

// The extra value that follows a number with "control after generate".
inline constexpr std::array<std::string_view, 4> kControlValues = {"fixed", "increment", "decrement",
                                                                   "randomize"};

struct InputSpec {
    std::string name;
    const Json* spec = nullptr;  // [type, config]
};

// One slot of a positional widgets_values list.
struct WidgetSlot {
    enum Kind { Value, Control, Upload } kind = Value;
    std::string name;
    const Json* spec = nullptr;
};

inline const Json* object_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

inline std::string member_text(const Json& object, std::string_view key) {
    const Json* v = object_member(object, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

inline std::string trimmed(std::string text) {
    const auto not_space = [](unsigned char c) { return !std::isspace(c); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
    text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
    return text;
}

inline std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

inline bool is_frontend_only(const std::string& type) {
    return std::find(kFrontendOnlyTypes.begin(), kFrontendOnlyTypes.end(), type) != kFrontendOnlyTypes.end();
}

inline bool is_control_value(const Json& value) {
    if (value.is_boolean()) return true;  // older files wrote true
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return std::find(kControlValues.begin(), kControlValues.end(), text) != kControlValues.end();
}

inline bool is_integer(const Json& value) {
    return value.is_number_integer() || is_big_integer(value);
}

// Node ids are numbers in graphs and texts in prompts.
inline std::string id_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
    if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isfinite(d) && std::fabs(d) < 9.0e15 && d == std::floor(d)) {
            return std::to_string(static_cast<std::int64_t>(d));
        }
    }
    if (is_big_integer(value)) return big_integer_text(value);
    return {};
}

inline std::optional<std::int64_t> small_int(const Json& value) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isfinite(d) && std::fabs(d) < 9.0e15) return static_cast<std::int64_t>(d);
        return std::nullopt;
    }
    if (value.is_string()) {
        std::int64_t out = 0;
        const auto& s = value.get_ref<const std::string&>();
        auto res = std::from_chars(s.data(), s.data() + s.size(), out);
        if (res.ec == std::errc() && res.ptr == s.data() + s.size()) return out;
    }
    return std::nullopt;
}

inline const Json& spec_type(const Json& spec) {
    static const Json none;
    return spec.is_array() && !spec.empty() ? spec.front() : none;
}

inline const Json& spec_config(const Json& spec) {
    static const Json empty = Json::object();
    return spec.is_array() && spec.size() > 1 && spec[1].is_object() ? spec[1] : empty;
}

inline bool config_flag(const Json& config, std::string_view key) {
    const Json* v = object_member(config, key);
    return v && v->is_boolean() && v->get<bool>();
}

inline int node_mode(const Json& node) {
    const Json* m = object_member(node, "mode");
    return m ? static_cast<int>(small_int(*m).value_or(0)) : 0;
}

inline const Json* node_inputs(const Json& node) {
    const Json* inputs = object_member(node, "inputs");
    return inputs && inputs->is_array() ? inputs : nullptr;
}

inline const Json* node_array(const Json& object, std::string_view key) {
    const Json* list = object_member(object, key);
    return list && list->is_array() ? list : nullptr;
}

// The name under which an input slot reaches the prompt.
inline std::string input_name(const Json& slot) {
    if (const Json* w = object_member(slot, "widget"); w && w->is_object()) {
        std::string n = member_text(*w, "name");
        if (!n.empty()) return n;
    }
    return member_text(slot, "name");
}

// Subgraph definitions are named by UUIDs; a node type of that shape is an
// instance even when its definition is gone.
inline bool is_uuid(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// Group nodes of older editors: "workflow>name" or "workflow/name".
inline std::optional<std::string> group_node_name(const std::string& type) {
    for (std::string_view prefix : {std::string_view("workflow>"), std::string_view("workflow/")}) {
        if (type.size() > prefix.size() && type.compare(0, prefix.size(), prefix) == 0) {
            return type.substr(prefix.size());
        }
    }
    return std::nullopt;
}

inline QString quoted(const std::string& text) {
    return QStringLiteral("\"%1\"").arg(qstr(text));
}

const Json& builtin_definitions();

// A node definition: the one given by the server, else a built-in one.
const Json* find_definition(const Json& defs, const std::string& class_type);

// The declared inputs, required then optional, in the server's input order
// (or the definition's key order where an older server gives none).
std::vector<InputSpec> declared_inputs(const Json& def, bool optional_too = true);

const Json* declared_input(const Json& def, const std::string& name);

Json combo_options(const Json& spec);

bool is_combo(const Json& spec);

bool is_widget_input(const Json& spec);

// The value a widget shows before anyone touches it.
Json widget_default(const Json& spec);

std::vector<WidgetSlot> widget_slots(const Json& def);

// Widget values named from a definition.
void named_widget_values(const Json& def, const Json& values, Json& inputs);

// Widget values of a node nobody defined: object keys, or the names of the
// widget inputs that newer editors list with every node. Each value lands
// under its own name or not at all; false when positional values stay unnamed.
bool unnamed_widget_values(const Json& node, const Json& values, Json& inputs);

std::string node_title(const Json* written, const Json* def, const std::string& type);

}  // namespace ostrevan::workflow_detail
