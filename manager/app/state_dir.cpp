#include "manager/app/state_dir.h"

#include "manager/app/app_context.h"
#include "manager/app/fs_path.h"

#include <QDir>
#include <QFileInfo>

#include <filesystem>

#include <mutex>

namespace ostrevan {

namespace {

QString choose_state_dir(const AppContext& context) {
    const QString legacy = context.home + QStringLiteral("/.kelvarro");
    if (!QFileInfo::exists(context.data_dir) && QFileInfo(legacy).isDir()) return legacy;
    return context.data_dir;
}

}  // namespace

QString STATE_DIR() {
    static std::mutex mutex;
    static QString home;
    static QString chosen;
    std::lock_guard lock(mutex);
    const AppContext& context = app_context();
    if (chosen.isEmpty() || home != context.home) {
        home = context.home;
        chosen = choose_state_dir(context);
    }
    return chosen;
}

QString STATE_FILE() {
    return STATE_DIR() + QStringLiteral("/state.json");
}
QString WORKFLOW_CACHE_DIR() {
    return STATE_DIR() + QStringLiteral("/workflows");
}
QString RECRAFT_HISTORY_FILE() {
    return STATE_DIR() + QStringLiteral("/figma_recraft_history.json");
}
QString MANAGED_ENGINE_RECORD_FILE() {
    return STATE_DIR() + QStringLiteral("/managed_comfyui.json");
}

int remove_workflow_swap_leftovers() {
    const QFileInfo cache(WORKFLOW_CACHE_DIR());
    const QString name = QStringLiteral(".") + cache.fileName();
    int removed = 0;
    const QFileInfoList entries =
        QDir(cache.path())
            .entryInfoList({name + QStringLiteral(".new-*"), name + QStringLiteral(".old-*")},
                           QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        std::error_code ec;
        // A link is removed itself, never what it points to.
        std::filesystem::remove_all(to_fs_path(entry.absoluteFilePath()), ec);
        if (!ec) ++removed;
    }
    return removed;
}

}  // namespace ostrevan
