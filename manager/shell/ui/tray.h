#pragma once

// The tray icon: engine status, start/stop/restart, update check, open and quit.

#include "manager/shell/ui/chrome_platform.h"

#include <QIcon>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>

class QAction;
class QMenu;
class QWidget;

namespace ostrevan {

class BridgeManager;

// Timings of the tray; tests shorten them.
struct TrayTimings {
    int restart_delay_ms = 2000;  // from the stop to the start of a restart
    int update_balloon_ms = 5000;
    int up_to_date_balloon_ms = 3000;
};
TrayTimings& tray_timings();

// What the tray learns of a manager-update check.
struct TrayUpdateCheck {
    bool available = false;
    QString latest_version;
    QString download_url;
    bool forced = false;
    QString reason;
};

// Makes the window visible, clears its minimised state (keeping maximised or
// full screen), raises and activates it.
void bring_window_forward(QWidget* window);

class OstrevanTray : public QSystemTrayIcon {
    Q_OBJECT
public:
    explicit OstrevanTray(BridgeManager* window);
    ~OstrevanTray() override;

    QPointer<BridgeManager> main;

    void update_comfy_status(bool running);
    bool comfy_running() const { return running_; }

    // Every balloon message goes through here (the update check, the
    // notices), so it can be observed.
    void show_balloon(const QString& title, const QString& text,
                      QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::Information, int msecs = 5000);
    // The toolkit's calls on the tray take the same way.
    using QSystemTrayIcon::showMessage;
    void showMessage(const QString& title, const QString& text,
                     QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::Information, int msecs = 10000) {
        show_balloon(title, text, icon, msecs);
    }

    // The menu's actions, in order.
    QMenu* menu() const { return menu_.get(); }
    QAction* status_action() const { return status_; }
    QAction* start_action() const { return start_; }
    QAction* stop_action() const { return stop_; }
    QAction* restart_action() const { return restart_; }
    QAction* version_action() const { return version_; }
    QAction* update_action() const { return update_; }
    QAction* open_action() const { return open_; }
    QAction* quit_action() const { return quit_; }

    // Where the tray's work goes; each defaults to the main window of the
    // moment (its Engine page, the updater, the window itself).
    struct Hooks {
        std::function<void()> start_comfy;
        std::function<void()> stop_comfy;
        std::function<TrayUpdateCheck()> check_for_update;
        std::function<void()> show_window;
        std::function<void()> quit;
    };
    Hooks hooks;
    ChromePlatform platform = chrome_platform();

    // The icon for the running system, or an empty icon.
    static QIcon _find_tray_icon();

    void _start_comfy();
    void _stop_comfy();
    void _restart_comfy();
    // Asks the update server on a worker and answers with a balloon; a
    // second ask while one runs is dropped.
    void _check_for_updates();
    bool update_check_running() const { return update_check_running_; }
    void _show_window();
    void _quit();

signals:
    void balloon_shown(const QString& title, const QString& text, int icon, int msecs);

private:
    void on_activated(QSystemTrayIcon::ActivationReason reason);

    std::unique_ptr<QMenu> menu_;
    QAction* status_ = nullptr;
    QAction* start_ = nullptr;
    QAction* stop_ = nullptr;
    QAction* restart_ = nullptr;
    QAction* version_ = nullptr;
    QAction* update_ = nullptr;
    QAction* open_ = nullptr;
    QAction* quit_ = nullptr;
    bool running_ = false;
    bool update_check_running_ = false;
};

// Makes the tray the channel of the notices: each one becomes its balloon
// (through show_balloon, so balloon_shown reports it).
void set_tray_icon(OstrevanTray* tray);

}  // namespace ostrevan
