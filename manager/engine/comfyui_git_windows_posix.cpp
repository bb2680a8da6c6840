/*
 * Reports through the output callback, when there is one, that Git for Windows cannot be installed
 * here.
 */
#include "manager/engine/comfyui_git_windows.h"

namespace ostrevan {

void _auto_install_git_windows(const LineCallback& on_output, const InstallTimings&,
                               const std::atomic<bool>*) {
    if (on_output)
        on_output(QStringLiteral("Failed to install Git: Git for Windows installs only on Windows"));
}

}  // namespace ostrevan
