// Killing a process group at once and reaping it off the caller's thread: SIGKILL goes
// to the group before process_group returns; a short-lived "vornd-reap" thread then
// kills and waits for the leader, sweeps the group until it is empty, and runs the
// caller's completion action, which it then drops, with all the action holds, before the
// reap counts as done (IN_FLIGHT). When no thread can be started the work runs inline.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "spawn.h"

namespace vornd::reap {

// Process groups that process_group killed and whose reaping has not finished.
extern std::atomic<std::uint64_t> IN_FLIGHT;

// How long the sweep keeps killing a group that still has members.
inline constexpr std::chrono::seconds kSweepLimit{2};

void process_group(std::optional<spawn::Child> child, pid_t pgid, std::function<void()> after);

// The same with the thread start made replaceable (tests), the sweep limit and the
// clock given; the reaper keeps its own reference to the clock.
void process_group_with(std::optional<spawn::Child> child, pid_t pgid, std::function<void()> after,
                        const std::function<Status(std::function<void()>)>& start_thread,
                        Clock::duration sweep_limit = kSweepLimit, ClockRef clock = Clock::system());

}  // namespace vornd::reap
