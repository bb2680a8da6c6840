#pragma once

// The Spotlight page's reload period and the durations of its fades,
// scrolls and card transitions in one place; `scale` shortens every
// animation at once for tests (the reload period is not scaled).

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace ostrevan {

struct SpotlightPageTimings {
    int reload_ms = 60000;
    // After a render, once the old cards are gone, the heap they and their
    // pictures' decoding freed goes back to the system.
    int heap_release_ms = 500;
    // A reload's answer builds this many cards per turn of the event loop:
    // the first cards of a run each take several milliseconds while their
    // styles, fonts and pictures are first set up, and four in one turn
    // held the window past a frame on a busy machine.
    size_t cards_per_turn = 2;
    // A long article is laid out for a new width once the width has held
    // this long (not scaled: no animation).
    int article_width_settle_ms = 120;
    int page_fade_ms = 420;
    int tag_scroll_ms = 420;
    // Forward: focus phase, flight, reveal.
    int focus_lane_fade_ms = 420;
    int focus_card_fade_ms = 420;
    int expand_ms = 860;
    int flight_ms = 470;
    int reveal_ms = 620;
    // Back: scroll to top, flight, return.
    int scroll_top_ms = 180;
    int back_flight_ms = 520;
    int return_fade_ms = 560;
    int shrink_ms = 700;
    int lone_return_fade_ms = 420;
    // Floors of the building blocks.
    int min_lane_fade_ms = 120;
    int min_card_fade_ms = 80;
    int min_width_ms = 200;
    double scale = 1.0;

    int scaled(int ms) const { return std::max(1, int(std::lround(ms * std::max(0.0, scale)))); }
};

}  // namespace ostrevan
