// A stand-in for the preview driver's engine group, for tests of what holds and signals
// such a group: a "driver" (this process's child) that starts a keeper leading a process
// group of its own and an "engine" in that group, both its children, and reaps whatever of
// them ends, as the driver does. Keeper and engine sleep; everything dies with this
// process (parent-death signals) and with the object.
#pragma once

#include <sys/types.h>

#include <optional>

#include "pid_reuse.h"

namespace qvtest {

class StandInGroup {
public:
    StandInGroup();
    ~StandInGroup();
    StandInGroup(const StandInGroup&) = delete;
    StandInGroup& operator=(const StandInGroup&) = delete;

    // Whether the three started (each is 0 otherwise).
    bool started() const { return driver > 0 && keeper > 0 && engine > 0; }
    // SIGKILLs the keeper alone; true once the driver has reaped it (the engine runs on,
    // and holds the group's number).
    bool kill_keeper();
    // SIGKILLs the keeper and the engine, as one kill of the group from outside does; true
    // once the driver has reaped both: the group's number may be another's from then on.
    bool kill_group();

    pid_t driver = 0;
    pid_t keeper = 0;  // the group's number
    pid_t engine = 0;

private:
    std::optional<Reaped> keeper_reaped_, engine_reaped_;
};

}  // namespace qvtest
