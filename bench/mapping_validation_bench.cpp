// The mapping editor's live evaluation (preview, hints, coverage, warnings,
// readiness and the blocking check) over a workflow with 500 parameters,
// the work done after every single change in the editor. It reads the
// manifests and parses the workflow file each time, as the editor does.
// Target: under 50 ms per evaluation. `--small` uses 50 parameters.

#include "manager/app/app_context.h"
#include "manager/app/files.h"
#include "manager/workflows/mapping_editor_model.h"
#include "manager/workflows/workflow_parser.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace ostrevan;

namespace {

int g_params = 500;

// An API-form graph: a checkpoint, two prompts, a latent, two image
// loaders and three outputs, then custom sampler nodes (unknown to the
// parser, so every input counts) of ten literal inputs each
// until the graph holds `params` parameters.
Json make_graph(int params) {
    Json g = Json::object();
    const auto node = [&g](const std::string& key, const char* type, const char* title, Json inputs) {
        g[key] = Json{{"inputs", std::move(inputs)}, {"class_type", type}, {"_meta", {{"title", title}}}};
    };
    node("1", "CheckpointLoaderSimple", "Load Checkpoint", {{"ckpt_name", "model.safetensors"}});
    node("2", "CLIPTextEncode", "Positive Prompt", {{"text", "a castle"}, {"clip", {"1", 1}}});
    node("3", "CLIPTextEncode", "Negative Prompt", {{"text", "blurry"}, {"clip", {"1", 1}}});
    node("4", "EmptyLatentImage", "Empty Latent Image",
         {{"width", 1024}, {"height", 1024}, {"batch_size", 1}});
    node("5", "LoadImage", "Load Image", {{"image", "source.png"}});
    node("6", "LoadImage", "Style Reference", {{"image", "style.png"}});
    node("7", "SaveImage", "Save Image", {{"filename_prefix", "out"}, {"images", {"4", 0}}});
    node("8", "PreviewImage", "Preview Image", {{"images", {"4", 0}}});
    node("9", "SaveImage", "Depth", {{"filename_prefix", "depth"}, {"images", {"4", 0}}});
    int count = 10;  // the parameters above
    for (int n = 0; count < params; ++n) {
        Json inputs = Json::object();
        const char* names[] = {"seed",    "steps",    "cfg",   "sampler_name", "scheduler",
                               "denoise", "strength", "shift", "eta",          "guidance"};
        for (const char* name : names) {
            if (count >= params) break;
            inputs[std::string(name)] = std::string(name) == "sampler_name" ? Json("euler") : Json(n + count);
            ++count;
        }
        inputs["model"] = Json::array({"1", 0});
        node(std::to_string(100 + n), "StudioSampler", "Sampler", std::move(inputs));
    }
    return g;
}

struct Setup {
    QTemporaryDir dir;
    std::unique_ptr<MappingEditorModel> model;
};

std::unique_ptr<Setup> make_setup(int params) {
    auto s = std::make_unique<Setup>();
    AppContext::install(AppContext::for_home(s->dir.path()));
    const QString path = s->dir.filePath(QStringLiteral("bench_workflow.json"));
    if (!write_json_file(path, make_graph(params), kJsonPretty).ok) return nullptr;
    MappingEditorInputs in;
    in.workflow_path = path;
    in.workflow_name = QStringLiteral("Bench");
    in.parsed = parse_workflow(path).value_or(Json::object());
    in.engine_url = QStringLiteral("http://127.0.0.1:8288");
    in.engine_label = QStringLiteral("Ostrevan ComfyUI");
    MappingModelCatalog none{[](const QString&) { return Json::array(); },
                             [](const Json&) { return QString(); }};
    s->model = std::make_unique<MappingEditorModel>(std::move(in), std::move(none));
    return s;
}

// Runs `step` on the editor's initial controls of a workflow with
// `g_params` parameters, once per benchmark iteration.
template <class Step>
void run_on_initial_controls(benchmark::State& state, Step step) {
    const auto setup = make_setup(g_params);
    if (!setup) {
        state.SkipWithError("cannot write the workflow");
        return;
    }
    const MappingControls controls = setup->model->initial_controls();
    for (auto _ : state) {
        auto result = step(*setup->model, controls);
        benchmark::DoNotOptimize(result);
    }
    state.counters["params"] = static_cast<double>(setup->model->param_index().entries.size());
    state.counters["controls"] = static_cast<double>(setup->model->control_items().size());
}

void BM_MappingEvaluation(benchmark::State& state) {
    run_on_initial_controls(
        state, [](MappingEditorModel& model, const MappingControls& c) { return model.evaluate(c); });
}
BENCHMARK(BM_MappingEvaluation)->Unit(benchmark::kMillisecond);

void BM_MappingBuild(benchmark::State& state) {
    run_on_initial_controls(
        state, [](MappingEditorModel& model, const MappingControls& c) { return model.build_mapping(c); });
}
BENCHMARK(BM_MappingBuild)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--small") == 0) {
            g_params = 50;
        } else {
            args.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
