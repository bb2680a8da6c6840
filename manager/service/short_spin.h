#pragma once

// Waking a thread that sleeps in poll() costs tens of microseconds (more
// in a virtual machine): on a hop between two local peers, as much as the
// rest of a small answer's passage. A wait that expects its peer within
// about that long asks again and again for a moment first.

#include <chrono>

namespace ostrevan {

// True when `fd` became ready for `events` within `most` and what is left
// of `budget`, asked without sleeping; the time spent is taken from the
// budget. False
// when it did not, or at once when other threads already spin so (two at
// most, so that a burst of requests cannot take the cores). The caller
// then sleeps in poll() as before. A budget per answer keeps a peer that
// trickles from making every pause a spin.
bool ready_without_sleeping(int fd, short events, std::chrono::microseconds most,
                            std::chrono::microseconds& budget);

}  // namespace ostrevan
