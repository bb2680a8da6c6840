#include "manager/setup/host_installers.h"

namespace ostrevan {

QString _enable_cep_debug_mode() {
    // Adobe's CEP hosts do not run here; nothing to switch on.
    return QStringLiteral("[SKIP] CEP debug mode: not used on this system");
}

}  // namespace ostrevan
