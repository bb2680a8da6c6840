#include "manager/workflows/workflow_parser.h"

#include "manager/app/files.h"
#include "manager/app/logging.h"
#include "manager/workflows/workflow_parser_builtin.h"

#include <QFile>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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

const Json& builtin_definitions() {
    static const Json defs = parse_json(detail::builtin_node_definitions_text()).value_or(Json::object());
    return defs;
}

const Json* object_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

std::string member_text(const Json& object, std::string_view key) {
    const Json* v = object_member(object, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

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

bool is_integer(const Json& value) {
    return value.is_number_integer() || is_big_integer(value);
}

// Node ids are numbers in graphs and texts in prompts.
std::string id_text(const Json& value) {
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
    if (const Json* d = object_member(defs, class_type); d && d->is_object()) return d;
    if (const Json* d = object_member(builtin_definitions(), class_type); d && d->is_object()) return d;
    return nullptr;
}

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

const Json& spec_type(const Json& spec) {
    static const Json none;
    return spec.is_array() && !spec.empty() ? spec.front() : none;
}

const Json& spec_config(const Json& spec) {
    static const Json empty = Json::object();
    return spec.is_array() && spec.size() > 1 && spec[1].is_object() ? spec[1] : empty;
}

bool config_flag(const Json& config, std::string_view key) {
    const Json* v = object_member(config, key);
    return v && v->is_boolean() && v->get<bool>();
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

bool has_upload_widget(const Json& spec) {
    const Json& config = spec_config(spec);
    return config_flag(config, "image_upload") || config_flag(config, "video_upload") ||
           config_flag(config, "audio_upload") || config_flag(config, "animated_image_upload");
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

// One slot of a positional widgets_values list.
struct WidgetSlot {
    enum Kind { Value, Control, Upload } kind = Value;
    std::string name;
    const Json* spec = nullptr;
};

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

// ------------------------------------------------------------------ graph

int node_mode(const Json& node) {
    const Json* m = object_member(node, "mode");
    return m ? static_cast<int>(small_int(*m).value_or(0)) : 0;
}

const Json* node_inputs(const Json& node) {
    const Json* inputs = object_member(node, "inputs");
    return inputs && inputs->is_array() ? inputs : nullptr;
}

const Json* node_array(const Json& object, std::string_view key) {
    const Json* list = object_member(object, key);
    return list && list->is_array() ? list : nullptr;
}

// The name under which an input slot reaches the prompt.
std::string input_name(const Json& slot) {
    if (const Json* w = object_member(slot, "widget"); w && w->is_object()) {
        std::string n = member_text(*w, "name");
        if (!n.empty()) return n;
    }
    return member_text(slot, "name");
}

// Subgraph definitions are named by UUIDs; a node type of that shape is an
// instance even when its definition is gone.
bool is_uuid(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// Group nodes of older editors: "workflow>name" or "workflow/name".
std::optional<std::string> group_node_name(const std::string& type) {
    for (std::string_view prefix : {std::string_view("workflow>"), std::string_view("workflow/")}) {
        if (type.size() > prefix.size() && type.compare(0, prefix.size(), prefix) == 0) {
            return type.substr(prefix.size());
        }
    }
    return std::nullopt;
}

QString quoted(const std::string& text) {
    return QStringLiteral("\"%1\"").arg(qstr(text));
}

// Places by key, where keys (node and link ids) are nearly always small
// whole numbers: those index a vector, which stays in the cache where a
// table of thousands of strings does not; any other key goes to a hash table.
template <class Key>
class IdIndex {
public:
    // Numbers up to a few times the expected count are kept in the vector.
    void expect(std::size_t count) { limit_ = std::max(limit_, count * 4 + 1024); }

    int find(const Key& key) const {
        if (const auto k = dense_key(key)) return *k < dense_.size() ? dense_[*k] : -1;
        auto it = other_.find(key);
        return it == other_.end() ? -1 : it->second;
    }
    bool contains(const Key& key) const { return find(key) >= 0; }

    void set(const Key& key, int place) {
        if (const auto k = dense_key(key)) {
            if (*k >= dense_.size()) dense_.resize(std::max(*k + 1, dense_.size() * 2), -1);
            dense_[*k] = place;
        } else {
            other_[key] = place;
        }
    }

private:
    // The vector's slot of a key: the number itself, written plainly.
    std::optional<std::size_t> dense_key(const std::string& key) const {
        if (key.empty() || key.size() > 9 || (key[0] == '0' && key.size() > 1)) return std::nullopt;
        std::size_t v = 0;
        for (char c : key) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<std::size_t>(c - '0');
        }
        return v < limit_ ? std::optional<std::size_t>(v) : std::nullopt;
    }
    std::optional<std::size_t> dense_key(std::int64_t key) const {
        return key >= 0 && static_cast<std::uint64_t>(key) < limit_ ? std::optional<std::size_t>(key)
                                                                    : std::nullopt;
    }

    std::size_t limit_ = 1024;
    std::vector<int> dense_;  // -1: no such key
    std::unordered_map<Key, int> other_;
};

// The flattened graph: every node of the root, of the subgraph instances and
// of the group nodes, with path ids, and every input wired to the node and
// output slot it reads. Instance edges become boundary nodes whose output k
// passes their input k on, so links through subgraphs resolve like reroutes.
struct Ref {
    int node = -1;
    std::int64_t slot = 0;
};

struct FlatInput {
    std::string name;
    std::string type;
    Ref source;
    const Json* literal = nullptr;  // a widget value promoted onto a subgraph input
};

struct FlatNode {
    std::string id;
    std::string type;
    const Json* json = nullptr;     // the node as written; null for a boundary
    const Json* widgets = nullptr;  // its widget values (a group node's share)
    const Json* title = nullptr;    // its `title`, if it has one
    int mode = 0;
    bool boundary = false;
    bool passes_on = false;  // a reader walks on through it (set once all nodes are in)
    std::vector<FlatInput> inputs;
    std::vector<std::pair<std::string, const Json*>> promoted;  // widget name, value
};

// What an input resolves to after walking back over editor-only, boundary
// and bypassed nodes. The origin is a flat node and the value lives in the
// workflow (or in the graph's widget shares), so a result is small to keep.
struct Source {
    enum Kind { None, Linked, Literal } kind = None;
    int origin = -1;
    std::int64_t slot = 0;
    const Json* value = nullptr;
};

class FlatGraph {
public:
    FlatGraph(const Json& workflow, const Json& defs) : defs_(defs) {
        collect_subgraphs(workflow, 0);
        if (const Json* extra = object_member(workflow, "extra")) {
            if (const Json* groups = object_member(*extra, "groupNodes"); groups && groups->is_object()) {
                group_nodes_ = groups;
            }
        }
        root_ = &workflow;
    }

    // False, with the reason in `error`, when an instance cannot be expanded.
    bool build(QString* error) {
        add_graph(*root_, {}, -1, -1, 0);
        if (!error_.isEmpty()) {
            if (error) *error = error_;
            return false;
        }
        // Walks remember each step over a node that passes its inputs on:
        // about one an input of such nodes, sized once so that thousands of
        // walks do not rehash the table.
        std::size_t walked = 0;
        for (FlatNode& n : nodes_) {
            n.passes_on = n.boundary || is_frontend_only(n.type) || n.mode == kModeBypassed;
            if (n.passes_on) walked += std::max<std::size_t>(n.inputs.size(), 1);
        }
        memo_.reserve(walked);
        return true;
    }

    const std::vector<FlatNode>& nodes() const { return nodes_; }
    const QStringList& warnings() const { return warnings_; }

    Source resolve(const FlatInput& input) {
        if (input.literal) return {Source::Literal, -1, 0, input.literal};
        Ref ref = input.source;
        if (ref.node < 0) return {};
        // Most inputs read a node that runs: one step, not worth remembering.
        if (!nodes_[static_cast<std::size_t>(ref.node)].passes_on)
            return {Source::Linked, ref.node, ref.slot, nullptr};
        const std::string& want = input.type;
        const std::uint64_t want_id = type_id(want);
        std::vector<std::uint64_t> visited;
        Source result;
        // Each step moves to another slot; a cycle ends at the guard.
        for (std::size_t guard = 0;; ++guard) {
            if (ref.node < 0 || guard > nodes_.size() * 2 + 2) break;
            // Slots and types that do not fit the key are walked without memo.
            const bool keyed = ref.slot >= 0 && ref.slot < 0xffff && want_id < 0xffff;
            const std::uint64_t key = (static_cast<std::uint64_t>(ref.node) << 32) |
                                      (static_cast<std::uint64_t>(ref.slot) << 16) | want_id;
            if (keyed) {
                if (auto hit = memo_.find(key); hit != memo_.end()) {
                    result = hit->second;
                    break;
                }
                visited.push_back(key);
            }
            const FlatNode& n = nodes_[static_cast<std::size_t>(ref.node)];
            if (n.boundary ||
                (is_frontend_only(n.type) && n.type != "PrimitiveNode" && n.type != "GetNode")) {
                // A reroute or an instance edge passes on its input of the same index.
                const FlatInput* in = input_at(n, ref.slot);
                if (in && in->literal) {
                    result = {Source::Literal, -1, 0, in->literal};
                    break;
                }
                if (!in) break;
                ref = in->source;
                continue;
            }
            if (n.type == "PrimitiveNode") {
                if (n.widgets && n.widgets->is_array() && !n.widgets->empty()) {
                    result = {Source::Literal, -1, 0, &n.widgets->front()};
                }
                break;
            }
            if (n.type == "GetNode") {
                const int setter = setter_of(n);
                const FlatInput* in =
                    setter >= 0 ? input_at(nodes_[static_cast<std::size_t>(setter)], 0) : nullptr;
                if (!in) break;
                ref = in->source;
                continue;
            }
            if (n.mode == kModeBypassed) {
                // The consumer takes the bypassed node's input of its own type,
                // trying the input at the output's index first.
                const FlatInput* chosen = nullptr;
                if (const FlatInput* same = input_at(n, ref.slot); same && same->type == want) chosen = same;
                for (std::size_t i = 0; !chosen && i < n.inputs.size(); ++i) {
                    if (n.inputs[i].type == want) chosen = &n.inputs[i];
                }
                if (chosen) {
                    if (chosen->literal) {
                        result = {Source::Literal, -1, 0, chosen->literal};
                        break;
                    }
                    ref = chosen->source;
                    continue;
                }
            }
            result = {Source::Linked, ref.node, ref.slot, nullptr};
            break;
        }
        for (std::uint64_t key : visited) memo_.emplace(key, result);
        return result;
    }

private:
    struct LinkEnds {
        std::int64_t id = 0;
        std::string origin;
        std::int64_t origin_slot = 0;
        std::string target;
        std::int64_t target_slot = 0;
        std::string type;
    };

    // One graph level: the root, or the inside of one instance.
    struct Scope {
        std::string prefix;                 // "" at the root, "<instance path>:" inside
        int in_edge = -1;                   // the definition's input node (-10)
        int out_edge = -1;                  // the definition's output node (-20)
        IdIndex<std::string> local;         // id as written -> flat node
        std::vector<LinkEnds> links;        // in the order written, one per id
        IdIndex<std::int64_t> link_places;  // link id -> place in `links`
        std::unordered_set<std::int64_t> dropped;

        QString where() const {
            return prefix.empty()
                       ? QString()
                       : QStringLiteral(" inside node %1").arg(qstr(prefix.substr(0, prefix.size() - 1)));
        }
    };

    struct Expansion {
        const Json* node = nullptr;
        std::string local;
        const Json* subgraph = nullptr;  // a subgraph instance
        const Json* group = nullptr;     // or a group node
        std::string subgraph_id;
        int in_edge = -1;
        int out_edge = -1;
    };

    void collect_subgraphs(const Json& graph, int depth) {
        const Json* definitions = object_member(graph, "definitions");
        const Json* list = definitions ? node_array(*definitions, "subgraphs") : nullptr;
        if (!list || depth > 32) return;
        for (const Json& def : *list) {
            const std::string id = def.is_object() ? id_text(def.value("id", Json())) : std::string();
            if (id.empty()) continue;
            subgraphs_.emplace(id, &def);
            collect_subgraphs(def, depth + 1);
        }
    }

    const Json* subgraph(const std::string& type) const {
        auto it = subgraphs_.find(type);
        return it == subgraphs_.end() ? nullptr : it->second;
    }

    const Json* group_entry(const std::string& name) const {
        const Json* entry = group_nodes_ ? object_member(*group_nodes_, name) : nullptr;
        return entry && entry->is_object() ? entry : nullptr;
    }

    int add_node(FlatNode node) {
        nodes_.push_back(std::move(node));
        return static_cast<int>(nodes_.size() - 1);
    }

    std::uint64_t type_id(const std::string& type) {
        return type_ids_.emplace(type, static_cast<std::uint64_t>(type_ids_.size())).first->second;
    }

    static const FlatInput* input_at(const FlatNode& n, std::int64_t slot) {
        if (slot < 0 || static_cast<std::size_t>(slot) >= n.inputs.size()) return nullptr;
        return &n.inputs[static_cast<std::size_t>(slot)];
    }

    int setter_of(const FlatNode& getter) {
        if (!getter.widgets || !getter.widgets->is_array() || getter.widgets->empty() ||
            !getter.widgets->front().is_string()) {
            return -1;
        }
        if (!setters_ready_) {
            for (std::size_t i = 0; i < nodes_.size(); ++i) {
                const FlatNode& n = nodes_[i];
                if (n.type == "SetNode" && n.widgets && n.widgets->is_array() && !n.widgets->empty() &&
                    n.widgets->front().is_string()) {
                    setters_.emplace(n.widgets->front().get<std::string>(), static_cast<int>(i));
                }
            }
            setters_ready_ = true;
        }
        auto it = setters_.find(getter.widgets->front().get<std::string>());
        return it == setters_.end() ? -1 : it->second;
    }

    void warn(const QString& text) { warnings_ << text; }

    void fail(const QString& text) {
        if (error_.isEmpty()) error_ = text;
    }

    void read_links(const Json& graph, Scope& scope) {
        const Json* links = node_array(graph, "links");
        if (!links) return;
        scope.links.reserve(links->size());
        scope.link_places.expect(links->size());
        const auto exists = [&](const std::string& id, const char* edge, int edge_node) {
            return scope.local.contains(id) || (edge_node >= 0 && id == edge);
        };
        for (const Json& l : *links) {
            std::optional<std::int64_t> id;
            LinkEnds ends;
            if (l.is_array() && l.size() >= 3) {
                id = small_int(l[0]);
                ends.origin = id_text(l[1]);
                ends.origin_slot = small_int(l[2]).value_or(0);
                if (l.size() >= 5) {
                    ends.target = id_text(l[3]);
                    ends.target_slot = small_int(l[4]).value_or(0);
                }
                if (l.size() >= 6 && l[5].is_string()) ends.type = l[5].get<std::string>();
            } else if (l.is_object()) {
                // One pass over the keys: link objects are many in large subgraphs.
                for (auto it = l.begin(); it != l.end(); ++it) {
                    const std::string& key = it.key();
                    if (key == "id") {
                        id = small_int(it.value());
                    } else if (key == "origin_id") {
                        ends.origin = id_text(it.value());
                    } else if (key == "origin_slot") {
                        ends.origin_slot = small_int(it.value()).value_or(0);
                    } else if (key == "target_id") {
                        ends.target = id_text(it.value());
                    } else if (key == "target_slot") {
                        ends.target_slot = small_int(it.value()).value_or(0);
                    } else if (key == "type" && it.value().is_string()) {
                        ends.type = it.value().get<std::string>();
                    }
                }
            }
            if (!id) continue;
            const bool origin_ok = exists(ends.origin, "-10", scope.in_edge);
            const bool target_ok = ends.target.empty() || exists(ends.target, "-20", scope.out_edge);
            if (!origin_ok || !target_ok) {
                warn(QStringLiteral(
                         "Link %1%2 joins node %3, which is not in the workflow; the link is left out.")
                         .arg(*id)
                         .arg(scope.where(), qstr(origin_ok ? ends.target : ends.origin)));
                scope.dropped.insert(*id);
                continue;
            }
            // A repeated id: the last one written holds.
            ends.id = *id;
            if (const int place = scope.link_places.find(*id); place >= 0) {
                scope.links[static_cast<std::size_t>(place)] = std::move(ends);
            } else {
                scope.link_places.set(*id, static_cast<int>(scope.links.size()));
                scope.links.push_back(std::move(ends));
            }
        }
    }

    Ref ref_of(const Scope& scope, const std::string& origin, std::int64_t slot) {
        if (scope.in_edge >= 0 && origin == "-10") {
            if (slot < 0 || static_cast<std::size_t>(slot) >=
                                nodes_[static_cast<std::size_t>(scope.in_edge)].inputs.size()) {
                warn(
                    QStringLiteral("A link%1 leaves subgraph input %2, which does not exist; it is left out.")
                        .arg(scope.where())
                        .arg(slot));
                return {};
            }
            return {scope.in_edge, slot};
        }
        const int node = scope.local.find(origin);
        return node < 0 ? Ref{} : Ref{node, slot};
    }

    // The link id an input slot names, if any.
    static std::optional<std::int64_t> link_of(const Json& slot) {
        const Json* link_id = object_member(slot, "link");
        if (!link_id || link_id->is_null()) return std::nullopt;
        return small_int(*link_id);
    }

    // Where the input at `index` of node `consumer` reads from, by its own link id.
    Ref source_of(Scope& scope, const Json& slot, std::string_view consumer, std::size_t index) {
        return source_of(scope, slot, link_of(slot), consumer, index);
    }

    // The same, for the link id already read from `slot`.
    Ref source_of(Scope& scope, const Json& slot, std::optional<std::int64_t> id, std::string_view consumer,
                  std::size_t index) {
        if (!id) return {};
        const int place = scope.link_places.find(*id);
        if (place < 0) {
            if (!scope.dropped.count(*id)) {
                warn(QStringLiteral(
                         "Input %1 of node %2 names link %3, which does not exist; it is left unconnected.")
                         .arg(quoted(input_name(slot)), qstr(scope.prefix + std::string(consumer)))
                         .arg(*id));
            }
            return {};
        }
        const LinkEnds& ends = scope.links[static_cast<std::size_t>(place)];
        if (!ends.target.empty() &&
            (ends.target != consumer || ends.target_slot != static_cast<std::int64_t>(index))) {
            warn(QStringLiteral("Link %1%2 names input slot %3 of node %4, but input %5 of node %6 holds it; "
                                "that input is used.")
                     .arg(*id)
                     .arg(scope.where())
                     .arg(ends.target_slot)
                     .arg(qstr(ends.target), quoted(input_name(slot)),
                          qstr(scope.prefix + std::string(consumer))));
        }
        return ref_of(scope, ends.origin, ends.origin_slot);
    }

    // An input slot read with its node, to be wired once the level's links are in.
    struct Unwired {
        int node = -1;
        std::size_t index = 0;
        const Json* slot = nullptr;
        std::int64_t link = 0;
    };

    // A node's inputs without their sources, and the links they name. Read
    // in the same pass as the rest of the node: in a large workflow the
    // nodes are out of the cache by the time a second pass would reach them.
    void read_inputs(const Json& node, int flat, std::vector<Unwired>& unwired) {
        const Json* entries = node_inputs(node);
        if (!entries) return;
        std::vector<FlatInput>& out = nodes_[static_cast<std::size_t>(flat)].inputs;
        out.reserve(entries->size());
        for (std::size_t i = 0; i < entries->size(); ++i) {
            const Json& slot = (*entries)[i];
            FlatInput in;
            if (slot.is_object()) {
                in.name = input_name(slot);
                in.type = member_text(slot, "type");
                if (const std::optional<std::int64_t> link = link_of(slot))
                    unwired.push_back({flat, i, &slot, *link});
            }
            out.push_back(std::move(in));
        }
    }

    // Adds the nodes of one graph level; gives the flat node of each id as written.
    IdIndex<std::string> add_graph(const Json& graph, const std::string& prefix, int in_edge, int out_edge,
                                   std::size_t outputs) {
        Scope scope;
        scope.prefix = prefix;
        scope.in_edge = in_edge;
        scope.out_edge = out_edge;
        std::vector<Unwired> unwired;
        std::vector<Expansion> pending;
        static const Json no_nodes = Json::array();
        const Json* list = node_array(graph, "nodes");
        if (list) {
            scope.local.expect(list->size());
            unwired.reserve(list->size() * 2);
            // Grown by at least double, so that many small subgraph levels
            // do not move every node each.
            if (nodes_.size() + list->size() > nodes_.capacity()) {
                nodes_.reserve(std::max(nodes_.size() + list->size(), nodes_.capacity() * 2));
            }
        }
        for (const Json& node : list ? *list : no_nodes) {
            if (!node.is_object()) continue;
            const Json* id = object_member(node, "id");
            const std::string local = id ? id_text(*id) : std::string();
            if (scope.local.contains(local)) continue;
            const std::string type = member_text(node, "type");
            if (local.empty()) {
                // Nothing can link to it and the prompt cannot name it, but
                // readers of the nodes still see it.
                FlatNode n;
                n.type = type;
                n.json = &node;
                n.widgets = object_member(node, "widgets_values");
                n.title = object_member(node, "title");
                n.mode = node_mode(node);
                add_node(std::move(n));
                continue;
            }
            const std::string path = prefix + local;
            const int mode = node_mode(node);
            const std::optional<std::string> group_name = group_node_name(type);
            const bool instance = subgraph(type) || is_uuid(type) || group_name;
            if (instance && mode != kModeMuted && mode != kModeBypassed) {
                Expansion e;
                e.node = &node;
                e.local = local;
                if (group_name) {
                    e.group = group_entry(*group_name);
                    if (!e.group) {
                        fail(QStringLiteral(
                                 "Node %1 is the group node %2, but the workflow holds no definition for it.")
                                 .arg(qstr(path), quoted(type)));
                        return scope.local;
                    }
                } else {
                    e.subgraph = subgraph(type);
                    e.subgraph_id = type;
                    if (!e.subgraph) {
                        fail(QStringLiteral("Node %1 is an instance of subgraph %2, but the workflow holds "
                                            "no definition for it.")
                                 .arg(qstr(path), quoted(type)));
                        return scope.local;
                    }
                    if (std::find(stack_.begin(), stack_.end(), type) != stack_.end()) {
                        fail(QStringLiteral("Node %1 is an instance of subgraph %2, which contains itself.")
                                 .arg(qstr(path), quoted(type)));
                        return scope.local;
                    }
                    FlatNode in;
                    in.id = path + ":-10";
                    in.boundary = true;
                    e.in_edge = add_node(std::move(in));
                }
                FlatNode out;
                out.id = path;
                out.boundary = true;
                e.out_edge = add_node(std::move(out));
                scope.local.set(local, e.out_edge);
                pending.push_back(std::move(e));
                continue;
            }
            // Muted and bypassed instances stay single nodes that are never
            // sent: nothing of them runs, or their inputs pass on by type.
            FlatNode n;
            n.id = path;
            n.type = type;
            n.json = &node;
            n.widgets = object_member(node, "widgets_values");
            n.title = object_member(node, "title");
            n.mode = mode;
            const int index = add_node(std::move(n));
            scope.local.set(local, index);
            read_inputs(node, index, unwired);
        }
        read_links(graph, scope);
        for (const Unwired& u : unwired) {
            FlatNode& n = nodes_[static_cast<std::size_t>(u.node)];
            n.inputs[u.index].source =
                source_of(scope, *u.slot, u.link, std::string_view(n.id).substr(prefix.size()), u.index);
        }
        if (out_edge >= 0) {
            // The definition's output node: its input j is the instance's output j.
            nodes_[static_cast<std::size_t>(out_edge)].inputs.resize(outputs);
            for (const LinkEnds& ends : scope.links) {
                if (ends.target != "-20") continue;
                if (ends.target_slot < 0 || static_cast<std::size_t>(ends.target_slot) >= outputs) {
                    warn(QStringLiteral(
                             "Link %1%2 reaches subgraph output %3, which does not exist; it is left out.")
                             .arg(ends.id)
                             .arg(scope.where())
                             .arg(ends.target_slot));
                    continue;
                }
                FlatInput& in = nodes_[static_cast<std::size_t>(out_edge)]
                                    .inputs[static_cast<std::size_t>(ends.target_slot)];
                in.type = ends.type;
                in.source = ref_of(scope, ends.origin, ends.origin_slot);
            }
        }
        for (const Expansion& e : pending) {
            if (!error_.isEmpty()) break;
            if (e.subgraph) {
                expand_subgraph(scope, e);
            } else {
                expand_group(scope, e);
            }
        }
        return scope.local;
    }

    void expand_subgraph(Scope& scope, const Expansion& e) {
        const Json& node = *e.node;
        const Json& def = *e.subgraph;
        const std::string path = scope.prefix + e.local;
        // Promoted widgets: pairs of an inner node id (or "-1", a subgraph
        // input of that name) and a widget name, valued in the pairs' order.
        std::vector<std::pair<std::string, std::string>> pairs;
        const Json* values = node_array(node, "widgets_values");
        if (const Json* props = object_member(node, "properties")) {
            if (const Json* proxies = node_array(*props, "proxyWidgets")) {
                for (const Json& p : *proxies) {
                    if (p.is_array() && p.size() >= 2 && p[1].is_string()) {
                        pairs.emplace_back(id_text(p[0]), p[1].get<std::string>());
                    } else {
                        pairs.emplace_back();
                    }
                }
            }
        }
        const auto promoted_value = [&](std::size_t i) -> const Json* {
            return values && i < values->size() ? &(*values)[i] : nullptr;
        };
        // The instance's inputs meet the definition's inputs by name.
        static const Json none = Json::array();
        const Json* def_inputs = node_array(def, "inputs");
        const Json* own = node_inputs(node);
        std::vector<FlatInput> edge;
        for (const Json& d : def_inputs ? *def_inputs : none) {
            FlatInput in;
            in.name = d.is_object() ? member_text(d, "name") : std::string();
            in.type = d.is_object() ? member_text(d, "type") : std::string();
            bool linked = false;
            for (std::size_t i = 0; own && i < own->size() && !in.name.empty(); ++i) {
                const Json& slot = (*own)[i];
                if (!slot.is_object() || member_text(slot, "name") != in.name) continue;
                in.source = source_of(scope, slot, e.local, i);
                linked = in.source.node >= 0;
                break;
            }
            for (std::size_t i = 0; !linked && i < pairs.size(); ++i) {
                if (pairs[i].first == "-1" && pairs[i].second == in.name) {
                    in.literal = promoted_value(i);
                    break;
                }
            }
            edge.push_back(std::move(in));
        }
        nodes_[static_cast<std::size_t>(e.in_edge)].inputs = std::move(edge);
        const Json* def_outputs = node_array(def, "outputs");
        stack_.push_back(e.subgraph_id);
        const IdIndex<std::string> inner =
            add_graph(def, path + ":", e.in_edge, e.out_edge, def_outputs ? def_outputs->size() : 0);
        stack_.pop_back();
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            const Json* value = promoted_value(i);
            if (!value || pairs[i].first.empty() || pairs[i].first == "-1") continue;
            const int place = inner.find(pairs[i].first);
            // A pair naming a node of another level is stale and sets nothing.
            if (place < 0) continue;
            FlatNode& target = nodes_[static_cast<std::size_t>(place)];
            if (!target.boundary) target.promoted.emplace_back(pairs[i].second, value);
        }
    }

    void expand_group(Scope& scope, const Expansion& e) {
        const Json& node = *e.node;
        const Json& entry = *e.group;
        const std::string path = scope.prefix + e.local;
        static const Json none = Json::array();
        const Json* inner_list = node_array(entry, "nodes");
        const Json& inner = inner_list ? *inner_list : none;
        const Json* values = node_array(node, "widgets_values");
        std::vector<int> flat(inner.size(), -1);
        std::unordered_map<std::string, std::size_t> position;  // inner `index` -> place in the list
        std::size_t offset = 0;
        for (std::size_t p = 0; p < inner.size(); ++p) {
            const Json& n = inner[p];
            if (!n.is_object()) continue;
            std::string index = object_member(n, "index") ? id_text(n["index"]) : std::string();
            if (index.empty()) index = std::to_string(p);
            position.emplace(index, p);
            FlatNode f;
            f.id = path + ":" + index;
            f.type = member_text(n, "type");
            f.json = &n;
            f.mode = node_mode(n);
            f.widgets = object_member(n, "widgets_values");
            f.title = object_member(n, "title");
            // The instance's widget values follow the inner nodes in order.
            std::size_t count = 0;
            if (f.widgets && f.widgets->is_array()) {
                count = f.widgets->size();
            } else if (const Json* d = find_definition(defs_, f.type)) {
                count = widget_slots(*d).size();
            }
            if (values && count > 0 && offset + count <= values->size()) {
                arena_.emplace_back(Json(values->begin() + static_cast<std::ptrdiff_t>(offset),
                                         values->begin() + static_cast<std::ptrdiff_t>(offset + count)));
                f.widgets = &arena_.back();
            }
            offset += count;
            const Json* entries = node_inputs(n);
            for (std::size_t i = 0; entries && i < entries->size(); ++i) {
                FlatInput in;
                if ((*entries)[i].is_object()) {
                    in.name = input_name((*entries)[i]);
                    in.type = member_text((*entries)[i], "type");
                }
                f.inputs.push_back(std::move(in));
            }
            flat[p] = add_node(std::move(f));
        }
        // Inner links name the nodes' `index`: [origin, slot, target, slot, ...].
        std::set<std::pair<std::size_t, std::int64_t>> fed, used;
        if (const Json* links = node_array(entry, "links")) {
            for (const Json& l : *links) {
                if (!l.is_array() || l.size() < 4) continue;
                auto o = position.find(id_text(l[0]));
                auto t = position.find(id_text(l[2]));
                const std::int64_t os = small_int(l[1]).value_or(0), ts = small_int(l[3]).value_or(0);
                if (o == position.end() || t == position.end()) {
                    warn(
                        QStringLiteral("A link inside group node %1 joins an inner node that does not exist; "
                                       "the link is left out.")
                            .arg(qstr(path)));
                    continue;
                }
                FlatNode& target = nodes_[static_cast<std::size_t>(flat[t->second])];
                if (ts < 0 || static_cast<std::size_t>(ts) >= target.inputs.size()) {
                    warn(QStringLiteral(
                             "A link inside group node %1 reaches input slot %2 of node %3, which does "
                             "not exist; the link is left out.")
                             .arg(qstr(path))
                             .arg(ts)
                             .arg(qstr(target.id)));
                    continue;
                }
                target.inputs[static_cast<std::size_t>(ts)].source = {flat[o->second], os};
                fed.emplace(t->second, ts);
                used.emplace(o->second, os);
            }
        }
        // The instance's inputs are the inner inputs that no inner link
        // feeds, met by name in the inner nodes' order.
        std::set<std::pair<std::size_t, std::size_t>> taken;
        const Json* own = node_inputs(node);
        for (std::size_t j = 0; own && j < own->size(); ++j) {
            const Json& slot = (*own)[j];
            if (!slot.is_object()) continue;
            const std::string name = input_name(slot);
            bool matched = false;
            for (std::size_t p = 0; p < inner.size() && !matched; ++p) {
                if (flat[p] < 0) continue;
                FlatNode& n = nodes_[static_cast<std::size_t>(flat[p])];
                for (std::size_t i = 0; i < n.inputs.size() && !matched; ++i) {
                    if (n.inputs[i].name != name || fed.count({p, static_cast<std::int64_t>(i)}) ||
                        taken.count({p, i}))
                        continue;
                    taken.emplace(p, i);
                    matched = true;
                    const Ref source = source_of(scope, slot, e.local, j);
                    nodes_[static_cast<std::size_t>(flat[p])].inputs[i].source = source;
                }
            }
            if (!matched && object_member(slot, "link") && !slot["link"].is_null()) {
                warn(QStringLiteral(
                         "Input %1 of group node %2 meets no input inside it; it is left unconnected.")
                         .arg(quoted(name), qstr(path)));
            }
        }
        // Its outputs: the inner outputs that no inner link uses, and those
        // the entry lists as used outside too.
        std::set<std::pair<std::string, std::int64_t>> external;
        if (const Json* ext = node_array(entry, "external")) {
            for (const Json& x : *ext) {
                if (x.is_array() && x.size() >= 2)
                    external.emplace(id_text(x[0]), small_int(x[1]).value_or(-1));
            }
        }
        std::vector<FlatInput> outs;
        for (std::size_t p = 0; p < inner.size(); ++p) {
            if (flat[p] < 0) continue;
            const Json* outputs = node_array(inner[p], "outputs");
            const std::string index = nodes_[static_cast<std::size_t>(flat[p])].id.substr(path.size() + 1);
            for (std::size_t s = 0; outputs && s < outputs->size(); ++s) {
                const auto slot = static_cast<std::int64_t>(s);
                if (used.count({p, slot}) && !external.count({index, slot})) continue;
                FlatInput out;
                out.type = (*outputs)[s].is_object() ? member_text((*outputs)[s], "type") : std::string();
                out.source = {flat[p], slot};
                outs.push_back(std::move(out));
            }
        }
        nodes_[static_cast<std::size_t>(e.out_edge)].inputs = std::move(outs);
    }

    const Json& defs_;
    const Json* root_ = nullptr;
    const Json* group_nodes_ = nullptr;
    std::unordered_map<std::string, const Json*> subgraphs_;
    std::vector<std::string> stack_;  // subgraphs being expanded
    std::vector<FlatNode> nodes_;
    std::deque<Json> arena_;                          // widget shares of group nodes
    std::unordered_map<std::uint64_t, Source> memo_;  // node, slot and wanted type -> source
    std::unordered_map<std::string, std::uint64_t> type_ids_;
    std::unordered_map<std::string, int> setters_;
    bool setters_ready_ = false;
    QStringList warnings_;
    QString error_;
};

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

// Path ids part by part: numeric parts in numeric order, then any others in
// text order; an outer node before the nodes inside it.
bool prompt_key_less(const std::string& a, const std::string& b) {
    auto number = [](std::string_view s) -> std::optional<std::uint64_t> {
        std::uint64_t v = 0;
        auto res = std::from_chars(s.data(), s.data() + s.size(), v);
        if (res.ec != std::errc() || res.ptr != s.data() + s.size() || s.empty()) return std::nullopt;
        return v;
    };
    std::string_view ra(a), rb(b);
    while (!ra.empty() && !rb.empty()) {
        const std::size_t ca = ra.find(':'), cb = rb.find(':');
        const std::string_view pa = ra.substr(0, ca), pb = rb.substr(0, cb);
        if (pa != pb) {
            auto na = number(pa), nb = number(pb);
            if (na && nb && *na != *nb) return *na < *nb;
            if (na.has_value() != nb.has_value()) return na.has_value();
            return pa < pb;
        }
        ra = ca == std::string_view::npos ? std::string_view() : ra.substr(ca + 1);
        rb = cb == std::string_view::npos ? std::string_view() : rb.substr(cb + 1);
    }
    return ra.empty() && !rb.empty();
}

bool is_sent(const FlatNode& node) {
    if (node.boundary || !node.json || node.id.empty() || node.type.empty() || is_frontend_only(node.type))
        return false;
    if (node.mode == kModeMuted || node.mode == kModeBypassed) return false;
    return !is_uuid(node.type) && !group_node_name(node.type);
}

std::optional<Json> graph_to_prompt(const Json& workflow, const Json& defs, QString* error,
                                    WorkflowIssues* issues) {
    FlatGraph graph(workflow, defs);
    if (!graph.build(error)) return std::nullopt;
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < graph.nodes().size(); ++i) {
        if (is_sent(graph.nodes()[i])) order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(), [&graph](std::size_t a, std::size_t b) {
        return prompt_key_less(graph.nodes()[a].id, graph.nodes()[b].id);
    });

    // A link into a node that is not sent (muted, or a bypass with nothing
    // of the right type) is dropped, as the server would reject it. With
    // every sent id distinct, each node's links are checked while its inputs
    // are at hand; otherwise, once the whole prompt is built.
    IdIndex<std::string> sent;
    sent.expect(order.size());
    bool distinct = true;
    for (std::size_t index : order) {
        const std::string& id = graph.nodes()[index].id;
        if (sent.contains(id)) distinct = false;
        sent.set(id, static_cast<int>(index));
    }
    const auto drop_unsent_links = [&sent](Json& inputs, const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            auto it = inputs.find(name);
            if (it == inputs.end() || !it->is_array() || it->size() != 2 || !(*it)[0].is_string()) continue;
            if (!sent.contains((*it)[0].get_ref<const std::string&>())) inputs.erase(name);
        }
    };

    Json prompt = Json::object();
    prompt.get_ref<Json::object_t&>().reserve(order.size());
    QStringList unresolved;
    std::vector<std::pair<std::string, std::string>> linked;  // node key, input name
    std::vector<std::string> node_linked;
    for (std::size_t index : order) {
        const FlatNode& node = graph.nodes()[index];
        const Json* def = find_definition(defs, node.type);
        Json inputs = Json::object();
        if (def) {
            static const Json no_values;
            named_widget_values(*def, node.widgets ? *node.widgets : no_values, inputs);
        } else if (node.widgets && !unnamed_widget_values(*node.json, *node.widgets, inputs)) {
            unresolved << qstr(node.id);
        }
        for (const auto& [name, value] : node.promoted) inputs[name] = *value;
        for (const FlatInput& slot : node.inputs) {
            if (slot.name.empty()) continue;
            Source source = graph.resolve(slot);
            if (source.kind == Source::Linked) {
                inputs[slot.name] =
                    Json::array({graph.nodes()[static_cast<std::size_t>(source.origin)].id, source.slot});
                if (distinct) {
                    node_linked.push_back(slot.name);
                } else {
                    linked.emplace_back(node.id, slot.name);
                }
            } else if (source.kind == Source::Literal) {
                inputs[slot.name] = *source.value;
            }
        }
        if (!node_linked.empty()) {
            drop_unsent_links(inputs, node_linked);
            node_linked.clear();
        }
        Json entry = Json::object();
        entry["inputs"] = std::move(inputs);
        entry["class_type"] = node.type;
        entry["_meta"] = Json::object({{"title", node_title(node.title, def, node.type)}});
        prompt[node.id] = std::move(entry);
    }
    for (const auto& [key, name] : linked) drop_unsent_links(prompt[key]["inputs"], {name});
    if (issues) {
        issues->warnings = graph.warnings();
        issues->unresolved_nodes = std::move(unresolved);
    }
    return prompt;
}

bool looks_like_api_node(const Json& node) {
    return node.is_object() && node.contains("class_type");
}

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

bool is_output_node(const Json& defs, const std::string& class_type) {
    if (const Json* def = find_definition(defs, class_type)) {
        const Json* flag = object_member(*def, "output_node");
        return flag && flag->is_boolean() && flag->get<bool>();
    }
    const std::string lower = lowered(class_type);
    return lower.find("save") != std::string::npos || lower.rfind("preview", 0) == 0 ||
           lower.find("videocombine") != std::string::npos;
}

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
        if (is_output_node(defs, member_text(it.value(), "class_type")))
            out.push_back(node_record(it.key(), it.value()));
    }
    return out;
}

}  // namespace

bool is_workflow_format(const Json& value) {
    if (!value.is_object()) return false;
    const Json* nodes = object_member(value, "nodes");
    if (!nodes || !nodes->is_array()) return false;
    bool typed = false;
    for (const Json& node : *nodes) {
        if (!node.is_object()) return false;
        if (!typed && node.contains("type")) typed = true;
    }
    return typed || (nodes->empty() && value.contains("links"));
}

std::optional<Json> workflow_to_prompt(const Json& workflow, const Json& node_definitions, QString* error,
                                       WorkflowIssues* issues) {
    if (issues) *issues = {};
    auto fail = [error](const QString& why) -> std::optional<Json> {
        if (error) *error = why;
        return std::nullopt;
    };
    if (!workflow.is_object()) return fail(QStringLiteral("The workflow is not a JSON object."));
    if (is_workflow_format(workflow)) return graph_to_prompt(workflow, node_definitions, error, issues);
    if (workflow.empty()) return Json::object();
    for (auto it = workflow.begin(); it != workflow.end(); ++it) {
        if (looks_like_api_node(it.value())) return workflow;
    }
    return fail(QStringLiteral("The file is neither a ComfyUI workflow nor a prompt."));
}

void log_workflow_issues(const QString& workflow, const WorkflowIssues& issues, const QString& error) {
    if (!error.isEmpty()) log_warning("ostrevan", QStringLiteral("%1: %2").arg(workflow, error));
    for (const QString& warning : issues.warnings)
        log_warning("ostrevan", QStringLiteral("%1: %2").arg(workflow, warning));
    if (!issues.unresolved_nodes.isEmpty()) {
        log_warning("ostrevan", QStringLiteral("%1: without node definitions the widget values of node(s) %2 "
                                               "cannot be named; the prompt is incomplete.")
                                    .arg(workflow, issues.unresolved_nodes.join(QStringLiteral(", "))));
    }
}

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
            if (value.is_array() || value.is_object() || value.is_null()) continue;
            if (value.is_binary() && !is_big_integer(value)) continue;
            const Json* spec = def ? declared_input(*def, in.key()) : nullptr;
            // The server ignores inputs that the node does not declare (the
            // upload button that older editors wrote, for one).
            if (def && !spec) continue;
            if (!def && loader && in.key() == "upload") continue;
            Json record = Json::object();
            record["node_key"] = it.key();
            record["input_name"] = in.key();
            record["node_title"] = title;
            record["node_type"] = type;
            Json options = Json::array();
            Json min_val, max_val;
            if (spec) {
                if (is_combo(*spec)) {
                    record["value_type"] = "COMBO";
                    options = combo_options(*spec);
                } else {
                    const Json& t = spec_type(*spec);
                    record["value_type"] = t.is_string()
                                               ? Json(qstr(t.get<std::string>()).toUpper().toStdString())
                                               : value_type_of(value);
                }
                const Json& config = spec_config(*spec);
                if (const Json* v = object_member(config, "min")) min_val = *v;
                if (const Json* v = object_member(config, "max")) max_val = *v;
            } else {
                record["value_type"] = value_type_of(value);
            }
            record["default_value"] = value;
            record["options"] = std::move(options);
            record["min_val"] = std::move(min_val);
            record["max_val"] = std::move(max_val);
            params.push_back(std::move(record));
        }
    }
    return params;
}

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

Json workflow_graph_nodes(const Json& workflow) {
    Json out = Json::array();
    if (!is_workflow_format(workflow)) return out;
    static const Json no_definitions;
    FlatGraph graph(workflow, no_definitions);
    if (!graph.build(nullptr)) return out;
    for (const FlatNode& node : graph.nodes()) {
        if (node.boundary || !node.json || is_uuid(node.type) || group_node_name(node.type)) continue;
        Json copy = *node.json;
        if (!node.id.empty()) copy["id"] = node.id;
        if (node.widgets) copy["widgets_values"] = *node.widgets;
        out.push_back(std::move(copy));
    }
    return out;
}

std::optional<Json> parse_workflow(const QString& path, const Json& node_definitions, QString* error,
                                   WorkflowIssues* issues) {
    if (issues) *issues = {};
    std::string why;
    std::optional<Json> workflow = read_json_file(path, &why, file_read_limits().workflow_bytes);
    if (!workflow) {
        if (error) *error = QStringLiteral("Cannot read %1: %2").arg(path, qstr(why));
        return std::nullopt;
    }
    std::optional<Json> prompt = workflow_to_prompt(*workflow, node_definitions, error, issues);
    if (!prompt) return std::nullopt;
    Json result = Json::object();
    result["params"] = extract_params(*prompt, node_definitions);
    result["image_inputs"] = find_image_inputs(*prompt);
    result["video_inputs"] = find_video_inputs(*prompt);
    result["outputs"] = find_outputs(*prompt, node_definitions);
    result["prompt"] = std::move(*prompt);
    // Keys in the documented order.
    Json ordered = Json::object();
    for (const char* key : {"prompt", "params", "image_inputs", "video_inputs", "outputs"}) {
        ordered[key] = std::move(result[key]);
    }
    return ordered;
}

}  // namespace ostrevan
