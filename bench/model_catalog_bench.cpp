// One model lookup of the mapping editor: the catalog read from disk, merged
// and searched, as it happens on the GUI thread each time a model's status
// is shown. Target: below 50 ms per lookup with a 5,000-row public list (the
// published list has a few thousand rows).
//   bench_model_catalog [--small] [--rows=N] [--runs=N]

#include "bench/bench_args.h"
#include "manager/app/app_context.h"
#include "manager/app/files.h"
#include "manager/workflows/model_catalog.h"

#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

using namespace ostrevan;
using Clock = std::chrono::steady_clock;

// Builds a synthetic catalog in a temporary home, then times the same lookup in two passes. The
// first pass times the whole lookup, including the hint text built from its matches. The second
// splits it into loading and matching, to show where the time goes. Both report their fastest run,
// and a failed write or an empty hint ends the program with 1.
int main(int argc, char** argv) {
    const BenchArgs args(argc, argv);
    const int rows = int(args.integer("rows", args.small ? 200 : 5000));
    const int runs = int(args.integer("runs", args.small ? 2 : 20));

    // Must outlive all lookups: the directory is deleted when this object goes out of scope.
    QTemporaryDir home;
    AppContext context = AppContext::for_home(home.path());
    AppContext::install(context);

    Json list = Json::object();
    list["models"] = Json::array();
    for (int i = 0; i < rows; ++i) {
        const std::string n = std::to_string(i);
        list["models"].push_back(
            Json{{"name", "Model number " + n},
                 {"type", "checkpoint"},
                 {"base", "SDXL"},
                 {"save_path", "checkpoints"},
                 {"description", "A model of the benchmark's list, row " + n + "."},
                 {"reference", "https://huggingface.co/example/model-" + n},
                 {"filename", "model_" + n + "_fp16.safetensors"},
                 {"url", "https://huggingface.co/example/model-" + n + "/resolve/main/model.safetensors"},
                 {"size", "6.5GB"}});
    }
    ensure_dir(context.data_dir + QStringLiteral("/catalogs"));
    if (!write_json_file(_cached_catalog_path(), list, kJsonPrettyUnicode).ok) {
        std::fprintf(stderr, "could not write the list\n");
        return 1;
    }

    // Names the middle row, so 5000 rows give checkpoints/model_2500_fp16.safetensors: the
    // save_path and filename of row 2500 joined by a slash.
    const QString wanted = QStringLiteral("checkpoints/model_%1_fp16.safetensors").arg(rows / 2);
    double best = 1e9;
    size_t found = 0;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = Clock::now();
        const std::vector<Json> matches = find_model_catalog_matches(wanted);
        const QString hint = describe_model_catalog_matches(matches);
        // The minimum drops runs slowed by other work on the machine; 1e9 is only a start value
        // that any real run undercuts.
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        found = matches.size();
        // Checked after the clock is read, so a lookup that finds nothing fails instead of passing
        // as a fast one.
        if (hint.isEmpty()) {
            std::fprintf(stderr, "no match for %s\n", wanted.toUtf8().constData());
            return 1;
        }
    }
    double best_load = 1e9, best_match = 1e9;
    for (int r = 0; r < runs; ++r) {
        auto t0 = Clock::now();
        const Json catalog = load_model_catalog();
        best_load = std::min(best_load, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        // Restarted so that matching excludes the load. The two minima may come from different
        // runs and leave out the hint, so their sum need not equal the total.
        t0 = Clock::now();
        found = find_model_catalog_matches(wanted, catalog).size();
        best_match =
            std::min(best_match, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::printf("  of which loading %.2f ms, matching %.2f ms\n", best_load, best_match);
    std::printf("model lookup in %d rows (best of %d): %.2f ms, %zu match(es) (target < 50 ms)\n", rows, runs,
                best, found);
    return 0;
}
