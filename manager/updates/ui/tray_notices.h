#pragma once

#include <QString>
#include <QSystemTrayIcon>

#include <functional>

namespace ostrevan {

// Shows one balloon on the tray; empty: the tray's own showMessage.
using TrayBalloon = std::function<void(const QString& title, const QString& message,
                                       QSystemTrayIcon::MessageIcon icon, int msecs)>;

// From now on notices are shown as the tray's balloon messages (title, text,
// the information icon, 5,000 ms), posted to the GUI thread first. A tray on
// a desktop that shows no tray icons or no messages counts as none, and so
// does a null tray: notices then go to the system's own notifier. Call on
// the GUI thread.
void set_tray_icon(QSystemTrayIcon* tray, TrayBalloon balloon = {});

// Whether the desktop shows tray icons and their messages; empty means
// QSystemTrayIcon's own answers. Tests set their own.
void set_tray_messages_probe(std::function<bool()> probe);

}  // namespace ostrevan
