#pragma once

// What the rest of the manager uses of the host plug-in installer. This
// build installs no plug-ins and downloads no ffmpeg: the ffmpeg check finds
// an existing program only.

#include <QString>

#include <functional>

namespace ostrevan {

// Replaces the stored plug-in release states with the update server's; any
// failure is ignored. Blocks its caller up to about 5 s.
void _refresh_plugin_release_states_for_ui();

struct FfmpegResult {
    bool ok = false;
    QString message;
};

// Finds an ffmpeg: OSTREVAN_FFMPEG_PATH, FFMPEG_PATH, ~/.ostrevan/bin, the
// search path, then the usual install folders.
FfmpegResult ensure_ostrevan_ffmpeg(const std::function<void(const QString&)>& on_log = {},
                                    bool force_download = false, double timeout = 120.0);
// The existing ffmpeg found that way; empty when there is none.
QString find_existing_ffmpeg();

// plugins/<host id> in the data folder: where a host's plug-in package is kept.
QString _cached_plugin_dir(const QString& dcc_id);

}  // namespace ostrevan
