#pragma once

// Finding a ComfyUI tree in or just below a folder that the user named.

#include <QString>

#include <optional>

namespace ostrevan {

// The ComfyUI root found in `path` or just below it, or nothing. Candidates,
// in order: the folder itself; its subfolders ComfyUI, comfyui,
// comfyui_ostrevan, ComfyUI_windows_portable and
// ComfyUI_windows_portable/ComfyUI; then each direct subfolder as the file
// system lists it, each followed by its own ComfyUI. A root holds a file
// main.py or a file comfyui. Changes nothing on disk.
std::optional<QString> resolve_comfyui_root(const std::optional<QString>& path);

}  // namespace ostrevan
