/*
 * Asks dyld for the executable's path and resolves its links.
 */
#include "manager/app/resources.h"

#include <QFileInfo>

#include <mach-o/dyld.h>

#include <vector>

namespace ostrevan {

QString running_executable_path() {
    uint32_t size = 0;
    // With no room given, this call only stores the needed size.
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buf(size + 1, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
    return QFileInfo(QString::fromUtf8(buf.data())).canonicalFilePath();
}

}  // namespace ostrevan
