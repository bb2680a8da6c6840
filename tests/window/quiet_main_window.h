#pragma once

// The main window as the page tests build it around the managed fake
// ComfyUI: nothing outside the test runs, and the launcher waits only as
// long as the fake needs.

#include "manager/engine/comfyui_launcher.h"
#include "manager/shell/ui/bridge_manager.h"

#include <chrono>

namespace ostrevan::test {

// The manager API on a free port, no GPU probe, ffmpeg taken as ready and
// quitting left undone. Unless `window_timers`, the window's own engine
// checks stay out of the way.
BridgeManager::Options quiet_window_options(bool window_timers = false);

// Short waits for the fake ComfyUI, which answers soon after it starts;
// `health_timeout` and `health_polls` bound how long one start may take.
void shorten_launcher_timings(ComfyUILauncherTimings& timings, std::chrono::milliseconds health_timeout,
                              int health_polls);

}  // namespace ostrevan::test
