// A signal to a process group by its number, held where it is sent (the group signal hook,
// killswitch.h) while the group's holder goes on: lets go of the group and reaps its leader,
// as far as it can then. Whoever holds a group lets go of it under the kill switch's lock
// before it reaps the leader, and the switch signals only under that lock; so while a signal
// of the switch's is held, the holder waits on the lock with the leader unreaped, whose
// zombie holds the number. Should the holder have reaped it, the number is taken for a group
// of another program's, as any program of the user's could take it, before the signal goes
// on: the signal then reaches that group.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "killswitch.h"
#include "qvtest/pid_reuse.h"

namespace vornd_test {

// Whether the thread `tid` of this process sleeps on a lock (a futex wait).
bool waits_on_lock(pid_t tid);

// Sets the group signal hook for its lifetime; `at_signal` is called for every signal sent
// by number meanwhile, from the thread that sends it.
class ScopedSignalHook {
public:
    explicit ScopedSignalHook(vornd::auth::detail::GroupSignalHook at_signal);
    ~ScopedSignalHook();
    ScopedSignalHook(const ScopedSignalHook&) = delete;
    ScopedSignalHook& operator=(const ScopedSignalHook&) = delete;
};

// What the holder of a group did while a signal to the group was held.
struct HeldSignal {
    bool raced = false;                    // a signal was held and the holder let go on
    bool came = false;                     // it reaped the leader or slept on a lock in time
    bool reaped = false;                   // it had reaped the group's leader
    std::optional<qvtest::GroupAt> taker;  // the group that took the number then
};

// Called where a signal to `group` is held: lets `holder` (a thread of this process, which
// holds the group and whose leader `leader` watches from before its end) go on through
// `go`, and waits until it has either reaped the leader or sleeps on a lock; once the
// leader is reaped, the number is taken for another group (`taker`, started once both of
// its processes run).
void let_the_holder_on(const qvtest::Reaped& leader, pid_t group, pid_t holder, const std::function<void()>& go,
                       HeldSignal& out);

// The test's verdict on a held signal: it was held, the holder had not reaped the leader
// (`leader` names it) by then, and a group that took the number was not signalled.
void expect_held_before_the_reap(const HeldSignal& held, const std::string& leader);

// Whether both processes of a group started at a taken number (qvtest::GroupAt) run, none
// ended nor stopped: no signal reached it.
bool untouched(const qvtest::GroupAt& taker);

}  // namespace vornd_test
