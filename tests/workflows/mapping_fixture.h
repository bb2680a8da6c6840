#pragma once

// The workflow the mapping editor tests share: ComfyUI's own API-form
// example (prompt, seed, checkpoint, width and height) with two image
// loaders and two more outputs added, parsed with the captured node
// definitions the way the Workflows page parses it for the editor.

#include "manager/app/files.h"
#include "manager/workflows/mapping_editor_model.h"
#include "manager/workflows/workflow_parser.h"

#include "tests/support/json_helpers.h"
#include "tests/support/test_home.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace ostrevan::test {

inline const Json& mapping_node_definitions() {
    static const Json defs =
        read_json_file(fixture_path(QStringLiteral("object_info.json"))).value_or(Json());
    return defs;
}

// workflow_api.json plus Load Image (10), Style Reference (11), Preview
// Image (12) and a SaveImage titled Depth (15).
inline Json mapping_fixture_graph() {
    Json graph = read_json_file(fixture_path(QStringLiteral("workflow_api.json"))).value_or(Json::object());
    graph["10"] = J(R"({"inputs": {"image": "source.png", "upload": "image"}, "class_type": "LoadImage",
                        "_meta": {"title": "Load Image"}})");
    graph["11"] = J(R"({"inputs": {"image": "style.png"}, "class_type": "LoadImage",
                        "_meta": {"title": "Style Reference"}})");
    graph["12"] = J(R"({"inputs": {"images": ["8", 0]}, "class_type": "PreviewImage",
                        "_meta": {"title": "Preview Image"}})");
    graph["15"] = J(R"({"inputs": {"filename_prefix": "depth", "images": ["8", 0]}, "class_type": "SaveImage",
                        "_meta": {"title": "Depth"}})");
    return graph;
}

// The same graph with every node key (and every link to it) put behind
// `prefix`, the way nodes inside a subgraph are keyed ("7:6").
inline Json with_prefixed_keys(const Json& graph, const std::string& prefix) {
    Json out = Json::object();
    for (auto it = graph.begin(); it != graph.end(); ++it) {
        Json node = it.value();
        if (node.contains("inputs")) {
            for (auto& [name, value] : node["inputs"].items()) {
                if (value.is_array() && !value.empty() && value.front().is_string()) {
                    value[0] = prefix + value[0].get<std::string>();
                }
            }
        }
        out[prefix + it.key()] = std::move(node);
    }
    return out;
}

// Writes the graph as <home>/workflows/<name> and parses it.
struct MappingFixture {
    QString path;
    Json parsed;
};

inline MappingFixture write_mapping_fixture(const TestHome& home, const Json& graph,
                                            const QString& name = QStringLiteral("scenery_depth.json")) {
    MappingFixture f;
    f.path = home.file(QStringLiteral("workflows/") + name);
    EXPECT_TRUE(QDir().mkpath(QFileInfo(f.path).absolutePath()));
    EXPECT_TRUE(write_json_file(f.path, graph, kJsonPretty).ok);
    QString error;
    f.parsed = parse_workflow(f.path, mapping_node_definitions(), &error).value_or(Json::object());
    EXPECT_FALSE(f.parsed.empty()) << error.toStdString();
    return f;
}

inline MappingEditorInputs mapping_inputs(const MappingFixture& f, const Json& sidecar = Json::object(),
                                          const Json& info = Json::object()) {
    MappingEditorInputs in;
    in.workflow_path = f.path;
    in.workflow_name = QStringLiteral("Scenery With Depth");
    in.parsed = f.parsed;
    in.sidecar_data = sidecar;
    in.workflow_info = info;
    in.engine_url = QStringLiteral("http://127.0.0.1:8288");
    in.engine_label = QStringLiteral("Ostrevan ComfyUI");
    return in;
}

// A catalog that knows nothing, so tests do not depend on shipped lists.
inline MappingModelCatalog empty_model_catalog() {
    return {[](const QString&) { return Json::array(); }, [](const Json&) { return QString(); }};
}

}  // namespace ostrevan::test
