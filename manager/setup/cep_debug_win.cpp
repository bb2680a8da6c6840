#include "manager/setup/host_installers.h"

#include <QSettings>

namespace ostrevan {

QString _enable_cep_debug_mode() {
    // Adobe's hosts load the unsigned extension only with PlayerDebugMode
    // on; the install log says so, since it applies to every CEP extension.
    // A version whose key cannot be written is passed over.
    QList<int> written;
    for (int version = 9; version <= 14; ++version) {
        QSettings key(QStringLiteral("HKEY_CURRENT_USER\\Software\\Adobe\\CSXS.%1").arg(version),
                      QSettings::NativeFormat);
        key.setValue(QStringLiteral("PlayerDebugMode"), QStringLiteral("1"));
        key.sync();
        if (key.status() == QSettings::NoError) written << version;
    }
    return _cep_debug_mode_line(written);
}

}  // namespace ostrevan
