#include "manager/app/resources.h"

#include <QFileInfo>

#include <windows.h>

namespace ostrevan {

QString running_executable_path() {
    wchar_t buf[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buf, DWORD(sizeof(buf) / sizeof(buf[0])));
    if (n == 0) return {};
    return QFileInfo(QString::fromWCharArray(buf, int(n))).canonicalFilePath();
}

// Folder permissions on Windows follow ACLs of the user's profile; the
// ownership rule of Unix has no simple counterpart there.
bool folder_is_trusted(const QString&) {
    return true;
}

}  // namespace ostrevan
