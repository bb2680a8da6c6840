#pragma once

// The tray icon: engine status, start/stop/restart, update check, open and quit.

#include <QPointer>
#include <QSystemTrayIcon>

namespace ostrevan {

class BridgeManager;

class OstrevanTray : public QSystemTrayIcon {
    Q_OBJECT
public:
    explicit OstrevanTray(BridgeManager* window);

    void update_comfy_status(bool running);

private:
    QPointer<BridgeManager> window_;
};

}  // namespace ostrevan
