/*
 * Puts the engine controls, the update check and the window's open and quit commands into a system
 * tray menu. A triggered action runs its hook if one is set and otherwise falls back to the main
 * window or the updater. The update check runs on a worker thread and its answer comes back as a
 * balloon, with a flag that keeps a second check from starting meanwhile. Balloons pass through
 * show_balloon(), which reports them by signal before showing them. The status, tooltip and
 * enabled actions follow update_comfy_status(), which has to be called when the engine starts or
 * stops.
 */
#include "manager/shell/ui/tray.h"

#include "manager/app/background.h"
#include "manager/app/config.h"
#include "manager/app/resources.h"
#include "manager/app/ui/app_icons.h"
#include "manager/engine/ui/engine_tab.h"
#include "manager/shell/ui/bridge_manager.h"
#include "manager/updates/ui/tray_notices.h"
#include "manager/updates/updater.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTimer>

namespace ostrevan {

TrayTimings& tray_timings() {
    // One shared object returned by reference, so a change made through it holds for later calls.
    static TrayTimings timings;
    return timings;
}

namespace {

// The manager-update client with its defaults.
TrayUpdateCheck default_update_check() {
    // Runs on the worker thread of _check_for_updates(), so it must not touch widgets.
    TrayUpdateCheck result;
    const ManagerUpdateCheck check = check_for_update();
    result.available = check.available;
    result.latest_version = check.latest;
    result.download_url = check.url;
    result.forced = check.forced;
    result.reason = check.reason;
    return result;
}

QString updater_version() {
    return QString::fromLatin1(VERSION);
}

// The tray's actions must never take the menu down with them.
template <class F>
void guarded(F&& f) {
    try {
        f();
    } catch (...) {
    }
}

}  // namespace

void bring_window_forward(QWidget* window) {
    if (!window) return;
    window->setVisible(true);
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->raise();
    window->activateWindow();
}

QIcon OstrevanTray::_find_tray_icon() {
    const ChromePlatform p = chrome_platform();
    const QString path = find_app_image(p.tray_icon_file);
    if (path.isEmpty()) return QIcon();
    QIcon icon(QPixmap::fromImage(read_image_file(path)));
    // A mask icon lends just its shape; the system picks the colour, so it stays visible on light
    // and dark bars.
    if (p.tray_icon_is_mask) icon.setIsMask(true);
    return icon;
}

OstrevanTray::OstrevanTray(BridgeManager* window) : QSystemTrayIcon(window), main(window) {
    setIcon(_find_tray_icon());

    // The tray icon is not a widget and cannot be the menu's parent, and setContextMenu() takes no
    // ownership, so menu_ owns the menu and, through it, the actions.
    menu_ = std::make_unique<QMenu>();
    status_ = menu_->addAction(QString());
    status_->setEnabled(false);
    menu_->addSeparator();
    start_ = menu_->addAction(QStringLiteral("Start ComfyUI"));
    stop_ = menu_->addAction(QStringLiteral("Stop ComfyUI"));
    restart_ = menu_->addAction(QStringLiteral("Restart ComfyUI"));
    menu_->addSeparator();
    version_ = menu_->addAction(QStringLiteral("Ostrevan v") + QString::fromLatin1(APP_VERSION));
    version_->setEnabled(false);
    update_ = menu_->addAction(QStringLiteral("Check for Updates"));
    menu_->addSeparator();
    open_ = menu_->addAction(QStringLiteral("Open Ostrevan"));
    // Without NoRole, macOS may judge an action by its text and move it, for example a "Quit"
    // entry, into the application menu.
    open_->setMenuRole(QAction::NoRole);
    quit_ = menu_->addAction(QStringLiteral("Quit Ostrevan"));
    quit_->setMenuRole(QAction::NoRole);

    connect(start_, &QAction::triggered, this, &OstrevanTray::_start_comfy);
    connect(stop_, &QAction::triggered, this, &OstrevanTray::_stop_comfy);
    connect(restart_, &QAction::triggered, this, &OstrevanTray::_restart_comfy);
    connect(update_, &QAction::triggered, this, &OstrevanTray::_check_for_updates);
    connect(open_, &QAction::triggered, this, &OstrevanTray::_show_window);
    connect(quit_, &QAction::triggered, this, &OstrevanTray::_quit);
    setContextMenu(menu_.get());

    // The status line was created without text, so the stopped state is filled in before the icon
    // is shown.
    update_comfy_status(false);
    connect(this, &QSystemTrayIcon::activated, this, &OstrevanTray::on_activated);
    show();
}

OstrevanTray::~OstrevanTray() {
    // The members are destroyed before the base class, so the icon has to let go of the menu while
    // menu_ still exists.
    setContextMenu(nullptr);
}

void OstrevanTray::update_comfy_status(bool running) {
    running_ = running;
    status_->setText(running ? QStringLiteral("ComfyUI: Running") : QStringLiteral("ComfyUI: Stopped"));
    start_->setEnabled(!running);
    stop_->setEnabled(running);
    restart_->setEnabled(running);
    setToolTip(running ? QStringLiteral("Ostrevan \u2014 ComfyUI Running")
                       : QStringLiteral("Ostrevan \u2014 ComfyUI Stopped"));
}

void OstrevanTray::show_balloon(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon,
                                int msecs) {
    emit balloon_shown(title, text, static_cast<int>(icon), msecs);
    // The qualified call is needed: this class's own showMessage() leads back here and would
    // recurse without end.
    QSystemTrayIcon::showMessage(title, text, icon, msecs);
}

void OstrevanTray::_start_comfy() {
    guarded([this] {
        // A hook replaces the default entirely. With neither a hook nor an Engine page the action
        // does nothing.
        if (hooks.start_comfy) {
            hooks.start_comfy();
        } else if (main && main->page_area().engine_tab) {
            main->page_area().engine_tab->_start_comfy();
        }
    });
}

void OstrevanTray::_stop_comfy() {
    guarded([this] {
        if (hooks.stop_comfy) {
            hooks.stop_comfy();
        } else if (main && main->page_area().engine_tab) {
            main->page_area().engine_tab->_stop_comfy();
        }
    });
}

void OstrevanTray::_restart_comfy() {
    _stop_comfy();
    // The start goes to the Engine page of that moment, which a rebuilt
    // page area may have replaced meanwhile.
    QTimer::singleShot(tray_timings().restart_delay_ms, this, &OstrevanTray::_start_comfy);
}

// The tray is the timer's context, so destroying it within the delay (2000 ms by default) cancels
// the start.
void OstrevanTray::_check_for_updates() {
    // Two manifest fetches of up to 10 s each: never on the GUI thread.
    if (update_check_running_) return;
    update_check_running_ = true;
    // The worker gets its own copy of the hook and so does not read the tray's members from
    // another thread.
    std::function<TrayUpdateCheck()> check = hooks.check_for_update;
    QPointer<OstrevanTray> self(this);
    run_in_thread(
        [check] { return check ? check() : default_update_check(); },
        std::function<void(TrayUpdateCheck)>([self](const TrayUpdateCheck& result) {
            // The tray may have been destroyed while the check ran; then the answer is dropped.
            if (!self) return;
            self->update_check_running_ = false;
            if (result.available && !result.download_url.isEmpty()) {
                self->show_balloon(QStringLiteral("Ostrevan Update"),
                                   QStringLiteral("Version %1 is available. Open Ostrevan to update.")
                                       .arg(result.latest_version),
                                   QSystemTrayIcon::Information, tray_timings().update_balloon_ms);
            } else {
                self->show_balloon(QStringLiteral("Ostrevan"),
                                   QStringLiteral("You're up to date (v%1).").arg(updater_version()),
                                   QSystemTrayIcon::Information, tray_timings().up_to_date_balloon_ms);
            }
        }),
        // A failed check shows nothing.
        [self](const QString&) {
            // The flag has to be cleared after a failure too, or later checks would be refused as
            // still running.
            if (self) self->update_check_running_ = false;
        },
        this);
}

void OstrevanTray::_show_window() {
    if (hooks.show_window) {
        hooks.show_window();
        return;
    }
    bring_window_forward(main);
}

void OstrevanTray::_quit() {
    if (hooks.quit) {
        hooks.quit();
        return;
    }
    // The window's close handling stops ComfyUI, the API and the sidecars
    // and saves the state.
    if (main) main->close();
    QApplication::quit();
}

void OstrevanTray::on_activated(QSystemTrayIcon::ActivationReason reason) {
    // Trigger is a plain click. Other reasons, such as the request for the context menu, do not
    // open the window.
    if (reason == QSystemTrayIcon::Trigger && platform.tray_click_shows_window) _show_window();
}

void set_tray_icon(OstrevanTray* tray) {
    if (!tray) {
        // The cast selects the overload for the base type; the call must not come back to this
        // function.
        set_tray_icon(static_cast<QSystemTrayIcon*>(nullptr));
        return;
    }
    // The notices may hold this callback longer than the tray lives; a notice arriving after that
    // is dropped.
    QPointer<OstrevanTray> guarded(tray);
    set_tray_icon(static_cast<QSystemTrayIcon*>(tray),
                  [guarded](const QString& title, const QString& message, QSystemTrayIcon::MessageIcon icon,
                            int msecs) {
                      if (guarded) guarded->show_balloon(title, message, icon, msecs);
                  });
}

}  // namespace ostrevan
