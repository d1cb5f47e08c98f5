#include "clock.h"

#include <thread>

namespace vornd {

void SystemClock::sleep_for(duration d) const {
    if (d > duration::zero()) std::this_thread::sleep_for(d);
}

const std::shared_ptr<const Clock>& Clock::system() {
    // Never destroyed: detached threads may still read it while exit handlers run.
    static const auto* clock = new std::shared_ptr<const Clock>(std::make_shared<SystemClock>());
    return *clock;
}

}  // namespace vornd
