#include "manager/service/sidecars.h"

namespace ostrevan {

bool start_ps_sidecar() { return false; }
bool start_ae_sidecar() { return false; }
void stop_ps_sidecar() {}
void stop_ae_sidecar() {}

}  // namespace ostrevan
