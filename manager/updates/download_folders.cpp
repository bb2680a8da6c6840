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

int remove_unheld_plugin_download_dirs(const std::function<bool(const QString& host)>& is_host,
                                       const QString& temp_dir) {
    const QString prefix = QStringLiteral("ov_plugin_");
    const QDir dir(temp_dir.isEmpty() ? QDir::tempPath() : temp_dir);
    const QDateTime hour_ago = QDateTime::currentDateTimeUtc().addSecs(-3600);
    int removed = 0;
    for (const QFileInfo& entry :
         dir.entryInfoList({prefix + QLatin1Char('*')}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
        if (entry.isSymLink() || !detail::owned_by_this_user(entry.absoluteFilePath())) continue;
        const QString rest = entry.fileName().mid(prefix.size());
        const qsizetype cut = rest.lastIndexOf(QLatin1Char('_'));
        if (cut <= 0 || cut == rest.size() - 1 || !is_host(rest.left(cut))) continue;
        const QString hold_file =
            entry.absoluteFilePath() + QLatin1Char('/') + QLatin1String(DOWNLOAD_FOLDER_HOLD_FILE);
        if (QFileInfo(hold_file).isFile()) {
            std::unique_ptr<DownloadFolderHold::Handle> taken = detail::try_hold(hold_file);
            if (!taken) continue;  // a running copy is using it
            // Let go before the removal: Windows removes no open file. The
            // folder's random name is nobody else's to take meanwhile.
            detail::release(*taken);
        } else if (entry.lastModified().toUTC() > hour_ago) {
            continue;
        }
        std::error_code ec;
        std::filesystem::remove_all(to_fs_path(entry.absoluteFilePath()), ec);
        if (!ec) ++removed;
    }
    return removed;
}

}  // namespace ostrevan
