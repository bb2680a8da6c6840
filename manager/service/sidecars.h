#pragma once

// The Photoshop and After Effects sidecars: small Python servers beside the
// host plug-ins that the manager starts with itself and stops at quit.

#include <QString>
#include <QStringList>

#include <chrono>

namespace ostrevan {

enum class Sidecar { Photoshop, AfterEffects };

struct SidecarTimings {
    std::chrono::milliseconds stop_wait{3000};  // after the terminate request, before the kill
};
// Process-wide; tests shorten them.
SidecarTimings sidecar_timings();
void set_sidecar_timings(const SidecarTimings& timings);

// Start the sidecar unless it runs; true when it runs afterwards.
bool start_ps_sidecar();
bool start_ae_sidecar();
// Stop the sidecar when one was started, then delete its port file; safe
// to call at any time.
void stop_ps_sidecar();
void stop_ae_sidecar();
// Both stops on a worker of their own, so that the caller does not wait out
// a sidecar that ignores the terminate request: both are asked at once and
// share one stop wait before the kill. Returns at once, and does nothing
// while such a stop still runs.
void stop_sidecars_in_background();
// Waits until the background stop has ended (at once when none runs): the
// program calls it before it exits, so that no sidecar outlives it.
void wait_for_sidecars_stopped();

// The sidecar's script, or empty when none is found: the packaged
// application's copy, then the plug-in source found walking up from the
// program's own files, then the installed copy, then the plug-in cache.
// Each place counts only when its folders and the script belong to this
// user (or root) and neither group nor others can write them; `refused`,
// when given, says why the first script found was passed over.
QString find_sidecar_script(Sidecar which, QString* refused = nullptr);
// The first candidate that is an existing file, else "python3".
QString choose_sidecar_interpreter(const QStringList& candidates);
QStringList default_sidecar_interpreters();
// Files the sidecar writes into ~/.ostrevan.
QString sidecar_log_path(Sidecar which);
QString sidecar_port_file(Sidecar which);
// The pid of the sidecar the manager started and that still runs; 0 else.
qint64 sidecar_pid(Sidecar which);

}  // namespace ostrevan
