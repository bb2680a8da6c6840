// How reading and converting grow with the size of the document, in one run:
//  (a) parsing a node definitions document of 500 and of 4,000 node types
//      (the fixture's 496 types, repeated under new names).
//      Target: x8 the node types within x9 the time.
//  (b) parsing and converting a graph of 700 and of 7,000 nodes (copies of
//      the default graph, renumbered) to a prompt.
//      Target: x10 the nodes within x12 the time.
// The heap is set up as the program sets it at start; --heap=default keeps
// glibc's defaults instead, to show what that setting changes.
//   bench_json_scaling [--small] [--rounds=N] [--heap=default]

#include "bench/bench_args.h"
#include "bench/definitions_text.h"
#include "manager/app/json.h"
#include "manager/app/platform.h"
#include "manager/workflows/workflow_parser.h"

#include <QFile>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace ostrevan;
using bench::definitions_text;

namespace {

using Clock = std::chrono::steady_clock;

std::string read_all(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll().toStdString();
}

// The best of `rounds` timings, in milliseconds: the least disturbed one on
// a shared machine.
double best_ms(int rounds, const std::function<std::size_t()>& work, std::size_t& sink) {
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const auto start = Clock::now();
        sink += work();
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return best;
}

// `copies` copies of a graph side by side, node and link ids renumbered.
std::string graph_text(const Json& graph, int copies, std::size_t& nodes) {
    Json out = graph;
    out["nodes"] = Json::array();
    out["links"] = Json::array();
    const long long node_step = graph.value("last_node_id", 0LL) + 1;
    const long long link_step = graph.value("last_link_id", 0LL) + 1;
    for (int c = 0; c < copies; ++c) {
        const long long dn = node_step * c;
        const long long dl = link_step * c;
        for (Json node : graph["nodes"]) {
            node["id"] = node["id"].get<long long>() + dn;
            if (node.contains("inputs")) {
                for (Json& input : node["inputs"]) {
                    if (input.contains("link") && input["link"].is_number())
                        input["link"] = input["link"].get<long long>() + dl;
                }
            }
            if (node.contains("outputs")) {
                for (Json& output : node["outputs"]) {
                    if (!output.contains("links") || !output["links"].is_array()) continue;
                    for (Json& l : output["links"]) l = l.get<long long>() + dl;
                }
            }
            out["nodes"].push_back(std::move(node));
        }
        for (Json link : graph["links"]) {
            link[0] = link[0].get<long long>() + dl;
            link[1] = link[1].get<long long>() + dn;
            link[3] = link[3].get<long long>() + dn;
            out["links"].push_back(std::move(link));
        }
    }
    out["last_node_id"] = node_step * copies;
    out["last_link_id"] = link_step * copies;
    nodes = out["nodes"].size();
    return dump_json(out, kJsonCompact);
}

}  // namespace

int main(int argc, char** argv) {
    const BenchArgs args(argc, argv);
    const bool default_heap = args.text("heap", "tuned") == "default";
    if (!default_heap) tune_heap_for_large_documents();
    std::printf("heap: %s\n", default_heap ? "glibc defaults" : "as the program sets it");
    const int rounds = int(args.integer("rounds", args.small ? 1 : 7));
    const QString dir = QStringLiteral(OSTREVAN_FIXTURES_DIR "/comfyui/");
    const auto defs = parse_json(read_all(dir + QStringLiteral("object_info.json")));
    const auto graph = parse_json(read_all(dir + QStringLiteral("default_graph.json")));
    if (!defs || !graph) {
        std::fprintf(stderr, "fixtures not found in %s\n", qPrintable(dir));
        return 1;
    }
    std::size_t sink = 0;

    const std::string small_defs = definitions_text(*defs, 500);
    const std::string large_defs = definitions_text(*defs, 4000);
    // A small document parsed alone lives in the processor's cache and
    // reuses the memory it just freed, which the large one cannot: the
    // growth is measured against the same amount of work, `copies` small
    // documents parsed one after the other with every tree kept until the
    // last is read (as the large tree is), each timing the best of the same
    // number of rounds.
    const auto parse_many = [](const std::string& text, int copies) {
        std::vector<std::optional<Json>> trees;
        trees.reserve(static_cast<std::size_t>(copies));
        std::size_t size = 0;
        for (int c = 0; c < copies; ++c) {
            trees.push_back(parse_json(text));
            size += trees.back()->size();
        }
        return size;
    };
    const double alone_ms = best_ms(
        rounds * 4, [&] { return parse_json(small_defs)->size(); }, sink);
    const double small_ms = best_ms(
                                rounds, [&] { return parse_many(small_defs, 8); }, sink) /
                            8;
    const double large_ms = best_ms(
        rounds, [&] { return parse_json(large_defs)->size(); }, sink);
    const double defs_ratio = large_ms / small_ms;
    std::printf("definitions   500 types (%6.2f MB): %8.2f ms alone, %8.2f ms each of 8 in a row\n",
                double(small_defs.size()) / 1e6, alone_ms, small_ms);
    std::printf("definitions 4,000 types (%6.2f MB): %8.2f ms\n", double(large_defs.size()) / 1e6, large_ms);
    std::printf("  x8 the types: x%.2f the time (x%.2f against one alone); target <= x9: %s\n", defs_ratio,
                large_ms / alone_ms, defs_ratio <= 9 ? "met" : "MISSED");

    const int base_copies = args.small ? 10 : 100;
    std::size_t small_nodes = 0;
    std::size_t large_nodes = 0;
    const std::string small_graph = graph_text(*graph, base_copies, small_nodes);
    const std::string large_graph = graph_text(*graph, base_copies * 10, large_nodes);
    const auto convert = [&](const std::string& text) -> std::size_t {
        const auto workflow = parse_json(text);
        const auto prompt = workflow_to_prompt(*workflow, *defs);
        return prompt ? prompt->size() : 0;
    };
    const std::size_t small_prompt = convert(small_graph);
    if (small_prompt == 0 || convert(large_graph) != small_prompt * 10) {
        std::fprintf(stderr, "the copied graph does not convert copy for copy\n");
        return 1;
    }
    // The same amount of work again: ten small graphs, every result kept.
    const auto convert_many = [&](const std::string& text, int copies) {
        std::vector<std::pair<std::optional<Json>, std::optional<Json>>> results;
        results.reserve(static_cast<std::size_t>(copies));
        std::size_t size = 0;
        for (int c = 0; c < copies; ++c) {
            std::optional<Json> workflow = parse_json(text);
            std::optional<Json> prompt = workflow_to_prompt(*workflow, *defs);
            size += prompt ? prompt->size() : 0;
            results.emplace_back(std::move(workflow), std::move(prompt));
        }
        return size;
    };
    const double graph_alone_ms = best_ms(
        rounds * 4, [&] { return convert(small_graph); }, sink);
    const double small_graph_ms = best_ms(
                                      rounds, [&] { return convert_many(small_graph, 10); }, sink) /
                                  10;
    const double large_graph_ms = best_ms(
        rounds, [&] { return convert(large_graph); }, sink);
    const double graph_ratio = large_graph_ms / small_graph_ms;
    std::printf("graph %5zu nodes: parse + convert %8.2f ms alone, %8.2f ms each of 10 in a row\n",
                small_nodes, graph_alone_ms, small_graph_ms);
    std::printf("graph %5zu nodes: parse + convert %8.2f ms\n", large_nodes, large_graph_ms);
    std::printf("  x10 the nodes: x%.2f the time (x%.2f against one alone); target <= x12: %s\n", graph_ratio,
                large_graph_ms / graph_alone_ms, graph_ratio <= 12 ? "met" : "MISSED");
    // A missed target is reported, not a failure: figures vary with the machine.
    return sink == 0 ? 1 : 0;
}
