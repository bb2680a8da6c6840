/*
 * Builds zip and gzip-compressed tar archives in memory with libarchive and computes SHA-256
 * digests. Both public makers share one routine that differs only in format and filter; it writes
 * the members in the order given, and libarchive passes the finished bytes to a callback that
 * collects them in a string.
 */
#include "tests/support/archive_builder.h"

#include <archive.h>
#include <archive_entry.h>

#include <QCryptographicHash>

#include <stdexcept>

namespace ostrevan::test {

namespace {

// `data` is the output string given to archive_write_open. Returning the full length tells
// libarchive that everything was taken.
la_ssize_t append(archive*, void* data, const void* buffer, size_t length) {
    static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

std::string build(const std::vector<ArchiveMember>& members, bool zip) {
    std::string out;
    archive* a = archive_write_new();
    if (zip) {
        archive_write_set_format_zip(a);
    } else {
        archive_write_set_format_pax_restricted(a);
        archive_write_add_filter_gzip(a);
    }
    // A last block size of 1 keeps libarchive from padding the end of the output to a full block.
    archive_write_set_bytes_in_last_block(a, 1);
    if (archive_write_open(a, &out, nullptr, append, nullptr) != ARCHIVE_OK) {
        archive_write_free(a);
        throw std::runtime_error("archive_write_open failed");
    }
    for (const ArchiveMember& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_perm(e, static_cast<mode_t>(m.mode));
        archive_entry_set_mtime(e, 1700000000, 0);
        switch (m.kind) {
            case ArchiveMember::File:
                archive_entry_set_filetype(e, AE_IFREG);
                // The size belongs to the header, so it must be set before the header is written.
                archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
                break;
            case ArchiveMember::Dir:
                archive_entry_set_filetype(e, AE_IFDIR);
                break;
            case ArchiveMember::Symlink:
                archive_entry_set_filetype(e, AE_IFLNK);
                archive_entry_set_symlink(e, m.link.c_str());
                break;
            case ArchiveMember::Hardlink:
                // A hard link is a regular entry that names its target and carries no data of its
                // own.
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_hardlink(e, m.link.c_str());
                break;
        }
        archive_write_header(a, e);
        // Content set on a directory or link is ignored.
        if (m.kind == ArchiveMember::File && !m.content.empty())
            archive_write_data(a, m.content.data(), m.content.size());
        archive_entry_free(e);
    }
    // Closing writes out what is still buffered and the archive's end, so `out` is complete only
    // after this.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

}  // namespace

std::string make_zip(const std::vector<ArchiveMember>& members) {
    return build(members, true);
}
std::string make_tar_gz(const std::vector<ArchiveMember>& members) {
    return build(members, false);
}

std::string sha256_hex(const std::string& bytes) {
    // The conversion goes by length, so zero bytes inside an archive are hashed too.
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

}  // namespace ostrevan::test
