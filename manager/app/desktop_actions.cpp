/*
 * Turns a path into an existing, absolute target and hands it to the platform's desktop helper. An
 * empty target ends either action with false before a helper is started.
 */
#include "manager/app/desktop_actions.h"

#include "manager/app/app_context.h"

#include <QDir>
#include <QFileInfo>

namespace ostrevan {

QString desktop_target_path(const QString& path) {
    if (path.isEmpty() || path.contains(QChar(u'\0'))) return {};
    const QString expanded = expand_home(path);
    // QFileInfo follows links, so a link that leads nowhere counts as missing.
    const QFileInfo info(expanded);
    if (!info.exists()) return {};
    return QDir::cleanPath(info.absoluteFilePath());
}

bool _open_path_in_os(const QString& path) {
    const QString target = desktop_target_path(path);
    return !target.isEmpty() && desktop_open(target);
}

bool _reveal_path_in_os(const QString& path) {
    const QString target = desktop_target_path(path);
    return !target.isEmpty() && desktop_reveal(target);
}

}  // namespace ostrevan
