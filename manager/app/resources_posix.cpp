/*
 * Decides folder_is_trusted from a folder's owner and mode bits.
 */
#include "manager/app/resources.h"

#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

namespace ostrevan {

bool folder_is_trusted(const QString& path) {
    struct stat st {};
    // stat follows links, so a link's target is judged.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return false;
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace ostrevan
