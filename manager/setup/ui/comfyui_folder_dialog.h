#pragma once

#include <QString>

#include <optional>

class QWidget;

namespace ostrevan {

// Asks for the ComfyUI install folder over `parent`. Nothing when cancelled;
// otherwise the chosen folder as _prompt_chosen_dir gives it.
std::optional<QString> _prompt_for_comfyui_dir(QWidget* parent, const QString& current_path);

}  // namespace ostrevan
