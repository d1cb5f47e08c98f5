// Spawn attributes shared by the programs that start children with posix_spawn,
// and the same signal reset for a child started with fork and exec.
#pragma once

#include <signal.h>
#include <spawn.h>

namespace qv {

// Makes a child spawned with attr start with every signal at its default
// disposition and none blocked, whatever this process ignores or blocks.
// Returns the flags that put this into effect, for posix_spawnattr_setflags
// (alone or with others).
inline short reset_child_signals(posix_spawnattr_t* attr) {
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(attr, &all);
    posix_spawnattr_setsigmask(attr, &none);
    return POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
}

// The same start for a child made with fork, called in the child before it
// execs; async-signal-safe. Fork with every signal blocked, so that no handler
// of this process runs in the child before the reset.
inline void reset_signals_in_forked_child() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    // SIGKILL, SIGSTOP and the C library's own signals refuse the change: harmless.
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace qv
