#pragma once

// What a product-local workflow needs on this machine, worked out from its
// manifest entry, the manifest files and the workflow file: model files for
// the GPU platform, custom-node repositories and the node types that the
// running ComfyUI must know; plus the ComfyUI folder's `.env` where the
// model-hub token lives. Pure functions of the files: nothing is cached
// here (the card keeps its custom-node list itself).

#include "manager/app/json.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

namespace ostrevan {

// The model hub's download domain; its token goes to it and its subdomains only.
inline constexpr char MODEL_HUB_DOMAIN[] = "huggingface.co";
// Where owner/repository pack ids are cloned from.
inline constexpr char GITHUB_HOST[] = "github.com";

// ------------------------------------------------------------ the workflow

// The workflow file: the entry's `path` (with "~" expanded) when it is a
// file, else the cached `<id>.json`, else `<id>.json` in the bridge folder's
// workflows; empty when none exists.
QString local_workflow_json_path(const Json& wf_info);

// A copy of the entry with the setup keys (`models`, `custom_nodes`,
// `required_custom_nodes`, `required_nodes`) filled from the manifest
// files; those of a product-local entry always come from the files.
Json local_workflow_metadata(const Json& wf_info, const QString& workflow_json_path);

// The model entries for a GPU platform ("apple", "nvidia", "unknown").
std::vector<Json> resolve_local_models(const Json& metadata, const QString& platform);

// The custom-node entries (each with `url`), the manifest's first, then
// those inferred from the workflow file. `listed` is set false when the
// manifest value is no list (nothing inferred, nothing to remember).
std::vector<Json> resolve_local_custom_nodes(const Json& metadata, const QString& workflow_json_path,
                                             bool* listed = nullptr);
std::vector<Json> infer_custom_nodes_from_workflow(const QString& workflow_json_path);
// Empty when the id names no https repository.
QString pack_id_to_git_url(const QString& pack_id);

QString custom_node_repo_url(const Json& entry);
QString custom_node_folder_name(const Json& entry);
QString custom_node_display_name(const Json& entry);

// The node types the running ComfyUI must know, sorted, each once.
QStringList required_runtime_nodes(const Json& metadata, const QString& workflow_json_path);

// ------------------------------------------------------------------ on disk

// <models_dir>/<dest>/<filename>; empty when the entry lacks either name
// or its names would leave `models_dir`.
QString local_model_file(const QString& models_dir, const Json& model);
// Every model file exists (true for none). An entry without a usable path
// counts as missing.
bool local_models_installed(const QString& models_dir, const std::vector<Json>& models);
// The entry's folder exists and holds no unfinished-install marker.
bool custom_node_installed(const QString& custom_nodes_dir, const Json& entry);
bool local_custom_nodes_installed(const QString& custom_nodes_dir, const std::vector<Json>& nodes);

// The model's sources (`url`, `fallback_urls`, `fallback_url`), trimmed,
// without empties and repeats.
QStringList model_urls(const Json& model);
// The first non-empty of `alternate_filenames`, `alt_filenames`, `aliases`.
QStringList model_alternate_filenames(const Json& model);
// Makes `target` from a file found under another name: hard link, else a
// copy with its times and mode. True when the target exists afterwards.
bool materialize_model_alias(const QString& source, const QString& target);

// https, and the host the hub's domain or one of its subdomains.
bool hub_token_allowed(const QString& url);
bool is_hub_host(const QString& url);

// ------------------------------------------------------------------- .env

// KEY=VALUE pairs of `<comfyui_dir>/.env` as the launcher reads them.
QMap<QString, QString> read_comfy_env(const QString& comfyui_dir);
// The first non-blank of HF_TOKEN and HUGGINGFACE_HUB_TOKEN in our own
// environment, then in `.env`; empty when none.
QString huggingface_token(const QString& comfyui_dir);
// Sets the pairs in `.env`, keeping every other line, owner-only. False
// when nothing was written. A value holding a line break or another
// control character is never written (it would add lines to the file).
bool upsert_comfy_env(const QString& comfyui_dir, const std::vector<std::pair<QString, QString>>& pairs);

}  // namespace ostrevan
