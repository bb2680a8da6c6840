#pragma once

// The ffmpeg that the video workflows run: one the user named or that is
// installed already, else a static build downloaded for this system and
// installed as ~/.ostrevan/bin/ffmpeg (ffmpeg.exe on Windows).

#include "manager/engine/comfyui_setup.h"
#include "manager/setup/install_helpers.h"

#include <QString>
#include <QStringList>

namespace ostrevan {

struct FfmpegResult {
    bool ok = false;
    QString message;
};

// The release files of the built-in sources and the checksum list that
// their release publishes beside them.
inline constexpr const char* FFMPEG_CHECKSUM_FILE = "checksums.sha256";

// "ffmpeg.exe" on Windows, "ffmpeg" elsewhere.
QString _ffmpeg_executable_name(HostSystem system = current_host_system());
// <data folder>/bin/<executable>; the bin folder is made on every call.
QString _ostrevan_ffmpeg_target();

// The fixed install places tried last by the search, in order.
const QStringList& FFMPEG_USUAL_PATHS();
// Tests replace the fixed places (a machine may carry a real ffmpeg there);
// an empty list puts the defaults back.
void _set_ffmpeg_usual_paths(const QStringList& paths);

// The first executable regular file among: OSTREVAN_FFMPEG_PATH (or, when
// that is unset or empty, FFMPEG_PATH; "~" expanded), the target above, the
// program search path, then the fixed places. Empty when there is none.
// A file that cannot be run is no ffmpeg, so it is passed over.
QString find_existing_ffmpeg();

// The archive file names of the built-in sources, in the order tried.
QStringList _builtin_ffmpeg_archives(HostSystem system, const QString& processor);
// OSTREVAN_FFMPEG_URLS split at commas when it holds anything, else the
// built-in archives under the base address.
QStringList _ffmpeg_download_sources();
// The last path segment without its query, or "ffmpeg_download".
QString _ffmpeg_archive_file_name(const QString& source);
// The hash that a sha256sum-style list gives for `file_name`; empty when the
// list does not name it.
QString _ffmpeg_published_sha256(const QByteArray& checksum_list, const QString& file_name);

// An existing ffmpeg, else a download from each source in turn (built-in
// ones checked against their release's checksum list). One run at a time in
// the process; the program is written beside the target and renamed over
// it. A source that is no valid address at all throws std::runtime_error.
FfmpegResult ensure_ostrevan_ffmpeg(const InstallLogCallback& on_log = {}, bool force_download = false,
                                    double timeout = 120.0);

}  // namespace ostrevan
