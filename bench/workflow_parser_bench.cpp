// Workflow conversion against bare JSON parsing: every ComfyUI fixture is
// parsed, converted to a prompt and described (parameters, image, video
// inputs and outputs) a number of rounds; the same files are also parsed
// alone, and 200 copies of the default graph are converted and described.
// Prints the figures; `bench_workflow_parser 1` is the quick run.

#include "manager/app/json.h"
#include "manager/workflows/workflow_parser.h"

#include <QDir>
#include <QFile>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace ostrevan;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A file that can't be opened gives an empty string, which main takes as a missing fixture when it
// is object_info.json.
std::string read_all(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll().toStdString();
}

// Runs the whole chain on one parsed file and adds up the sizes of the results, so that the caller
// has a number that depends on all of them. A file that gives no prompt counts 0.
std::size_t describe(const Json& workflow, const Json& defs) {
    static const Json none;
    // Both branches are const lvalues, so the large definitions are bound by reference; a
    // temporary in place of `none` would have them copied at each call, inside the measured time.
    auto prompt = workflow_to_prompt(workflow, is_workflow_format(workflow) ? defs : none);
    if (!prompt) return 0;
    return extract_params(*prompt, defs).size() + find_image_inputs(*prompt).size() +
           find_video_inputs(*prompt).size() + prompt->size();
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is no number reads as 0 and is raised to 1, so the loops run at least once.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    const QDir dir(QStringLiteral(OSTREVAN_FIXTURES_DIR "/comfyui"));
    std::vector<std::string> texts;
    std::string defs_text;
    for (const QString& name : dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name)) {
        std::string text = read_all(dir.filePath(name));
        // The node definitions are no workflow: they are kept apart and handed to each conversion.
        if (name == QLatin1String("object_info.json")) {
            defs_text = text;
        } else {
            texts.push_back(std::move(text));
        }
    }
    if (texts.empty() || defs_text.empty()) {
        std::fprintf(stderr, "fixtures not found in %s\n", qPrintable(dir.path()));
        return 1;
    }

    // Collects a size from each step, so the measured work has a visible use and can't be dropped
    // by the optimizer.
    std::size_t sink = 0;
    auto start = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        sink += parse_json(defs_text)->size();
        for (const std::string& t : texts) sink += parse_json(t)->size();
    }
    const double parse_ms = ms_since(start);

    start = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        // Parsed again in each round, as in the loop above, so the two times differ only by the
        // conversion and the description.
        const Json defs = *parse_json(defs_text);
        for (const std::string& t : texts) sink += describe(*parse_json(t), defs);
    }
    const double full_ms = ms_since(start);

    // Parsed once, outside the clock: the 200 copies are timed without the cost of the
    // definitions.
    const Json defs = *parse_json(defs_text);
    const std::string graph = read_all(dir.filePath(QStringLiteral("default_graph.json")));
    start = Clock::now();
    for (int i = 0; i < 200; ++i) sink += describe(*parse_json(graph), defs);
    const double copies_ms = ms_since(start);

    std::printf("rounds: %d over %zu workflow files and object_info.json\n", rounds, texts.size());
    std::printf("bare parse:                 %9.1f ms\n", parse_ms);
    std::printf("parse + convert + describe: %9.1f ms (%.2fx the bare parse; target 2x)\n", full_ms,
                full_ms / parse_ms);
    std::printf("200 x default_graph.json:   %9.1f ms (target 100 ms)\n", copies_ms);
    return sink == 0 ? 1 : 0;
}
