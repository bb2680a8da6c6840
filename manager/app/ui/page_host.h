#pragma once

// What a page may ask of the window that holds it. The main window
// implements it and hands itself to every page it builds, so a page never
// includes the window; a page's test may hand it a small host of its own.
// Every call is made on the GUI thread.

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class QWidget;

namespace ostrevan {

class ComfyUILauncher;
class ServiceState;
class SpotlightApiClient;

class PageHost {
public:
    // The widget the pages are built inside (their parent).
    virtual QWidget* page_parent() = 0;

    // The shared record the host plug-ins read; the window owns and saves it.
    virtual ServiceState& service_state() = 0;
    // The managed ComfyUI's launcher; null only before the window made it.
    virtual ComfyUILauncher* comfyui_launcher() = 0;
    // The window's reachability check of a ComfyUI address; empty means the
    // real one (tests replace it).
    virtual std::function<bool(const QString& url)> server_check() const = 0;

    // The Engine page's source ("ostrevan" or "local") and address; nothing
    // while the page is not built.
    virtual std::optional<QString> engine_source() const = 0;
    virtual std::optional<QString> engine_url() const = 0;
    // Starts the managed ComfyUI through the Engine page, which first stops
    // one that runs (or is still starting: the one `on_done` hears of is
    // spawned after this call); false when there is no Engine page. The start
    // runs on a worker; `on_done` hears on the GUI thread whether ComfyUI
    // runs once it has ended.
    virtual bool start_engine(std::function<void(bool started)> on_done = {}) = 0;
    // The address of the ComfyUI in use, without a trailing "/", and its
    // source's name ("Local ComfyUI" / "Ostrevan ComfyUI"), for the pages
    // that talk to it: the Engine page's, else the shared state's, else the
    // settings'.
    virtual QString comfyui_url() = 0;
    virtual QString comfyui_source_label() = 0;
    // The engine marks of the chrome: the tray's status and menu, the
    // sidebar's dot.
    virtual void show_engine_running(bool running) = 0;

    // The set-up wizard over the page area.
    virtual void show_setup_wizard() = 0;
    // Lists the workflows again on the Workflows page, when it stands.
    virtual void reload_workflows() = 0;
    // Lines the sidebar's icons up with the Spotlight page once its rows
    // stand.
    virtual void align_sidebar_with_spotlight() = 0;
    // Ends this run and starts the manager again; ends it only. Tests count
    // both instead.
    virtual void restart_manager() = 0;
    virtual void quit_application() = 0;
    // One second of a restart countdown (tests shorten it).
    virtual std::chrono::milliseconds restart_tick() const = 0;
    // The Spotlight service's client; null when the live feed is off.
    virtual const SpotlightApiClient* spotlight_client() const { return nullptr; }
    // The text of the sidebar's Balance entry; nothing without a sidebar.
    virtual void set_balance_label(const QString& text) { (void)text; }
    // Runs a page's first load on the GUI thread once the window has been
    // shown (queued, at once, when it already has), so that it never runs
    // while the splash hands over and the window waits for it. It does not
    // run when `context` is gone by then.
    virtual void after_window_shown(QObject* context, std::function<void()> load) {
        QMetaObject::invokeMethod(context, std::move(load), Qt::QueuedConnection);
    }

protected:
    ~PageHost() = default;
};

}  // namespace ostrevan
