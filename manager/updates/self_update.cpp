/*
 * Replaces the running program with a downloaded package and starts the result, by a different
 * route for each system. On macOS the package is staged as a bundle and swapped with the running
 * one; on Linux, or for a bare macOS executable, a copy is renamed over the program file. On
 * Windows the package itself is started with hand-over arguments, and in that new process
 * handle_update_flag leads to run_replacer, which copies it over the old program. Internal helpers
 * report failure by Status or error code, the apply functions by exception. The hooks behind the
 * mutex are the only state shared between calls.
 */
#include "manager/updates/self_update.h"

#include "manager/app/archive.h"
#include "manager/app/files.h"
#include "manager/app/logging.h"
#include "manager/app/process.h"
#include "manager/app/resources.h"
#include "manager/app/single_instance.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#ifdef Q_OS_UNIX
#include <sys/types.h>
#include <csignal>
#endif

namespace ostrevan {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSelfUpdateLog = "ostrevan.updater";
// hdiutil waits for an answer when an image carries a licence; with no
// input it declines, and this bounds anything else that stalls it.
constexpr std::chrono::minutes kHdiutilTimeout{5};

// The mutex and the slot are function-local statics, so they are built on first use and work even
// when called while other static objects are being initialised.
std::mutex& seams_mutex() {
    static std::mutex m;
    return m;
}
SelfUpdateSeams& seams_slot() {
    static SelfUpdateSeams seams;
    return seams;
}

// The text is stored as UTF-8, which is why run_replacer reads what() back with fromUtf8.
[[noreturn]] void fail(const QString& message) {
    throw std::runtime_error(message.toStdString());
}

// Going through UTF-16 keeps names intact on Windows, where a narrow string would be read in the
// local code page.
fs::path fs_path(const QString& path) {
    return fs::path(path.toStdU16String());
}
QString error_text(const std::error_code& ec) {
    return QString::fromLocal8Bit(ec.message().c_str());
}

// The link itself is looked at, not its target, so a dangling link counts as present. A path whose
// lookup fails with an error counts as absent.
bool path_exists(const QString& path) {
    std::error_code ec;
    return fs::symlink_status(fs_path(path), ec).type() != fs::file_type::not_found && !ec;
}

// A missing path is no error here, and a link is removed without touching what it points to. Since
// failures are dropped, use it only where a remnant does not change the outcome.
void remove_quietly(const QString& path) {
    std::error_code ec;
    fs::remove_all(fs_path(path), ec);
}

// The hooks are copied under the lock and called after it is released, so a hook may itself read
// or set the hooks without a deadlock. The same holds for the two functions below.
Status seam_move(const QString& from, const QString& to) {
    const auto move = self_update_seams().move;
    return move ? move(from, to) : move_path(from, to);
}

Status seam_step(ReplaceStep step, const QString& path) {
    const auto hook = self_update_seams().step;
    return hook ? hook(step, path) : Status::success();
}

std::error_code seam_exchange(const QString& a, const QString& b) {
    const auto exchange = self_update_seams().exchange;
    return exchange ? exchange(a, b) : exchange_paths(a, b);
}

// Whether the process that named a temporary still runs (and may still be
// writing it).
bool process_runs(qint64 pid) {
#ifdef Q_OS_UNIX
    // For kill, zero and negative numbers address process groups, so they must not reach it.
    if (pid <= 0) return false;
    // Signal 0 delivers nothing and only checks that the process exists. EPERM means that it
    // exists but belongs to another user, so its files must be left alone.
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
#else
    // With no check here, each process counts as running, and so remove_self_update_leftovers
    // removes nothing on these systems.
    Q_UNUSED(pid);
    return true;
#endif
}

// The process id after `prefix` in `name` ("<prefix><pid>" or
// "<prefix><pid>-<more>"), or -1 when the name is not of that form.
qint64 pid_after(const QString& name, const QString& prefix) {
    // With the prefix ".tool.update-", the name ".tool.update-4711-k3" gives 4711, while
    // ".tool.update-abc" and ".tool.bak-4711" give -1. The dash ends the number, so whatever
    // follows it is free.
    if (!name.startsWith(prefix)) return -1;
    const QString rest = name.mid(prefix.size());
    const QString digits = rest.section(QLatin1Char('-'), 0, 0);
    bool ok = false;
    const qint64 pid = digits.toLongLong(&ok);
    return ok && pid > 0 ? pid : -1;
}

// QTemporaryDir replaces the six X characters with random ones, so runs side by side get separate
// folders.
QString temp_template(const char* prefix) {
    return QDir::tempPath() + QLatin1Char('/') + QLatin1String(prefix) + QStringLiteral("XXXXXX");
}

QString pid_text() {
    return QString::number(QCoreApplication::applicationPid());
}

// isDir follows links, so the link test is needed to keep a link to a bundle from passing as one.
bool is_bundle(const QFileInfo& info) {
    return info.fileName().endsWith(QLatin1String(".app")) && info.isDir() && !info.isSymLink();
}

ProcessResult run_hdiutil(const QStringList& arguments) {
    ProcessOptions options;
    options.program = QStringLiteral("hdiutil");
    options.arguments = arguments;
    options.timeout = kHdiutilTimeout;
    return run_process(options);
}

// Used where an update cannot go on without the path; remove_self_update_leftovers instead takes
// an empty path as nothing to do.
QString running_program() {
    const QString executable = _current_executable();
    if (executable.isEmpty()) fail(QStringLiteral("Cannot find the running program file."));
    return executable;
}

void start_or_fail(const ProcessOptions& options, const QString& failure) {
    QString error;
    if (!start_detached_process(options, nullptr, &error)) fail(failure + error);
}

void copy_or_fail(const QString& from, const QString& to) {
    if (const Status copied = copy_keeping_links(from, to); !copied) fail(copied.message);
}

// Moves `current` aside to `backup` and lets `put_in` place the new one at
// `current`. When that fails the old one is put back; the backup goes once
// the right one stands, and stays only when it is the last copy of the old.
void replace_with_backup(const QString& current, const QString& backup,
                         const std::function<Status()>& put_in) {
    // An empty error text means that all went well so far. It decides whether put_in runs, whether
    // the old version is put back, and whether the function throws after the cleanup.
    QString error;
    bool old_moved = false;
    if (path_exists(current)) {
        remove_quietly(backup);  // left by an earlier run; the current one still stands
        const Status moved = seam_move(current, backup);
        old_moved = moved.ok;
        if (!moved) error = moved.message;
    }
    // Skipped when the old version could not be moved aside, so nothing is placed over it.
    if (error.isEmpty()) {
        if (const Status placed = put_in(); !placed) error = placed.message;
    }
    // Set only when putting the old version back fails as well; the backup is then its last whole
    // copy, and the error text names its place.
    bool keep_backup = false;
    if (!error.isEmpty() && old_moved) {
        // Only once the old one is safe in the backup may what stands at its
        // path go (a move across file systems may have left part of the new).
        remove_quietly(current);
        if (const Status restored = seam_move(backup, current); !restored) {
            keep_backup = true;
            error += QStringLiteral("; the old version stays at ") + backup;
        }
    }
    // A running program that refuses to go (Windows) is harmless there.
    if (!keep_backup) remove_quietly(backup);
    if (!error.isEmpty()) fail(error);
}

}  // namespace

// Returns a copy, so a caller keeps a consistent set of hooks even if another thread replaces them
// meanwhile.
SelfUpdateSeams self_update_seams() {
    std::lock_guard lock(seams_mutex());
    return seams_slot();
}

void set_self_update_seams(const SelfUpdateSeams& seams) {
    std::lock_guard lock(seams_mutex());
    seams_slot() = seams;
}

QString _current_executable() {
    const auto current = self_update_seams().current_executable;
    return current ? current() : running_executable_path();
}

namespace {

// The copy below, with the first failure's cause in `ec`. Regular files go
// through copy_file_whole, which tells a full disk as such (the standard
// library's copy reports a short write as an input/output error).
void copy_tree_keeping_links(const fs::path& source, const fs::path& target, std::error_code& ec) {
    // Links are examined as links at each level, the top one included, so a link to a folder is
    // never descended into and cannot cause a loop.
    const fs::file_status status = fs::symlink_status(source, ec);
    if (ec) return;
    if (fs::is_symlink(status)) {
        // The link's text is copied unchanged: a relative link inside a bundle therefore points
        // into the copy, not back to the source.
        fs::copy_symlink(source, target, ec);
    } else if (fs::is_directory(status)) {
        // Made with the source folder's attributes, as a recursive copy does.
        if (!fs::create_directory(target, source, ec) && !ec)
            ec = std::make_error_code(std::errc::file_exists);
        // create_directory returns false without an error when the folder is already there.
        // Turning that into file_exists means a tree is never merged into an existing one, where
        // old and new files would mix.
        if (ec) return;
        fs::directory_iterator it(source, ec);
        // The iterator advances only after a successful copy, because increment writes to the same
        // `ec` and would wipe out the first failure. An error at any depth thus ends the loops of
        // all levels above it.
        for (const fs::directory_iterator end; !ec && it != end;) {
            copy_tree_keeping_links(it->path(), target / it->path().filename(), ec);
            if (!ec) it.increment(ec);
        }
    } else if (fs::is_regular_file(status)) {
        // The returned Status is not used; the cause comes back through `ec`, the channel the
        // recursion checks.
        copy_file_whole(QString::fromStdU16String(source.u16string()),
                        QString::fromStdU16String(target.u16string()), false, &ec);
    } else {
        // A FIFO or a device is never read as part of a program.
        ec = std::make_error_code(std::errc::operation_not_supported);
    }
}

}  // namespace

// A failure can leave part of the tree at `to`. Callers clear it: move_path and _swap_app_bundle
// remove the target, and the staging code drops its whole folder.
Status copy_keeping_links(const QString& from, const QString& to) {
    std::error_code ec;
    copy_tree_keeping_links(fs_path(from), fs_path(to), ec);
    if (ec) return Status::failure(QStringLiteral("Cannot copy %1 to %2: %3").arg(from, to, error_text(ec)));
    return Status::success();
}

Status move_path(const QString& from, const QString& to) {
    std::error_code ec;
    fs::rename(fs_path(from), fs_path(to), ec);
    if (!ec) return Status::success();
    // Only a move between file systems is worth a copy; any other cause, such as missing rights,
    // is reported with the source untouched.
    if (ec != std::errc::cross_device_link) {
        return Status::failure(QStringLiteral("Cannot move %1 to %2: %3").arg(from, to, error_text(ec)));
    }
    // After a failed copy whatever stands at `to` is removed, so pass a path whose content may go.
    // The source is still whole at this point.
    if (const Status copied = copy_keeping_links(from, to); !copied) {
        remove_quietly(to);
        return copied;
    }
    // The new copy is complete, so a source that cannot be fully removed does not turn the move
    // into a failure.
    remove_quietly(from);
    return Status::success();
}

// Decoding comes before splitting, so encoded separators count as separators: a path ending in
// "/get/..%2Fa%5Cb.zip" becomes "/get/../a/b.zip" and gives "b.zip". A path ending in a slash has
// an empty last part and gives "update_binary". The result therefore holds no separator and stays
// in the folder the caller joins it to.
QString update_package_name(const QString& url) {
    QString path = QUrl(url).path(QUrl::FullyDecoded);
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QString name = path.section(QLatin1Char('/'), -1);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
        name.contains(QChar(0))) {
        return QStringLiteral("update_binary");
    }
    return name;
}

// ---- macOS ----

MacPackageKind mac_package_kind(const QString& package) {
    // Trailing slashes go first, so that a bundle folder given as "Tool.app/" is still recognised.
    QString name = package;
    while (name.endsWith(QLatin1Char('/'))) name.chop(1);
    if (name.endsWith(QLatin1String(".dmg"), Qt::CaseInsensitive)) return MacPackageKind::DiskImage;
    if (name.endsWith(QLatin1String(".zip"), Qt::CaseInsensitive)) return MacPackageKind::ZipArchive;
    if (name.endsWith(QLatin1String(".app"), Qt::CaseInsensitive)) return MacPackageKind::BundleFolder;
    return MacPackageKind::Unsupported;
}

// Cuts one part at a time from the end: "/Applications/Tool.app/Contents/MacOS/tool" loses "tool",
// "MacOS" and "Contents", then "/Applications/Tool.app" is returned. For a helper app nested in a
// bundle the inner bundle is the answer. Unlike the package suffix, ".app" is matched here with
// its case.
QString running_bundle_of(const QString& executable) {
    QString path = QDir::cleanPath(executable);
    while (!path.isEmpty() && path != QLatin1String("/")) {
        if (path.section(QLatin1Char('/'), -1).endsWith(QLatin1String(".app"))) return path;
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        if (slash < 0) break;
        path = path.left(slash);
    }
    return {};
}

std::optional<QString> _find_bundled_app(const QString& dir, const QString& preferred_name) {
    const QFileInfo searched(dir);
    if (is_bundle(searched)) return searched.absoluteFilePath();
    if (!searched.isDir()) return std::nullopt;

    // Level by level in name order, so the answer does not depend on the
    // order the file system lists; a bundle's own insides (helper apps) are
    // never candidates.
    QStringList found;
    std::deque<QString> folders{searched.absoluteFilePath()};
    // The search ends with the first level that holds a bundle. The preferred name chooses only
    // within that level: with "Other.app" at the top and "Tool.app" one folder down, "Other.app"
    // is returned even when "Tool.app" is preferred.
    while (!folders.empty() && found.isEmpty()) {
        std::deque<QString> next;
        for (const QString& folder : folders) {
            const QFileInfoList entries =
                QDir(folder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
            for (const QFileInfo& entry : entries) {
                // Following links could lead out of the searched folder, as with the link to the
                // applications folder that disk images often carry, or round in a circle.
                if (entry.isSymLink()) continue;
                if (is_bundle(entry)) {
                    found << entry.absoluteFilePath();
                } else {
                    next.push_back(entry.absoluteFilePath());
                }
            }
        }
        folders = std::move(next);
    }
    if (found.isEmpty()) return std::nullopt;
    if (!preferred_name.isEmpty()) {
        for (const QString& bundle : found) {
            if (QFileInfo(bundle).fileName() == preferred_name) return bundle;
        }
    }
    return found.first();
}

// Besides giving the path to start, this serves _apply_mac as a check, since it throws for a
// bundle without any file in Contents/MacOS. The fallback takes the first file in name order,
// hidden ones included.
QString _resolve_app_executable(const QString& bundle) {
    QString base = QFileInfo(bundle).fileName();
    if (base.endsWith(QLatin1String(".app"))) base.chop(4);
    const QString macos = bundle + QStringLiteral("/Contents/MacOS");
    const QString named = macos + QLatin1Char('/') + base;
    if (QFileInfo(named).isFile()) return named;
    const QFileInfoList files = QDir(macos).entryInfoList(QDir::Files | QDir::Hidden, QDir::Name);
    if (!files.isEmpty()) return files.first().absoluteFilePath();
    fail(QStringLiteral("No executable found inside app bundle: ") + bundle);
}

QString _stage_mac_app_from_payload(const QString& package, const QString& preferred_name) {
    const MacPackageKind kind = mac_package_kind(package);
    if (kind == MacPackageKind::Unsupported) {
        fail(QStringLiteral("Unsupported macOS update package: ") + QFileInfo(package).fileName());
    }
    // Until auto-removal is switched off at the end, each exception below deletes this folder with
    // all that was staged in it.
    QTemporaryDir stage(temp_template("bridge_mac_stage_"));
    if (!stage.isValid()) fail(QStringLiteral("Could not create a staging folder: ") + stage.errorString());
    const QString candidate = stage.path() + QStringLiteral("/candidate.app");

    if (kind == MacPackageKind::DiskImage) {
        QTemporaryDir mount_dir(temp_template("bridge_dmg_mount_"));
        if (!mount_dir.isValid())
            fail(QStringLiteral("Could not create a mount folder: ") + mount_dir.errorString());
        // Never removed recursively: should the detach fail, the image
        // would still be mounted there.
        mount_dir.setAutoRemove(false);
        const QString mount = mount_dir.path();
        // Declared after the mount folder and before the attach, so it also runs when the attach
        // fails or times out, when the image may be mounted all the same. rmdir removes only an
        // empty folder, so a mount that is still there keeps its files.
        struct Detach {
            QString mount;
            ~Detach() {
                run_hdiutil({QStringLiteral("detach"), mount, QStringLiteral("-force")});
                QDir().rmdir(mount);
            }
        } detach{mount};
        // Mounted read-only at our own folder, so the place to search is known beforehand and need
        // not be read from the tool's output.
        const ProcessResult attached =
            run_hdiutil({QStringLiteral("attach"), package, QStringLiteral("-mountpoint"), mount,
                         QStringLiteral("-nobrowse"), QStringLiteral("-readonly")});
        if (!attached.ok()) {
            const QString why = !attached.started ? attached.error
                                : attached.timed_out
                                    ? QStringLiteral("timed out")
                                    : QStringLiteral("exit status %1").arg(attached.exit_code);
            fail(QStringLiteral("hdiutil attach failed (%1): %2").arg(why, attached.output.trimmed()));
        }
        const std::optional<QString> bundle = _find_bundled_app(mount, preferred_name);
        if (!bundle) fail(QStringLiteral("Update image does not contain a .app bundle."));
        // This must be a copy made within this block: the image is detached when the block ends.
        copy_or_fail(*bundle, candidate);
    } else if (kind == MacPackageKind::ZipArchive) {
        const QString unzipped = stage.path() + QStringLiteral("/unzipped");
        if (const Status extracted = extract_archive(package, unzipped); !extracted) fail(extracted.message);
        const std::optional<QString> bundle = _find_bundled_app(unzipped, preferred_name);
        if (!bundle) fail(QStringLiteral("Update archive does not contain a .app bundle."));
        // Both lie in the staging folder: a rename keeps every mode and link.
        if (const Status moved = move_path(*bundle, candidate); !moved) fail(moved.message);
    } else {
        // The given bundle folder is copied, not moved, so the package stays as it was.
        copy_or_fail(package, candidate);
    }
    // From here on the staging folder belongs to the caller, which finds it as the parent of the
    // returned path.
    stage.setAutoRemove(false);
    return candidate;
}

// Both swap folders lie beside the running bundle, so putting one in place is a rename on the same
// file system. For "Tool.app" and process 4711 they are ".Tool.app.new-4711" and
// ".Tool.app.bak-4711"; remove_self_update_leftovers looks for exactly these forms, so change both
// together.
void _swap_app_bundle(const QString& staged, const QString& running) {
    const QFileInfo info(running);
    const QString parent = info.absolutePath();
    const QString name = info.fileName();
    const QString incoming = parent + QStringLiteral("/.") + name + QStringLiteral(".new-") + pid_text();
    const QString backup = parent + QStringLiteral("/.") + name + QStringLiteral(".bak-") + pid_text();
    remove_quietly(incoming);
    remove_quietly(backup);
    if (const Status copied = copy_keeping_links(staged, incoming); !copied) {
        remove_quietly(incoming);
        fail(copied.message);
    }
    // The slow copy and the flush come before the running bundle is touched, so a full disk or a
    // kill up to here costs only the incoming folder.
    flush_to_disk(incoming);

    // Where the system swaps two entries in one step, the bundle's path
    // never stands empty; the two moves below are for the others.
    if (path_exists(running)) {
        const std::error_code exchanged = seam_exchange(incoming, running);
        if (!exchanged) {
            remove_quietly(incoming);  // now the old bundle
            return;
        }
        // Only "not supported" leads on to the two moves. After any other error the running bundle
        // still stands, and the update ends here.
        if (exchanged != std::errc::not_supported) {
            remove_quietly(incoming);
            fail(QStringLiteral("Cannot put %1 in place: %2").arg(running, error_text(exchanged)));
        }
    }

    // replace_with_backup has dealt with the old bundle by the time it throws; only the incoming
    // copy is left to clear.
    try {
        replace_with_backup(running, backup, [&] { return seam_move(incoming, running); });
    } catch (...) {
        remove_quietly(incoming);
        throw;
    }
    remove_quietly(incoming);
}

// ---- Every system ----

QString replacement_temp_prefix(const QString& destination) {
    // For "/opt/tool/tool" this gives ".tool.update-". Both _simple_replace and the sweep for
    // leftovers build on it, so the two cannot drift apart.
    return QStringLiteral(".") + QFileInfo(destination).fileName() + QStringLiteral(".update-");
}

void _simple_replace(const QString& source, const QString& destination) {
    // The new build is copied into the program's own folder and renamed
    // over it: a move across file systems would write straight into the
    // program's path, and a kill then would leave half a program there.
    const QFileInfo info(destination);
    // A full name looks like ".tool.update-4711-3k9z". The process id lets a later run tell
    // whether the writer still lives, and the random part keeps two replacements within one
    // process apart.
    const QString temp = info.absolutePath() + QLatin1Char('/') + replacement_temp_prefix(destination) +
                         pid_text() + QLatin1Char('-') +
                         QString::number(QRandomGenerator::system()->generate64(), 36);
    const fs::path target = fs_path(destination);
    std::error_code ec;
    // The new build takes the old one's mode: on a shared install everyone
    // who could start the old build can start the new one.
    const fs::file_status old_status = fs::status(target, ec);
    const bool had_old = !ec && fs::is_regular_file(old_status);
    if (const Status copied = copy_file_whole(source, temp, true, nullptr, destination); !copied)
        fail(copied.message);
    auto discard = [&temp] { remove_quietly(temp); };
    std::error_code mode_ec;
    // Without an old file to follow, the copy's own mode is the base.
    const fs::perms mode =
        had_old ? old_status.permissions() : fs::status(fs_path(temp), mode_ec).permissions();
    // The owner's execute bit is added in either case, since a downloaded file usually comes
    // without it and could not be started.
    fs::permissions(fs_path(temp), mode | fs::perms::owner_exec, mode_ec);
    if (const Status stepped = seam_step(ReplaceStep::Copied, temp); !stepped) {
        discard();
        fail(stepped.message);
    }
    // Both names are in one folder, so the rename cannot cross file systems. All that prepares the
    // file, its mode included, has to come before this line, because from here on others may start
    // it.
    fs::rename(fs_path(temp), target, ec);
    if (ec) {
        discard();
        fail(QStringLiteral("Could not replace %1: %2").arg(destination, error_text(ec)));
    }
    flush_to_disk(destination);
    // As after a move: the source is spent, and no backup of an earlier
    // run's replacement outlives a whole new build.
    remove_quietly(source);
    const QString backup = destination + QStringLiteral(".bak");
    if (QFileInfo(backup).isFile() && !QFileInfo(backup).isSymLink()) remove_quietly(backup);
    // The new build is already in place and the source is gone, so a failure reported here undoes
    // nothing.
    if (const Status stepped = seam_step(ReplaceStep::Renamed, destination); !stepped) fail(stepped.message);
}

// Goes by the process id in each name. Meant for a start of the program, yet harmless to an update
// under way, because files of this process and of other running ones are passed over. If an old id
// has since been given to another process, the leftover waits for a later call.
int remove_self_update_leftovers() {
    const QString executable = _current_executable();
    if (executable.isEmpty()) return 0;
    int removed = 0;
    auto sweep = [&removed](const QString& dir, const QStringList& prefixes, bool folders) {
        const QFileInfoList entries = QDir(dir).entryInfoList((folders ? QDir::Dirs : QDir::Files) |
                                                              QDir::Hidden | QDir::NoDotAndDotDot);
        for (const QFileInfo& entry : entries) {
            if (entry.isSymLink()) continue;
            for (const QString& prefix : prefixes) {
                const qint64 pid = pid_after(entry.fileName(), prefix);
                if (pid < 0 || pid == QCoreApplication::applicationPid() || process_runs(pid)) continue;
                remove_quietly(entry.absoluteFilePath());
                ++removed;
                // One matching prefix is enough; going on could count the same entry twice.
                break;
            }
        }
    };
    const QFileInfo program(executable);
    // Temporaries of the program are files and swap folders are directories, so each sweep lists
    // only its own kind and an entry of the other kind with a similar name is left alone.
    sweep(program.absolutePath(), {replacement_temp_prefix(executable)}, false);
    const QString bundle = running_bundle_of(executable);
    if (!bundle.isEmpty()) {
        // The running bundle stands (we run from it): both swap folders of
        // a cut swap are spare copies.
        const QString name = QFileInfo(bundle).fileName();
        sweep(QFileInfo(bundle).absolutePath(),
              {QStringLiteral(".") + name + QStringLiteral(".new-"),
               QStringLiteral(".") + name + QStringLiteral(".bak-")},
              true);
    }
    if (removed > 0) {
        log_info(kSelfUpdateLog, QStringLiteral("Removed %1 leftover(s) of an interrupted update beside %2")
                                     .arg(removed)
                                     .arg(executable));
    }
    return removed;
}

// The new build inherits this process's environment plus the marker. The call returns once the
// process is started, without waiting for it to end.
void start_new_build(const QString& program, const QStringList& arguments) {
    ProcessOptions options;
    options.program = program;
    options.arguments = arguments;
    ProcessEnvironment env = current_process_environment();
    env.insert(QString::fromLatin1(RESTART_WAIT_ENV), QStringLiteral("1"));
    options.environment = env;
    start_or_fail(options, QStringLiteral("The update is installed but could not be started: "));
    log_info(kSelfUpdateLog, QStringLiteral("Started the new build %1").arg(program));
}

void _apply_mac(const QString& package) {
    const QString bundle = running_bundle_of(running_program());
    if (bundle.isEmpty()) {
        _apply_linux(package);  // a bare executable is replaced as on Linux
        return;
    }
    // The running bundle's name is preferred, so a package with several apps yields the matching
    // one if it is on the level searched.
    const QString staged = _stage_mac_app_from_payload(package, QFileInfo(bundle).fileName());
    const QString stage_dir = QFileInfo(staged).absolutePath();
    try {
        // Called only for its exception: a bundle with nothing to start is refused before the
        // running one is touched.
        _resolve_app_executable(staged);
        _swap_app_bundle(staged, bundle);
    } catch (...) {
        remove_quietly(stage_dir);
        throw;
    }
    remove_quietly(stage_dir);
    // Resolved again in the installed bundle, because the staged path is gone and the new build's
    // executable may have another name.
    start_new_build(_resolve_app_executable(bundle));
}

// Nothing is replaced in this process. The package runs as a program of its own, gets the path to
// overwrite and does the work through handle_update_flag, so the package file has to stay in
// place.
void _apply_windows(const QString& package) {
    ProcessOptions options;
    options.program = package;
    options.arguments = update_handover_arguments(running_program());
    start_or_fail(options, QStringLiteral("Could not start the update: "));
    log_info(kSelfUpdateLog, QStringLiteral("Handed the update over to %1").arg(package));
}

// The path is taken once, before the replacement, and used for both steps, so the build that is
// started is the one just put there.
void _apply_linux(const QString& package) {
    const QString executable = running_program();
    _simple_replace(package, executable);
    start_new_build(executable);
}

// ---- The Windows hand-over ----

QStringList update_handover_arguments(const QString& running_executable) {
    return {QStringLiteral("--update"), QStringLiteral("--replace"), running_executable};
}

// {"--update", "--replace", "C:/tool.exe"} gives "C:/tool.exe"; "--replace" at the end, or
// followed by an empty text or by "--quiet", gives nothing. The order of the two options does not
// matter, and only the first "--replace" is looked at.
std::optional<QString> update_flag_target(const QStringList& arguments) {
    if (!arguments.contains(QStringLiteral("--update"))) return std::nullopt;
    const qsizetype at = arguments.indexOf(QStringLiteral("--replace"));
    if (at < 0 || at + 1 >= arguments.size()) return std::nullopt;
    const QString target = arguments.at(at + 1);
    if (target.isEmpty() || target.startsWith(QLatin1String("--"))) return std::nullopt;
    return target;
}

bool run_replacer(const QString& own, const QString& target, const ReplacerSteps& steps,
                  const ReplacerTimings& timings) {
    // At least one attempt is made, even if the timings ask for zero or fewer.
    const int attempts = std::max(1, timings.attempts);
    bool copied = false;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        QString error;
        const CopyOutcome outcome = steps.copy(own, target, &error);
        if (outcome == CopyOutcome::Copied) {
            copied = true;
            log_info(kSelfUpdateLog, QStringLiteral("Replaced %1 with the new build").arg(target));
            break;
        }
        // Only Busy is worth another try. With the default 20 attempts there are 19 waits of 500
        // ms, so the old manager has about 9.5 seconds, besides the copying itself, to let go of
        // its file.
        if (outcome == CopyOutcome::Failed || attempt == attempts) {
            log_error(kSelfUpdateLog, QStringLiteral("Could not replace %1 (attempt %2 of %3): %4")
                                          .arg(target)
                                          .arg(attempt)
                                          .arg(attempts)
                                          .arg(error));
            break;
        }
        steps.wait(timings.retry_wait);
    }
    // After a failed copy this is meant to bring the old program back, so the user is not left
    // without one. An exception is only logged, so the caller still learns how the copy went.
    try {
        steps.start(target);
    } catch (const std::exception& e) {
        log_error(kSelfUpdateLog, QString::fromUtf8(e.what()));
    }
    return copied;
}

// Call this before the normal start-up, and end the process when a value comes back. The status is
// 0 even if the copy failed; that failure shows only in the log.
std::optional<int> handle_update_flag(int argc, char** argv) {
    const std::optional<QString> target = update_flag_target(process_arguments(argc, argv));
    if (!target) return std::nullopt;
    ReplacerSteps steps;
    steps.copy = copy_program_over;
    steps.wait = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
    // The wrapper is needed because a std::function with one parameter cannot use the default for
    // the second argument of start_new_build.
    steps.start = [](const QString& program) { start_new_build(program); };
    run_replacer(running_executable_path(), *target, steps);
    return 0;
}

}  // namespace ostrevan
