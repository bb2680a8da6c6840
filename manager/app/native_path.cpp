/*
 * Converts Qt strings to the form that libarchive, libcurl and the process environment take, with
 * one branch for Windows and one for other systems, and tests whether one path lies within
 * another. That test is purely lexical: it never touches the disk, so symbolic links are not
 * followed.
 */
#include "manager/app/native_path.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>

#include <QFile>

#ifdef _WIN32
#include <stdlib.h>
#endif

#include <iterator>

namespace ostrevan {

int archive_read_open_path(archive* reader, const QString& path, size_t block_size) {
#ifdef _WIN32
    return archive_read_open_filename_w(reader, reinterpret_cast<const wchar_t*>(path.utf16()), block_size);
#else
    return archive_read_open_filename(reader, QFile::encodeName(path).constData(), block_size);
#endif
}

void archive_entry_set_disk_path(archive_entry* entry, const QString& path) {
#ifdef _WIN32
    // The copying setter is needed because the converted name, a temporary in the other branch,
    // does not outlive this call.
    archive_entry_copy_pathname_w(entry, reinterpret_cast<const wchar_t*>(path.utf16()));
#else
    archive_entry_copy_pathname(entry, QFile::encodeName(path).constData());
#endif
}

void archive_entry_set_disk_hardlink(archive_entry* entry, const QString& path) {
#ifdef _WIN32
    archive_entry_copy_hardlink_w(entry, reinterpret_cast<const wchar_t*>(path.utf16()));
#else
    archive_entry_copy_hardlink(entry, QFile::encodeName(path).constData());
#endif
}

void set_environment_variable(const char* name, const QString& value) {
#ifdef _WIN32
    const std::wstring wide_name = QString::fromLatin1(name).toStdWString();
    // An empty value removes the variable here, whereas the other branch sets it to an empty
    // string.
    _wputenv_s(wide_name.c_str(), value.toStdWString().c_str());
#else
    qputenv(name, QFile::encodeName(value));
#endif
}

QByteArray curl_file_name(const QString& path) {
#ifdef _WIN32
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info && (info->features & CURL_VERSION_UNICODE)) return path.toUtf8();
    return path.toLocal8Bit();
#else
    return QFile::encodeName(path);
#endif
}

bool path_is_within(const std::filesystem::path& inner, const std::filesystem::path& root) {
    const std::filesystem::path a = inner.lexically_normal();
    const std::filesystem::path b = root.lexically_normal();
    auto ai = a.begin();
    for (auto bi = b.begin(); bi != b.end(); ++bi) {
        // A trailing separator normalises to an empty last part.
        if (bi->empty() && std::next(bi) == b.end()) break;
        // "/a" runs out of parts before root "/a/b" does, and "/a/bc" differs from it at the
        // second name; both give false. Equal paths reach the end and give true, as does any path
        // against an empty root.
        if (ai == a.end() || *ai != *bi) return false;
        ++ai;
    }
    return true;
}

}  // namespace ostrevan
