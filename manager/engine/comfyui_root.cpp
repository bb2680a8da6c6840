/*
 * Looks for a ComfyUI tree by testing candidate folders for marker files and returns the first
 * that fits, so the order of the tests decides between several trees. Fixed names are tried before
 * the folder is listed at all. File system errors are taken as error codes and end in "not found"
 * instead of an exception.
 */
#include "manager/engine/comfyui_root.h"

#include "manager/app/fs_path.h"

#include <filesystem>
#include <system_error>
#include <vector>

namespace ostrevan {

namespace {

namespace fs = std::filesystem;

bool is_plain_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && !ec;
}

bool is_comfyui_root(const fs::path& candidate) {
    return is_plain_file(candidate / "main.py") || is_plain_file(candidate / "comfyui");
}

}  // namespace

std::optional<QString> resolve_comfyui_root(const std::optional<QString>& path) {
    if (!path || path->isEmpty()) return std::nullopt;
    const fs::path base = to_fs_path(*path);
    std::error_code ec;
    if (!fs::exists(base, ec) || ec) return std::nullopt;

    static const char* const kNamed[] = {"",
                                         "ComfyUI",
                                         "comfyui",
                                         "comfyui_ostrevan",
                                         "ComfyUI_windows_portable",
                                         "ComfyUI_windows_portable/ComfyUI"};
    for (const char* sub : kNamed) {
        // The empty first entry stands for the folder itself, which is returned exactly as given.
        const QString candidate = *sub ? join_path(*path, QLatin1String(sub)) : *path;
        if (is_comfyui_root(to_fs_path(candidate))) return candidate;
    }

    // The listing is completed before any name is tested, so an error partway through gives
    // nothing, even if an earlier subfolder would have fitted.
    std::vector<fs::path> subfolders;
    fs::directory_iterator it(base, ec);
    if (ec) return std::nullopt;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        // A separate error code lets one unreadable entry be skipped without ending the listing.
        std::error_code dir_ec;
        if (it->is_directory(dir_ec) && !dir_ec) subfolders.push_back(it->path().filename());
    }
    // A failed increment makes the iterator equal to end, so the loop stops without reaching its
    // own check and the error is caught here.
    if (ec) return std::nullopt;
    for (const fs::path& name : subfolders) {
        const QString sub = join_path(*path, from_fs_path(name));
        if (is_comfyui_root(to_fs_path(sub))) return sub;
        const QString nested = join_path(sub, QStringLiteral("ComfyUI"));
        if (is_comfyui_root(to_fs_path(nested))) return nested;
    }
    return std::nullopt;
}

}  // namespace ostrevan
