#pragma once

// Plain functions for talking to a running ComfyUI and preparing one for a
// workflow: whether it answers, which node types it has, which node types
// and packs a workflow file needs, and the install of one custom-node pack
// from git with its Python requirements. Nothing here keeps state.

#include "manager/app/json.h"
#include "manager/app/process.h"
#include "manager/app/status.h"

#include <QDir>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace ostrevan {

// True when GET <url>/system_stats answers 200 within `timeout` seconds.
bool check_server(const QString& url, double timeout = 5.0);

// GET <url>/object_info: its top-level keys in document order. Nothing on a
// network, status or parse failure, with the reason in `error`.
std::optional<QStringList> get_installed_node_types(const QString& url, double timeout = 15.0,
                                                    QString* error = nullptr);
// The same request: the whole answer when it is an object, else an empty object.
std::optional<Json> get_node_definitions(const QString& url, double timeout = 15.0, QString* error = nullptr);

// Empty after trimming, or a bare UUID (subgraph instances).
bool is_ignorable_node_type(const QString& type);
bool is_ignorable_node_type(const Json& type);  // null counts as empty

// The node types a workflow file needs, each once, in document order. In
// graph form these are the types of the nodes of the root, of every subgraph
// definition and of every group node; an instance counts as the nodes inside
// it, and links, subgraph slots and reroute points are no nodes.
// Nothing when the file cannot be read or parsed, or its top level is no object.
std::optional<QStringList> extract_workflow_node_types(const QString& path, QString* error = nullptr);

// Node type -> pack id (null when none), in the order in which the types
// first appear; the last node of a type decides its pack.
using NodePackInfo = std::vector<std::pair<QString, std::optional<QString>>>;
std::optional<NodePackInfo> extract_node_pack_info(const QString& path, QString* error = nullptr);

// Clones an https git repository into <comfyui_path>/custom_nodes and
// installs its requirements.txt with the environment's pip. Blocks; progress
// lines go to `on_output` on the calling thread.
Status install_custom_node_from_git(const QString& comfyui_path, const QString& git_url,
                                    const std::function<void(const QString&)>& on_output = {});

// Marker inside a cloned pack while its requirements are not installed yet.
inline constexpr const char* kIncompleteInstallMarker = ".ostrevan-install-incomplete";

// PATH with those of /opt/homebrew/bin, /usr/local/bin, /usr/bin and /bin
// that are not yet one of its entries put in front, in that order, joined
// with `separator` (the system's path-list separator by default). The one
// rule for every child that gets the usual program folders.
QString extended_search_path(const QString& path, QChar separator = QDir::listSeparator());
// The environment of installer children: ours, the extended PATH and
// PYTHONUNBUFFERED=1 (plus GIT_TERMINAL_PROMPT=0 when `for_git`).
ProcessEnvironment installer_environment(bool for_git = true);
// A program found on a PATH value; empty when none.
QString find_program_on_path(const QString& name, const QString& path);

}  // namespace ostrevan
