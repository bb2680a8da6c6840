#pragma once

#include <QString>

class QSystemTrayIcon;

namespace ostrevan {

// From now on notices are shown as the tray's balloon messages (title, text,
// the information icon, 5,000 ms), posted to the GUI thread first. Call on
// the GUI thread.
void set_tray_icon(QSystemTrayIcon* tray);

}  // namespace ostrevan
