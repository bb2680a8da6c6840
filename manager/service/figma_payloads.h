#pragma once

// The workflow descriptions that the Figma plug-in lists through the local
// API: each workflow of the shared state in API form, with the node inputs
// that take its prompt, seed, images, videos, resolution and controls. A
// saved mapping sidecar names them; without one the parser infers them.

#include "manager/app/json.h"

#include <QString>

#include <functional>
#include <optional>
#include <string>

namespace ostrevan {

struct ServiceState;

// The two ComfyUI questions the listing asks, at most once each per listing.
struct FigmaComfyUIQueries {
    // Reachability of a base URL within the time-out (seconds).
    std::function<bool(const QString& base_url, double timeout)> check_server;
    // /object_info of a base URL; nothing (or an exception) on failure.
    std::function<std::optional<Json>(const QString& base_url, double timeout)> get_node_definitions;
    // /object_info as received (nothing on failure), for a caller that keeps
    // definitions and parses them only when the answer changed; optional.
    std::function<std::optional<std::string>(const QString& base_url, double timeout)>
        get_node_definitions_text;
};

// The ComfyUI queries of the running manager (reachability through
// /system_stats, definitions through /object_info).
FigmaComfyUIQueries default_figma_comfyui_queries();

struct FigmaTimings {
    double reachability_timeout = 0.75;  // seconds
    double definitions_timeout = 1.5;    // seconds
};

// The ComfyUI address a listing asks: the state's (else the default),
// without trailing slashes.
QString figma_comfyui_base(const ServiceState& state);

// The list of workflow payloads for a state read afresh from its file. A
// workflow that cannot be found, read or converted, or that has no prompt
// target, is left out; the list itself never fails.
Json _collect_figma_workflows(const ServiceState& state,
                              const FigmaComfyUIQueries& queries = default_figma_comfyui_queries(),
                              const FigmaTimings& timings = {});

// One payload, or nothing when the workflow is left out.
std::optional<Json> _build_figma_workflow_payload(const Json& entry, const Json& node_definitions);

// The workflow file of an entry: its `path` when that names an existing
// .json file, else <id>.json in the workflow cache or the built-in root.
std::optional<QString> _resolve_workflow_path(const Json& entry);

// Title case: a letter that starts the text or follows a non-letter is
// upper-cased, every other letter lower-cased.
QString figma_title_case(const QString& text);

}  // namespace ostrevan
