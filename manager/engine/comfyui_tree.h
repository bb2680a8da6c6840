#pragma once

// File-system steps of the managed ComfyUI tree: its sibling folders, hard
// removal, clearing a folder before a fresh clone takes its place, and the
// models folder kept between an uninstall and the next install. These never
// start a process, so they are tested on temporary folders alone.

#include "manager/app/status.h"

#include <QString>

#include <functional>
#include <optional>

namespace ostrevan {

using LineCallback = std::function<void(const QString&)>;

// ~/.ostrevan/comfyui_ostrevan: where the managed ComfyUI lives unless the
// user chose another folder.
QString comfyui_default_dir();

// <parent>/<name><suffix> for the folder <parent>/<name>.
QString comfyui_sibling_path(const QString& folder, const QString& suffix);
QString comfyui_models_backup_path(const QString& folder);                // <name>.models_backup
QString comfyui_clone_tmp_path(const QString& folder, qint64 unix_time);  // <name>.clone-tmp-<t>
QString comfyui_backup_path(const QString& folder, qint64 unix_time);     // <name>.backup-<t>

// True when something is at `path`: a link counts even when broken, and an
// error while testing counts as existing.
bool path_lexists(const QString& path);

// Deletes a link or a file, or a folder recursively; an entry that resists
// gets owner rwx (0700) and one more try. Reports a warning when the path
// stays. Returns whether the path is gone.
bool _remove_path_hard(const QString& path, const LineCallback& on_output);

// The refusal text when `folder` must not be deleted or moved aside, else
// nothing. Allowed: an empty folder, the default ComfyUI folder, or a folder
// that is itself a ComfyUI root. Never: the home folder, the data folder, a
// file-system root or any ancestor of the data folder.
std::optional<QString> comfyui_deletion_refusal(const QString& folder);

// Clears `folder` so that a fresh tree can take its place: removed hard, or
// else renamed to <name>.backup-<unix_time>. Refuses folders that are not
// ComfyUI's (see above) and deletes nothing then.
Status _evict_existing_install(const QString& folder, const LineCallback& on_output, qint64 unix_time);

// Moves every entry of `source` into `target` (a folder whose name is taken
// by a folder is merged level by level, any other taken name is replaced),
// then removes the emptied `source`. `moved_top_level` counts the entries of
// `source` itself that were brought over. On failure what was not moved
// stays in `source`.
Status merge_folder_into(const QString& source, const QString& target, int* moved_top_level = nullptr);

// Keeps <folder>/models in <name>.models_backup (merged into an existing
// backup). Nothing happens when there is no models folder.
Status _preserve_models(const QString& folder, const LineCallback& on_output);

// Brings <name>.models_backup back into <folder>/models. A failure is only
// reported; what was not restored stays in the backup.
void _restore_preserved_models(const QString& folder, const LineCallback& on_output);

}  // namespace ostrevan
