#pragma once

// Whole-file replacement and the path-safety rule for names that come from
// outside (manifest entries, workflow ids, archive members, host folders).

#include "manager/app/json.h"
#include "manager/app/status.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>
#include <system_error>

namespace ostrevan {

struct AtomicWriteOptions {
    bool owner_only = false;     // 0600 from creation, before any byte is written
    QString temp_name;           // fixed temporary name beside the target; empty: a unique one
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
Status replace_dir_atomically(const QString& target, const std::function<Status(const QString& staging_dir)>& fill);

// dump_json + write_file_atomic.
Status write_json_file(const QString& path, const Json& value, const JsonFormat& format,
                       const AtomicWriteOptions& options = {});

// Removes, in `dir`, the temporary files write_file_atomic leaves when the
// program is killed between the write and the rename (names of its own
// "<name>.tmp-<random>" pattern only). Returns how many went.
int remove_leftover_temp_files(const QString& dir);

// Moves `path` (a file or a folder) to "<path>.unreadable-<stamp>" (a free
// name); of such copies that are files, the `keep` newest stay. False when
// it could not be moved.
bool move_aside(const QString& path, int keep);

std::optional<QByteArray> read_file_bytes(const QString& path, QString* error = nullptr);

// Joins `relative` below `base` and returns the clean absolute path, or
// nothing when the result would leave `base` (absolute paths, drive letters,
// "..", backslash tricks, NUL bytes, empty names). Links are not followed.
std::optional<QString> safe_child_path(const QString& base, const QString& relative);

// Creates a folder with its parents; fails when a file stands in the way.
Status ensure_dir(const QString& path);

// What tells that a file may have changed since it was read: size, times of
// the last write and of the last change of its entry (nanoseconds since the
// epoch, as fine as the file system keeps them) and its file number. One
// stat, no time zone work: callers check many files per request.
struct FileStamp {
    qint64 size = -1;  // -1: no such file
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

}  // namespace ostrevan
