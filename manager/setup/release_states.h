#pragma once

// What the pages show of each host's plug-in release state: the coming-soon
// text, the refresh from the update server and the folder a host may use.
// The states themselves live in the settings (is_plugin_softlaunch_enabled).

#include <QObject>
#include <QString>

#include <chrono>

namespace ostrevan {

// The host's display name (an unknown id stands for itself) in
// "<name> is coming soon and is currently unavailable in the manager.", in
// the current language.
QString _plugin_softlaunch_message(const QString& dcc_id);

// Starts replacing the stored release states with the update server's
// (time-out 5 s) on a worker and returns at once: the window and its pages
// show the stored states while they are built and follow the answer through
// release_state_watch(). A failure keeps the stored states. The window and
// its pages all ask while they are built, so one refresh runs at a time, and
// its answer (or failure) is kept for `release_state_refresh_reuse()` per
// server and data folder. Call on the GUI thread.
void _refresh_plugin_release_states_for_ui();
bool release_state_refresh_running();
std::chrono::milliseconds release_state_refresh_reuse();
void set_release_state_refresh_reuse(std::chrono::milliseconds reuse);

// Tells the pages, on the GUI thread, that a refresh has stored states that
// differ from those before it.
class ReleaseStateWatch : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
Q_SIGNALS:
    void states_changed();
    // Every refresh's end, changed or not (also after a failure).
    void refresh_ended();
};
ReleaseStateWatch* release_state_watch();

// The path unchanged while the host is enabled, else "".
QString _enabled_plugin_path(const QString& dcc_id, const QString& path);

// Host id to display name, in the pages' order (no 3ds Max row).
QString plugin_display_name(const QString& dcc_id);

}  // namespace ostrevan
