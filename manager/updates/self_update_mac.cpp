/*
 * Hands the update package unchanged to the macOS routine.
 */
#include "manager/updates/self_update.h"

namespace ostrevan {

void apply_update_package(const QString& package) {
    _apply_mac(package);
}

}  // namespace ostrevan
