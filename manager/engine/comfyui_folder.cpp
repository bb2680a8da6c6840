/*
 * Decides which ComfyUI folder the manager works with and turns what the user picks into such a
 * folder. The getter prefers the saved settings, then the folder set during this run, then the one
 * found at load. The setter saves first and changes the running state only if that worked. g_mutex
 * guards the folder set during this run.
 */
#include "manager/engine/comfyui_folder.h"

#include "manager/app/app_context.h"
#include "manager/app/config.h"
#include "manager/app/fs_path.h"
#include "manager/app/settings.h"
#include "manager/engine/comfyui_root.h"
#include "manager/engine/comfyui_setup.h"

#include <QDir>
#include <QFileInfo>

#include <filesystem>
#include <mutex>
#include <system_error>

namespace ostrevan {

namespace {

const QString kManagedName = QStringLiteral("comfyui_ostrevan");

std::mutex g_mutex;
std::optional<QString> g_main_default;

bool named_managed(const QString& path) {
    return QFileInfo(QDir::cleanPath(path)).fileName().compare(kManagedName, Qt::CaseInsensitive) == 0;
}

}  // namespace

// Resolves links in the part of the path that exists and keeps the rest, so a folder yet to be
// created works too. On an error the input comes back unchanged.
QString resolve_path_lenient(const QString& path) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(to_fs_path(path), ec);
    if (ec) return path;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, ec);
    if (ec) return path;
    return QDir::cleanPath(from_fs_path(resolved));
}

QString _get_configured_comfyui_dir() {
    const QString named = settings::configured_comfyui_folder(settings::Snapshot().object());
    if (!named.isEmpty()) return resolve_path_lenient(named);
    {
        std::lock_guard lock(g_mutex);
        if (g_main_default) return *g_main_default;
    }
    return comfyui_dir_at_load();
}

QString _set_configured_comfyui_dir(const QString& path, Status* saved) {
    const QString folder = resolve_path_lenient(expand_home(path));
    const Status status = update_config([&](Json& config) { settings::put_comfyui_folder(config, folder); });
    if (saved) *saved = status;
    // A folder the settings do not hold is not taken up: this run would
    // install into and start from a folder the next start does not know.
    if (!status) return folder;
    set_comfyui_dir(folder);
    {
        std::lock_guard lock(g_mutex);
        g_main_default = folder;
    }
    return folder;
}

// An existing ComfyUI root wins, then a folder already bearing the managed name; otherwise that
// name is appended. With no root found, "/data/ai" becomes "/data/ai/comfyui_ostrevan".
QString _resolve_selected_comfyui_dir(const std::optional<QString>& raw_path) {
    if (!raw_path || raw_path->trimmed().isEmpty()) return _get_configured_comfyui_dir();
    const QString folder = resolve_path_lenient(expand_home(*raw_path));
    if (const std::optional<QString> root = resolve_comfyui_root(folder)) return *root;
    if (named_managed(folder)) return folder;
    return join_path(folder, kManagedName);
}

QString _prompt_start_dir(const QString& current_path) {
    if (current_path.trimmed().isEmpty()) return app_context().home;
    const QString expanded = expand_home(current_path);
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(to_fs_path(expanded), ec);
    // A missing path may set the error code too, but it is still returned; only other errors fall
    // back to the home folder.
    if (ec && ec != std::errc::no_such_file_or_directory) return app_context().home;
    if (std::filesystem::is_regular_file(st)) return QFileInfo(expanded).absolutePath();
    return expanded;
}

QString _prompt_chosen_dir(const QString& chosen) {
    const QString folder = resolve_path_lenient(expand_home(chosen));
    // Looks for main.py directly in the chosen folder, without the root search of
    // _resolve_selected_comfyui_dir.
    if (named_managed(folder) || QFileInfo::exists(join_path(folder, QStringLiteral("main.py"))))
        return folder;
    return join_path(folder, kManagedName);
}

void detail::reset_comfyui_folder_state() {
    {
        // The inner scope releases the lock before the install folder state is reset.
        std::lock_guard lock(g_mutex);
        g_main_default.reset();
    }
    detail::reset_install_dir_state();
}

}  // namespace ostrevan
