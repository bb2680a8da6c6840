/*
 * Gives Linux the ChromePlatform defaults unchanged, tray_icon_win.png among them.
 */
#include "manager/shell/ui/chrome_platform.h"

namespace ostrevan {

ChromePlatform chrome_platform() {
    return ChromePlatform{};
}

}  // namespace ostrevan
