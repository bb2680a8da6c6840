/*
 * Makes the window the tray icon's parent, so it dies with the window.
 */
#include "manager/app/ui/tray.h"

#include "manager/app/ui/bridge_manager.h"

namespace ostrevan {

OstrevanTray::OstrevanTray(BridgeManager* window) : QSystemTrayIcon(window), window_(window) {}

void OstrevanTray::update_comfy_status(bool) {}

}  // namespace ostrevan
