/*
 * Decides which folder holds the manager's data, builds the paths of its files from that, and
 * repairs a workflow package whose replacement was interrupted. The folder is chosen once per home
 * and shared by the path functions, so they agree with each other during a run. At clean-up,
 * remove_workflow_swap_leftovers() looks for set-aside trees beside the package folder, checks the
 * new tree against its manifest, renames one tree into place and only then sweeps.
 */
#include "manager/app/state_dir.h"

#include "manager/app/app_context.h"
#include "manager/app/config.h"
#include "manager/app/files.h"
#include "manager/app/fs_path.h"
#include "manager/app/json.h"
#include "manager/app/logging.h"

#include <QDir>
#include <QFileInfo>

#include <filesystem>
#include <mutex>
#include <optional>

namespace ostrevan {

namespace {

QString choose_state_dir(const AppContext& context) {
    // This folder counts only while data_dir does not exist; once data_dir is there it wins, even
    // if both are present.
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
    // The choice stands until home changes: creating data_dir during the run does not move the
    // paths away from the legacy folder.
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

namespace {

// The version that a workflow package tree names, when the tree is whole:
// its manifest reads, and every workflow file it lists is there. Nothing
// for a tree cut short.
std::optional<QString> whole_package_version(const QString& root) {
    // The first folder whose manifest reads decides; the root itself is tried only when the nested
    // folder gives none.
    for (const QString& dir : {root + QStringLiteral("/workflows"), root}) {
        const std::optional<Json> manifest = read_json_file(dir + QStringLiteral("/manifest.json"));
        if (!manifest) continue;
        if (!manifest->is_object()) return std::nullopt;
        for (const char* section : {"workflows", "local_workflows"}) {
            const Json* list = json_find(*manifest, section);
            if (!list) continue;
            if (!list->is_array()) return std::nullopt;
            for (const Json& entry : *list) {
                const QString id = entry.is_object() ? json_field_text(entry, "id").trimmed() : QString();
                if (id.isEmpty()) continue;
                const auto file = safe_child_path(dir, id + QStringLiteral(".json"));
                if (!file || !QFileInfo(*file).isFile() || QFileInfo(*file).isSymLink()) return std::nullopt;
            }
        }
        // May be empty: a whole tree that names no version differs from nullopt, and the caller
        // tests for both.
        return json_field_text(*manifest, "version").trimmed();
    }
    return std::nullopt;
}

bool is_real_dir(const QString& path) {
    const QFileInfo info(path);
    return info.isDir() && !info.isSymLink();
}

// A swap of the package killed between its two renames leaves no package
// in place, the old tree in .<name>.old-<r> and the new one in
// .<name>.new-<r>. The new tree goes back when it is whole, else the old
// one, and the version of the one put back is recorded.
void put_back_cut_workflow_swap(const QFileInfo& cache) {
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link at the name counts as present
    // and ends the repair.
    if (std::filesystem::exists(std::filesystem::symlink_status(to_fs_path(cache.filePath()), ec))) return;
    const QString name = QStringLiteral(".") + cache.fileName();
    const QString old_mark = name + QStringLiteral(".old-");
    // Hidden is needed because the names start with a dot; QDir::Time puts the newest first.
    const QFileInfoList olds =
        QDir(cache.path())
            .entryInfoList({old_mark + QLatin1Char('*')}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot,
                           QDir::Time);
    for (const QFileInfo& old : olds) {
        if (old.isSymLink()) continue;
        // The suffix pairs the trees: for a package folder "workflows", .workflows.old-7 belongs
        // with .workflows.new-7.
        const QString fresh = cache.path() + QLatin1Char('/') + name + QStringLiteral(".new-") +
                              old.fileName().mid(old_mark.size());
        std::optional<QString> version = is_real_dir(fresh) ? whole_package_version(fresh) : std::nullopt;
        const QString back = version ? fresh : old.absoluteFilePath();
        // Read before the rename, while the tree is still at this path. An old tree goes back even
        // when it is not whole, but then no version is recorded.
        if (!version) version = whole_package_version(back);
        std::filesystem::rename(to_fs_path(back), to_fs_path(cache.filePath()), ec);
        if (ec) continue;
        log_warning(
            "ostrevan.workflows",
            QStringLiteral("The workflow package swap was cut between its renames: put back the %1 "
                           "package%2")
                .arg(back == fresh ? QStringLiteral("new") : QStringLiteral("earlier"),
                     version && !version->isEmpty() ? QStringLiteral(" (%1)").arg(*version) : QString()));
        if (version && !version->isEmpty()) set_installed_version(QStringLiteral("workflows"), *version);
        return;
    }
}

}  // namespace

int remove_workflow_swap_leftovers() {
    const QFileInfo cache(WORKFLOW_CACHE_DIR());
    // Must come before the sweep: the set-aside trees may be the only copies of the package.
    put_back_cut_workflow_swap(cache);
    return remove_swap_leftovers(cache.filePath());
}

}  // namespace ostrevan
