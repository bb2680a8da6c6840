#pragma once

// The places where a file name or a value leaves Qt for a C library or the
// process environment. On Windows each must cross as UTF-16 (or in the
// encoding the library was built for): the ANSI code page that
// QFile::encodeName and toLocal8Bit use there loses every character outside
// it, so "Łukasz" in a profile path would become "Lukasz" and the file would
// be written elsewhere or not found. Code that the Windows build compiles
// passes names through these and nothing else.

#include <QByteArray>
#include <QString>

#include <filesystem>

struct archive;
struct archive_entry;

namespace ostrevan {

// Opens `path` for reading in libarchive (the wide open on Windows).
// Returns libarchive's status.
int archive_read_open_path(archive* reader, const QString& path, size_t block_size);

// Names `path` as the member's place on disk, or as the file it is a hard
// link to (wide on Windows).
void archive_entry_set_disk_path(archive_entry* entry, const QString& path);
void archive_entry_set_disk_hardlink(archive_entry* entry, const QString& path);

// Sets an environment variable; wide on Windows, so that the value reaches
// every reader (Qt's own and the C runtime's) whole.
void set_environment_variable(const char* name, const QString& value);

// A file name as libcurl's options take it (CURLOPT_CAINFO and the like):
// UTF-8 when libcurl was built for Unicode file names (always on Unix), the
// ANSI code page otherwise, which is all such a build can open.
QByteArray curl_file_name(const QString& path);

// True when `inner` is `root` or lies inside it, compared part by part after
// making both lexically normal, so that "C:\\a\\bc" is not inside "C:\\a\\b"
// and either separator works on Windows.
bool path_is_within(const std::filesystem::path& inner, const std::filesystem::path& root);

}  // namespace ostrevan
