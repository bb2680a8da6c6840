#pragma once

// The workflow parser: turns a ComfyUI workflow in graph form (the editor's
// save format) or API form (the prompt format that /prompt takes) into the
// API form, and lists the node inputs that a mapping can target.
//
// Graph form is converted the way ComfyUI's own editor queues it: widget
// values named by the node definitions, links followed through Reroute
// nodes, Primitive node values carried into the inputs they feed, muted
// nodes left out and bypassed nodes passed through by type. Nodes that only
// live in the editor (notes, reroutes, primitives) never reach the result.
// Subgraph instances and group nodes are expanded into the nodes inside
// them, with path ids "<instance id>:<inner id>" (nested: "a:b:c").
//
// Records are JSON objects so that callers can keep and pass them on as they
// are (the mapping editor and the Figma payloads do):
//   parameter:   node_key, input_name, node_title, node_type, value_type,
//                default_value, options, min_val, max_val
//   image input: node_key, node_title, node_type, current_image
//   video input, output: node_key, node_title, node_type
//   parse result: prompt, params, image_inputs, video_inputs, outputs

#include "manager/app/json.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace ostrevan {

// What a conversion noticed without failing.
struct WorkflowIssues {
    // Corrupt links that were left out or mended, for the caller's log.
    QStringList warnings;
    // Prompt node ids whose widget values could not be named (no definition
    // at hand): the prompt lacks their values and is incomplete.
    QStringList unresolved_nodes;
};

// True for the graph form: an object with a `nodes` list of node objects
// that carry a `type`. Never fails.
bool is_workflow_format(const Json& value);

// The API form of `workflow`. `node_definitions` is ComfyUI's /object_info
// answer, or null when none is at hand; definitions name positional widget
// values (common core nodes are known without them). An API-form workflow
// comes back unchanged. Nothing, with a reason in `error`, for input that is
// no workflow at all, or for a subgraph instance or group node that cannot
// be expanded (its definition missing, a subgraph inside itself). An empty
// object means no usable prompt.
std::optional<Json> workflow_to_prompt(const Json& workflow, const Json& node_definitions = Json(),
                                       QString* error = nullptr, WorkflowIssues* issues = nullptr);

// The node objects of a graph-form workflow as the prompt sees them:
// subgraphs and group nodes expanded, each with its path id in `id` and its
// own share of widget values. Empty for the API form or a graph that cannot
// be expanded.
Json workflow_graph_nodes(const Json& workflow);

// Logs the warnings, the unnamed nodes and a conversion error of `workflow`
// (a file path or a name) to the program log.
void log_workflow_issues(const QString& workflow, const WorkflowIssues& issues, const QString& error = {});

// Parameter records of the literal (unlinked, scalar) inputs of a prompt, in
// node then input order. Value types, options and limits come from the
// definitions when they know the node, else from the value itself.
Json extract_params(const Json& prompt, const Json& node_definitions = Json());

// Image loader nodes (class names containing "LoadImage" with a literal
// `image` input), in prompt order; the first is the primary image.
Json find_image_inputs(const Json& prompt);

// Video loader nodes (class names containing "LoadVideo"), in prompt order.
Json find_video_inputs(const Json& prompt);

// Reads the workflow file (UTF-8, optional byte-order mark) and gives the
// parse result. Nothing, with a reason in `error`, when the file cannot be
// read, is no JSON object or no workflow.
std::optional<Json> parse_workflow(const QString& path, const Json& node_definitions = Json(),
                                   QString* error = nullptr, WorkflowIssues* issues = nullptr);

}  // namespace ostrevan
