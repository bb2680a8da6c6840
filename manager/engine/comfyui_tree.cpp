/*
 * Moves, deletes and keeps folders around the managed ComfyUI tree. Before a folder is cleared, a
 * guard decides whether it may be touched; then it is deleted entry by entry, and if something
 * stays, what is left is renamed to a sibling. The models folder takes its own path: it is parked
 * beside the tree, outside the folder that gets deleted, and later moved back or merged. Siblings
 * share the tree's parent, so these moves are plain renames. Functions keep no state between
 * calls; the disk alone tells the next step what happened.
 */
#include "manager/engine/comfyui_tree.h"

#include "manager/app/app_context.h"
#include "manager/app/fs_path.h"
#include "manager/engine/comfyui_root.h"

#include <QDir>
#include <QFileInfo>

#include <filesystem>
#include <system_error>
#include <vector>

namespace ostrevan {

namespace {

namespace fs = std::filesystem;

QString reason_text(const std::error_code& ec, const fs::path& path) {
    return QStringLiteral("%1: '%2'").arg(QString::fromStdString(ec.message()), from_fs_path(path));
}

// Tests the entry itself and not a link's target, so a broken link exists. Only "no such file" and
// "not a directory" mean absent; after another error, such as denied access, the answer is true,
// so that an unreadable path is not taken for a free one.
bool lexists(const fs::path& p) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    if (ec) return ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory;
    return fs::exists(st);
}

// A link to a folder is not a real one here. Deletion and merging rely on this to stay out of the
// link's target.
bool is_real_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec)) && !ec;
}

// Replaces the whole mode, so group and others lose their rights. An error is dropped because the
// caller's next attempt shows whether the change helped.
void make_owner_rwx(const fs::path& p) {
    std::error_code ec;
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ec);
}

// Removes one entry (recursively for a folder); the first error is kept.
void remove_entry(const fs::path& p, std::error_code& first_error) {
    // A child that stays makes the removal of its parents fail as well, with "not empty". Keeping
    // the first error reports the cause and not that consequence.
    const auto keep = [&](const std::error_code& ec) {
        if (ec && !first_error) first_error = ec;
    };
    if (is_real_dir(p)) {
        std::vector<fs::path> children;
        std::error_code ec;
        // The children are listed in full before one is deleted, since changing a folder while
        // iterating over it gives unreliable results. A folder that cannot be read gets owner
        // rights and is listed once more; the partial list of the first attempt is dropped.
        for (int attempt = 0; attempt < 2; ++attempt) {
            children.clear();
            ec.clear();
            fs::directory_iterator it(p, ec);
            for (const fs::directory_iterator end; !ec && it != end; it.increment(ec))
                children.push_back(it->path());
            if (!ec) break;
            if (attempt == 0) make_owner_rwx(p);
        }
        keep(ec);
        for (const fs::path& child : children) remove_entry(child, first_error);
    }
    std::error_code ec;
    fs::remove(p, ec);
    if (ec) {
        // Changing permissions follows links, so doing it for a link would alter the target
        // outside the tree. A link just gets the second try.
        if (!fs::is_symlink(fs::symlink_status(p, ec))) make_owner_rwx(p);
        std::error_code retry;
        fs::remove(p, retry);
        keep(retry);
    }
}

bool rename_path(const fs::path& from, const fs::path& to, QString* reason) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec && reason) *reason = reason_text(ec, from);
    return !ec;
}

QString clean_absolute(const QString& path) {
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// Resolves links in the part of the path that exists and keeps the rest as written, so it also
// works for a folder not yet created. On an error the unresolved absolute path is used.
QString canonical_or_clean(const QString& path) {
    std::error_code ec;
    const fs::path c = fs::weakly_canonical(to_fs_path(clean_absolute(path)), ec);
    return ec ? clean_absolute(path) : QDir::cleanPath(from_fs_path(c));
}

bool is_filesystem_root(const QString& clean) {
    return QDir(clean).isRoot() || QFileInfo(clean).absolutePath() == clean;
}

bool is_empty_dir(const QString& path) {
    std::error_code ec;
    const fs::path p = to_fs_path(path);
    if (!fs::is_directory(p, ec) || ec) return false;
    return fs::directory_iterator(p, ec) == fs::directory_iterator() && !ec;
}

}  // namespace

QString comfyui_default_dir() {
    return join_path(app_context().data_dir, QStringLiteral("comfyui_ostrevan"));
}

QString comfyui_sibling_path(const QString& folder, const QString& suffix) {
    // Cleaning drops a trailing slash, without which the file name would be empty: "/data/comfy/"
    // with ".models_backup" gives "/data/comfy.models_backup", not a path inside the folder.
    const QFileInfo info(QDir::cleanPath(folder));
    return join_path(info.path(), info.fileName() + suffix);
}

QString comfyui_models_backup_path(const QString& folder) {
    return comfyui_sibling_path(folder, QStringLiteral(".models_backup"));
}

QString comfyui_clone_tmp_path(const QString& folder, qint64 unix_time) {
    return comfyui_sibling_path(folder, QStringLiteral(".clone-tmp-%1").arg(unix_time));
}

QString comfyui_backup_path(const QString& folder, qint64 unix_time) {
    return comfyui_sibling_path(folder, QStringLiteral(".backup-%1").arg(unix_time));
}

bool path_lexists(const QString& path) {
    return lexists(to_fs_path(path));
}

bool _remove_path_hard(const QString& path, const LineCallback& on_output) {
    const fs::path p = to_fs_path(path);
    if (!lexists(p)) return true;
    std::error_code first_error;
    remove_entry(p, first_error);
    // The disk decides, not the error: if the path is gone in the end, an error met on the way
    // does not count.
    if (!lexists(p)) return true;
    if (on_output) {
        const QString reason =
            first_error ? reason_text(first_error, p) : QStringLiteral("the path is still there");
        on_output(QStringLiteral("Warning: direct remove failed for %1: %2").arg(path, reason));
    }
    return false;
}

std::optional<QString> comfyui_deletion_refusal(const QString& folder) {
    const QString refusal = QStringLiteral("Refusing to delete %1: it is not a ComfyUI folder.").arg(folder);
    const AppContext& ctx = app_context();
    // The folder and the guarded paths are each compared as written and with links resolved, so a
    // link that leads to the home folder is refused too.
    const QString forms[] = {clean_absolute(folder), canonical_or_clean(folder)};
    const QString guarded[] = {clean_absolute(ctx.home), canonical_or_clean(ctx.home),
                               clean_absolute(ctx.data_dir), canonical_or_clean(ctx.data_dir)};
    for (const QString& form : forms) {
        // Roots need their own test: "/" plus a slash is "//", which the prefix test below would
        // not find in front of a guarded path.
        if (is_filesystem_root(form)) return refusal;
        for (const QString& g : guarded) {
            if (g.isEmpty()) continue;
            // Refuses a guarded folder and its ancestors. With home "/home/user", "/home" is
            // refused because "/home/" is a prefix; the added slash keeps "/home/us" from
            // matching.
            if (form == g || g.startsWith(form + QLatin1Char('/'))) return refusal;
        }
    }
    const QString def = comfyui_default_dir();
    // The default folder is allowed whatever it holds, so a half-made install there can be
    // cleared. This comes after the guards, which therefore win.
    for (const QString& form : forms) {
        if (form == clean_absolute(def) || form == canonical_or_clean(def)) return std::nullopt;
    }
    if (is_empty_dir(folder)) return std::nullopt;
    // The folder must itself be the root that is found; one that merely leads to a root elsewhere
    // is refused.
    if (resolve_comfyui_root(folder) == folder) return std::nullopt;
    return refusal;
}

Status _evict_existing_install(const QString& folder, const LineCallback& on_output, qint64 unix_time) {
    if (!path_lexists(folder)) return Status::success();
    if (const auto refusal = comfyui_deletion_refusal(folder)) {
        if (on_output) on_output(*refusal);
        return Status::failure(*refusal);
    }
    if (_remove_path_hard(folder, on_output)) {
        if (on_output) on_output(QStringLiteral("Cleared existing install folder: %1").arg(folder));
        return Status::success();
    }
    // The failed removal may already have deleted part of the tree, so the folder moved aside
    // holds what was left and is not a full copy.
    const QString backup = comfyui_backup_path(folder, unix_time);
    QString reason;
    if (rename_path(to_fs_path(folder), to_fs_path(backup), &reason)) {
        if (on_output) on_output(QStringLiteral("Moved existing install aside to: %1").arg(backup));
        return Status::success();
    }
    return Status::failure(QStringLiteral("Could not clear existing ComfyUI folder: %1\nReason: %2\n"
                                          "Please close apps using that folder and try again.")
                               .arg(folder, reason));
}

Status merge_folder_into(const QString& source, const QString& target, int* moved_top_level) {
    // Set before the listing, so the count is defined on failure as well.
    if (moved_top_level) *moved_top_level = 0;
    const fs::path src = to_fs_path(source);
    const fs::path dst = to_fs_path(target);
    // Names are gathered first because the loop moves entries out of the folder being listed.
    std::vector<fs::path> names;
    std::error_code ec;
    fs::directory_iterator it(src, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename());
    if (ec) return Status::failure(reason_text(ec, src));

    for (const fs::path& name : names) {
        const fs::path from = src / name;
        const fs::path to = dst / name;
        QString reason;
        // Only two real folders are merged. A link or a file on either side makes the source entry
        // replace the target entry as a whole.
        if (lexists(to) && is_real_dir(from) && is_real_dir(to)) {
            const Status merged = merge_folder_into(from_fs_path(from), from_fs_path(to));
            if (!merged) return merged;
        } else {
            if (lexists(to) && !_remove_path_hard(from_fs_path(to), {})) {
                return Status::failure(QStringLiteral("could not replace '%1'").arg(from_fs_path(to)));
            }
            if (!rename_path(from, to, &reason)) return Status::failure(reason);
        }
        // The recursive call passes no counter, so a merged subfolder with ten files adds one, not
        // ten.
        if (moved_top_level) ++*moved_top_level;
    }
    // Removes an empty folder only, so an entry that appeared in the meantime makes this fail
    // instead of being lost.
    fs::remove(src, ec);
    if (ec) return Status::failure(reason_text(ec, src));
    return Status::success();
}

Status _preserve_models(const QString& folder, const LineCallback& on_output) {
    const QString models = join_path(folder, QStringLiteral("models"));
    if (!QFileInfo(models).isDir()) return Status::success();
    const QString backup = comfyui_models_backup_path(folder);
    // With no earlier backup one rename is enough. Otherwise the current models are merged in, and
    // they replace entries of the same name in the older backup.
    if (!path_lexists(backup)) {
        QString reason;
        if (!rename_path(to_fs_path(models), to_fs_path(backup), &reason)) return Status::failure(reason);
    } else {
        const Status merged = merge_folder_into(models, backup);
        if (!merged) return merged;
    }
    if (on_output) on_output(QStringLiteral("Preserved models folder for reinstall: %1").arg(backup));
    return Status::success();
}

void _restore_preserved_models(const QString& folder, const LineCallback& on_output) {
    const QString backup = comfyui_models_backup_path(folder);
    if (!is_real_dir(to_fs_path(backup))) return;
    const QString models = join_path(folder, QStringLiteral("models"));
    const auto warn = [&](const QString& reason) {
        if (on_output)
            on_output(QStringLiteral("Warning: could not restore preserved models: %1").arg(reason));
    };
    // The rename does not create parents, so the tree must already be in place when this runs.
    if (!path_lexists(models)) {
        QString reason;
        if (!rename_path(to_fs_path(backup), to_fs_path(models), &reason)) return warn(reason);
        if (on_output) on_output(QStringLiteral("Restored preserved models folder."));
        return;
    }
    int restored = 0;
    // A fresh clone can bring its own models folder; where names clash, the preserved entry
    // replaces the cloned one. An empty backup is removed without a message.
    const Status merged = merge_folder_into(backup, models, &restored);
    if (!merged) return warn(merged.message);
    if (restored > 0 && on_output) {
        on_output(QStringLiteral("Restored %1 preserved model entry(s).").arg(restored));
    }
}

}  // namespace ostrevan
