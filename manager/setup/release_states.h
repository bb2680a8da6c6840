#pragma once

// What the pages show of each host's plug-in release state: the coming-soon
// text, the refresh from the update server and the folder a host may use.
// The states themselves live in the settings (is_plugin_softlaunch_enabled).

#include <QString>

#include <chrono>

namespace ostrevan {

// The host's display name (an unknown id stands for itself) in
// "<name> is coming soon and is currently unavailable in the manager.", in
// the current language.
QString _plugin_softlaunch_message(const QString& dcc_id);

// Replaces the stored release states with the update server's (time-out
// 5 s); any failure is ignored and the stored states stay. The window and
// its pages all ask while they are built, so an answer (or a failure) is
// kept for `release_state_refresh_reuse()` per server and data folder: a
// start waits at most one time-out, not one per page.
void _refresh_plugin_release_states_for_ui();
std::chrono::milliseconds release_state_refresh_reuse();
void set_release_state_refresh_reuse(std::chrono::milliseconds reuse);

// The path unchanged while the host is enabled, else "".
QString _enabled_plugin_path(const QString& dcc_id, const QString& path);

// Host id to display name, in the pages' order (no 3ds Max row).
QString plugin_display_name(const QString& dcc_id);

}  // namespace ostrevan
