#pragma once

// The flattened graph of a graph-form workflow: every node of the root, of
// the subgraph instances and of the group nodes, with path ids, and every
// input wired to the node and output slot it reads. Reading the graph and
// its links is in workflow_flat_graph.cpp, the expansion of subgraphs and
// group nodes in workflow_subgraphs.cpp. Internal to the parser.

#include "manager/app/json.h"
#include "manager/workflows/workflow_node_rules.h"

#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ostrevan::workflow_detail {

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
    FlatGraph(const Json& workflow, const Json& defs);

    // False, with the reason in `error`, when an instance cannot be expanded.
    bool build(QString* error);

    const std::vector<FlatNode>& nodes() const { return nodes_; }
    const QStringList& warnings() const { return warnings_; }

    Source resolve(const FlatInput& input);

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

    void collect_subgraphs(const Json& graph, int depth);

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

    int setter_of(const FlatNode& getter);

    void warn(const QString& text) { warnings_ << text; }

    void fail(const QString& text) {
        if (error_.isEmpty()) error_ = text;
    }

    void read_links(const Json& graph, Scope& scope);

    Ref ref_of(const Scope& scope, const std::string& origin, std::int64_t slot);

    // The link id an input slot names, if any.
    static std::optional<std::int64_t> link_of(const Json& slot) {
        const Json* link_id = object_member(slot, "link");
        if (!link_id || link_id->is_null()) return std::nullopt;
        return small_int(*link_id);
    }

    // Where the input at `index` of node `consumer` reads from, by its own link id.
    Ref source_of(Scope& scope, const Json& slot, std::string_view consumer, std::size_t index);

    // The same, for the link id already read from `slot`.
    Ref source_of(Scope& scope, const Json& slot, std::optional<std::int64_t> id, std::string_view consumer,
                  std::size_t index);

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
    void read_inputs(const Json& node, int flat, std::vector<Unwired>& unwired);

    // Adds the nodes of one graph level; gives the flat node of each id as written.
    IdIndex<std::string> add_graph(const Json& graph, const std::string& prefix, int in_edge, int out_edge,
                                   std::size_t outputs);

    void expand_subgraph(Scope& scope, const Expansion& e);

    void expand_group(Scope& scope, const Expansion& e);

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

}  // namespace ostrevan::workflow_detail
