/*
 * Resolves the /proc/self/exe link to the running executable's canonical path.
 */
#include "manager/app/resources.h"

#include <QFileInfo>

namespace ostrevan {

QString running_executable_path() {
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

}  // namespace ostrevan
