#pragma once

// What the window chrome and the tray do differently per system. The
// values of the running system come from chrome_platform(); the widgets keep
// a copy, so the rules of every system can be exercised on any of them.

#include <QString>

namespace ostrevan {

struct ChromePlatform {
    // The maximise button and a double click on the title bar toggle full
    // screen (macOS) instead of maximised.
    bool enlarge_is_fullscreen = false;
    // A single click on the tray icon brings the main window forward
    // (Windows, Linux); on macOS a click only opens the menu.
    bool tray_click_shows_window = true;
    // The tray image is a template the menu bar recolours (macOS).
    bool tray_icon_is_mask = false;
    QString tray_icon_file = QStringLiteral("tray_icon_win.png");
};

ChromePlatform chrome_platform();

}  // namespace ostrevan
