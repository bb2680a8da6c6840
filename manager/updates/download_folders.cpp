#include "manager/updates/download_folders.h"

#include "manager/app/fs_path.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <filesystem>

namespace ostrevan {

DownloadFolderHold::DownloadFolderHold(const QString& folder)
    : handle_(detail::hold(folder + QLatin1Char('/') + QLatin1String(DOWNLOAD_FOLDER_HOLD_FILE))) {}

DownloadFolderHold::~DownloadFolderHold() {
    if (handle_) detail::release(*handle_);
}

bool DownloadFolderHold::held() const {
    return handle_ != nullptr;
}

namespace {

// Whether the part of a folder's name after "ov_plugin_" is "<host>_<suffix>"
// of a host `is_host` knows.
bool names_known_host(const QString& rest, const std::function<bool(const QString& host)>& is_host) {
    const qsizetype cut = rest.lastIndexOf(QLatin1Char('_'));
    return cut > 0 && cut < rest.size() - 1 && is_host(rest.left(cut));
}

}  // namespace

int remove_unheld_download_dirs(const std::function<bool(const QString& host)>& is_host,
                                const QString& temp_dir) {
    struct Kind {
        const char* prefix;
        bool per_host;  // "<prefix><host>_<suffix>"
        // Removed only an hour after its last change, held or not: the
        // manager's download is left on purpose for the Windows replacer,
        // which runs from it after this program has ended.
        bool wait_an_hour;
    };
    static const Kind kinds[] = {
        {"ov_plugin_", true, false},
        {"ov_workflows_", false, false},
        {"bridge_manager_update_", false, true},
    };
    const QDir dir(temp_dir.isEmpty() ? QDir::tempPath() : temp_dir);
    const QDateTime hour_ago = QDateTime::currentDateTimeUtc().addSecs(-3600);
    int removed = 0;
    for (const Kind& kind : kinds) {
        const QString prefix = QLatin1String(kind.prefix);
        for (const QFileInfo& entry : dir.entryInfoList({prefix + QLatin1Char('*')},
                                                        QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
            if (entry.isSymLink() || !detail::owned_by_this_user(entry.absoluteFilePath())) continue;
            const QString rest = entry.fileName().mid(prefix.size());
            if (rest.isEmpty() || (kind.per_host && !names_known_host(rest, is_host))) continue;
            const bool recent = entry.lastModified().toUTC() > hour_ago;
            const QString hold_file =
                entry.absoluteFilePath() + QLatin1Char('/') + QLatin1String(DOWNLOAD_FOLDER_HOLD_FILE);
            if (QFileInfo(hold_file).isFile()) {
                std::unique_ptr<DownloadFolderHold::Handle> taken = detail::try_hold(hold_file);
                if (!taken) continue;  // a running copy is using it
                // Let go before the removal: Windows removes no open file. The
                // folder's random name is nobody else's to take meanwhile.
                detail::release(*taken);
                if (kind.wait_an_hour && recent) continue;
            } else if (recent) {
                continue;  // a run between making it and holding it
            }
            std::error_code ec;
            std::filesystem::remove_all(to_fs_path(entry.absoluteFilePath()), ec);
            if (!ec) ++removed;
        }
    }
    return removed;
}

}  // namespace ostrevan
