/*
 * Serialises installs of one host through a lock keyed by its normalised id.
 */
#include "manager/setup/install_lock.h"

namespace ostrevan {

QString host_install_lock_key(const QString& dcc_id) {
    // Trimming and lower-casing make " Maya" and "maya" share one lock.
    return QStringLiteral("install/") + dcc_id.trimmed().toLower();
}

HostInstallLock::HostInstallLock(const QString& dcc_id, const QString& name, const InstallLogCallback& on_log)
    : lock_(host_install_lock_key(dcc_id), std::try_to_lock) {
    if (lock_.owns_lock()) return;
    _emit_install_log(on_log, QStringLiteral("[RUN] %1: waiting for the running install").arg(name));
    lock_.lock();
}

}  // namespace ostrevan
