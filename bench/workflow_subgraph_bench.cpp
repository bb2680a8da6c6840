// Conversion of graphs that newer editors write: a 200-node chain inside a
// subgraph inside a subgraph against the same chain written flat, and a
// chain of 8,000 reroutes. Each figure is the best of a number of rounds
// of workflow_to_prompt with the real object_info.json.
// `bench_workflow_subgraph --small` is the quick run; --rounds=N, --nodes=N
// and --reroutes=N change the sizes.

#include "bench/bench_args.h"
#include "manager/app/json.h"
#include "manager/workflows/workflow_parser.h"

#include <QFile>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

using namespace ostrevan;

namespace {

using Clock = std::chrono::steady_clock;

// A node refers to a subgraph by carrying its id as the node's type; nested_graph uses these two
// ids both ways.
constexpr const char* kOuter = "0b9a6c1e-0000-4000-8000-00000000000a";
constexpr const char* kInner = "0b9a6c1e-0000-4000-8000-00000000000b";

Json image_in(long long link) {
    return Json{{"name", "image"}, {"type", "IMAGE"}, {"link", link}};
}

// Link as the root graph holds it: id, origin node and slot, target node and slot, type. Both
// slots are 0, since each node here has a single image input and output in use.
Json array_link(long long id, long long origin, long long target) {
    return Json::array({id, origin, 0, target, 0, "IMAGE"});
}

// The same link with named fields, the form used inside the subgraphs.
Json object_link(long long id, long long origin, long long target) {
    return Json{{"id", id},         {"origin_id", origin}, {"origin_slot", 0}, {"target_id", target},
                {"target_slot", 0}, {"type", "IMAGE"}};
}

// Nodes 10.. of the chain; node 10 reads link `first_link` from `source`,
// the last one feeds link `last_link` to `sink`.
void add_chain(Json& graph, long long nodes, long long source, long long sink, bool object_links) {
    auto add_link = [&](long long id, long long origin, long long target) {
        graph["links"].push_back(object_links ? object_link(id, origin, target)
                                              : array_link(id, origin, target));
    };
    // Node 10 + i reads link 1000 + i, which comes from the node before it. With 200 nodes the
    // chain is nodes 10 to 209; links 1000 to 1199 feed them, and link 1200 leaves the last one
    // for the sink.
    for (long long i = 0; i < nodes; ++i) {
        const long long id = 10 + i;
        Json node = Json{{"id", id}, {"inputs", Json::array({image_in(1000 + i)})}};
        // Alternates a node with widget values and one without, so both kinds are converted. The
        // scale factor stays between 1.0 and 1.6.
        if (i % 2 == 0) {
            node["type"] = "ImageScaleBy";
            node["widgets_values"] = Json::array({"bilinear", 1.0 + static_cast<double>(i % 7) / 10.0});
        } else {
            node["type"] = "ImageInvert";
        }
        graph["nodes"].push_back(std::move(node));
        add_link(1000 + i, i == 0 ? source : id - 1, id);
    }
    add_link(1000 + nodes, 10 + nodes - 1, sink);
}

// Makes the loader (node 1) and the saver (node 3), with the saver's input on link 2. With a
// middle type, that node is wired between them by links 1 and 2; with null there are no links yet,
// and the caller must add them and point the saver's input at the last one. Callers reach the
// saver as nodes[1], so the order of the two pushes matters.
Json root_with(long long middle_id, const char* middle_type) {
    Json root = Json{{"nodes", Json::array()}, {"links", Json::array()}};
    root["nodes"].push_back(
        Json{{"id", 1}, {"type", "LoadImage"}, {"widgets_values", Json::array({"a.png", "image"})}});
    root["nodes"].push_back(Json{{"id", 3},
                                 {"type", "SaveImage"},
                                 {"inputs", Json::array({image_in(2)})},
                                 {"widgets_values", Json::array({"out"})}});
    if (middle_type) {
        root["nodes"].push_back(
            Json{{"id", middle_id}, {"type", middle_type}, {"inputs", Json::array({image_in(1)})}});
        root["links"].push_back(array_link(1, 1, middle_id));
        root["links"].push_back(array_link(2, middle_id, 3));
    }
    return root;
}

// Wraps nodes and links as a definition with one image input and one image output. Links inside
// start at node -10 for the subgraph's input and end at node -20 for its output, so these ids must
// match those given to add_chain and object_link.
Json subgraph_of(const char* id, Json nodes, Json links) {
    return Json{{"id", id},
                {"inputNode", Json{{"id", -10}}},
                {"outputNode", Json{{"id", -20}}},
                {"inputs", Json::array({Json{{"name", "image"}, {"type", "IMAGE"}}})},
                {"outputs", Json::array({Json{{"name", "IMAGE"}, {"type", "IMAGE"}}})},
                {"nodes", std::move(nodes)},
                {"links", std::move(links)}};
}

// The chain hangs directly between loader and saver: for 200 nodes the saver's input moves from
// link 2 to link 1200, the last one add_chain writes.
Json flat_graph(long long nodes) {
    Json root = root_with(0, nullptr);
    // The chain reads link 1 from the loader and gives link 2 to the saver.
    root["nodes"][1]["inputs"][0]["link"] = 1000 + nodes;
    add_chain(root, nodes, 1, 3, false);
    return root;
}

// Root node 2 stands for the outer subgraph, whose only node, 5, stands for the inner one, which
// holds the chain. Link ids 1 and 2 occur both in the root and in the outer subgraph, as each
// graph numbers its own links.
Json nested_graph(long long nodes) {
    Json root = root_with(2, kOuter);
    Json inner = Json{{"nodes", Json::array()}, {"links", Json::array()}};
    add_chain(inner, nodes, -10, -20, true);
    Json outer_nodes =
        Json::array({Json{{"id", 5}, {"type", kInner}, {"inputs", Json::array({image_in(1)})}}});
    Json outer_links = Json::array({object_link(1, -10, 5), object_link(2, 5, -20)});
    // Both definitions sit side by side under the root; the nesting comes only from node 5 having
    // the inner id as its type.
    root["definitions"]["subgraphs"] =
        Json::array({subgraph_of(kOuter, std::move(outer_nodes), std::move(outer_links)),
                     subgraph_of(kInner, inner["nodes"], inner["links"])});
    return root;
}

// Numbered like add_chain: 8,000 reroutes are nodes 10 to 8009, fed by links 1000 to 8999, and
// link 9000 goes to the saver. The links are in array form, as these nodes are in the root.
Json reroute_chain(long long reroutes) {
    Json root = root_with(0, nullptr);
    root["nodes"][1]["inputs"][0]["link"] = 1000 + reroutes;
    for (long long i = 0; i < reroutes; ++i) {
        const long long id = 10 + i;
        root["nodes"].push_back(
            Json{{"id", id},
                 {"type", "Reroute"},
                 {"inputs", Json::array({Json{{"name", ""}, {"type", "*"}, {"link", 1000 + i}}})}});
        root["links"].push_back(array_link(1000 + i, i == 0 ? 1 : id - 1, id));
    }
    root["links"].push_back(array_link(1000 + reroutes, 10 + reroutes - 1, 3));
    return root;
}

// Best time of `rounds` conversions, in milliseconds; the prompt's size in `size`.
double best_ms(const Json& graph, const Json& defs, int rounds, std::size_t& size) {
    // Above any real time, so the first round replaces it.
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const auto start = Clock::now();
        const std::optional<Json> prompt = workflow_to_prompt(graph, defs);
        // The clock is read while the prompt still exists, so freeing it is not counted.
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // A conversion that gives nothing counts as size 0, which fails the check at the end of
        // main.
        size = prompt ? prompt->size() : 0;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const BenchArgs args(argc, argv);
    const int rounds = static_cast<int>(args.integer("rounds", args.small ? 3 : 30));
    const long long nodes = args.integer("nodes", 200, 2);
    const long long reroutes = args.integer("reroutes", 8000, 2);
    QFile file(QStringLiteral(OSTREVAN_FIXTURES_DIR "/comfyui/object_info.json"));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "object_info.json not found under %s\n", OSTREVAN_FIXTURES_DIR);
        return 1;
    }
    const Json defs = parse_json(file.readAll().toStdString()).value_or(Json::object());

    std::size_t flat_size = 0, nested_size = 0, reroute_size = 0;
    // The graph is built as an argument, before best_ms starts its clock.
    const double flat = best_ms(flat_graph(nodes), defs, rounds, flat_size);
    const double nested = best_ms(nested_graph(nodes), defs, rounds, nested_size);
    // Runs a third of the rounds, 10 of 30, but at least one when --rounds is below 3.
    const double chain = best_ms(reroute_chain(reroutes), defs, std::max(1, rounds / 3), reroute_size);

    std::printf("best of %d rounds\n", rounds);
    std::printf("%lld-node chain, flat:               %8.3f ms (%zu prompt nodes)\n", nodes, flat, flat_size);
    std::printf(
        "%lld-node chain, two subgraph levels: %8.3f ms (%zu prompt nodes; %.2fx flat, target 1.5x)\n", nodes,
        nested, nested_size, nested / flat);
    std::printf("%lld chained reroutes:               %8.3f ms (%zu prompt nodes; target 50 ms)\n", reroutes,
                chain, reroute_size);
    // Checks the work behind the times: flat and nested must both give the chain plus loader and
    // saver, 202 entries for 200 nodes, and the reroutes must vanish from the prompt, leaving only
    // loader and saver. The exit code depends on this alone; the time targets are only printed.
    const bool same =
        flat_size == nested_size && flat_size == static_cast<std::size_t>(nodes) + 2 && reroute_size == 2;
    if (!same) std::fprintf(stderr, "the conversions disagree with the graphs\n");
    return same ? 0 : 1;
}
