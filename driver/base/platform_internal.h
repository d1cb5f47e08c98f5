// Shared between the platform layer's units: the children the driver tracks and
// the statuses of those that were reaped before their owner asked.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <vector>
#include <string>

namespace qvl_platform {
void track_child(pid_t pid);
void untrack_child(pid_t pid);
// Reaps the child if it has exited (or takes its cached status): 1 with the raw
// wait status when it has, 0 while it runs, -1 when waiting failed (errno).
int try_reap(pid_t pid, int* raw_status);
// Called by try_reap just before it reaps a child: for a job's keeper that has ended, ends
// what is left in the keeper's group, while its zombie still holds the group's number.
void before_reap(pid_t pid);
// The driver's environment with `settings` (name=value) replacing or adding.
std::vector<std::string> merged_environment(const std::vector<std::string>& settings);
std::vector<char*> as_argv(std::vector<std::string>& strings);
// Holds every job keeper started from now on for `ms` once it has seen the driver let
// go of its job, just before it ends the job's group: tests widen that moment to show
// that a sweep of the driver's group landing then leaves nothing of the job running.
// 0, the default, holds it not at all.
void set_keeper_pause_for_tests(int ms);
// Jobs started from now on may write `write_bytes` in their folder, and their processes
// use `cpu_seconds` of processor time each; 0 puts the default back.
void set_job_limits_for_tests(uint64_t write_bytes, int cpu_seconds);
// Files qvl_fopen_in opens from now on are created as usual but take no bytes: every
// write to them fails with `err`, as on a volume out of room (ENOSPC) or over its quota
// (EDQUOT), so tests reach a failed page write without filling a disk. 0, the default,
// writes normally.
void fail_file_writes_for_tests(int err);
}  // namespace qvl_platform
