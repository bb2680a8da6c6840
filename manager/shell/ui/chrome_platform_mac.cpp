/*
 * Turns each of the four window and tray values away from its default for macOS.
 */
#include "manager/shell/ui/chrome_platform.h"

namespace ostrevan {

ChromePlatform chrome_platform() {
    ChromePlatform p;
    p.enlarge_is_fullscreen = true;
    p.tray_click_shows_window = false;
    p.tray_icon_is_mask = true;
    p.tray_icon_file = QStringLiteral("tray_icon_mac.png");
    return p;
}

}  // namespace ostrevan
