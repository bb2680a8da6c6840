#include "manager/setup/install_helpers.h"

#include "manager/app/config.h"
#include "manager/app/files.h"
#include "manager/app/fs_path.h"
#include "manager/app/json.h"
#include "manager/app/logging.h"
#include "manager/engine/comfyui_tree.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStorageInfo>

#include <cerrno>
#include <filesystem>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ostrevan {

namespace fs = std::filesystem;

void _emit_install_log(const InstallLogCallback& on_log, const QString& message) {
    if (!on_log) return;
    try {
        on_log(message);
    } catch (...) {
        // The log is a courtesy; the install goes on.
    }
}

QString _path_status(const QString& path, const QString& kind) {
    std::error_code ec;
    const fs::file_status st = fs::status(to_fs_path(path), ec);
    bool ok = false;
    if (!ec) {
        if (kind == QLatin1String("dir")) {
            ok = fs::is_directory(st);
        } else if (kind == QLatin1String("file")) {
            ok = fs::is_regular_file(st);
        } else {
            ok = fs::exists(st);
        }
    }
    return ok ? QStringLiteral("ok") : QStringLiteral("missing");
}

QString _text_contains(const QString& path, const QString& needle) {
    const std::optional<QByteArray> bytes = read_regular_file(path, file_read_limits().settings_bytes);
    if (!bytes) return QStringLiteral("missing");
    QString text = QString::fromUtf8(*bytes);
    text.remove(QChar(QChar::ReplacementCharacter));
    return text.contains(needle) ? QStringLiteral("ok") : QStringLiteral("missing");
}

QString _format_install_result(const QString& summary, const std::optional<QString>& target,
                               const QStringList& checks,
                               const std::vector<std::pair<QString, std::optional<QString>>>& extras) {
    QStringList parts{summary};
    if (target) parts << QStringLiteral("target=") + *target;
    for (const auto& [key, value] : extras) {
        if (!value) continue;
        const QString text = value->trimmed();
        if (!text.isEmpty()) parts << key + QLatin1Char('=') + text;
    }
    if (!checks.isEmpty()) parts << QStringLiteral("verify=") + checks.join(QStringLiteral("; "));
    return parts.join(QStringLiteral(" | "));
}

bool _is_permission_error(const std::error_code& error) {
    if (!error) return false;
    if (error == std::errc::permission_denied) return true;
#ifdef _WIN32
    if (error.category() == std::system_category() && error.value() == 5) return true;  // ERROR_ACCESS_DENIED
    return error.category() == std::generic_category() && error.value() == EACCES;
#else
    return (error.category() == std::generic_category() || error.category() == std::system_category()) &&
           error.value() == EACCES;
#endif
}

bool _is_windows_program_files_path(const QString& path, HostSystem system) {
    return system == HostSystem::Windows && path.toLower().contains(QLatin1String("program files"));
}

namespace {

bool left_out(const fs::directory_entry& entry) {
    const QString name = from_fs_path(entry.path().filename());
    if (name == QLatin1String("__pycache__") || name == QLatin1String(".DS_Store")) return true;
    std::error_code ec;
    return name.endsWith(QLatin1String(".pyc")) && !entry.is_directory(ec);
}

Status copy_failure(const QString& what, const fs::path& path, const std::error_code& ec,
                    std::error_code* error) {
    if (error) *error = ec;
    return Status::failure(QStringLiteral("Could not %1 %2: %3")
                               .arg(what, QDir::toNativeSeparators(from_fs_path(path)), file_error_text(ec)));
}

// Copies the tree `source` into the new folder `destination`; failures name
// the entry by its place below `shown` (where the user will look for it),
// not by the staging folder it is written to.
Status copy_level(const QString& source, const QString& destination, const QString& shown,
                  std::error_code* error) {
    std::error_code ec;
    fs::create_directory(to_fs_path(destination), ec);
    if (ec) return copy_failure(QStringLiteral("create"), to_fs_path(shown), ec, error);
    fs::directory_iterator it(to_fs_path(source), ec);
    if (ec) return copy_failure(QStringLiteral("list"), to_fs_path(source), ec, error);
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return copy_failure(QStringLiteral("list"), to_fs_path(source), ec, error);
        if (left_out(*it)) continue;
        const QString name = from_fs_path(it->path().filename());
        const std::optional<QString> target = safe_child_path(destination, name);
        if (!target) {
            if (error) *error = std::make_error_code(std::errc::invalid_argument);
            return Status::failure(QStringLiteral("Refusing to copy %1 outside %2").arg(name, shown));
        }
        const QString shown_child = shown + QLatin1Char('/') + name;
        const fs::path to = to_fs_path(*target);
        std::error_code kind_ec;
        if (it->is_symlink(kind_ec)) {
            fs::copy_symlink(it->path(), to, ec);
            if (ec) return copy_failure(QStringLiteral("write"), to_fs_path(shown_child), ec, error);
        } else if (it->is_directory(kind_ec)) {
            if (Status sub = copy_level(from_fs_path(it->path()), *target, shown_child, error); !sub)
                return sub;
            fs::permissions(to, it->status().permissions(), ec);
            if (ec)
                return copy_failure(QStringLiteral("set the mode of"), to_fs_path(shown_child), ec, error);
        } else if (it->is_regular_file(kind_ec)) {
            // The folder is new, so the file must be too: whatever stands
            // there (a link put in meanwhile) makes the copy fail instead of
            // being written through. Mode and time come with it.
            const Status copied = copy_file_whole(from_fs_path(it->path()), *target, false, error,
                                                  QDir::toNativeSeparators(shown_child));
            if (!copied) return copied;
        }
        // Devices, sockets and pipes have no place in a plug-in.
    }
    if (ec) return copy_failure(QStringLiteral("list"), to_fs_path(source), ec, error);
    return Status::success();
}

#ifndef _WIN32
// Why `path` could not be replaced, before anything of it is touched: its
// folder must let us remove and create entries, and every folder inside an
// earlier install must be open to us or ours to open (its files keep the
// modes of the plug-in they came from). So a refused install leaves the
// earlier one whole.
std::error_code replace_refusal(const fs::path& path) {
    const fs::path parent = path.parent_path();
    if (!parent.empty() && ::access(QFile::encodeName(from_fs_path(parent)).constData(), W_OK | X_OK) != 0 &&
        errno != ENOENT) {
        return std::error_code(errno, std::generic_category());
    }
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(path, ec))) return {};
    std::vector<fs::path> folders{path};
    while (!folders.empty()) {
        const fs::path folder = folders.back();
        folders.pop_back();
        const QByteArray native = QFile::encodeName(from_fs_path(folder));
        if (::access(native.constData(), R_OK | W_OK | X_OK) != 0) {
            const int why = errno;
            struct ::stat st {};
            if (::lstat(native.constData(), &st) != 0 || st.st_uid != ::geteuid()) {
                return std::error_code(why, std::generic_category());
            }
            // Ours, only closed by its mode: the removal opens it. What it
            // holds cannot be seen before then.
            continue;
        }
        fs::directory_iterator it(folder, ec);
        for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
            std::error_code kind_ec;
            if (it->is_directory(kind_ec) && !it->is_symlink(kind_ec)) folders.push_back(it->path());
        }
        if (ec) return ec;
    }
    return {};
}
#else
std::error_code replace_refusal(const fs::path&) {
    return {};
}
#endif

// Removes `path` without following links (a link goes as a link, a folder
// with all it holds); a folder of ours that its mode keeps closed is opened
// to its owner first. The first failure is returned.
std::error_code remove_old(const fs::path& path) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec) return ec == std::errc::no_such_file_or_directory ? std::error_code() : ec;
    if (fs::is_directory(st)) {
        constexpr fs::perms open = fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec;
        if ((st.permissions() & open) != open) {
            std::error_code ignored;
            fs::permissions(path, open, fs::perm_options::add, ignored);
        }
        std::vector<fs::path> children;
        fs::directory_iterator it(path, ec);
        for (const fs::directory_iterator end; !ec && it != end; it.increment(ec))
            children.push_back(it->path());
        if (ec) return ec;
        for (const fs::path& child : children) {
            if (const std::error_code failed = remove_old(child)) return failed;
        }
    }
    fs::remove(path, ec);
    return ec;
}

}  // namespace

namespace {

// A staged tree's folder: hidden, and of a name no host takes for a
// plug-in (Blender passes over names with a dot, the Adobe hosts and
// Unreal find only what lies at their own places).
const QString kStagingPrefix = QStringLiteral(".ostrevan-staging-");

QString staging_records_dir() {
    return get_ostrevan_data_dir() + QStringLiteral("/plugin_staging");
}

// Whether a rename can carry an entry from `a` to `b`.
bool same_file_system(const QString& a, const QString& b) {
#ifndef _WIN32
    struct ::stat sa {
    }, sb{};
    return ::stat(QFile::encodeName(a).constData(), &sa) == 0 &&
           ::stat(QFile::encodeName(b).constData(), &sb) == 0 && sa.st_dev == sb.st_dev;
#else
    const QStorageInfo ia(a), ib(b);
    return ia.isValid() && ib.isValid() && ia.rootPath().compare(ib.rootPath(), Qt::CaseInsensitive) == 0;
#endif
}

// Where the new tree for `destination` is built: in the data folder when a
// rename can carry it from there, else beside the host's folder, else in
// it. The host loads from its folder, never from the data folder or the
// folder above; a hidden copy in its own folder is the last resort. A
// record in the data folder names the staging folder and the destination,
// so that the start after a kill finds it wherever it is.
struct Staging {
    QString folder;  // ours alone; removed with all it holds
    QString record;  // empty when the data folder cannot take it
};

std::optional<Staging> make_staging(const QString& destination, std::error_code* error) {
    const QString parent = QFileInfo(destination).absolutePath();
    const QString records = staging_records_dir();
    const QString stamp = QString::number(QRandomGenerator::system()->generate64(), 36);
    QStringList places;
    if (ensure_own_dir(records) && same_file_system(records, parent)) places << records;
    const QString above = QFileInfo(parent).absolutePath();
    if (above != parent && same_file_system(above, parent)) places << above;
    places << parent;
    const QString record = records + QLatin1Char('/') + stamp + QStringLiteral(".json");
    std::error_code last;
    for (const QString& place : places) {
        const QString folder = place + QLatin1Char('/') + kStagingPrefix + stamp;
        Json entry = Json::object();
        entry["staging"] = u8(folder);
        entry["target"] = u8(destination);
        const bool recorded = write_json_file(record, entry, kJsonPretty).ok;
        std::error_code ec;
        if (fs::create_directory(to_fs_path(folder), ec) && !ec)
            return Staging{folder, recorded ? record : QString()};
        last = ec ? ec : std::make_error_code(std::errc::file_exists);
    }
    QFile::remove(record);
    if (error) *error = last;
    return std::nullopt;
}

void drop_staging(const Staging& staging, const InstallLogCallback& on_log) {
    if (const std::error_code failed = remove_old(to_fs_path(staging.folder))) {
        // Left for the next start's sweep: the record stays with it.
        _emit_install_log(on_log,
                          QStringLiteral("Warning: could not remove %1: %2")
                              .arg(QDir::toNativeSeparators(staging.folder), file_error_text(failed)));
        return;
    }
    if (!staging.record.isEmpty()) QFile::remove(staging.record);
}

// Puts the complete tree `staged` at `destination`, where an earlier
// install may stand: in one exchange where the system has it; else the old
// tree goes into the staging folder first and comes back when the new one
// cannot follow (a kill between the two is mended at the next start).
std::error_code swap_in(const QString& staged, const QString& destination, const QString& aside) {
    const fs::path dest = to_fs_path(destination);
    std::error_code ec;
    if (!path_lexists(destination)) {
        fs::rename(to_fs_path(staged), dest, ec);
        return ec;
    }
    const std::error_code exchanged = exchange_paths(staged, destination);
    if (exchanged != std::errc::not_supported) return exchanged;
    fs::rename(dest, to_fs_path(aside), ec);
    if (ec) return ec;
    fs::rename(to_fs_path(staged), dest, ec);
    if (ec) {
        std::error_code back;
        fs::rename(to_fs_path(aside), dest, back);
    }
    return ec;
}

}  // namespace

Status _copy_plugin_tree(const QString& source, const QString& destination, const InstallLogCallback& on_log,
                         std::error_code* error, const std::vector<PluginTreePart>& parts) {
    // The new tree is built whole where no host loads from and only then
    // renamed into place, instead of deleting the installed one first: a
    // full disk or a kill midway leaves the earlier install as it was.
    if (error) error->clear();
    std::error_code ec;
    if (!fs::is_directory(to_fs_path(source), ec)) {
        if (error) *error = std::make_error_code(std::errc::no_such_file_or_directory);
        return Status::failure(QStringLiteral("Plugin source folder not found: ") + source);
    }
    const fs::path dest = to_fs_path(destination);
    if (path_lexists(destination)) {
        if (const std::error_code refused = replace_refusal(dest)) {
            return copy_failure(QStringLiteral("replace"), dest, refused, error);
        }
    }
    const fs::path parent = dest.parent_path();
    if (!parent.empty()) {
        fs::create_directories(parent, ec);
        if (ec) return copy_failure(QStringLiteral("create"), parent, ec, error);
    }
    std::error_code staging_ec;
    const std::optional<Staging> staging = make_staging(destination, &staging_ec);
    if (!staging) return copy_failure(QStringLiteral("write into"), parent, staging_ec, error);
    const QString staged = staging->folder + QLatin1Char('/') + from_fs_path(dest.filename());
    const QString shown = QDir::fromNativeSeparators(destination);
    auto failed = [&](const Status& status) {
        drop_staging(*staging, on_log);
        return status;
    };
    if (Status copied = copy_level(source, staged, shown, error); !copied) return failed(copied);
    for (const PluginTreePart& part : parts) {
        const QString inside = staged + QLatin1Char('/') + part.inside;
        const QString shown_inside = shown + QLatin1Char('/') + part.inside;
        if (const std::error_code old = remove_old(to_fs_path(inside))) {
            return failed(copy_failure(QStringLiteral("replace"), to_fs_path(shown_inside), old, error));
        }
        fs::create_directories(to_fs_path(inside).parent_path(), ec);
        if (ec)
            return failed(
                copy_failure(QStringLiteral("create"), to_fs_path(shown_inside).parent_path(), ec, error));
        if (Status copied = copy_level(part.source, inside, shown_inside, error); !copied)
            return failed(copied);
        fs::permissions(to_fs_path(inside), fs::status(to_fs_path(part.source), ec).permissions(), ec);
        if (ec)
            return failed(
                copy_failure(QStringLiteral("set the mode of"), to_fs_path(shown_inside), ec, error));
    }
    fs::permissions(to_fs_path(staged), fs::status(to_fs_path(source), ec).permissions(), ec);
    if (ec) return failed(copy_failure(QStringLiteral("set the mode of"), dest, ec, error));
    // On the disk before it goes in place: a power cut after the swap finds
    // the whole new tree; one that loses the swap leaves the earlier install.
    flush_to_disk(staged);
    if (const std::error_code swapped =
            swap_in(staged, destination, staging->folder + QStringLiteral("/old"))) {
        return failed(copy_failure(QStringLiteral("put in place"), dest, swapped, error));
    }
    drop_staging(*staging, on_log);
    return Status::success();
}

QString _admin_tree_copy_command(const QString& staged, const QString& destination) {
    // Single quotes: every character of a path stands for itself.
    const auto quote = [](QString text) {
        text.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
        return QLatin1Char('\'') + text + QLatin1Char('\'');
    };
    const QString stamp = QString::number(QRandomGenerator::system()->generate64(), 36);
    const QString folder = QFileInfo(destination).absolutePath() + QLatin1Char('/') + kStagingPrefix + stamp;
    // An earlier install that cannot be put back stays in the staging folder.
    return QStringLiteral(
               "S=%1; D=%2; mkdir \"$S\" || exit 1; "
               "cp -R %3 \"$S/new\" && "
               "if [ -e \"$D\" ] || [ -L \"$D\" ]; then "
               "mv \"$D\" \"$S/old\" && { mv \"$S/new\" \"$D\" || { mv \"$S/old\" \"$D\" || exit 1; false; "
               "}; }; "
               "else mv \"$S/new\" \"$D\"; fi; "
               "r=$?; rm -rf \"$S\"; exit $r")
        .arg(quote(folder), quote(destination), quote(staged));
}

namespace {

// The staging folder that a record of make_staging's names, when the record
// is one: "<stamp>.json" in the records folder, naming the folder
// ".ostrevan-staging-<stamp>" in one of the places make_staging uses for
// its target. Empty for anything else.
QString own_staging_folder(const QFileInfo& entry, const QString& records, QString* target) {
    const QString stamp = entry.completeBaseName();
    static const QRegularExpression kStamp(QStringLiteral("^[0-9a-z]{1,16}$"));
    if (!kStamp.match(stamp).hasMatch()) return {};
    const std::optional<Json> record = read_json_file(entry.absoluteFilePath());
    if (!record || !record->is_object() || record->size() != 2) return {};
    const QString folder = json_field_text(*record, "staging");
    *target = json_field_text(*record, "target");
    if (folder.isEmpty() || target->isEmpty() || !QDir::isAbsolutePath(folder) ||
        !QDir::isAbsolutePath(*target))
        return {};
    const QFileInfo staged(QDir::cleanPath(folder));
    if (staged.fileName() != kStagingPrefix + stamp) return {};
    const QString parent = QFileInfo(QDir::cleanPath(*target)).absolutePath();
    const QString place = staged.absolutePath();
    if (place != records && place != parent && place != QFileInfo(parent).absolutePath()) return {};
    return staged.absoluteFilePath();
}

}  // namespace

int remove_plugin_staging_leftovers() {
    const QString records = staging_records_dir();
    // A link or anything else at the folder's name is moved aside first:
    // what it leads to is the user's, and nothing in it is swept.
    if (!ensure_own_dir(records)) return 0;
    int handled = 0;
    const QFileInfoList entries =
        QDir(records).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        if (!entry.fileName().endsWith(QLatin1String(".json")) || !entry.isFile() || entry.isSymLink())
            continue;
        QString target;
        const QString folder = own_staging_folder(entry, QFileInfo(records).absoluteFilePath(), &target);
        if (folder.isEmpty()) {
            // Not a record of ours: kept, aside, for whoever put it here.
            log_warning("ostrevan.setup",
                        QStringLiteral("%1 is not a staging record of the program's own: set aside, nothing "
                                       "it names was touched")
                            .arg(QDir::toNativeSeparators(entry.absoluteFilePath())));
            move_aside(entry.absoluteFilePath(), 3);
            continue;
        }
        if (!QFileInfo(folder).isSymLink()) {
            const QString aside = folder + QStringLiteral("/old");
            if (!path_lexists(target) && path_lexists(aside)) {
                // Killed between the two renames of a swap: the earlier
                // install goes back.
                std::error_code ec;
                fs::rename(to_fs_path(aside), to_fs_path(target), ec);
            }
            if (remove_old(to_fs_path(folder))) continue;  // kept, with its record, for the next start
            ++handled;
        }
        QFile::remove(entry.absoluteFilePath());
    }
    // Staging folders whose records went (and records' own temporaries).
    for (const QFileInfo& entry :
         QDir(records).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        if (entry.fileName().endsWith(QLatin1String(".json"))) continue;
        if (entry.fileName().startsWith(kStagingPrefix) ||
            entry.fileName().contains(QLatin1String(".json.tmp-"))) {
            remove_old(to_fs_path(entry.absoluteFilePath()));
            ++handled;
        }
    }
    return handled;
}

void _install_file_copy(const QString& source, const QString& destination) {
    const fs::path from = to_fs_path(source);
    const fs::path to = to_fs_path(destination);
    const fs::path temp = to.parent_path() / to_fs_path(QStringLiteral(".%1.tmp-%2")
                                                            .arg(from_fs_path(to.filename()))
                                                            .arg(QRandomGenerator::global()->generate(), 8,
                                                                 16, QLatin1Char('0')));
    // A new name beside the destination, renamed over it: a link or any
    // other entry there is replaced itself, never written through. A
    // failure names the destination, where the cause lies.
    std::error_code ec;
    if (!copy_file_whole(source, from_fs_path(temp), true, &ec, destination)) {
        throw fs::filesystem_error("copy", to, from, ec ? ec : std::make_error_code(std::errc::io_error));
    }
    fs::rename(temp, to, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw fs::filesystem_error("copy", to, from, ec);
    }
}

QString _fs_error_text(const fs::filesystem_error& error) {
    QString text = QStringLiteral("[Errno %1] %2")
                       .arg(error.code().value())
                       .arg(QString::fromStdString(error.code().message()));
    if (!error.path1().empty())
        text += QStringLiteral(": '%1'").arg(QDir::toNativeSeparators(from_fs_path(error.path1())));
    return text;
}

QString _move_aside(const fs::path& path, const fs::path& target_dir, const QString& label,
                    fs::path* moved_to) {
    fs::create_directories(target_dir);
    fs::path target = target_dir / path.filename();
    const fs::path stem = path.filename().stem();
    const fs::path extension = path.filename().extension();
    for (int n = 1; fs::exists(fs::symlink_status(target)); ++n) {
        fs::path numbered = stem;
        numbered += "_";
        numbered += std::to_string(n);
        numbered += extension;
        target = target_dir / numbered;
    }
    fs::rename(path, target);
    if (moved_to) *moved_to = target;
    return QStringLiteral("retired legacy %1 %2").arg(label, QDir::toNativeSeparators(from_fs_path(path)));
}

}  // namespace ostrevan
