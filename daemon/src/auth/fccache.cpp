/*
 * Makes compiles wait on one process-wide gate, whose deadline is read under its mutex; no
 * deadline means no wait.
 */
#include "fccache.h"

#include <algorithm>

#include <spdlog/spdlog.h>

namespace vornd::fccache {

Gate& start_gate() {
    static Gate g;
    return g;
}

void wait_for_start(const auth::KillSwitch& kill) {
    Gate& g = start_gate();
    std::unique_lock lock(g.mu);
    if (!g.deadline) return;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= *g.deadline) {
            spdlog::warn("fc-cache: still running {} s after daemon start; compiling without waiting", 60);
            return;
        }
        if (kill.tripped()) return;
        // Waits at most 100 ms at a time, so a tripped kill switch is noticed even if nobody
        // notifies cv.
        g.cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(*g.deadline - now,
                                                                          std::chrono::milliseconds(100)));
        if (!g.deadline) return;
    }
}

}  // namespace vornd::fccache
