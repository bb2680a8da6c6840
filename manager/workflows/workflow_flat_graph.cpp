/*
 * Flattens a workflow with its nested subgraphs and group nodes into one array, nodes_, and tells
 * where an input's value comes from. The constructor only gathers definitions; build() must
 * succeed before resolve() is asked, since it lays out the nodes and marks those a walk may cross.
 * add_graph() works a level in a fixed order: nodes, links, input wiring, output edge, then the
 * expansion of instances, whose boundary nodes join the levels. Nodes refer to each other by
 * index, as the array moves while it grows. An error ends the build; a warning lets it go on.
 */
#include "manager/workflows/workflow_flat_graph.h"

namespace ostrevan::workflow_detail {

FlatGraph::FlatGraph(const Json& workflow, const Json& defs) : defs_(defs) {
    collect_subgraphs(workflow, 0);
    if (const Json* extra = object_member(workflow, "extra")) {
        if (const Json* groups = object_member(*extra, "groupNodes"); groups && groups->is_object()) {
            group_nodes_ = groups;
        }
    }
    // root_ and group_nodes_ point into workflow, and so do the nodes made later, so the caller
    // must keep it alive and unchanged as long as this object is used.
    root_ = &workflow;
}

bool FlatGraph::build(QString* error) {
    // The top level has no prefix and no edges: with -1 for both, "-10" and "-20" have no special
    // meaning here.
    add_graph(*root_, {}, -1, -1, 0);
    // A failure returns before passes_on is set, so the nodes of a failed build are not ready for
    // resolve().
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

// Follows an input back through nodes that pass values on, until it meets a node to link to, a
// literal or a dead end, which gives an empty Source. memo_ and setters_ fill along the way
// without a lock, so one FlatGraph serves one thread at a time. Muting is not looked at: an
// ordinary muted node still comes back as Linked.
Source FlatGraph::resolve(const FlatInput& input) {
    if (input.literal) return {Source::Literal, -1, 0, input.literal};
    Ref ref = input.source;
    if (ref.node < 0) return {};
    // Most inputs read a node that runs: one step, not worth remembering.
    if (!nodes_[static_cast<std::size_t>(ref.node)].passes_on)
        return {Source::Linked, ref.node, ref.slot, nullptr};
    const std::string& want = input.type;
    // The wanted type stays the first consumer's for the whole walk. It is part of the memo key
    // because a bypassed node may pass on a different input for another type.
    const std::uint64_t want_id = type_id(want);
    std::vector<std::uint64_t> visited;
    Source result;
    // Each step moves to another slot; a cycle ends at the guard.
    for (std::size_t guard = 0;; ++guard) {
        // With 10 nodes the walk stops when guard reaches 23; the result is then still empty, as
        // for a chain that ends unconnected.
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
        // PrimitiveNode and GetNode are kept out because they have rules of their own below. A
        // walk enters an instance through its output edge and leaves it through its input edge.
        if (n.boundary || (is_frontend_only(n.type) && n.type != "PrimitiveNode" && n.type != "GetNode")) {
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
            // The value is the first widget entry, handed out as a pointer into the workflow;
            // without one the result stays empty.
            if (n.widgets && n.widgets->is_array() && !n.widgets->empty()) {
                result = {Source::Literal, -1, 0, &n.widgets->front()};
            }
            break;
        }
        if (n.type == "GetNode") {
            // The walk jumps to whatever feeds input 0 of the SetNode of the same name; a missing
            // setter ends it unconnected.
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
            // For inputs MODEL, CLIP and a CLIP consumer on output 0, input 0 has the wrong type,
            // so the scan below takes input 1.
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
        // Reached by a node that has no rule above, and by a bypassed one without an input of the
        // wanted type, which is then named itself.
        result = {Source::Linked, ref.node, ref.slot, nullptr};
        break;
    }
    // The steps walked share the final answer: after A, B, C, a later walk for the same type that
    // enters at B reads it at once. Empty results are remembered too, and emplace() ignores the
    // repeats that a cycle leaves in visited.
    for (std::uint64_t key : visited) memo_.emplace(key, result);
    return result;
}

// Finds the SetNode whose first widget holds the same name, or gives -1. The search spans the
// whole of nodes_, so a getter can match a setter on another level.
int FlatGraph::setter_of(const FlatNode& getter) {
    if (!getter.widgets || !getter.widgets->is_array() || getter.widgets->empty() ||
        !getter.widgets->front().is_string()) {
        return -1;
    }
    // Filled once, on the first call, so nodes added later would not be found; build() must be
    // done by then. Of two setters with one name, the earlier in nodes_ holds.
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

// Fills scope.links from either written form of a link. It needs scope.local complete, since a
// link with an end that is not found there is dropped.
void FlatGraph::read_links(const Json& graph, Scope& scope) {
    const Json* links = node_array(graph, "links");
    if (!links) return;
    scope.links.reserve(links->size());
    scope.link_places.expect(links->size());
    // "-10" and "-20" stand for a definition's input and output node, and count as such only where
    // this scope has that edge.
    const auto exists = [&](const std::string& id, const char* edge, int edge_node) {
        return scope.local.contains(id) || (edge_node >= 0 && id == edge);
    };
    for (const Json& l : *links) {
        std::optional<std::int64_t> id;
        LinkEnds ends;
        // [7, 3, 0, 5, 1, "MODEL"] is link 7 from slot 0 of node 3 to slot 1 of node 5. With three
        // or four entries the target stays empty, which passes the check below and turns off the
        // target comparison in source_of().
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
        // Without an id no input could name the link, so it is passed over without a warning.
        if (!id) continue;
        const bool origin_ok = exists(ends.origin, "-10", scope.in_edge);
        const bool target_ok = ends.target.empty() || exists(ends.target, "-20", scope.out_edge);
        if (!origin_ok || !target_ok) {
            warn(
                QStringLiteral("Link %1%2 joins node %3, which is not in the workflow; the link is left out.")
                    .arg(*id)
                    .arg(scope.where(), qstr(origin_ok ? ends.target : ends.origin)));
            // Remembered so that source_of() does not warn a second time when an input names this
            // link.
            scope.dropped.insert(*id);
            continue;
        }
        // A repeated id: the last one written holds.
        ends.id = *id;
        // Overwriting in place keeps the positions in link_places valid. A repeat that was dropped
        // above does not get here, so an earlier good link of that id stays in use.
        if (const int place = scope.link_places.find(*id); place >= 0) {
            scope.links[static_cast<std::size_t>(place)] = std::move(ends);
        } else {
            scope.link_places.set(*id, static_cast<int>(scope.links.size()));
            scope.links.push_back(std::move(ends));
        }
    }
}

// Turns a link's origin into a node index and slot. Only slots of the input edge are checked for
// range, so that edge must have its inputs before add_graph() runs on the definition.
Ref FlatGraph::ref_of(const Scope& scope, const std::string& origin, std::int64_t slot) {
    if (scope.in_edge >= 0 && origin == "-10") {
        if (slot < 0 ||
            static_cast<std::size_t>(slot) >= nodes_[static_cast<std::size_t>(scope.in_edge)].inputs.size()) {
            warn(QStringLiteral("A link%1 leaves subgraph input %2, which does not exist; it is left out.")
                     .arg(scope.where())
                     .arg(slot));
            return {};
        }
        return {scope.in_edge, slot};
    }
    const int node = scope.local.find(origin);
    return node < 0 ? Ref{} : Ref{node, slot};
}

Ref FlatGraph::source_of(Scope& scope, const Json& slot, std::string_view consumer, std::size_t index) {
    return source_of(scope, slot, link_of(slot), consumer, index);
}

// The input decides which link is used, and the link only where it starts: when the link names
// another target, the input wins with a warning. No id, or one that is not found, gives an empty
// Ref, which resolve() takes as unconnected.
Ref FlatGraph::source_of(Scope& scope, const Json& slot, std::optional<std::int64_t> id,
                         std::string_view consumer, std::size_t index) {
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

// Runs while nodes are still being added and before the links are read, so it only queues linked
// inputs in unwired; their sources stay empty until add_graph() wires them.
void FlatGraph::read_inputs(const Json& node, int flat, std::vector<Unwired>& unwired) {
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
        // Pushed even for an entry that is no object: links name slots by position, so skipping
        // one would shift those after it.
        out.push_back(std::move(in));
    }
}

// Adds one level and, through the expansions, those below it. The returned index maps the level's
// own ids to places in nodes_; after fail() it may be only partly filled, so check error_ before
// relying on it.
IdIndex<std::string> FlatGraph::add_graph(const Json& graph, const std::string& prefix, int in_edge,
                                          int out_edge, std::size_t outputs) {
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
            // With 90 nodes, room for 100 and 20 more to come, this reserves max(110, 200) = 200.
            nodes_.reserve(std::max(nodes_.size() + list->size(), nodes_.capacity() * 2));
        }
    }
    for (const Json& node : list ? *list : no_nodes) {
        if (!node.is_object()) continue;
        const Json* id = object_member(node, "id");
        const std::string local = id ? id_text(*id) : std::string();
        // An empty id is not put into local here, so several nodes without one do not clash.
        if (scope.local.contains(local)) {
            // Links name their ends by id: with two nodes behind one, any
            // choice would quietly drop a node or rewire a link.
            fail(QStringLiteral("Two nodes have the id %1%2; the workflow cannot say which one its links "
                                "mean.")
                     .arg(qstr(local), scope.where()));
            return scope.local;
        }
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
        // A UUID type counts even without a definition, so that a lost subgraph ends in the error
        // below and is not taken for an ordinary node.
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
                // Expansion goes down level by level, so a definition inside itself would add
                // nodes without end.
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
            // Links that leave the instance land on its output edge; from there resolve() goes on
            // into the definition.
            scope.local.set(local, e.out_edge);
            // Left for the end: expansion is given this scope, whose ids and links must be
            // complete first.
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
    // n.id without the prefix is the node's id on this level, the form that link targets use. The
    // reference n stays valid because source_of() adds no nodes.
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
            FlatInput& in =
                nodes_[static_cast<std::size_t>(out_edge)].inputs[static_cast<std::size_t>(ends.target_slot)];
            in.type = ends.type;
            in.source = ref_of(scope, ends.origin, ends.origin_slot);
        }
    }
    // Expansion can add nodes and so move nodes_; hold no reference into it across this loop. The
    // first error stops the remaining instances.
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

}  // namespace ostrevan::workflow_detail
