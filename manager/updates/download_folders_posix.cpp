/*
 * Turns a hold file into a lock by way of flock: the descriptor stays open inside the handle, and
 * the lock lasts until release() closes it. hold() creates a missing file and waits for its turn,
 * while try_hold() fails at once if the file is absent or already locked.
 */
#include "manager/updates/download_folders.h"

#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrevan {

namespace detail {

namespace {
std::unique_ptr<DownloadFolderHold::Handle> lock_file(const QString& hold_file, int open_flags,
                                                      int lock_flags) {
    // O_CLOEXEC keeps a started program from inheriting the descriptor, which would prolong the
    // lock past release(). O_NOFOLLOW refuses a symbolic link as the file.
    const int fd =
        ::open(QFile::encodeName(hold_file).constData(), open_flags | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    if (::flock(fd, lock_flags) != 0) {
        ::close(fd);
        return nullptr;
    }
    auto handle = std::make_unique<DownloadFolderHold::Handle>();
    handle->value = fd;
    return handle;
}
}  // namespace

std::unique_ptr<DownloadFolderHold::Handle> hold(const QString& hold_file) {
    return lock_file(hold_file, O_CREAT, LOCK_EX);
}

std::unique_ptr<DownloadFolderHold::Handle> try_hold(const QString& hold_file) {
    return lock_file(hold_file, 0, LOCK_EX | LOCK_NB);
}

void release(DownloadFolderHold::Handle& handle) {
    if (handle.value >= 0) ::close(static_cast<int>(handle.value));
    handle.value = -1;
}

bool owned_by_this_user(const QString& path) {
    // lstat examines a link itself rather than its target; a missing path gives false.
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && st.st_uid == ::getuid();
}

}  // namespace detail

}  // namespace ostrevan
