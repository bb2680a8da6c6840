#pragma once

// What every host installer shares: the install log callback, the one-line
// install result text with its two check helpers, the path tests for
// permission errors and Windows program folders, and the plug-in tree copy.

#include "manager/app/status.h"
#include "manager/engine/comfyui_setup.h"

#include <QString>
#include <QStringList>

#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace ostrevan {

// Receives progress lines ("[RUN] ", "[OK] ", "[WARN] ", "[FAIL] ",
// "[SKIP] "); called on the installing thread.
using InstallLogCallback = std::function<void(const QString&)>;

// Hands one line to the callback, when there is one; whatever the callback
// throws is swallowed, so a broken log never stops an install.
void _emit_install_log(const InstallLogCallback& on_log, const QString& message);

// "ok" when `path` is a folder ("dir"), a regular file ("file") or anything
// ("any"); "missing" otherwise, also when the test itself fails.
QString _path_status(const QString& path, const QString& kind = QStringLiteral("any"));

// "ok" when the file, read as UTF-8 with undecodable bytes dropped, holds
// `needle`; "missing" when it does not or cannot be read.
QString _text_contains(const QString& path, const QString& needle);

// "<summary> | target=<target> | <key>=<value>... | verify=<a>; <b>": extras
// keep their order, their values trimmed; an extra without a value or with
// an empty one is left out, and no checks write no "verify=" part.
QString _format_install_result(const QString& summary, const std::optional<QString>& target = std::nullopt,
                               const QStringList& checks = {},
                               const std::vector<std::pair<QString, std::optional<QString>>>& extras = {});

// Access denied: the permission-denied kind, error number 13, or the
// Windows error code 5.
bool _is_permission_error(const std::error_code& error);

// On Windows, a path in a program folder ("program files" in any case, the
// x86 one included); false on other systems.
bool _is_windows_program_files_path(const QString& path, HostSystem system = current_host_system());

// A further tree put into the plug-in's copy before it goes in place (the
// shared `core`): `source` replaces `inside`, a path below the plug-in.
struct PluginTreePart {
    QString source;
    QString inside;
};

// Replaces `destination` with a copy of the tree `source` (and `parts`):
// every entry is copied except "__pycache__", "*.pyc" files and
// ".DS_Store" at any depth; files keep their modification times and
// permission bits; links inside the tree are copied as links. The copy is
// built whole in a staging folder where no host loads from and only then
// renamed into place, so a failure or a kill midway leaves an earlier
// install whole (a link at the destination is replaced as a link, never
// followed). Before anything is written, the destination must be one we
// may replace; a refusal (access denied) changes nothing. `error`, when
// given, receives the error code of a failure, for _is_permission_error;
// messages name the place below `destination` and the cause.
Status _copy_plugin_tree(const QString& source, const QString& destination,
                         const InstallLogCallback& on_log = {}, std::error_code* error = nullptr,
                         const std::vector<PluginTreePart>& parts = {});

// A shell command that puts a copy of the folder `staged` at `destination`
// for a shell with rights this process lacks (the macOS administrator
// prompt), the way _copy_plugin_tree does: built whole in a staging folder
// beside the destination, then renamed into place. A failure leaves an
// earlier install whole, removes the staging folder and fails the command.
QString _admin_tree_copy_command(const QString& staged, const QString& destination);

// At start: staging folders of copies that a kill cut off go, wherever
// they were made; an earlier install that a kill left moved aside goes
// back. Returns how many were handled.
int remove_plugin_staging_leftovers();

// Copies one file to `destination`, keeping its mode and modification time,
// by writing beside it and renaming over it: a link at the destination is
// replaced, never followed. Throws std::filesystem::filesystem_error.
void _install_file_copy(const QString& source, const QString& destination);

// Moves `path` into `target_dir` under its own name, or "<stem>_<n><ext>"
// when that is taken; returns the note "retired legacy <label> <path>" and
// puts the new place into `moved_to` when given. Throws
// std::filesystem::filesystem_error.
QString _move_aside(const std::filesystem::path& path, const std::filesystem::path& target_dir,
                    const QString& label, std::filesystem::path* moved_to = nullptr);

// "[Errno <n>] <text>: '<path>'", the way the user's log reads a
// file-system failure.
QString _fs_error_text(const std::filesystem::filesystem_error& error);

}  // namespace ostrevan
