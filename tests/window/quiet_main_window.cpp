/*
 * Builds what the page tests hand to the window and the launcher: options whose service hooks are
 * harmless stubs and whose engine checks, unless asked for, come an hour apart, and timings cut
 * mostly to milliseconds. The first returns a new value, the second overwrites fields of the
 * caller's struct, so neither keeps state.
 */
#include "tests/window/quiet_main_window.h"

#include "manager/setup/installer.h"

namespace ostrevan::test {

using namespace std::chrono_literals;

BridgeManager::Options quiet_window_options(bool window_timers) {
    BridgeManager::Options options;
    // Port 0 lets the system pick an unused port.
    options.api.port = 0;
    options.services.force_cpu = [] { return false; };
    options.services.ensure_ffmpeg = [] { return FfmpegResult{true, QStringLiteral("ffmpeg ready")}; };
    options.services.quit_application = [] {};
    if (!window_timers) {
        options.timings.status_poll = 1h;
        options.timings.startup_check = 1h;
        // Its lines would land in the page logs that tests read.
        options.timings.ffmpeg_check = 1h;
    }
    return options;
}

void shorten_launcher_timings(ComfyUILauncherTimings& timings, std::chrono::milliseconds health_timeout,
                              int health_polls) {
    timings.health_timeout = health_timeout;
    timings.spawn_settle = 200ms;
    timings.startup_line_wait = 20ms;
    timings.poll_interval = 50ms;
    timings.health_polls = health_polls;
    timings.port_freed_wait = 50ms;
    timings.stale_port_wait = 50ms;
    timings.stop_grace = 5s;
}

}  // namespace ostrevan::test
