#pragma once

// Whole-file replacement and the path-safety rule for names that come from
// outside (manifest entries, workflow ids, archive members, host folders).

#include "manager/app/json.h"
#include "manager/app/status.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

namespace ostrevan {

struct AtomicWriteOptions {
    bool owner_only = false;  // 0600 from creation, before any byte is written
    QString temp_name;        // fixed temporary name beside the target; empty: a unique one
    // For a file that is someone's own (a host's start-up script): a link is
    // followed and its target replaced, so the link stays; the new file gets
    // the old one's mode and owner; a file that nobody may write (its owner
    // made it read-only) is refused with "Permission denied", for root too.
    bool keep_existing = false;
};

// Writes `bytes` to a temporary file beside `path`, flushes it to disk and
// renames it over `path`. Readers see the old or the new file, never a part.
// On failure the target is untouched and the temporary file removed.
// `error`, when given, receives the system error of a failure (empty when
// none applies).
Status write_file_atomic(const QString& path, const QByteArray& bytes, const AtomicWriteOptions& options = {},
                         std::error_code* error = nullptr);

// The same for a whole folder: `fill` fills a fresh folder made beside
// `target` (same parent, hidden name); when it succeeds the new folder is
// swapped in and the old one removed. When `fill` or the swap fails, the
// new folder is removed and `target` stays (or is put back) as it was.
Status replace_dir_atomically(const QString& target,
                              const std::function<Status(const QString& staging_dir)>& fill);

// Stands in for write(2) in the copies and whole-file writes below, so that
// tests can make the disk fill up or a write come up short. Empty: the real
// call. Takes the file's path as the user knows it.
using FileWriteSeam = std::function<qint64(const QString& path, int fd, const char* data, qint64 size)>;
void set_file_write_seam(FileWriteSeam seam);

// The cause of a file-system failure as the system words it ("No space
// left on device", "Is a directory").
QString file_error_text(const std::error_code& error);

// Copies the regular file `from` to `to`, which is created (never written
// through an entry that stands there) with `from`'s mode and modification
// time. A write that stores fewer bytes than asked counts as a full disk.
// With `flush` the data is on the disk before it returns. On failure `to`
// is removed, `error` (when given) gets the cause, and the message names
// `shown_as` (default `to`) and the cause: "Could not write <path>: <why>".
Status copy_file_whole(const QString& from, const QString& to, bool flush, std::error_code* error = nullptr,
                       const QString& shown_as = {});

// Swaps the entries at `a` and `b` in one step, where the system offers it
// (Linux, macOS); std::errc::not_supported where it does not, and then
// nothing has changed either.
std::error_code exchange_paths(const QString& a, const QString& b);

// Puts what was written below `path` (a file or a folder tree) and the
// entries of its folder on the disk, as far as the system lets us ask.
void flush_to_disk(const QString& path);

// dump_json + write_file_atomic.
Status write_json_file(const QString& path, const Json& value, const JsonFormat& format,
                       const AtomicWriteOptions& options = {});

// Removes, in `dir`, the temporary files write_file_atomic leaves when the
// program is killed between the write and the rename (names of its own
// "<name>.tmp-<random>" pattern only). Returns how many went.
int remove_leftover_temp_files(const QString& dir);
// The same for the temporaries of the files in `dir` whose name `of`
// accepts, when they were last written at least `min_age` ago: for a
// folder where this run may be saving such a file at that moment.
int remove_leftover_temp_files(const QString& dir, const std::function<bool(const QString& file_name)>& of,
                               std::chrono::seconds min_age);

// Moves `path` (a file or a folder) to "<path>.unreadable-<stamp>" (a free
// name); of such copies that are files, the `keep` newest stay. False when
// it could not be moved.
bool move_aside(const QString& path, int keep);

// The most that is read of a file that the user or another program put
// down (tests make them small). Each reader states which one holds. Each
// is what the real files of its kind need, with room: parsed, dense JSON
// costs some fifteen times its bytes.
struct FileReadLimits {
    // Workflow files, their cached copies, the workflow manifests and the
    // other documents of the data folder: the largest real workflows are a
    // few MB.
    qint64 workflow_bytes = qint64(16) * 1024 * 1024;
    qint64 sidecar_bytes = qint64(1) * 1024 * 1024;   // mapping sidecars: a few KB
    qint64 settings_bytes = qint64(1) * 1024 * 1024;  // config.json and its neighbours: a few KB
    // state.json holds an entry of every workflow: 5-15 MB at 20,000 to
    // 50,000 of them.
    qint64 state_bytes = qint64(48) * 1024 * 1024;
};
FileReadLimits file_read_limits();
void set_file_read_limits(const FileReadLimits& limits);

// Why read_regular_file gave nothing.
enum class FileReadFault { None, Missing, NotRegular, TooLarge, Failed };

// Reads `path` only when it is a regular file (a link to one counts) of at
// most `max_bytes`. A FIFO, device, socket or folder is refused without
// waiting on it: the open does not block and what it opened is looked at
// before anything is read. A file above the limit is refused unread, and
// one that grows past it while being read is refused too, so no more than
// the limit and one chunk is ever held. `error` gets a short reason
// ("Not a regular file", "The file is larger than 64 MiB.", the system's
// text), `fault` its kind.
std::optional<QByteArray> read_regular_file(const QString& path, qint64 max_bytes, QString* error = nullptr,
                                            FileReadFault* fault = nullptr);

// "The file is larger than 64 MiB." for a limit of 64 MiB.
QString file_too_large_text(qint64 max_bytes);

// Joins `relative` below `base` and returns the clean absolute path, or
// nothing when the result would leave `base` (absolute paths, drive letters,
// "..", backslash tricks, NUL bytes, empty names). Links are not followed.
std::optional<QString> safe_child_path(const QString& base, const QString& relative);

// Creates a folder with its parents; fails when a file stands in the way.
Status ensure_dir(const QString& path);

// Removes the ".<name>.new-*" and ".<name>.old-*" folders that
// replace_dir_atomically leaves beside `target` when the program is killed
// during it (a link among them is removed itself, never what it leads
// to). Only for the instance that holds the single-instance lock. Returns
// how many went.
int remove_swap_leftovers(const QString& target);

// A folder the program makes for its own work and sweeps (staging, swap
// and download folders in the data folder): it is ours only when it is a
// real folder, not a link, owned by this user. Anything else at the name
// (a link to a folder of the user's, a file, another user's folder) is
// moved aside to "<path>.not-ours-<seconds>", with a log line, and a real
// folder is made in its place, so a sweep never reaches into it.
Status ensure_own_dir(const QString& path);

// What tells that a file may have changed since it was read: size, times of
// the last write and of the last change of its entry (nanoseconds since the
// epoch, as fine as the file system keeps them) and its file number. One
// stat, no time zone work: callers check many files per request.
struct FileStamp {
    qint64 size = -1;      // -1: no such file
    bool is_file = false;  // a regular file, not a folder or a device
    qint64 modified_ns = 0;
    qint64 changed_ns = 0;
    quint64 file_id = 0;

    bool exists() const { return size >= 0; }
    // Both times lie before `ms_since_epoch`.
    bool older_than(qint64 ms_since_epoch) const;
    bool operator==(const FileStamp&) const = default;
};
FileStamp file_stamp(const QString& path);

// Counts the files this program has written through write_file_atomic: a
// value unchanged since a check means none of them was replaced since.
quint64 files_written();
// The paths written while the count went from `from` to `to` (values of
// files_written()), in order, each followed by the link it was written
// through when there was one; false when that is more writes than are
// remembered, or a count not yet reached.
bool files_written_between(quint64 from, quint64 to, std::vector<QString>* paths);

}  // namespace ostrevan
