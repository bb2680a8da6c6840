/*
 * Reads, writes, copies and swaps files and folders so that a failed step is reported and
 * half-made results are cleared away. New content is built under a temporary name beside its
 * target and renamed into place when complete, both for single files and for whole folders. Each
 * completed atomic write is also counted and its path kept in a small ring, from which readers
 * learn what changed between two counts. The write hook, the read limits and that ring are
 * process-wide and guarded by their own mutexes. The clean-up functions recognise leftovers purely
 * by the name patterns that the writers use, so both sides must change together.
 */
#include "manager/app/files.h"

#include "manager/app/fs_path.h"
#include "manager/app/logging.h"
#include "manager/app/settings_folder.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <sys/syscall.h>
#endif
#ifdef Q_OS_MACOS
#include <stdio.h>
#endif
#include <mutex>

namespace ostrevan {

namespace {

const QString kTempMark = QStringLiteral(".tmp-");

std::atomic<quint64> g_files_written{0};
// The paths of the latest writes, by their count: readers that looked at a
// few files learn whether those were among them.
constexpr quint64 kWrittenRemembered = 256;
std::mutex g_written_lock;
struct Written {
    QString path;
    QString through;  // the link it was written through, if any
};
Written g_written_paths[kWrittenRemembered];

void note_written(const QString& path, const QString& through) {
    // The slot is filled before the count moves on, both under the lock, so files_written_between
    // never meets a counted write without its path. The ring reuses slots: write number 300 goes
    // to 300 % 256 = 44 and overwrites number 44. `through` stays empty when no link was followed,
    // which spares readers the same path twice.
    std::lock_guard lock(g_written_lock);
    const quint64 count = g_files_written.load(std::memory_order_relaxed);
    g_written_paths[count % kWrittenRemembered] = Written{path, through == path ? QString() : through};
    // After the rename: whoever sees the new count finds the new file.
    g_files_written.store(count + 1, std::memory_order_release);
}

QString unique_temp_name(const QString& target) {
    // The name keeps the target's own file name in front of the mark, which lets the clean-up tell
    // whose temporary it is. For config.json it looks like config.json.tmp-1a2b, with lower-case
    // base 36 digits.
    const quint64 r = QRandomGenerator::system()->generate64();
    return QFileInfo(target).fileName() + kTempMark + QString::number(r, 36);
}

// A 64-bit number in base 36 has at most 13 digits.
bool is_unique_temp_name(const QString& name) {
    // The last mark counts, since the target's own name may contain one too. A mark at position 0
    // is refused because no target name stands before it: "a.json.tmp-1z" passes, while ".tmp-1z",
    // "a.json.tmp-" and "a.json.tmp-1Z" do not.
    const qsizetype mark = name.lastIndexOf(kTempMark);
    if (mark <= 0) return false;
    const QStringView digits = QStringView(name).mid(mark + kTempMark.size());
    if (digits.isEmpty() || digits.size() > 13) return false;
    return std::all_of(digits.begin(), digits.end(), [](QChar c) {
        return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
               (c >= QLatin1Char('a') && c <= QLatin1Char('z'));
    });
}

std::mutex& write_seam_mutex() {
    static std::mutex m;
    return m;
}
FileWriteSeam& write_seam_slot() {
    static FileWriteSeam seam;
    return seam;
}
FileWriteSeam current_write_seam() {
    // Returns a copy, so a writer uses one hook for a whole file and calls it without holding the
    // lock.
    std::lock_guard lock(write_seam_mutex());
    return write_seam_slot();
}

#ifdef Q_OS_UNIX
// Writes all of `data`. A write that comes up short is followed by another
// for the rest, which tells the cause; one that stores nothing at all is a
// full disk (the system says no more than that).
std::error_code write_all(const FileWriteSeam& seam, const QString& shown, int fd, const char* data,
                          qint64 size) {
    while (size > 0) {
        // At most 1 MiB is handed over per call, so 2.5 MiB takes at least three. The hook stands
        // in for ::write and must keep its contract: the count stored, or a negative number with
        // errno set. An interrupted call is simply repeated, as nothing of that chunk was stored.
        const qint64 chunk = std::min<qint64>(size, qint64(1) << 20);
        const qint64 n = seam ? seam(shown, fd, data, chunk) : qint64(::write(fd, data, size_t(chunk)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::error_code(errno, std::generic_category());
        }
        if (n == 0) return std::make_error_code(std::errc::no_space_on_device);
        data += n;
        size -= n;
    }
    return {};
}
#endif

}  // namespace

Status ensure_dir(const QString& path) {
    std::error_code ec;
    const std::filesystem::path p = to_fs_path(path);
    if (std::filesystem::is_directory(p, ec)) return Status::success();
    std::filesystem::create_directories(p, ec);
    // Looked at again after the creation, because the path counts as made only when a folder
    // really stands there. Another process that creates the same folder in the meantime does no
    // harm.
    if (ec || !std::filesystem::is_directory(p)) {
        return Status::failure(QStringLiteral("Could not create folder %1: %2")
                                   .arg(path, QString::fromStdString(ec ? ec.message() : "not a folder")));
    }
    return Status::success();
}

namespace {

// Why the entry at `path` is not a folder of ours; empty when it is one or
// when nothing is there.
QString not_our_folder(const QString& path) {
#ifdef Q_OS_UNIX
    struct stat st {};
    // lstat looks at the entry itself, so a link to a folder is told as a link and not taken for
    // the folder behind it. When the look fails, the answer is empty and ensure_dir, which runs
    // next, reports whatever stands in the way.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return {};
    if (S_ISLNK(st.st_mode)) return QStringLiteral("a link");
    if (!S_ISDIR(st.st_mode)) return QStringLiteral("not a folder");
    if (st.st_uid != ::geteuid()) return QStringLiteral("a folder of another user");
    return {};
#else
    std::error_code ec;
    const std::filesystem::file_status here = std::filesystem::symlink_status(to_fs_path(path), ec);
    if (ec || !std::filesystem::exists(here)) return {};
    if (std::filesystem::is_symlink(here)) return QStringLiteral("a link");
    if (!std::filesystem::is_directory(here)) return QStringLiteral("not a folder");
    return {};
#endif
}

}  // namespace

// Makes sure that `path` is a real folder, on Unix one owned by the effective user. Anything else
// found there is renamed aside, not deleted, and a new folder takes its place. When the rename
// fails nothing is created, so the caller never goes on with the foreign entry.
Status ensure_own_dir(const QString& path) {
    const QString why = not_our_folder(path);
    if (!why.isEmpty()) {
        const QString stamp = QString::number(QDateTime::currentSecsSinceEpoch());
        QString aside = path + QStringLiteral(".not-ours-") + stamp;
        // exists() follows links and says false for one that leads nowhere, hence the second test.
        // A taken name gets a counter: ".not-ours-1700000000", then ".not-ours-1700000000-1" and
        // so on.
        for (int i = 1; QFileInfo::exists(aside) || QFileInfo(aside).isSymLink(); ++i)
            aside = path + QStringLiteral(".not-ours-") + stamp + QLatin1Char('-') + QString::number(i);
        std::error_code ec;
        // rename moves a link itself, never what it leads to.
        std::filesystem::rename(to_fs_path(path), to_fs_path(aside), ec);
        if (ec) {
            return Status::failure(QStringLiteral("%1 is %2 and could not be moved aside: %3")
                                       .arg(QDir::toNativeSeparators(path), why, file_error_text(ec)));
        }
        log_warning("ostrevan.files",
                    QStringLiteral("%1 was %2, not a folder of the program's own: moved "
                                   "aside to %3, and a folder of its own made in its place")
                        .arg(QDir::toNativeSeparators(path), why, QDir::toNativeSeparators(aside)));
    }
    return ensure_dir(path);
}

bool FileStamp::older_than(qint64 ms_since_epoch) const {
    // Milliseconds become nanoseconds to match the stamp. Both times must lie strictly before the
    // limit: a tool can set the modification time back, but doing so moves the change time
    // forward, so the pair shows a recent touch that one alone would hide.
    const qint64 limit = ms_since_epoch * 1'000'000;
    return modified_ns < limit && changed_ns < limit;
}

FileStamp file_stamp(const QString& path) {
    FileStamp stamp;
#ifdef Q_OS_UNIX
    struct stat st {};
    // stat follows links, so the stamp describes the file behind a link. A path that is empty or
    // cannot be looked at gives the default stamp.
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0) return stamp;
#ifdef Q_OS_MACOS
    const timespec modified = st.st_mtimespec;
    const timespec changed = st.st_ctimespec;
#else
    const timespec modified = st.st_mtim;
    const timespec changed = st.st_ctim;
#endif
    stamp.size = static_cast<qint64>(st.st_size);
    stamp.is_file = S_ISREG(st.st_mode);
    stamp.modified_ns = static_cast<qint64>(modified.tv_sec) * 1'000'000'000 + modified.tv_nsec;
    stamp.changed_ns = static_cast<qint64>(changed.tv_sec) * 1'000'000'000 + changed.tv_nsec;
    stamp.file_id = static_cast<quint64>(st.st_ino);
#else
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists()) return stamp;
    stamp.size = info.size();
    stamp.is_file = info.isFile();
    // Qt gives these times in milliseconds, so the stamp is coarser here than on Unix although its
    // unit is the same.
    stamp.modified_ns = info.lastModified().toMSecsSinceEpoch() * 1'000'000;
    stamp.changed_ns = info.metadataChangeTime().toMSecsSinceEpoch() * 1'000'000;
#endif
    return stamp;
}

// Replaces the hook for writes that start afterwards; one under way keeps the copy it took. An
// empty hook brings back the plain ::write.
void set_file_write_seam(FileWriteSeam seam) {
    std::lock_guard lock(write_seam_mutex());
    write_seam_slot() = std::move(seam);
}

QString file_error_text(const std::error_code& error) {
    if (!error) return QStringLiteral("unknown error");
    return QString::fromLocal8Bit(error.message().c_str());
}

// Copies one regular file to a name that must not exist yet, carrying over its permission bits and
// modification time. A failure after the target was created removes it again, while a target that
// was there before is left untouched. `shown_as` replaces the target's name in messages about
// writing, for callers that copy to a temporary name, and `error` receives the cause as a code.
Status copy_file_whole(const QString& from, const QString& to, bool flush, std::error_code* error,
                       const QString& shown_as) {
    if (error) error->clear();
    const QString shown = shown_as.isEmpty() ? to : shown_as;
    auto failed = [&](const QString& what, const QString& path, std::error_code ec) {
        if (error) *error = ec;
        return Status::failure(QStringLiteral("Could not %1 %2: %3").arg(what, path, file_error_text(ec)));
    };
#ifdef Q_OS_UNIX
    // Opening a FIFO for reading would wait for a writer; the non-blocking flag avoids that until
    // fstat has shown a regular file. The check is made on the open descriptor, so it concerns the
    // very file that is read. The flag is taken off again before the copying.
    const int in = ::open(QFile::encodeName(from).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) return failed(QStringLiteral("read"), from, std::error_code(errno, std::generic_category()));
    struct ::stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        const std::error_code ec = S_ISDIR(st.st_mode) ? std::make_error_code(std::errc::is_a_directory)
                                                       : std::make_error_code(std::errc::invalid_argument);
        ::close(in);
        return failed(QStringLiteral("read"), from, ec);
    }
    ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);
    const QByteArray target = QFile::encodeName(to);
    // O_EXCL and O_NOFOLLOW make the open fail when anything, even a link, already has the name.
    // Mode 0600 keeps the copy private while it is being filled; the source's mode follows at the
    // end.
    const int out = ::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        const std::error_code ec(errno, std::generic_category());
        ::close(in);
        return failed(QStringLiteral("write"), shown, ec);
    }
    const FileWriteSeam seam = current_write_seam();
    std::error_code ec;
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), size_t(buffer.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            ec = std::error_code(errno, std::generic_category());
            ::close(in);
            ::close(out);
            ::unlink(target.constData());
            return failed(QStringLiteral("read"), from, ec);
        }
        if (n == 0) break;
        // The loop only leaves with `ec` set here; the steps below each test it, so the first
        // error is the one reported.
        if ((ec = write_all(seam, shown, out, buffer.constData(), n))) break;
    }
    ::close(in);
    // Mode and times are set after the last write, since each write would move the modification
    // time on. The flush comes after both so that it covers them too.
    if (!ec && ::fchmod(out, st.st_mode & 07777) != 0) ec = std::error_code(errno, std::generic_category());
    if (!ec) {
#ifdef Q_OS_MACOS
        const struct timespec times[2] = {st.st_atimespec, st.st_mtimespec};
#else
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
#endif
        if (::futimens(out, times) != 0) ec = std::error_code(errno, std::generic_category());
    }
    if (!ec && flush && ::fsync(out) != 0) ec = std::error_code(errno, std::generic_category());
    // A full disk may show only when the data are handed over at close.
    if (::close(out) != 0 && !ec && errno != EINTR) ec = std::error_code(errno, std::generic_category());
    if (ec) {
        ::unlink(target.constData());
        return failed(QStringLiteral("write"), shown, ec);
    }
    return Status::success();
#else
    (void)flush;
    std::error_code ec;
    // symlink_status sees a link that leads nowhere as well, so that name also counts as taken.
    // Returning here, before the copy, keeps the clean-up below from removing an entry this call
    // did not make.
    if (std::filesystem::exists(std::filesystem::symlink_status(to_fs_path(to), ec))) {
        return failed(QStringLiteral("write"), shown, std::make_error_code(std::errc::file_exists));
    }
    std::filesystem::copy_file(to_fs_path(from), to_fs_path(to), std::filesystem::copy_options::none, ec);
    if (!ec) {
        const auto stamp = std::filesystem::last_write_time(to_fs_path(from), ec);
        if (!ec) std::filesystem::last_write_time(to_fs_path(to), stamp, ec);
    }
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(to_fs_path(to), ignored);
        return failed(QStringLiteral("write"), shown, ec);
    }
    return Status::success();
#endif
}

// Swaps two existing paths in one step, so that neither name is ever absent. The result
// not_supported means that the system or file system lacks the exchange and nothing was moved,
// which lets a caller choose another way; any other code is a real failure of the swap.
std::error_code exchange_paths(const QString& a, const QString& b) {
#if defined(Q_OS_LINUX)
#ifdef SYS_renameat2
    constexpr unsigned kExchange = 1u << 1;  // RENAME_EXCHANGE
    if (::syscall(SYS_renameat2, AT_FDCWD, QFile::encodeName(a).constData(), AT_FDCWD,
                  QFile::encodeName(b).constData(), kExchange) == 0) {
        return {};
    }
    const int why = errno;
    // Kernels and file systems without the exchange say so in these ways.
    if (why != EINVAL && why != ENOSYS && why != ENOTSUP && why != EOPNOTSUPP) {
        return std::error_code(why, std::generic_category());
    }
#else
    (void)a;
    (void)b;
#endif
#elif defined(Q_OS_MACOS)
#ifdef RENAME_SWAP
    if (::renamex_np(QFile::encodeName(a).constData(), QFile::encodeName(b).constData(), RENAME_SWAP) == 0) {
        return {};
    }
    const int why = errno;
    if (why != EINVAL && why != ENOTSUP) return std::error_code(why, std::generic_category());
#else
    (void)a;
    (void)b;
#endif
#else
    (void)a;
    (void)b;
#endif
    return std::make_error_code(std::errc::not_supported);
}

void flush_to_disk(const QString& path) {
#ifdef Q_OS_UNIX
    namespace stdfs = std::filesystem;
    // Opened without following links and without waiting, so a link is passed over and a FIFO
    // cannot hold up the call. Failures are not reported: the flush is an attempt, and the
    // function returns nothing.
    auto sync_one = [](const stdfs::path& p) {
        const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) return;
        ::fsync(fd);
        ::close(fd);
    };
    std::error_code ec;
    const stdfs::path root = to_fs_path(path);
    if (stdfs::is_directory(stdfs::symlink_status(root, ec))) {
#ifdef Q_OS_LINUX
        // One call for the whole file system: a tree of many small files
        // is not flushed file by file.
        const int fd = ::open(root.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
        if (fd >= 0) {
            ::syncfs(fd);
            ::close(fd);
        }
#else
        // The error-code forms of the iterator end the walk at the first folder that cannot be
        // read instead of throwing.
        for (stdfs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code kind;
            if (it->is_regular_file(kind) && !it->is_symlink(kind)) sync_one(it->path());
        }
        sync_one(root);
#endif
    } else {
        sync_one(root);
    }
    // The folder's entries: the new name itself.
    const int dir = ::open(root.parent_path().c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
#else
    (void)path;
#endif
}

quint64 files_written() {
    // The acquire pairs with the release in note_written: whoever reads a count finds the files of
    // the writes it includes already in place.
    return g_files_written.load(std::memory_order_acquire);
}

bool files_written_between(quint64 from, quint64 to, std::vector<QString>* paths) {
    std::lock_guard lock(g_written_lock);
    const quint64 count = g_files_written.load(std::memory_order_relaxed);
    // Answers only for a range the ring still holds whole. With a count of 300, the range 100 to
    // 102 is 200 writes back and is answered, while one from 40 is 260 back and its slots have
    // been reused. False therefore means "not known", and the caller must assume that its files
    // may have changed. Paths are appended to the list, which is not cleared, and a file written
    // twice appears twice.
    if (from > to || to > count || count - from > kWrittenRemembered) return false;
    for (quint64 i = from; i < to; ++i) {
        const Written& written = g_written_paths[i % kWrittenRemembered];
        paths->push_back(written.path);
        if (!written.through.isEmpty()) paths->push_back(written.through);
    }
    return true;
}

// Builds the new content in a temporary file and renames it over the target, so a reader finds
// either the old file whole or the new one whole. Each failure before the rename leaves the target
// as it was and removes the temporary that was opened. With keep_existing on Unix, links are
// followed and the old file's owner and mode are carried over.
Status write_file_atomic(const QString& given_path, const QByteArray& bytes,
                         const AtomicWriteOptions& options, std::error_code* error) {
    if (error) error->clear();
    QString path = given_path;
#ifdef Q_OS_UNIX
    struct ::stat existing {};
    bool keep = false;
    if (options.keep_existing) {
        std::error_code link_ec;
        // A rename onto the link would replace the link itself with a plain file. Resolving it
        // first keeps the link and replaces the file it leads to. A link whose target cannot be
        // resolved is an error, not a reason to create something.
        if (std::filesystem::is_symlink(to_fs_path(path), link_ec)) {
            const auto real = std::filesystem::canonical(to_fs_path(path), link_ec);
            if (link_ec) {
                if (error) *error = link_ec;
                return Status::failure(QStringLiteral("Could not follow %1: %2")
                                           .arg(path, QString::fromStdString(link_ec.message())));
            }
            path = from_fs_path(real);
        }
        if (::stat(path.toLocal8Bit().constData(), &existing) == 0) {
            keep = true;
            // A rename needs write permission on the folder only, so a read-only file would be
            // replaced without complaint; this test refuses it. The mode bits are looked at as
            // well because access() grants root the write regardless of them.
            const bool writable = (existing.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0 &&
                                  ::access(path.toLocal8Bit().constData(), W_OK) == 0;
            if (!writable) {
                if (error) *error = std::make_error_code(std::errc::permission_denied);
                return Status::failure(QStringLiteral("Permission denied: ") + path);
            }
        }
    }
#endif
    const QFileInfo info(path);
    const QString dir = info.absolutePath();
    // The temporary lies in the target's own folder because a rename cannot cross file systems.
    const QString temp =
        dir + QLatin1Char('/') + (options.temp_name.isEmpty() ? unique_temp_name(path) : options.temp_name);

    QFile file(temp);
    // NewOnly refuses an existing file, so a leftover under a fixed name must go first or each
    // later write would fail. A fixed name also means that two writers must not use it at once.
    // Random names need neither care.
    if (!options.temp_name.isEmpty()) QFile::remove(temp);
    const auto perms = options.owner_only ? (QFileDevice::ReadOwner | QFileDevice::WriteOwner)
                                          : (QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                             QFileDevice::ReadGroup | QFileDevice::ReadOther);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, perms)) {
        if (error) {
            *error = std::make_error_code(file.error() == QFileDevice::PermissionsError
                                              ? std::errc::permission_denied
                                              : std::errc::io_error);
        }
        return Status::failure(QStringLiteral("Could not write %1: %2").arg(temp, file.errorString()));
    }
#ifdef Q_OS_UNIX
    // Raw writes: a short one or a full disk is told by its cause, under
    // the name the user knows (not the temporary's).
    std::error_code write_ec =
        write_all(current_write_seam(), path, file.handle(), bytes.constData(), bytes.size());
    // The data must reach the disk before the rename; otherwise a power cut could leave the
    // target's name on an empty or partial file.
    if (!write_ec && ::fsync(file.handle()) != 0) write_ec = std::error_code(errno, std::generic_category());
    file.close();
    if (write_ec) {
        QFile::remove(temp);
        if (error) *error = write_ec;
        return Status::failure(QStringLiteral("Could not write %1: %2").arg(path, file_error_text(write_ec)));
    }
#else
    const bool ok = file.write(bytes) == bytes.size() && file.flush();
    const QString write_error = file.errorString();
    file.close();
    if (!ok) {
        QFile::remove(temp);
        return Status::failure(QStringLiteral("Could not write %1: %2").arg(path, write_error));
    }
#endif
    // The mode asked at creation is masked by umask; make it exact.
    if (options.owner_only) QFile::setPermissions(temp, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
#ifdef Q_OS_UNIX
    // This follows the owner_only step, so when both options are given the existing file's mode is
    // the one that stays. For a target that did not exist, `keep` is false and the mode set above
    // holds.
    if (keep) {
        // Owner first: a change of owner may clear set-id bits of the mode.
        const QByteArray temp_native = temp.toLocal8Bit();
        if (::chown(temp_native.constData(), existing.st_uid, existing.st_gid) != 0) {
            // Not ours to give away; the file stays ours, its mode the old one.
        }
        ::chmod(temp_native.constData(), existing.st_mode & 07777);
    }
#endif

    std::error_code ec;
    std::filesystem::rename(to_fs_path(temp), to_fs_path(path), ec);
    if (ec) {
        QFile::remove(temp);
        if (error) *error = ec;
        return Status::failure(
            QStringLiteral("Could not replace %1: %2").arg(path, QString::fromStdString(ec.message())));
    }
    // Both names are recorded, as a reader may know the file by the link or by its real path.
    note_written(path, given_path);
    return Status::success();
}

Status write_json_file(const QString& path, const Json& value, const JsonFormat& format,
                       const AtomicWriteOptions& options) {
    // Written from one buffer, of about the size this thread wrote last: a
    // file of megabytes (the state with thousands of workflows) grown step
    // by step and then copied took three times its size, and the writing
    // thread's heap kept that room afterwards.
    thread_local std::size_t last_size = 0;
    std::string text;
    text.reserve(last_size + last_size / 8);
    dump_json_into(text, value, format);
    last_size = text.size();
    // fromRawData does not copy: the array only points into `text`, which outlives the call
    // because the write is finished when it returns. The next buffer starts an eighth larger than
    // this text, so 8 MB now reserves 9 MB next time on this thread, and small growth needs no
    // reallocation.
    return write_file_atomic(path, QByteArray::fromRawData(text.data(), static_cast<qsizetype>(text.size())),
                             options);
}

// Removes every temporary with a random name from `dir`, whatever its age, and returns how many
// went. It must run only while no write is going on in that folder, since a temporary in use looks
// the same; the overload below can spare recent ones. Subfolders are not entered.
int remove_leftover_temp_files(const QString& dir) {
    int removed = 0;
    const QFileInfoList entries = QDir(dir).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo& entry : entries) {
        if (entry.isSymLink() || !is_unique_temp_name(entry.fileName())) continue;
        if (QFile::remove(entry.absoluteFilePath())) ++removed;
    }
    return removed;
}

int remove_leftover_temp_files(const QString& dir, const std::function<bool(const QString& file_name)>& of,
                               std::chrono::seconds min_age) {
    int removed = 0;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QFileInfoList entries = QDir(dir).entryInfoList({QLatin1Char('*') + kTempMark + QLatin1Char('*')},
                                                          QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo& entry : entries) {
        const QString name = entry.fileName();
        if (entry.isSymLink() || !is_unique_temp_name(name)) continue;
        // `of` is given the target's name without the mark and digits, so config.json.tmp-1a2b is
        // asked about as config.json.
        if (!of(name.left(name.lastIndexOf(kTempMark)))) continue;
        // A younger temporary may belong to a write still under way: with a minimum of 60 seconds,
        // one modified 45 seconds ago stays. A time in the future gives a negative age, which is
        // below any minimum from zero up.
        if (entry.lastModified().toUTC().secsTo(now) < min_age.count()) continue;
        if (QFile::remove(entry.absoluteFilePath())) ++removed;
    }
    return removed;
}

// Renames `path` to a time-stamped ".unreadable-" name beside it and then thins out the older
// copies. False means that the rename failed and nothing was moved or pruned; copies that cannot
// be deleted do not change the result.
bool move_aside(const QString& path, int keep) {
    const QString stamp = QString::number(QDateTime::currentSecsSinceEpoch());
    QString target = path + QStringLiteral(".unreadable-") + stamp;
    for (int i = 1; QFileInfo::exists(target) || QFileInfo(target).isSymLink(); ++i) {
        target = path + QStringLiteral(".unreadable-") + stamp + QLatin1Char('-') + QString::number(i);
    }
    std::error_code ec;
    std::filesystem::rename(to_fs_path(path), to_fs_path(target), ec);
    if (ec) return false;
    const QFileInfo info(path);
    // Only files are pruned: a folder kept aside may hold anything.
    const QFileInfoList copies = QDir(info.absolutePath())
                                     .entryInfoList({info.fileName() + QStringLiteral(".unreadable-*")},
                                                    QDir::Files | QDir::Hidden, QDir::Time);
    // QDir::Time lists the latest modified first, so the copies from index `keep` on are the
    // oldest. With keep at 3 and five copies, the last two go.
    for (qsizetype i = keep; i < copies.size(); ++i) QFile::remove(copies[i].absoluteFilePath());
    return true;
}

namespace {

std::mutex& read_limits_mutex() {
    static std::mutex m;
    return m;
}

FileReadLimits& read_limits_slot() {
    static FileReadLimits limits;
    return limits;
}

// Fills in whichever outputs the caller asked for and returns the empty result, so each refusal is
// a single return statement.
std::optional<QByteArray> refuse(FileReadFault kind, const QString& text, QString* error,
                                 FileReadFault* fault) {
    if (fault) *fault = kind;
    if (error) *error = text;
    return std::nullopt;
}

}  // namespace

FileReadLimits file_read_limits() {
    std::lock_guard lock(read_limits_mutex());
    return read_limits_slot();
}

void set_file_read_limits(const FileReadLimits& limits) {
    std::lock_guard lock(read_limits_mutex());
    read_limits_slot() = limits;
}

QString file_too_large_text(qint64 max_bytes) {
    constexpr qint64 kMiB = 1024 * 1024;
    // Whole mebibytes are shown as such and anything else in exact bytes: 10485760 gives "10 MiB",
    // 1500000 gives "1500000 bytes".
    const QString size = max_bytes >= kMiB && max_bytes % kMiB == 0
                             ? QStringLiteral("%1 MiB").arg(max_bytes / kMiB)
                             : QStringLiteral("%1 bytes").arg(max_bytes);
    return QStringLiteral("The file is larger than %1.").arg(size);
}

// Returns the whole content, or nothing with a fault and a text for the user. An empty file is a
// success with an empty array, so callers must test the optional and not the size. The size is
// checked twice: before reading, to refuse a large file cheaply, and afterwards, on what was
// really read.
std::optional<QByteArray> read_regular_file(const QString& path, qint64 max_bytes, QString* error,
                                            FileReadFault* fault) {
    if (fault) *fault = FileReadFault::None;
    if (max_bytes < 0) max_bytes = 0;
    // Read in chunks up to one past the limit: a file whose size says less
    // than it holds (one that grows, a file of /proc) still stops there.
    QByteArray bytes;
    const auto fill = [&](auto&& read_some) -> bool {
        qsizetype have = 0;
        for (;;) {
            // The step is at least 64 KiB, and otherwise the size so far or the room already
            // reserved, so a growing file is read in doubling steps. The cap lets through one byte
            // more than allowed: with a limit of 100, a file that claims 0 bytes but holds 150 is
            // read up to 101 and then refused as too large.
            const qsizetype room = std::max<qsizetype>({64 * 1024, have, bytes.capacity() - have});
            const qsizetype want = static_cast<qsizetype>(std::min<qint64>(room, max_bytes + 1 - have));
            bytes.resize(have + want);
            const qint64 got = read_some(bytes.data() + have, want);
            if (got < 0) return false;
            have += static_cast<qsizetype>(got);
            if (got == 0 || have > max_bytes) break;
        }
        bytes.resize(have);
        return true;
    };
#ifdef Q_OS_UNIX
    // Non-blocking open, then a look at what was opened: no window in which
    // the name could turn into a FIFO between a check and the open.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int why = errno;
        return refuse(why == ENOENT || why == ENOTDIR ? FileReadFault::Missing : FileReadFault::Failed,
                      QString::fromLocal8Bit(std::strerror(why)), error, fault);
    }
    // Closes the descriptor on each of the returns below.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return refuse(FileReadFault::NotRegular, QStringLiteral("Not a regular file"), error, fault);
    }
    if (static_cast<qint64>(st.st_size) > max_bytes) {
        return refuse(FileReadFault::TooLarge, file_too_large_text(max_bytes), error, fault);
    }
    // The extra byte leaves room for the read that finds the end, so a file of the stated size
    // needs no second allocation.
    bytes.reserve(static_cast<qsizetype>(st.st_size) + 1);
    const bool read_ok = fill([fd](char* into, qsizetype want) -> qint64 {
        for (;;) {
            const ssize_t got = ::read(fd, into, static_cast<size_t>(want));
            if (got >= 0 || errno != EINTR) return static_cast<qint64>(got);
        }
    });
    if (!read_ok)
        return refuse(FileReadFault::Failed, QString::fromLocal8Bit(std::strerror(errno)), error, fault);
#else
    const QFileInfo info(path);
    if (!info.exists()) return refuse(FileReadFault::Missing, QStringLiteral("No such file"), error, fault);
    if (!info.isFile())
        return refuse(FileReadFault::NotRegular, QStringLiteral("Not a regular file"), error, fault);
    if (info.size() > max_bytes)
        return refuse(FileReadFault::TooLarge, file_too_large_text(max_bytes), error, fault);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return refuse(FileReadFault::Failed, file.errorString(), error, fault);
    bytes.reserve(static_cast<qsizetype>(info.size()) + 1);
    if (!fill([&file](char* into, qsizetype want) { return file.read(into, want); })) {
        return refuse(FileReadFault::Failed, file.errorString(), error, fault);
    }
#endif
    if (bytes.size() > max_bytes)
        return refuse(FileReadFault::TooLarge, file_too_large_text(max_bytes), error, fault);
    return bytes;
}

// Joins a relative name to `base` and returns a clean absolute path, or nothing when the name is
// empty or could lead outside. It works on the text alone, so the child need not exist and links
// are not resolved. Under "/data", "a\b/./c" becomes "/data/a/b/c".
std::optional<QString> safe_child_path(const QString& base, const QString& relative) {
    if (base.isEmpty() || relative.trimmed().isEmpty() || relative.contains(QChar(0))) return std::nullopt;
    QString rel = relative;
    rel.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // Absolute, rooted or drive-qualified names ("/x", "C:x", "//server/x") never stay inside.
    if (rel.startsWith(QLatin1Char('/')) || (rel.size() >= 2 && rel[1] == QLatin1Char(':')))
        return std::nullopt;
    const QString clean_base = QDir::cleanPath(QDir(base).absolutePath());
    QStringList parts;
    for (const QString& part : rel.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String(".")) continue;
        // Any ".." is refused, even in "a/../b", which would end up inside the base again.
        if (part == QLatin1String("..")) return std::nullopt;
        parts << part;
    }
    if (parts.isEmpty()) return std::nullopt;
    const QString joined = QDir::cleanPath(clean_base + QLatin1Char('/') + parts.join(QLatin1Char('/')));
    // The slash at the end of the prefix matters: without it "/data-old/x" would pass as a child
    // of "/data". A base that is the root already ends with one.
    const QString prefix = clean_base.endsWith(QLatin1Char('/')) ? clean_base : clean_base + QLatin1Char('/');
    if (!joined.startsWith(prefix)) return std::nullopt;
    return joined;
}

}  // namespace ostrevan

namespace ostrevan {

// Clears what an interrupted replace_dir_atomically left beside `target`, and returns the number
// of entries removed whole. It must not run during a replacement of the same target, whose working
// folders carry the same names.
int remove_swap_leftovers(const QString& target) {
    const QFileInfo info(target);
    const QString name = QStringLiteral(".") + info.fileName();
    int removed = 0;
    const QFileInfoList entries =
        QDir(info.path())
            .entryInfoList({name + QStringLiteral(".new-*"), name + QStringLiteral(".old-*")},
                           QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        std::error_code ec;
        std::filesystem::remove_all(to_fs_path(entry.absoluteFilePath()), ec);
        if (!ec) ++removed;
    }
    return removed;
}

// Lets `fill` build the new folder in a hidden one beside the target, then moves the old folder
// aside and the new one into its place. The old folder is deleted only after the new one stands.
// Until `fill` has succeeded the target is not touched, and a failure or exception in it removes
// only the staging folder.
Status replace_dir_atomically(const QString& target,
                              const std::function<Status(const QString& staging_dir)>& fill) {
    const QFileInfo info(target);
    const QString parent = info.absolutePath();
    const QString name = info.fileName();
    if (name.isEmpty()) return Status::failure(QStringLiteral("No folder to replace: ") + target);
    if (Status made = ensure_dir(parent); !made) return made;
    const QString stamp = QString::number(QRandomGenerator::global()->generate64(), 36);
    const QString staging = parent + QStringLiteral("/.") + name + QStringLiteral(".new-") + stamp;
    // Both names carry the same random stamp and the patterns that remove_swap_leftovers looks
    // for. Being in the parent folder, they can be renamed to and from the target without copying.
    const QString old = parent + QStringLiteral("/.") + name + QStringLiteral(".old-") + stamp;
    auto remove_tree = [](const QString& path) {
        std::error_code ec;
        std::filesystem::remove_all(to_fs_path(path), ec);
    };
    if (!QDir().mkdir(staging)) return Status::failure(QStringLiteral("Could not create folder ") + staging);
    Status filled;
    try {
        filled = fill(staging);
    } catch (...) {
        remove_tree(staging);
        throw;
    }
    if (!filled) {
        remove_tree(staging);
        return filled;
    }
    std::error_code ec;
    const std::filesystem::path target_path = to_fs_path(target);
    // symlink_status also sees a link that leads nowhere; it too must be moved aside. A link is
    // renamed itself, and its target stays where it is.
    const bool had_old = std::filesystem::exists(std::filesystem::symlink_status(target_path, ec));
    if (had_old) {
        std::filesystem::rename(target_path, to_fs_path(old), ec);
        if (ec) {
            remove_tree(staging);
            return Status::failure(QStringLiteral("Could not move %1 aside: %2")
                                       .arg(target, QString::fromStdString(ec.message())));
        }
    }
    std::filesystem::rename(to_fs_path(staging), target_path, ec);
    if (ec) {
        // The reason is taken before the old folder is put back, and that rename has its own error
        // code, so the message tells the first failure.
        const QString why = QString::fromStdString(ec.message());
        std::error_code back;
        if (had_old) std::filesystem::rename(to_fs_path(old), target_path, back);
        remove_tree(staging);
        return Status::failure(QStringLiteral("Could not put %1 in place: %2").arg(target, why));
    }
    if (had_old) remove_tree(old);
    return Status::success();
}

}  // namespace ostrevan
