#pragma once

// One process-wide lock per host, held while a host's plug-in is written
// into its folder: a single install from the Applications page and the same
// host's step of a whole install never write one folder at the same time.
// Taken before the host's package lock (the source resolution), never while
// holding it.

#include "manager/app/key_lock.h"
#include "manager/setup/install_helpers.h"

#include <QString>

namespace ostrevan {

class HostInstallLock {
public:
    // Takes the host's lock; when another install holds it, first logs
    // "[RUN] <name>: waiting for the running install" and then waits.
    HostInstallLock(const QString& dcc_id, const QString& name, const InstallLogCallback& on_log = {});
    HostInstallLock(const HostInstallLock&) = delete;
    HostInstallLock& operator=(const HostInstallLock&) = delete;

private:
    KeyLock lock_;
};

QString host_install_lock_key(const QString& dcc_id);

}  // namespace ostrevan
