// The font-cache gate an authoritative XeTeX compile passes before it starts: while a
// start-up fc-cache run is expected to finish (a deadline is set), compiles wait for it,
// at most until the deadline and never past their kill switch.
//
// State: START holds an optional deadline under its mutex (absent at start; nothing in the
// daemon sets one yet, so every wait returns at once). Job threads read it; whoever sets
// or clears it notifies the condition variable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "killswitch.h"

namespace vornd::fccache {

struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

Gate& start_gate();

// Returns once the deadline is cleared or passed (with a warning) or the switch trips.
void wait_for_start(const auth::KillSwitch& kill);

}  // namespace vornd::fccache
