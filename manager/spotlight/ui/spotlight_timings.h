#pragma once

// The timings of the feed's cards and lanes in one place, so that tests can
// shorten them instead of waiting.

#include <functional>

namespace ostrevan {

struct SpotlightTimings {
    // Card slideshow.
    int fade_ms = 1200;       // crossfade between two pictures
    int dot_fade_ms = 760;    // crossfade after a click on a dot
    int hold_min_ms = 9000;   // a picture stays this long at least ...
    int hold_max_ms = 15000;  // ... and at most
    int hold_floor_ms = 600;  // never armed shorter
    double read_timeout_s = 6.0;
    // Lane motion.
    int step_ms = 16;     // motion step
    int settle_ms = 140;  // second re-measure after new cards; retry while not overflowing
    int stall_remeasure_ms = 180;
    double max_step_s = 0.033;  // a stalled loop never makes a lane jump
};

// Monotonic seconds; the lanes read time only through it.
using SpotlightClock = std::function<double()>;
SpotlightClock spotlight_steady_clock();

}  // namespace ostrevan
