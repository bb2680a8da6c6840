#include "manager/setup/host_installers.h"

namespace ostrevan {

QString _enable_cep_debug_mode() {
    // Adobe's CEP hosts do not run here: nothing to switch on, nothing to say.
    return {};
}

}  // namespace ostrevan
