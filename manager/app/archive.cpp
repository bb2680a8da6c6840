/*
 * Unpacks an archive with libarchive in two passes over the same file. The first reads the headers
 * alone and turns every name and link into a checked plan; the second opens the file again and
 * writes each member to the path in that plan, pairing the two by position. A refused member
 * therefore stops the work before any member is written, though the destination folder may already
 * have been made. The archive must not change between the passes.
 */
#include "manager/app/archive.h"

#include "manager/app/files.h"
#include "manager/app/native_path.h"

#include <archive.h>
#include <archive_entry.h>

#include <QDir>
#include <QFile>
#include <QSet>
#include <QStringList>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace ostrevan {

namespace {

struct ReaderDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;
using Writer = std::unique_ptr<archive, WriterDeleter>;

// Falls back to the raw bytes in the local encoding when libarchive has no UTF-8 form. With
// neither, the text is empty, which plan_members refuses for a member name or a symbolic link's
// target.
QString entry_text(const char* utf8, const char* raw) {
    if (utf8) return QString::fromUtf8(utf8);
    return raw ? QString::fromLocal8Bit(raw) : QString();
}

QString member_name(archive_entry* entry) {
    return entry_text(archive_entry_pathname_utf8(entry), archive_entry_pathname(entry));
}

// Returns null with *error filled on failure; the message is copied out before the handle that
// owns it is freed.
Reader open_reader(const QString& path, QString* error) {
    Reader reader(archive_read_new());
    archive_read_support_format_all(reader.get());
    archive_read_support_filter_all(reader.get());
    if (archive_read_open_path(reader.get(), path, 65536) != ARCHIVE_OK) {
        *error = QStringLiteral("Could not open archive %1: %2")
                     .arg(path, QString::fromLocal8Bit(archive_error_string(reader.get())));
        return nullptr;
    }
    return reader;
}

// The rules of both platforms apply everywhere, so "\x" and "C:x" are refused on Linux as well.
// The colon test looks only at the second character, so "a:b" is refused too.
bool is_absolute_name(const QString& name) {
    return name.startsWith(QLatin1Char('/')) || name.startsWith(QLatin1Char('\\')) ||
           (name.size() >= 2 && name[1] == QLatin1Char(':'));
}

// The components of `relative` walked from `start` with "." and "..", or
// nothing when the walk leaves the root or crosses one of `links`.
std::optional<QStringList> walk(QStringList start, const QString& relative, const QSet<QString>& links) {
    // Backslashes separate on every platform, so "a\..\b" is read as "a/../b" and gives "b".
    QString text = relative;
    text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    for (const QString& part : text.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String(".")) continue;
        if (part == QLatin1String("..")) {
            // Going up from a link would go up from wherever it points.
            if (start.isEmpty() || links.contains(start.join(QLatin1Char('/')))) return std::nullopt;
            // From {"bin"}, "../lib" goes up to the root and ends at {"lib"}; a second ".." would
            // find the list empty and give nothing.
            start.removeLast();
            continue;
        }
        start << part;
    }
    // An empty list is a valid result and means the root itself, unlike nullopt.
    return start;
}

// True when a proper prefix of `parts` is one of `links`: writing there
// would write through the link.
bool crosses_link(const QStringList& parts, const QSet<QString>& links) {
    // Stops short of the full path, so a link is not blocked by its own entry: for "a/b/c" only
    // "a" and "a/b" are looked up.
    for (qsizetype n = 1; n < parts.size(); ++n) {
        if (links.contains(parts.mid(0, n).join(QLatin1Char('/')))) return true;
    }
    return false;
}

struct Member {
    QString name;
    QStringList parts;  // the clean relative path; empty for the folder itself
    mode_t type = 0;
    QString symlink;
    QString hardlink;
};

// The format the reader found, as the refusal names it.
QString format_label(archive* reader) {
    // The mask drops the variant bits, so the different tar dialects share one label.
    switch (archive_format(reader) & ARCHIVE_FORMAT_BASE_MASK) {
        case ARCHIVE_FORMAT_ZIP:
            return QStringLiteral("ZIP");
        case ARCHIVE_FORMAT_TAR:
            return QStringLiteral("TAR");
        case ARCHIVE_FORMAT_7ZIP:
            return QStringLiteral("7-Zip");
        default:
            break;
    }
    const char* name = archive_format_name(reader);
    return name ? QString::fromLocal8Bit(name) : QStringLiteral("archive");
}

Status blocked_member(const QString& format, const QString& name) {
    return Status::failure(QStringLiteral("Blocked path traversal in %1: %2").arg(format, name));
}

// Reads the members' names and links and checks them all; fills the clean
// relative path per member in archive order.
Status plan_members(const QString& archive_path, const QString& dest_dir, std::vector<Member>* out) {
    QString error;
    Reader reader = open_reader(archive_path, &error);
    if (!reader) return Status::failure(error);
    std::vector<Member> members;
    archive_entry* entry = nullptr;
    int rc = ARCHIVE_OK;
    // A warning still delivers a usable header, so the loop goes on. Other codes end it, and only
    // ARCHIVE_EOF below means that the list is complete.
    while ((rc = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
        Member m;
        m.name = member_name(entry);
        m.type = archive_entry_filetype(entry);
        const char* hard = archive_entry_hardlink(entry);
        if (hard) m.hardlink = entry_text(archive_entry_hardlink_utf8(entry), hard);
        if (m.type == AE_IFLNK)
            m.symlink = entry_text(archive_entry_symlink_utf8(entry), archive_entry_symlink(entry));
        members.push_back(std::move(m));
    }
    if (rc != ARCHIVE_EOF) {
        return Status::failure(
            QStringLiteral("Could not read archive %1: %2")
                .arg(archive_path, QString::fromLocal8Bit(archive_error_string(reader.get()))));
    }

    const QString format = format_label(reader.get());
    const auto blocked = [&format](const QString& name) { return blocked_member(format, name); };
    // Collected over the whole archive before the checks that use it, because a link may be listed
    // after a member whose path runs through it.
    QSet<QString> links;
    for (Member& m : members) {
        if (m.name.isEmpty() || m.name.contains(QChar(0)) || is_absolute_name(m.name)) return blocked(m.name);
        // Resolved as plain text, without links, because extraction writes to the resulting path:
        // "a/../b.txt" becomes "b.txt" and never passes through "a".
        const auto parts = walk({}, m.name, {});
        if (!parts) return blocked(m.name);
        m.parts = *parts;
        if (m.type == AE_IFLNK) links.insert(m.parts.join(QLatin1Char('/')));
    }
    for (Member& m : members) {
        if (crosses_link(m.parts, links)) return blocked(m.name);
        // The folder itself ("./") needs nothing written.
        if (!m.parts.isEmpty() && !safe_child_path(dest_dir, m.parts.join(QLatin1Char('/'))))
            return blocked(m.name);
        // Tested before the type, since a hard link is marked by its target and not by a type of
        // its own. Its target counts from the archive's root, and neither the root itself nor a
        // symbolic link of the archive may be the target.
        if (!m.hardlink.isEmpty()) {
            if (is_absolute_name(m.hardlink)) return blocked(m.name);
            const auto target = walk({}, m.hardlink, {});
            if (!target || target->isEmpty() || crosses_link(*target, links) ||
                links.contains(target->join(QLatin1Char('/'))))
                return blocked(m.name);
        } else if (m.type == AE_IFLNK) {
            if (m.symlink.isEmpty() || is_absolute_name(m.symlink)) return blocked(m.name);
            // A symbolic link's target counts from the folder that holds the link: for "bin/tool",
            // "../lib/tool" starts at {"bin"} and ends at {"lib", "tool"}, while "../../x" leaves
            // the root and is refused.
            const auto target = walk(m.parts.mid(0, m.parts.size() - 1), m.symlink, links);
            if (!target) return blocked(m.name);
        } else if (m.type != AE_IFREG && m.type != AE_IFDIR) {
            return Status::failure(QStringLiteral("Unsupported member in archive: ") + m.name);
        }
    }
    *out = std::move(members);
    return Status::success();
}

}  // namespace

Status check_archive_members(const QString& archive_path, const QString& dest_dir) {
    std::vector<Member> members;
    return plan_members(archive_path, dest_dir, &members);
}

Status extract_archive(const QString& archive_path, const QString& dest_dir) {
    // Must come before canonicalPath(), which gives an empty string for a folder that does not
    // exist.
    if (Status made = ensure_dir(dest_dir); !made) return made;
    // Links in the destination's own path are resolved here; otherwise
    // ARCHIVE_EXTRACT_SECURE_SYMLINKS would object to them when members are written.
    const QString root = QDir(dest_dir).canonicalPath();
    std::vector<Member> members;
    if (Status checked = plan_members(archive_path, root, &members); !checked) return checked;

    QString error;
    // A libarchive reader only moves forward, so the data needs a fresh one.
    Reader reader = open_reader(archive_path, &error);
    if (!reader) return Status::failure(error);
    Writer writer(archive_write_disk_new());
    // Our own check ran already; these stay as a second guard. Names are
    // rewritten to clean absolute paths below, so no NOABSOLUTEPATHS.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    archive_write_disk_set_standard_lookup(writer.get());

    // The error text belongs to the handle that failed, so pass the reader for read errors and the
    // writer for disk errors.
    auto fail = [&](archive* a, const QString& name) {
        return Status::failure(QStringLiteral("Could not extract %1: %2")
                                   .arg(name, QString::fromLocal8Bit(archive_error_string(a))));
    };
    archive_entry* entry = nullptr;
    size_t index = 0;
    int rc = ARCHIVE_OK;
    while ((rc = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
        if (index >= members.size())
            return Status::failure(QStringLiteral("Archive changed while extracting"));
        // Advances before the skip below, so that an entry for the folder itself does not shift
        // the pairing of later members.
        const Member& m = members[index++];
        if (m.parts.isEmpty()) continue;
        archive_entry_set_disk_path(entry, root + QLatin1Char('/') + m.parts.join(QLatin1Char('/')));
        if (!m.hardlink.isEmpty()) {
            // Holds a value here: the same walk over the same text already succeeded in
            // plan_members.
            const auto link = walk({}, m.hardlink, {});
            archive_entry_set_disk_hardlink(entry, root + QLatin1Char('/') + link->join(QLatin1Char('/')));
        }
        // Keeps the nine permission bits and drops set-id and sticky bits: 04755 becomes 0755. The
        // owner then gets at least full access to folders (0555 becomes 0755), so members can be
        // created inside, and read and write on files (0444 becomes 0644).
        mode_t perm = archive_entry_perm(entry) & 0777;
        if (m.type == AE_IFDIR) perm |= 0700;
        if (m.type == AE_IFREG) perm |= 0600;
        archive_entry_set_perm(entry, perm);
        // The options leave out ARCHIVE_EXTRACT_OWNER, so the archive's owner and group are not
        // restored.
        archive_entry_set_uid(entry, 0);
        archive_entry_set_gid(entry, 0);
        // libarchive's codes fall as they get worse, so "below ARCHIVE_WARN" means a real failure
        // and plain warnings pass.
        if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) return fail(writer.get(), m.name);
        if (archive_entry_size(entry) > 0 && m.type == AE_IFREG) {
            const void* buffer = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            int r = ARCHIVE_OK;
            while ((r = archive_read_data_block(reader.get(), &buffer, &size, &offset)) == ARCHIVE_OK) {
                // A write the disk refused in part (full, or over a size
                // limit) comes back as a warning; the file would then be
                // padded out to its size with zeros when the entry ends.
                if (archive_write_data_block(writer.get(), buffer, size, offset) != ARCHIVE_OK) {
                    // A positive value is a system error number with a text of its own; otherwise
                    // libarchive's message is used.
                    const int why = archive_errno(writer.get());
                    if (why > 0) {
                        return Status::failure(QStringLiteral("Could not extract %1: %2")
                                                   .arg(m.name, QString::fromLocal8Bit(std::strerror(why))));
                    }
                    return fail(writer.get(), m.name);
                }
            }
            // The block loop also stops on damaged or cut-off data; only ARCHIVE_EOF means that
            // the member was read to its end.
            if (r != ARCHIVE_EOF) return fail(reader.get(), m.name);
        }
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) return fail(writer.get(), m.name);
    }
    if (rc != ARCHIVE_EOF) return fail(reader.get(), archive_path);
    // Closed by hand because work put off until the end, such as folder times and permissions, is
    // done here, and the deleter would discard its result.
    if (archive_write_close(writer.get()) < ARCHIVE_WARN) return fail(writer.get(), archive_path);
    return Status::success();
}

}  // namespace ostrevan
