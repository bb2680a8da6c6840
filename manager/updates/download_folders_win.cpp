/*
 * Holds a folder by keeping a file in it open with no sharing, so the open handle is itself the
 * lock and closing it in release() ends the hold. Neither hold() nor try_hold() waits: both return
 * null at once when the file is open elsewhere, and they differ only in whether a missing file is
 * created.
 */
#include "manager/updates/download_folders.h"

#include <QDir>
#include <QFile>

#include <windows.h>

namespace ostrevan {

namespace detail {

namespace {
// Opened without delete sharing: while it is open, nobody removes the file
// or its folder.
std::unique_ptr<DownloadFolderHold::Handle> open_exclusive(const QString& hold_file, DWORD disposition) {
    const std::wstring path = QDir::toNativeSeparators(hold_file).toStdWString();
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    auto handle = std::make_unique<DownloadFolderHold::Handle>();
    handle->value = reinterpret_cast<std::intptr_t>(file);
    return handle;
}
}  // namespace

std::unique_ptr<DownloadFolderHold::Handle> hold(const QString& hold_file) {
    return open_exclusive(hold_file, OPEN_ALWAYS);
}

std::unique_ptr<DownloadFolderHold::Handle> try_hold(const QString& hold_file) {
    return open_exclusive(hold_file, OPEN_EXISTING);
}

void release(DownloadFolderHold::Handle& handle) {
    // -1 is the integer form of INVALID_HANDLE_VALUE and marks a handle already released, so a
    // second release() closes nothing.
    if (handle.value != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle.value));
    handle.value = -1;
}

bool owned_by_this_user(const QString&) {
    return true;
}

}  // namespace detail

}  // namespace ostrevan
