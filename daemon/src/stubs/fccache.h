// Stand-in for the start-up font cache wait: nothing waits for fc-cache yet, so a job
// starts at once.
#pragma once

#include "auth/killswitch.h"

namespace vornd::fccache {
inline void wait_for_start(const auth::KillSwitch&) {}
}  // namespace vornd::fccache
