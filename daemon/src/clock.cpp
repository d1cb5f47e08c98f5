/*
 * Sleeps on the calling thread, returning at once for zero or negative durations, and shares one
 * clock process-wide.
 */
#include "clock.h"

#include <thread>

namespace vornd {

void SystemClock::sleep_for(duration d) const {
    if (d > duration::zero()) std::this_thread::sleep_for(d);
}

const std::shared_ptr<const Clock>& Clock::system() {
    static const std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace vornd
