// Spawn attributes shared by the programs that start children with posix_spawn,
// and the same start for a child started with fork and exec: its signals, and the
// descriptors it gets.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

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

// A started program gets its standard streams and the descriptors it is given, nothing
// more. Whatever this process inherited without close-on-exec (a file or pipe its own
// starter left open: an editor's, a test runner's log) would otherwise reach every program
// it starts, and their children: it would hold those files' room and those pipes' ends
// open for as long as they run, and count as theirs where what they hold is looked at.
// Closed in the child, not marked once in this process: a library may open a descriptor
// without close-on-exec at any time, and a test binary starts programs too.

// For posix_spawn: the child closes every descriptor from `first` up before it execs, once
// the file actions added so far have moved what it is given below `first`.
inline int spawn_closes_from(posix_spawn_file_actions_t* actions, int first) {
    return posix_spawn_file_actions_addclosefrom_np(actions, first);
}

// For a child made with fork or vfork, before it clears close-on-exec on the descriptors
// it is given: every descriptor past the standard streams is marked close-on-exec (marked,
// not closed: what it is given may lie anywhere among them). Async-signal-safe; Linux 5.11
// (Debian 12 ships 6.1). -1 with errno set on failure.
inline int close_on_exec_past_stdio() { return ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC); }

}  // namespace qv
