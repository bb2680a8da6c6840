#pragma once

// The main window's view of the ComfyUI folder: reading it from the
// settings, setting it, resolving a folder the user typed or picked, and the
// rules of the folder dialog (the dialog itself is in ui/).

#include "manager/app/status.h"

#include <QString>

#include <optional>

namespace ostrevan {

// Absolute, links resolved as far as the path exists; the expanded text
// when resolving fails.
QString resolve_path_lenient(const QString& path);

// comfyui_path, else comfyui_custom_path (trimmed; "none" and "null" count
// as unset), expanded and resolved; unset: the folder last set in this run,
// else the install module's folder as first read.
QString _get_configured_comfyui_dir();

// Expands and resolves `path` and writes it to comfyui_path and
// comfyui_custom_path (the outcome of that save goes to `saved` when
// given); once saved, makes it the install module's folder and this run's
// default. A failed save leaves both as they were. Returns the resolved
// folder either way.
QString _set_configured_comfyui_dir(const QString& path, Status* saved = nullptr);

// For a folder the user typed or picked: blank gives the configured folder;
// a ComfyUI root in or below it is taken; otherwise "comfyui_ostrevan" is
// appended unless the folder is already named so (any case).
QString _resolve_selected_comfyui_dir(const std::optional<QString>& raw_path);

// The folder the dialog opens in for `current_path`.
QString _prompt_start_dir(const QString& current_path);
// The install folder for the folder chosen in the dialog: "comfyui_ostrevan"
// appended unless it is named so (any case) or holds main.py.
QString _prompt_chosen_dir(const QString& chosen);

namespace detail {
// Forgets this run's folder choices, as in a fresh start (tests).
void reset_comfyui_folder_state();
}  // namespace detail

}  // namespace ostrevan
