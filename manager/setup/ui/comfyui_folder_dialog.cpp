/*
 * Shows Qt's folder picker, starting from a folder derived from the current path; the empty string
 * it returns on cancel becomes nothing.
 */
#include "manager/setup/ui/comfyui_folder_dialog.h"

#include "manager/engine/comfyui_folder.h"

#include <QFileDialog>

namespace ostrevan {

std::optional<QString> _prompt_for_comfyui_dir(QWidget* parent, const QString& current_path) {
    const QString chosen = QFileDialog::getExistingDirectory(
        parent, QStringLiteral("Choose ComfyUI install location"), _prompt_start_dir(current_path));
    if (chosen.isEmpty()) return std::nullopt;
    return _prompt_chosen_dir(chosen);
}

}  // namespace ostrevan
