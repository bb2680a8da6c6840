#pragma once

// The temporary folders that downloads unpack in, in the system's
// temporary folder: "ov_plugin_<host>_…" for plug-ins, "ov_workflows_…" for
// the workflow package, "bridge_manager_update_…" for the manager. The
// first two are held by the run that uses them, so that the start of the
// program removes only those a killed run left.

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace ostrevan {

inline constexpr const char* DOWNLOAD_FOLDER_HOLD_FILE = ".ostrevan-held";

// Holds `folder` while it lives: an exclusive lock on a file inside, which
// the system lets go when the process ends, however it ends.
class DownloadFolderHold {
public:
    explicit DownloadFolderHold(const QString& folder);
    ~DownloadFolderHold();
    DownloadFolderHold(const DownloadFolderHold&) = delete;
    DownloadFolderHold& operator=(const DownloadFolderHold&) = delete;
    bool held() const;

    // The open hold file: a descriptor, or a Windows handle.
    struct Handle {
        std::intptr_t value = -1;
    };

private:
    std::unique_ptr<Handle> handle_;
};

// Removes, in `temp_dir` (the system's temporary folder when empty), the
// download folders above that are this user's and no running copy holds;
// plug-in folders only of a host `is_host` accepts. A folder without the
// hold file (a run between making it and holding it) goes only when older
// than an hour; so does the manager's, which the Windows replacer runs from
// after the program has ended. Returns how many went.
int remove_unheld_download_dirs(const std::function<bool(const QString& host)>& is_host,
                                const QString& temp_dir = {});

namespace detail {
// Takes the hold of a folder when nobody has it; null when held or
// unreadable.
std::unique_ptr<DownloadFolderHold::Handle> try_hold(const QString& hold_file);
std::unique_ptr<DownloadFolderHold::Handle> hold(const QString& hold_file);
void release(DownloadFolderHold::Handle& handle);
// This user's folder (always true where the system does not tell).
bool owned_by_this_user(const QString& path);
}  // namespace detail

}  // namespace ostrevan
