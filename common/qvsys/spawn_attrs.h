// Spawn attributes shared by the programs that start children with posix_spawn.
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

}  // namespace qv
