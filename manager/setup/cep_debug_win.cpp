#include "manager/setup/host_installers.h"

#include <QSettings>

namespace ostrevan {

QString _enable_cep_debug_mode() {
    // Adobe's hosts load the unsigned extension only with PlayerDebugMode
    // on; the install log says so, since it applies to every CEP extension.
    for (int version = 9; version <= 14; ++version) {
        QSettings key(QStringLiteral("HKEY_CURRENT_USER\\Software\\Adobe\\CSXS.%1").arg(version), QSettings::NativeFormat);
        key.setValue(QStringLiteral("PlayerDebugMode"), QStringLiteral("1"));
        key.sync();
    }
    return QStringLiteral("[OK] CEP debug mode: PlayerDebugMode=1 set for CSXS 9 to 14 "
                          "(Adobe hosts now load unsigned CEP extensions)");
}

}  // namespace ostrevan
