// Subgraph instances and group nodes, expanded into the nodes inside them.

#include "manager/workflows/workflow_flat_graph.h"

#include <set>
#include <string>
#include <utility>

namespace ostrevan::workflow_detail {

// Recurses into each definition, because a definition can carry a definitions.subgraphs list of
// its own. The map receives pointers into the document rather than copies, so the document must
// stay alive and unchanged while subgraphs_ is in use. emplace keeps the first definition when an
// id occurs twice.
void FlatGraph::collect_subgraphs(const Json& graph, int depth) {
    const Json* definitions = object_member(graph, "definitions");
    const Json* list = definitions ? node_array(*definitions, "subgraphs") : nullptr;
    // The limit bounds the recursion on deeply nested input: a list met at depth 32 is still read,
    // one at depth 33 is ignored.
    if (!list || depth > 32) return;
    for (const Json& def : *list) {
        const std::string id = def.is_object() ? id_text(def.value("id", Json())) : std::string();
        if (id.empty()) continue;
        subgraphs_.emplace(id, &def);
        collect_subgraphs(def, depth + 1);
    }
}

// Fills in_edge with one input per definition input, lets add_graph build the inside between
// in_edge and out_edge, then hands promoted widget values to the inner nodes. That last step has
// to wait, since only add_graph tells where each inner node was placed.
void FlatGraph::expand_subgraph(Scope& scope, const Expansion& e) {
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
                    // A malformed entry still takes a place, because pair i is valued by
                    // widgets_values[i]; dropping it would shift the values of all later pairs.
                    pairs.emplace_back();
                }
            }
        }
    }
    // Null when the instance has no value list or a shorter one than the pairs, so the widget
    // keeps what it had.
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
        // Only the first slot of that name counts, and an unnamed definition input matches
        // nothing. The loop index is the slot's place on the instance, which can differ from its
        // place in the definition.
        for (std::size_t i = 0; own && i < own->size() && !in.name.empty(); ++i) {
            const Json& slot = (*own)[i];
            if (!slot.is_object() || member_text(slot, "name") != in.name) continue;
            in.source = source_of(scope, slot, e.local, i);
            linked = in.source.node >= 0;
            break;
        }
        // A link wins over a widget value. Only when no source node was found does a "-1" pair
        // with the input's name supply the literal.
        for (std::size_t i = 0; !linked && i < pairs.size(); ++i) {
            if (pairs[i].first == "-1" && pairs[i].second == in.name) {
                in.literal = promoted_value(i);
                break;
            }
        }
        // Pushed even when neither a link nor a value was found, so that entry i of the edge stays
        // input i of the definition.
        edge.push_back(std::move(in));
    }
    nodes_[static_cast<std::size_t>(e.in_edge)].inputs = std::move(edge);
    const Json* def_outputs = node_array(def, "outputs");
    // The id stays on the stack exactly while the inside is being added, so nested work can see
    // which subgraphs are open around it.
    stack_.push_back(e.subgraph_id);
    // The path as prefix keeps two instances of one definition apart: with an empty scope prefix
    // and local id 12, the inside is added under "12:".
    const IdIndex<std::string> inner =
        add_graph(def, path + ":", e.in_edge, e.out_edge, def_outputs ? def_outputs->size() : 0);
    stack_.pop_back();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const Json* value = promoted_value(i);
        // The "-1" pairs were already used for the edge above, and an empty id marks a malformed
        // entry.
        if (!value || pairs[i].first.empty() || pairs[i].first == "-1") continue;
        const int place = inner.find(pairs[i].first);
        // A pair naming a node of another level is stale and sets nothing.
        if (place < 0) continue;
        FlatNode& target = nodes_[static_cast<std::size_t>(place)];
        if (!target.boundary) target.promoted.emplace_back(pairs[i].second, value);
    }
}

// Adds every inner node first, then wires inner links, then the instance's inputs, and lists the
// outputs last. The order matters: links need all nodes placed, and the later steps need to know
// which inputs and outputs the inner links took.
void FlatGraph::expand_group(Scope& scope, const Expansion& e) {
    const Json& node = *e.node;
    const Json& entry = *e.group;
    const std::string path = scope.prefix + e.local;
    static const Json none = Json::array();
    const Json* inner_list = node_array(entry, "nodes");
    const Json& inner = inner_list ? *inner_list : none;
    const Json* values = node_array(node, "widgets_values");
    // Place of each inner node in nodes_, with -1 for list entries that are not objects, so p
    // stays valid for both lists.
    std::vector<int> flat(inner.size(), -1);
    std::unordered_map<std::string, std::size_t> position;  // inner `index` -> place in the list
    std::size_t offset = 0;
    for (std::size_t p = 0; p < inner.size(); ++p) {
        const Json& n = inner[p];
        if (!n.is_object()) continue;
        std::string index = object_member(n, "index") ? id_text(n["index"]) : std::string();
        if (index.empty()) index = std::to_string(p);
        // With a repeated index the first node keeps it, and links naming that index go there.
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
        // Two inner nodes with 2 and 3 widgets take values 0 to 1 and 2 to 4 of the instance. If
        // the list ends before a node's share is complete, that node keeps its own stored values.
        // The slice is a new array, held in arena_ because the node only points to it.
        if (values && count > 0 && offset + count <= values->size()) {
            arena_.emplace_back(Json(values->begin() + static_cast<std::ptrdiff_t>(offset),
                                     values->begin() + static_cast<std::ptrdiff_t>(offset + count)));
            f.widgets = &arena_.back();
        }
        // Advances even when the slice was not taken, so each share starts where the counts before
        // it end.
        offset += count;
        const Json* entries = node_inputs(n);
        for (std::size_t i = 0; entries && i < entries->size(); ++i) {
            FlatInput in;
            if ((*entries)[i].is_object()) {
                in.name = input_name((*entries)[i]);
                in.type = member_text((*entries)[i], "type");
            }
            // An entry that is not an object still gets a blank input, which keeps slot numbers
            // equal to list positions for the links below.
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
                warn(QStringLiteral("A link inside group node %1 joins an inner node that does not exist; "
                                    "the link is left out.")
                         .arg(qstr(path)));
                continue;
            }
            // position holds only nodes that were added, so flat gives a real place here.
            FlatNode& target = nodes_[static_cast<std::size_t>(flat[t->second])];
            if (ts < 0 || static_cast<std::size_t>(ts) >= target.inputs.size()) {
                warn(
                    QStringLiteral("A link inside group node %1 reaches input slot %2 of node %3, which does "
                                   "not exist; the link is left out.")
                        .arg(qstr(path))
                        .arg(ts)
                        .arg(qstr(target.id)));
                continue;
            }
            target.inputs[static_cast<std::size_t>(ts)].source = {flat[o->second], os};
            // Both sets use the place in the inner list, not the index text: fed holds inputs
            // closed to the instance, used holds outputs already consumed inside.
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
                // taken lets equal names pair up in order: if two inner nodes each have a free
                // input "text", the instance's first "text" slot feeds the first node and its
                // second feeds the next.
                if (n.inputs[i].name != name || fed.count({p, static_cast<std::int64_t>(i)}) ||
                    taken.count({p, i}))
                    continue;
                taken.emplace(p, i);
                matched = true;
                const Ref source = source_of(scope, slot, e.local, j);
                nodes_[static_cast<std::size_t>(flat[p])].inputs[i].source = source;
            }
        }
        // A slot without a link loses nothing when it finds no partner, so only linked ones are
        // reported.
        if (!matched && object_member(slot, "link") && !slot["link"].is_null()) {
            warn(QStringLiteral("Input %1 of group node %2 meets no input inside it; it is left unconnected.")
                     .arg(quoted(name), qstr(path)));
        }
    }
    // Its outputs: the inner outputs that no inner link uses, and those
    // the entry lists as used outside too.
    std::set<std::pair<std::string, std::int64_t>> external;
    if (const Json* ext = node_array(entry, "external")) {
        for (const Json& x : *ext) {
            // An unreadable slot becomes -1, which equals no output because output slots count
            // from 0.
            if (x.is_array() && x.size() >= 2) external.emplace(id_text(x[0]), small_int(x[1]).value_or(-1));
        }
    }
    std::vector<FlatInput> outs;
    for (std::size_t p = 0; p < inner.size(); ++p) {
        if (flat[p] < 0) continue;
        const Json* outputs = node_array(inner[p], "outputs");
        // Cuts the path and its colon off again: with path "12", id "12:3" gives "3", the text
        // form that external is keyed by.
        const std::string index = nodes_[static_cast<std::size_t>(flat[p])].id.substr(path.size() + 1);
        for (std::size_t s = 0; outputs && s < outputs->size(); ++s) {
            const auto slot = static_cast<std::int64_t>(s);
            // A hidden output takes no number outside. If node 0's only output is used inside and
            // node 1's is not, node 1's output becomes the group's output 0.
            if (used.count({p, slot}) && !external.count({index, slot})) continue;
            FlatInput out;
            out.type = (*outputs)[s].is_object() ? member_text((*outputs)[s], "type") : std::string();
            out.source = {flat[p], slot};
            outs.push_back(std::move(out));
        }
    }
    nodes_[static_cast<std::size_t>(e.out_edge)].inputs = std::move(outs);
}

}  // namespace ostrevan::workflow_detail
