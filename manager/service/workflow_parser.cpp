/*
 * Turns a ComfyUI file, either an editor graph or a prompt keyed by node id, into prompt form and
 * lists its parameters, image and video inputs and output nodes. parse_workflow reads the file and
 * hands it to workflow_to_prompt; a graph then goes through graph_to_prompt, which indexes nodes
 * and links, names the saved widget values by the node definitions and follows links back past
 * nodes that are not sent. The extraction functions read only the finished prompt and the
 * definitions. Most helpers return pointers into the caller's Json, so the workflow and the
 * definitions must stay alive and unchanged during a conversion.
 */
#include "manager/service/workflow_parser.h"

#include "manager/service/workflow_parser_builtin.h"

#include <QFile>

#include <algorithm>
#include <cctype>
#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ostrevan {

namespace {

// Litegraph node modes: 2 never runs (muted), 4 passes its inputs through.
constexpr int kModeMuted = 2;
constexpr int kModeBypassed = 4;

// Nodes that exist only in the editor and are never sent to the server.
constexpr std::array<std::string_view, 13> kFrontendOnlyTypes = {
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
constexpr std::array<std::string_view, 4> kControlValues = {"fixed", "increment", "decrement", "randomize"};

// Keys of object-form widget values that only the editor uses.
bool is_ui_only_widget_key(const std::string& key, const Json& value) {
    if (value.is_object()) return true;  // previews and their parameters
    if (key == "videopreview" || key == "audiopreview" || key == "preview" || key == "upload") return true;
    return key.rfind("choose ", 0) == 0;  // "choose video to upload" and the like
}

// Parsed once, on the first call, and kept for the life of the program, so pointers into it stay
// valid. A text that does not parse becomes an empty object, and lookups then simply find nothing.
const Json& builtin_definitions() {
    static const Json defs = parse_json(detail::builtin_node_definitions_text()).value_or(Json::object());
    return defs;
}

// Gives null for a value that is not an object as well as for a missing key, so lookups can be
// made on file data of any shape. The pointer leads into the object itself and lasts only as long
// as that does.
const Json* object_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

// A missing member and one that is not a string both read as empty, so callers treat the two
// alike.
std::string member_text(const Json& object, std::string_view key) {
    const Json* v = object_member(object, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A text of blanks only is emptied by the first erase, and the second then has nothing to remove.
// base() turns the reverse iterator into the position just after the last character kept.
std::string trimmed(std::string text) {
    const auto not_space = [](unsigned char c) { return !std::isspace(c); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
    text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
    return text;
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool is_frontend_only(const std::string& type) {
    return std::find(kFrontendOnlyTypes.begin(), kFrontendOnlyTypes.end(), type) != kFrontendOnlyTypes.end();
}

bool is_control_value(const Json& value) {
    if (value.is_boolean()) return true;  // older files wrote true
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return std::find(kControlValues.begin(), kControlValues.end(), text) != kControlValues.end();
}

// Includes the integers that is_big_integer recognises, so that value_type_of reports them as INT
// and not as STRING.
bool is_integer(const Json& value) {
    return value.is_number_integer() || is_big_integer(value);
}

// Node ids are numbers in graphs and texts in prompts.
std::string id_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    // Tested before the signed case because is_number_integer is also true for unsigned values;
    // one above the signed range would otherwise come out negative.
    if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
    if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Some files may hold an id as 12.0, which becomes "12" and matches a link that says 12;
        // 12.5 gives an empty text, which callers treat as no id. Below 9.0e15 a double holds
        // whole numbers exactly, so the cast neither rounds nor overflows.
        if (std::isfinite(d) && std::fabs(d) < 9.0e15 && d == std::floor(d)) {
            return std::to_string(static_cast<std::int64_t>(d));
        }
    }
    if (is_big_integer(value)) return big_integer_text(value);
    return {};
}

std::optional<std::int64_t> small_int(const Json& value) {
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

// A node definition: the one given by the server, else a built-in one.
const Json* find_definition(const Json& defs, const std::string& class_type) {
    if (class_type.empty()) return nullptr;
    // The server's definition wins; a built-in one is used only when the server has none for this
    // type, or has something that is not an object.
    if (const Json* d = object_member(defs, class_type); d && d->is_object()) return d;
    if (const Json* d = object_member(builtin_definitions(), class_type); d && d->is_object()) return d;
    return nullptr;
}

// The spec points into the definition it was read from, so the definition must outlive the list.
// Entries made by declared_inputs never hold a null spec.
struct InputSpec {
    std::string name;
    const Json* spec = nullptr;  // [type, config]
};

// The declared inputs, required then optional, in the server's input order
// (or the definition's key order where an older server gives none).
std::vector<InputSpec> declared_inputs(const Json& def, bool optional_too = true) {
    std::vector<InputSpec> out;
    const Json* input = object_member(def, "input");
    const Json* order = object_member(def, "input_order");
    for (std::string_view section : {std::string_view("required"), std::string_view("optional")}) {
        if (section == "optional" && !optional_too) break;
        const Json* specs = input ? object_member(*input, section) : nullptr;
        if (!specs || !specs->is_object()) continue;
        const Json* names = order ? object_member(*order, section) : nullptr;
        if (names && names->is_array()) {
            // A name without a spec is skipped, and a spec whose name is not in this list is left
            // out. The order matters beyond display: widget_slots matches saved values to inputs
            // by position alone.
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

// Looks in the required section first, so a name declared in both takes its required spec.
const Json* declared_input(const Json& def, const std::string& name) {
    const Json* input = object_member(def, "input");
    for (std::string_view section : {std::string_view("required"), std::string_view("optional")}) {
        const Json* specs = input ? object_member(*input, section) : nullptr;
        if (const Json* s = specs ? object_member(*specs, name) : nullptr) return s;
    }
    return nullptr;
}

// A spec that is empty or not an array gives null, which is neither a list nor a text, so such an
// input counts as no widget. The null is static because a reference to it is returned.
const Json& spec_type(const Json& spec) {
    static const Json none;
    return spec.is_array() && !spec.empty() ? spec.front() : none;
}

const Json& spec_config(const Json& spec) {
    static const Json empty = Json::object();
    return spec.is_array() && spec.size() > 1 && spec[1].is_object() ? spec[1] : empty;
}

// Only a JSON true sets a flag; 1 or "true" does not.
bool config_flag(const Json& config, std::string_view key) {
    const Json* v = object_member(config, key);
    return v && v->is_boolean() && v->get<bool>();
}

// Choices come in two forms: the list itself as the type, as in [["a", "b"], {}], or the type
// "COMBO" with the list under "options" in the config. With neither, the result is an empty list
// and not null.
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

// Tells which inputs have a value of their own in widgets_values. A socket type such as "MODEL"
// has none, and forceInput is tested first because it makes a socket even of an INT or a choice.
bool is_widget_input(const Json& spec) {
    const Json& type = spec_type(spec);
    if (config_flag(spec_config(spec), "forceInput")) return false;
    if (type.is_array()) return true;
    if (!type.is_string()) return false;
    const auto& t = type.get_ref<const std::string&>();
    return t == "INT" || t == "FLOAT" || t == "STRING" || t == "BOOLEAN" || t == "COMBO";
}

bool has_upload_widget(const Json& spec) {
    const Json& config = spec_config(spec);
    return config_flag(config, "image_upload") || config_flag(config, "video_upload") ||
           config_flag(config, "audio_upload") || config_flag(config, "animated_image_upload");
}

// The value a widget shows before anyone touches it.
Json widget_default(const Json& spec) {
    // A declared default comes first, then the first choice of a combo, then the zero value of the
    // basic type. Null means that there is nothing to show, and named_widget_values then leaves
    // the input out.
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

// One slot of a positional widgets_values list.
struct WidgetSlot {
    // A Value slot carries the input it belongs to. Control and Upload slots have neither name nor
    // spec: they only mark a place in the saved list that may have to be stepped over and never
    // reaches the prompt.
    enum Kind { Value, Control, Upload } kind = Value;
    std::string name;
    const Json* spec = nullptr;
};

// Lays out the positions in which the editor saves widget values. For a required INT seed, a MODEL
// and an INT steps, the result is Value seed, Control, Value steps: the socket takes no place, and
// the control follows its number directly.
std::vector<WidgetSlot> widget_slots(const Json& def) {
    std::vector<WidgetSlot> entries;
    bool upload = false;
    const Json* input = object_member(def, "input");
    const Json* required = input ? object_member(*input, "required") : nullptr;
    for (const InputSpec& in : declared_inputs(def)) {
        // Compares addresses, not contents: declared_inputs hands out pointers into this same
        // definition, so an equal pointer means that the entry came from the required section,
        // even if the optional one repeats the name.
        const bool is_required = required && object_member(*required, in.name) == in.spec;
        if (!is_required && upload) {
            // The editor adds the upload button after the last required input.
            entries.push_back({WidgetSlot::Upload, {}, nullptr});
            // Cleared so that the remaining optional inputs do not add the slot again. One is
            // added however many required inputs ask for an upload.
            upload = false;
        }
        if (!is_widget_input(*in.spec)) continue;
        entries.push_back({WidgetSlot::Value, in.name, in.spec});
        // Older editors gave every INT named seed or noise_seed the control
        // too; the value after it is skipped only when it is one.
        const bool seed_named = spec_type(*in.spec) == "INT" && (in.name == "seed" || in.name == "noise_seed");
        if (config_flag(spec_config(*in.spec), "control_after_generate") || seed_named) {
            entries.push_back({WidgetSlot::Control, {}, nullptr});
        }
        if (is_required && has_upload_widget(*in.spec)) upload = true;
    }
    if (upload) entries.push_back({WidgetSlot::Upload, {}, nullptr});
    return entries;
}

// ------------------------------------------------------------------ graph

struct Link {
    // The origin is the node id as id_text writes it, the same form as the keys of Graph, so the
    // two can be compared directly.
    std::string origin;
    std::int64_t origin_slot = 0;
};

// An index over one workflow for finding nodes by id, links by id and SetNodes by the name they
// store. It copies ids and links but keeps plain pointers to the nodes, so the workflow must
// outlive it. Malformed nodes and links are left out while it is built, and the lookups give null
// for whatever is not there.
class Graph {
public:
    explicit Graph(const Json& workflow) {
        static const Json no_nodes = Json::array();
        const Json* nodes = object_member(workflow, "nodes");
        if (!nodes || !nodes->is_array()) nodes = &no_nodes;
        for (const Json& node : *nodes) {
            if (!node.is_object()) continue;
            const Json* id = object_member(node, "id");
            if (!id) continue;
            std::string key = id_text(*id);
            if (key.empty()) continue;
            // Keeps the order of the file. An id that occurs twice is listed twice, while the map
            // keeps only the last node under it, so both rounds of a caller see the same node.
            order_.push_back(key);
            nodes_[key] = &node;
            if (member_text(node, "type") == "SetNode") {
                const Json* wv = object_member(node, "widgets_values");
                if (wv && wv->is_array() && !wv->empty() && wv->front().is_string()) {
                    // emplace does not replace, so the first SetNode of a name wins where several
                    // share it.
                    setters_.emplace(wv->front().get<std::string>(), &node);
                }
            }
        }
        if (const Json* links = object_member(workflow, "links"); links && links->is_array()) {
            for (const Json& l : *links) add_link(l);
        }
    }

    const std::vector<std::string>& order() const { return order_; }
    std::size_t size() const { return order_.size(); }

    const Json* node(const std::string& key) const {
        auto it = nodes_.find(key);
        return it == nodes_.end() ? nullptr : it->second;
    }

    const Link* link(const Json& link_id) const {
        // An unconnected input has a null link, which small_int does not read as a number, so it
        // ends here like an unknown id.
        auto id = small_int(link_id);
        if (!id) return nullptr;
        auto it = links_.find(*id);
        return it == links_.end() ? nullptr : &it->second;
    }

    const Json* setter(const std::string& name) const {
        auto it = setters_.find(name);
        return it == setters_.end() ? nullptr : it->second;
    }

private:
    // Links are saved as arrays or as objects. The array [7, 3, 1, 5, 0, "MODEL"] means link 7
    // from output 1 of node 3; what follows the third element is not needed, since the walk goes
    // from the consumer back to the origin. A link without a usable id or origin is dropped, and
    // an unreadable slot counts as 0.
    void add_link(const Json& l) {
        std::optional<std::int64_t> id;
        Link link;
        if (l.is_array() && l.size() >= 3) {
            id = small_int(l[0]);
            link.origin = id_text(l[1]);
            link.origin_slot = small_int(l[2]).value_or(0);
        } else if (l.is_object()) {
            if (const Json* v = object_member(l, "id")) id = small_int(*v);
            if (const Json* v = object_member(l, "origin_id")) link.origin = id_text(*v);
            if (const Json* v = object_member(l, "origin_slot")) link.origin_slot = small_int(*v).value_or(0);
        }
        if (id && !link.origin.empty()) links_[*id] = std::move(link);
    }

    std::vector<std::string> order_;
    std::unordered_map<std::string, const Json*> nodes_;
    std::unordered_map<std::int64_t, Link> links_;
    std::unordered_map<std::string, const Json*> setters_;
};

// A missing or unreadable mode counts as 0, which is neither muted nor bypassed, so the node is
// sent.
int node_mode(const Json& node) {
    const Json* m = object_member(node, "mode");
    return m ? static_cast<int>(small_int(*m).value_or(0)) : 0;
}

const Json* node_inputs(const Json& node) {
    const Json* inputs = object_member(node, "inputs");
    return inputs && inputs->is_array() ? inputs : nullptr;
}

const Json* input_slot(const Json& node, std::int64_t index) {
    const Json* inputs = node_inputs(node);
    // The index comes from the file and may be anything. The sign is tested before the cast, which
    // would turn -1 into a huge number.
    if (!inputs || index < 0 || static_cast<std::size_t>(index) >= inputs->size()) return nullptr;
    const Json& slot = (*inputs)[static_cast<std::size_t>(index)];
    return slot.is_object() ? &slot : nullptr;
}

// The name under which an input slot reaches the prompt.
std::string input_name(const Json& slot) {
    // The name of the attached widget goes before that of the slot, so that a linked input
    // replaces the widget value saved under the same name.
    if (const Json* w = object_member(slot, "widget"); w && w->is_object()) {
        std::string n = member_text(*w, "name");
        if (!n.empty()) return n;
    }
    return member_text(slot, "name");
}

// What an input slot resolves to after walking back over editor-only and
// bypassed nodes.
struct Source {
    // Linked uses origin and slot, Literal uses value. None means that nothing reaches the input,
    // and a widget value already set for it then stays.
    enum Kind { None, Linked, Literal } kind = None;
    std::string origin;
    std::int64_t slot = 0;
    Json value;
};

// Follows one input back to the node that really feeds it. If link 9 comes from a Reroute whose
// input holds link 4, and link 4 comes from output 1 of node 3, the result is Linked with "3" and
// 1. Throughout the walk, link and parent move together: parent is the node that link starts from.
Source resolve_input(const Graph& graph, const Json& consumer_slot) {
    const Json* link_id = object_member(consumer_slot, "link");
    const Link* link = link_id ? graph.link(*link_id) : nullptr;
    if (!link) return {};
    // Taken once from the first consumer and kept for the whole walk, so a reroute on the way,
    // whose own type may be a wildcard, does not change what a bypassed node is asked for.
    const std::string want_type = member_text(consumer_slot, "type");
    const Json* parent = graph.node(link->origin);
    // Each step moves to another node; a cycle of editor-only nodes ends here.
    for (std::size_t guard = 0; guard <= graph.size() + 1; ++guard) {
        // A link may name a node that the file does not contain.
        if (!parent) return {};
        const std::string type = member_text(*parent, "type");
        if (type == "PrimitiveNode") {
            const Json* wv = object_member(*parent, "widgets_values");
            // A primitive is never sent, so its value goes straight into the consumer. Only the
            // first entry is the value; others, such as a control setting, are ignored.
            if (wv && wv->is_array() && !wv->empty()) return {Source::Literal, {}, 0, wv->front()};
            return {};
        }
        if (type == "GetNode") {
            // A GetNode has no incoming link of its own. Its first widget value is a name, the
            // SetNode storing that name is looked up, and the walk goes on from the link into that
            // node's first input.
            const Json* wv = object_member(*parent, "widgets_values");
            const Json* setter = wv && wv->is_array() && !wv->empty() && wv->front().is_string()
                                     ? graph.setter(wv->front().get<std::string>())
                                     : nullptr;
            const Json* slot = setter ? input_slot(*setter, 0) : nullptr;
            const Json* next = slot ? object_member(*slot, "link") : nullptr;
            link = next ? graph.link(*next) : nullptr;
            if (!link) return {};
            parent = graph.node(link->origin);
            continue;
        }
        if (is_frontend_only(type)) {
            // A reroute passes on what reaches its input of the same index.
            const Json* slot = input_slot(*parent, link->origin_slot);
            // A SetNode whose own output is linked is passed in the same way. An input without a
            // link ends the walk with nothing.
            const Json* next = slot ? object_member(*slot, "link") : nullptr;
            link = next ? graph.link(*next) : nullptr;
            if (!link) return {};
            parent = graph.node(link->origin);
            continue;
        }
        if (node_mode(*parent) == kModeBypassed) {
            // The consumer takes the bypassed node's input of its own type,
            // trying the input at the output's index first.
            const Json* inputs = node_inputs(*parent);
            // With output 1 and three inputs the order tried is 1, 0, 1, 2; the repeat does no
            // harm, as it would fail the same type test again. An index beyond the inputs is
            // skipped by input_slot.
            std::vector<std::int64_t> candidates{link->origin_slot};
            for (std::size_t i = 0; inputs && i < inputs->size(); ++i) candidates.push_back(static_cast<std::int64_t>(i));
            bool found = false;
            for (std::int64_t candidate : candidates) {
                const Json* slot = input_slot(*parent, candidate);
                if (!slot || member_text(*slot, "type") != want_type) continue;
                found = true;
                const Json* next = object_member(*slot, "link");
                link = next ? graph.link(*next) : nullptr;
                // The first input of the right type decides. When it is not connected the result
                // is None, and no later input of that type is tried.
                if (!link) return {};
                parent = graph.node(link->origin);
                break;
            }
            // Names the bypassed node itself as the origin. As that node is not in the prompt, the
            // last pass of graph_to_prompt removes the link.
            if (!found) return {Source::Linked, link->origin, link->origin_slot, {}};
            continue;
        }
        // A muted node is returned like any other, and its link too is removed by that last pass.
        return {Source::Linked, link->origin, link->origin_slot, {}};
    }
    return {};
}

// Widget values named from a definition.
void named_widget_values(const Json& def, const Json& values, Json& inputs) {
    // Values saved by name need no counting. Keys that the definition does not declare as widgets
    // are dropped, and declared widgets missing from the object get their defaults.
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
    // Anything but an array, such as the null passed for a node without saved values, counts as an
    // empty list, so each widget that has a default gets it.
    const bool positional = values.is_array();
    std::size_t i = 0;
    const std::size_t count = positional ? values.size() : 0;
    // Walks the expected slots and the saved list side by side, where i moves only when an entry
    // is used up. For seed, Control, steps, the list [42, "randomize", 20] gives seed 42 and steps
    // 20; the list [42, 20] gives the same, because 20 is no control value and stays for the next
    // slot.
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
            // The upload button is saved as a text or null. Another kind of value belongs to the
            // next widget and must not be used up here, or all later values would move by one.
            if (i < count && (values[i].is_string() || values[i].is_null())) ++i;
            break;
        }
    }
}

// Widget values of a node nobody defined: object keys, or the positions of
// the widget inputs that newer editors list with every node.
void unnamed_widget_values(const Json& node, const Json& values, Json& inputs) {
    // The keys already are the input names, so only the editor's own entries have to be left out.
    if (values.is_object()) {
        for (auto it = values.begin(); it != values.end(); ++it) {
            if (!is_ui_only_widget_key(it.key(), it.value())) inputs[it.key()] = it.value();
        }
        return;
    }
    if (!values.is_array()) return;
    std::vector<std::string> names;
    // Collects the names in the order of the slots, which is taken as the order of the saved
    // values. Plain sockets have no widget and are passed over.
    if (const Json* entries = node_inputs(node)) {
        for (const Json& slot : *entries) {
            const Json* w = slot.is_object() ? object_member(slot, "widget") : nullptr;
            if (w && w->is_object() && !member_text(*w, "name").empty()) names.push_back(member_text(*w, "name"));
        }
    }
    if (names.empty()) return;
    std::vector<const Json*> kept;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // With no definition to tell where controls stand, a control word is skipped only directly
        // after an integer: [7, "fixed", 0.5] keeps 7 and 0.5. A boolean is not skipped, although
        // is_control_value accepts it, since here it may be a widget's real value.
        if (i > 0 && is_integer(values[i - 1]) && values[i].is_string() && is_control_value(values[i])) continue;
        kept.push_back(&values[i]);
    }
    // Only an exact match is trusted; anything else would misname values.
    if (kept.size() != names.size()) return;
    for (std::size_t i = 0; i < names.size(); ++i) inputs[names[i]] = *kept[i];
}

std::string node_title(const Json& node, const Json* def, const std::string& type) {
    // A title of blanks counts as none, but one that is used keeps its blanks. After it come the
    // definition's display name and the type.
    std::string title = member_text(node, "title");
    if (!trimmed(title).empty()) return title;
    if (def) {
        std::string display = member_text(*def, "display_name");
        if (!display.empty()) return display;
    }
    return type;
}

// Numeric ids in numeric order, then any others in text order.
bool prompt_key_less(const std::string& a, const std::string& b) {
    // The whole text must be an unsigned number, so "-1" and "12:3" are ordered as text. Comparing
    // as numbers puts "9" before "10", which text order would not.
    auto number = [](const std::string& s) -> std::optional<std::uint64_t> {
        std::uint64_t v = 0;
        auto res = std::from_chars(s.data(), s.data() + s.size(), v);
        if (res.ec != std::errc() || res.ptr != s.data() + s.size() || s.empty()) return std::nullopt;
        return v;
    };
    auto na = number(a), nb = number(b);
    if (na && nb) return *na < *nb;
    // When only one of the two is a number, that one comes first.
    if (na || nb) return na.has_value();
    return a < b;
}

// Builds the prompt in two passes: the first writes each node that is sent with its widget values
// and links, the second removes links whose origin was not written. Definitions may be missing for
// some or all types; such nodes are filled from what the graph itself tells.
Json graph_to_prompt(const Json& workflow, const Json& defs) {
    Graph graph(workflow);
    std::vector<std::string> keys;
    for (const std::string& key : graph.order()) {
        const Json& node = *graph.node(key);
        const std::string type = member_text(node, "type");
        if (type.empty() || is_frontend_only(type)) continue;
        const int mode = node_mode(node);
        // These nodes get no entry of their own, but they stay in the graph index, because
        // resolve_input still has to walk through the bypassed ones.
        if (mode == kModeMuted || mode == kModeBypassed) continue;
        keys.push_back(key);
    }
    std::stable_sort(keys.begin(), keys.end(), prompt_key_less);

    Json prompt = Json::object();
    std::vector<std::pair<std::string, std::string>> linked;  // node key, input name
    for (const std::string& key : keys) {
        const Json& node = *graph.node(key);
        const std::string type = member_text(node, "type");
        const Json* def = find_definition(defs, type);
        static const Json no_values;
        const Json* values = object_member(node, "widgets_values");
        Json inputs = Json::object();
        // A known node is filled even without saved values, as the definition supplies defaults.
        // An unknown one has only its saved values to go by.
        if (def) {
            named_widget_values(*def, values ? *values : no_values, inputs);
        } else if (values) {
            unnamed_widget_values(node, *values, inputs);
        }
        // Runs after the widget values on purpose: a link or a primitive's value overwrites the
        // widget value of the same name, so a saved steps of 20 becomes ["3", 0] when node 3 feeds
        // it.
        if (const Json* entries = node_inputs(node)) {
            for (const Json& slot : *entries) {
                if (!slot.is_object()) continue;
                const std::string name = input_name(slot);
                if (name.empty()) continue;
                Source source = resolve_input(graph, slot);
                if (source.kind == Source::Linked) {
                    inputs[name] = Json::array({source.origin, source.slot});
                    // Noted for the second pass, since the origin may be a node that comes later
                    // in the order and is not in the prompt yet.
                    linked.emplace_back(key, name);
                } else if (source.kind == Source::Literal) {
                    inputs[name] = std::move(source.value);
                }
            }
        }
        Json entry = Json::object();
        entry["inputs"] = std::move(inputs);
        entry["class_type"] = type;
        entry["_meta"] = Json::object({{"title", node_title(node, def, type)}});
        prompt[key] = std::move(entry);
    }
    // A link into a node that is not sent (muted, or a bypass with nothing
    // of the right type) is dropped, as the server would reject it.
    for (const auto& [key, name] : linked) {
        Json& inputs = prompt[key]["inputs"];
        auto it = inputs.find(name);
        // The input may no longer be the link noted: another slot of the same name can have put a
        // literal there, or an earlier round can have erased it.
        if (it == inputs.end() || !it->is_array() || it->size() != 2 || !(*it)[0].is_string()) continue;
        if (!prompt.contains((*it)[0].get<std::string>())) inputs.erase(name);
    }
    return prompt;
}

bool looks_like_api_node(const Json& node) {
    return node.is_object() && node.contains("class_type");
}

// The title is returned without surrounding blanks; a missing or blank one falls back to the class
// type, so records have a title whenever the node has a type.
std::string prompt_node_title(const Json& node) {
    if (const Json* meta = object_member(node, "_meta"); meta && meta->is_object()) {
        std::string t = trimmed(member_text(*meta, "title"));
        if (!t.empty()) return t;
    }
    return member_text(node, "class_type");
}

Json value_type_of(const Json& value) {
    if (value.is_boolean()) return "BOOLEAN";
    if (is_integer(value)) return "INT";
    if (value.is_number_float()) return "FLOAT";
    return "STRING";
}

// A definition settles the question, and one without the flag means no. Only undefined types are
// judged by name, without regard to case: "save" or "videocombine" may stand anywhere, "preview"
// only at the start.
bool is_output_node(const Json& defs, const std::string& class_type) {
    if (const Json* def = find_definition(defs, class_type)) {
        const Json* flag = object_member(*def, "output_node");
        return flag && flag->is_boolean() && flag->get<bool>();
    }
    const std::string lower = lowered(class_type);
    return lower.find("save") != std::string::npos || lower.rfind("preview", 0) == 0 ||
           lower.find("videocombine") != std::string::npos;
}

// The fields that identify a node, shared by the lists of outputs, image inputs and video inputs;
// callers may add their own.
Json node_record(const std::string& key, const Json& node) {
    Json r = Json::object();
    r["node_key"] = key;
    r["node_title"] = prompt_node_title(node);
    r["node_type"] = member_text(node, "class_type");
    return r;
}

Json find_outputs(const Json& prompt, const Json& defs) {
    Json out = Json::array();
    if (!prompt.is_object()) return out;
    for (auto it = prompt.begin(); it != prompt.end(); ++it) {
        if (!it.value().is_object()) continue;
        if (is_output_node(defs, member_text(it.value(), "class_type"))) out.push_back(node_record(it.key(), it.value()));
    }
    return out;
}

}  // namespace

// A prompt is an object too, so the test needs an array called "nodes" that holds only objects, at
// least one of them with a type. An empty array says nothing by itself and counts only beside
// "links".
bool is_workflow_format(const Json& value) {
    if (!value.is_object()) return false;
    const Json* nodes = object_member(value, "nodes");
    if (!nodes || !nodes->is_array()) return false;
    bool typed = false;
    for (const Json& node : *nodes) {
        if (!node.is_object()) return false;
        if (node.contains("type")) typed = true;
    }
    return typed || (nodes->empty() && value.contains("links"));
}

// The graph format is tested first and is the only one that needs the definitions. A prompt is
// returned as it is, and one member with a class_type is enough to recognise it. The error is
// written only on failure.
std::optional<Json> workflow_to_prompt(const Json& workflow, const Json& node_definitions, QString* error) {
    auto fail = [error](const QString& why) -> std::optional<Json> {
        if (error) *error = why;
        return std::nullopt;
    };
    if (!workflow.is_object()) return fail(QStringLiteral("The workflow is not a JSON object."));
    if (is_workflow_format(workflow)) return graph_to_prompt(workflow, node_definitions);
    // An empty object is a valid prompt without nodes; the loop below would find no node in it and
    // report an error.
    if (workflow.empty()) return Json::object();
    for (auto it = workflow.begin(); it != workflow.end(); ++it) {
        if (looks_like_api_node(it.value())) return workflow;
    }
    return fail(QStringLiteral("The file is neither a ComfyUI workflow nor a prompt."));
}

// Makes one record for each input that holds a plain value, which is what a user can change. Works
// on prompts from either format, and without definitions it still lists the values, only without
// choices and limits.
Json extract_params(const Json& prompt, const Json& node_definitions) {
    Json params = Json::array();
    if (!prompt.is_object()) return params;
    for (auto it = prompt.begin(); it != prompt.end(); ++it) {
        const Json& node = it.value();
        if (!node.is_object()) continue;
        const Json* inputs = object_member(node, "inputs");
        if (!inputs || !inputs->is_object()) continue;
        const std::string type = member_text(node, "class_type");
        const std::string title = prompt_node_title(node);
        const Json* def = find_definition(node_definitions, type);
        const bool loader = lowered(type).find("load") != std::string::npos;
        for (auto in = inputs->begin(); in != inputs->end(); ++in) {
            const Json& value = in.value();
            // An array is a link to another node, as in ["3", 0], so its value is not set here.
            if (value.is_array() || value.is_object() || value.is_null()) continue;
            // Of the binary values, only those that is_big_integer accepts are numbers worth
            // listing.
            if (value.is_binary() && !is_big_integer(value)) continue;
            const Json* spec = def ? declared_input(*def, in.key()) : nullptr;
            // The server ignores inputs that the node does not declare (the
            // upload button that older editors wrote, for one).
            if (def && !spec) continue;
            // Without a definition, the same upload entry is recognised by its name, and only on
            // types with "load" in theirs, so that an input called "upload" on other nodes is
            // still listed.
            if (!def && loader && in.key() == "upload") continue;
            Json record = Json::object();
            record["node_key"] = it.key();
            record["input_name"] = in.key();
            record["node_title"] = title;
            record["node_type"] = type;
            Json options = Json::array();
            // Left null when no limit is declared, so each record has the same keys.
            Json min_val, max_val;
            if (spec) {
                if (is_combo(*spec)) {
                    record["value_type"] = "COMBO";
                    options = combo_options(*spec);
                } else {
                    const Json& t = spec_type(*spec);
                    // The declared type goes before that of the value: a FLOAT input holding 1 is
                    // reported as FLOAT, not INT. The value decides only when the spec has no
                    // readable type.
                    record["value_type"] = t.is_string() ? Json(qstr(t.get<std::string>()).toUpper().toStdString())
                                                         : value_type_of(value);
                }
                const Json& config = spec_config(*spec);
                if (const Json* v = object_member(config, "min")) min_val = *v;
                if (const Json* v = object_member(config, "max")) max_val = *v;
            } else {
                record["value_type"] = value_type_of(value);
            }
            // This is the value found in the prompt, not the default that the definition declares.
            record["default_value"] = value;
            record["options"] = std::move(options);
            record["min_val"] = std::move(min_val);
            record["max_val"] = std::move(max_val);
            params.push_back(std::move(record));
        }
    }
    return params;
}

// Finds image loaders by name without regard to case, so "LoadImageMask" counts as well. The image
// must be a text: one that comes through a link is an array and is left out, as there is no file
// name to replace.
Json find_image_inputs(const Json& prompt) {
    Json out = Json::array();
    if (!prompt.is_object()) return out;
    for (auto it = prompt.begin(); it != prompt.end(); ++it) {
        const Json& node = it.value();
        if (!node.is_object()) continue;
        if (lowered(member_text(node, "class_type")).find("loadimage") == std::string::npos) continue;
        const Json* inputs = object_member(node, "inputs");
        const Json* image = inputs ? object_member(*inputs, "image") : nullptr;
        if (!image || !image->is_string()) continue;
        Json r = node_record(it.key(), node);
        r["current_image"] = *image;
        out.push_back(std::move(r));
    }
    return out;
}

// Only the class type is tested, so a video loader is listed even when its inputs are linked or
// missing, and no current file is recorded.
Json find_video_inputs(const Json& prompt) {
    Json out = Json::array();
    if (!prompt.is_object()) return out;
    for (auto it = prompt.begin(); it != prompt.end(); ++it) {
        const Json& node = it.value();
        if (!node.is_object()) continue;
        if (lowered(member_text(node, "class_type")).find("loadvideo") == std::string::npos) continue;
        out.push_back(node_record(it.key(), node));
    }
    return out;
}

// Gives nothing when the file cannot be read or is of neither format; the error text then comes
// from the step that failed. Missing definitions are no failure, they only make the result poorer.
std::optional<Json> parse_workflow(const QString& path, const Json& node_definitions, QString* error) {
    std::string why;
    std::optional<Json> workflow = read_json_file(path, &why);
    if (!workflow) {
        if (error) *error = QStringLiteral("Cannot read %1: %2").arg(path, qstr(why));
        return std::nullopt;
    }
    std::optional<Json> prompt = workflow_to_prompt(*workflow, node_definitions, error);
    if (!prompt) return std::nullopt;
    Json result = Json::object();
    result["params"] = extract_params(*prompt, node_definitions);
    result["image_inputs"] = find_image_inputs(*prompt);
    result["video_inputs"] = find_video_inputs(*prompt);
    result["outputs"] = find_outputs(*prompt, node_definitions);
    // Moved only now, because the four lists above are read from the prompt and would find it
    // empty afterwards.
    result["prompt"] = std::move(*prompt);
    // Keys in the documented order.
    Json ordered = Json::object();
    for (const char* key : {"prompt", "params", "image_inputs", "video_inputs", "outputs"}) {
        ordered[key] = std::move(result[key]);
    }
    return ordered;
}

}  // namespace ostrevan
