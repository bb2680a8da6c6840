/*
 * Turns an editor graph into a prompt keyed by node id, and tells graphs, prompts and other JSON
 * apart. workflow_to_prompt hands a graph to graph_to_prompt and returns a prompt as it came. A
 * conversion first builds a FlatGraph, then picks the nodes to send and sorts them by id path.
 * Their inputs are laid down in layers, widget values, promoted values, then resolved slots, where
 * a later layer replaces an earlier one under the same name. Links whose origin is not among the
 * sent nodes are taken out again. workflow_graph_nodes starts from the same flat graph but returns
 * node objects instead of a prompt.
 */
#include "manager/workflows/workflow_parser.h"

#include "manager/app/logging.h"
#include "manager/workflows/workflow_flat_graph.h"
#include "manager/workflows/workflow_node_rules.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrevan {

namespace workflow_detail {
namespace {

// Path ids part by part: numeric parts in numeric order, then any others in
// text order; an outer node before the nodes inside it.
bool prompt_key_less(const std::string& a, const std::string& b) {
    // Gives a number only when the entire part is digits that fit 64 bits. An empty part, "7a" or
    // a longer number yields nothing and is compared as text.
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
            // Numeric comparison puts "2" before "10", which text order would reverse. Parts such
            // as "07" and "7" differ as text but not in value, so they fall through to the text
            // comparison and still get a fixed order.
            if (na && nb && *na != *nb) return *na < *nb;
            if (na.has_value() != nb.has_value()) return na.has_value();
            return pa < pb;
        }
        ra = ca == std::string_view::npos ? std::string_view() : ra.substr(ca + 1);
        rb = cb == std::string_view::npos ? std::string_view() : rb.substr(cb + 1);
    }
    // Reached when one path is a prefix of the other: "5" sorts before "5:1", and equal paths give
    // false both ways, as a sort predicate must.
    return ra.empty() && !rb.empty();
}

// Muted and bypassed nodes are both left out here; links that run through a bypassed node are the
// business of FlatGraph::resolve. A UUID or group node type names a container, not a class the
// server could run.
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
    // `order` holds indexes into graph.nodes(), so the nodes themselves stay in place and
    // Source::origin remains usable as an index. The stable sort keeps nodes with equal ids in
    // graph order, which decides whose entry survives in the prompt.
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
        // The lookup has to come before set(), or each id would find itself and count as a repeat.
        if (sent.contains(id)) distinct = false;
        sent.set(id, static_cast<int>(index));
    }
    // Erases a named input if it is a link, such as ["12", 0], whose node id is not in `sent`. The
    // widget value that the link replaced earlier is not brought back. Names that are missing or
    // hold something other than a link are passed over, which matters with repeated ids, where the
    // surviving entry may come from another node than the name did.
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
        // With a definition the naming step runs even for a node without widget values, which then
        // passes null. Without one, a node is reported as unresolved only if it has values and
        // they could not be named.
        if (def) {
            static const Json no_values;
            named_widget_values(*def, node.widgets ? *node.widgets : no_values, inputs);
        } else if (node.widgets && !unnamed_widget_values(*node.json, *node.widgets, inputs)) {
            unresolved << qstr(node.id);
        }
        // Promoted values go in after the node's own widget values so that they win, and before
        // the slots so that a resolved link or literal still wins over them.
        for (const auto& [name, value] : node.promoted) inputs[name] = *value;
        for (const FlatInput& slot : node.inputs) {
            if (slot.name.empty()) continue;
            Source source = graph.resolve(slot);
            // A slot that resolves to neither a link nor a literal writes nothing, so a widget
            // value already stored under its name stays.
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
        // Must happen before `inputs` is moved into the entry below. The name list is emptied for
        // reuse by the next node.
        if (!node_linked.empty()) {
            drop_unsent_links(inputs, node_linked);
            node_linked.clear();
        }
        Json entry = Json::object();
        entry["inputs"] = std::move(inputs);
        entry["class_type"] = node.type;
        entry["_meta"] = Json::object({{"title", node_title(node.title, def, node.type)}});
        // A repeated id replaces the earlier entry here, so the last node with that id in the
        // sorted order is the one that remains.
        prompt[node.id] = std::move(entry);
    }
    // `linked` is filled only when ids repeat, so this loop does nothing for a graph with distinct
    // ids.
    for (const auto& [key, name] : linked) drop_unsent_links(prompt[key]["inputs"], {name});
    if (issues) {
        issues->warnings = graph.warnings();
        issues->unresolved_nodes = std::move(unresolved);
    }
    return prompt;
}

// Having the key is enough; the value of class_type is not looked at.
bool looks_like_api_node(const Json& node) {
    return node.is_object() && node.contains("class_type");
}

}  // namespace
}  // namespace workflow_detail

// One non-object entry in `nodes` rules the graph form out, so the loop goes on after a type has
// been found. An empty list needs a `links` key beside it: {"nodes": [], "links": []} is a graph,
// {"nodes": []} is not.
bool is_workflow_format(const Json& value) {
    using namespace workflow_detail;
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
    using namespace workflow_detail;
    // Cleared up front, so a caller that reuses the struct sees no issues from an earlier
    // workflow, even when this call fails.
    if (issues) *issues = {};
    auto fail = [error](const QString& why) -> std::optional<Json> {
        if (error) *error = why;
        return std::nullopt;
    };
    if (!workflow.is_object()) return fail(QStringLiteral("The workflow is not a JSON object."));
    // The graph test comes before the prompt test, so an object that would satisfy both is
    // converted as a graph.
    if (is_workflow_format(workflow)) return graph_to_prompt(workflow, node_definitions, error, issues);
    if (workflow.empty()) return Json::object();
    // A single entry with a class_type makes the object a prompt. The other entries are not
    // checked and come back with it, so readers of the result have to cope with entries that are
    // not nodes.
    for (auto it = workflow.begin(); it != workflow.end(); ++it) {
        if (looks_like_api_node(it.value())) return workflow;
    }
    return fail(QStringLiteral("The file is neither a ComfyUI workflow nor a prompt."));
}

void log_workflow_issues(const QString& workflow, const WorkflowIssues& issues, const QString& error) {
    using namespace workflow_detail;
    // Both texts go into one arg() call, which fills the markers in a single pass; with chained
    // calls a "%2" inside a path would be taken for a marker.
    if (!error.isEmpty()) log_warning("ostrevan", QStringLiteral("%1: %2").arg(workflow, error));
    for (const QString& warning : issues.warnings)
        log_warning("ostrevan", QStringLiteral("%1: %2").arg(workflow, warning));
    if (!issues.unresolved_nodes.isEmpty()) {
        log_warning("ostrevan", QStringLiteral("%1: without node definitions the widget values of node(s) %2 "
                                               "cannot be named; the prompt is incomplete.")
                                    .arg(workflow, issues.unresolved_nodes.join(QStringLiteral(", "))));
    }
}

// Keeps more than a prompt does: muted, bypassed and editor-only nodes stay in the list, in the
// order of the flat graph. No definitions are passed, and the reason for a failed build is
// dropped.
Json workflow_graph_nodes(const Json& workflow) {
    using namespace workflow_detail;
    Json out = Json::array();
    if (!is_workflow_format(workflow)) return out;
    static const Json no_definitions;
    FlatGraph graph(workflow, no_definitions);
    if (!graph.build(nullptr)) return out;
    for (const FlatNode& node : graph.nodes()) {
        if (node.boundary || !node.json || is_uuid(node.type) || group_node_name(node.type)) continue;
        // The copy leaves the source node untouched while `id` becomes the path text, so a number
        // 5 turns into "5", and `widgets_values` becomes the flat node's share.
        Json copy = *node.json;
        if (!node.id.empty()) copy["id"] = node.id;
        if (node.widgets) copy["widgets_values"] = *node.widgets;
        out.push_back(std::move(copy));
    }
    return out;
}

}  // namespace ostrevan
