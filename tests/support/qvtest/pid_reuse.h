// Starting a process at a chosen process id once that id is free, as any program of the
// user gets it where ids wrap quickly: the way to show that a number a program freed, or
// a group's number freed with its last process, is no longer one of its targets.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <vector>

namespace qvtest {

// Brings the id counter to just below `pid` (a few ids short), while `pid` is still
// taken: once it is freed, start_sleeper_at reaches it within a few starts. Where the
// counter can be set directly (/proc/sys/kernel/ns_last_pid, writable with
// CAP_SYS_ADMIN) nothing needs to be done; otherwise short-lived children are started
// until the counter comes round. False when that did not happen within 60 s.
bool approach_pid(pid_t pid);

// Starts `sleep 600` at `pid`, in a session and process group of its own (as
// `setsid sleep 600` would be), or with `join` in that group of the caller's session (as a
// process forked into it would be); its id, or -1 when another process took `pid` first
// and held it for some seconds.
// The sleeper is the caller's child: the caller kills and reaps it.
pid_t start_sleeper_at(pid_t pid, pid_t join = 0);

// The same with a second process in the group, as a shell job with a background child
// is (`setsid sh -c 'sleep 600 & exec sleep 600'`): a stop sent to the group and a
// continue sent to its leader alone leave that one stopped. Killed with its group and
// reaped at the end of the scope.
class GroupAt {
public:
    explicit GroupAt(pid_t pid);
    ~GroupAt();
    GroupAt(const GroupAt&) = delete;
    GroupAt& operator=(const GroupAt&) = delete;
    // Its leader's id (the group's number), or -1 when another process took `pid` first.
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};
// Whether both processes of such a group run `sleep`.
bool group_started(pid_t group);

// Processes taken by pidfd as they run, to tell when all of them have been reaped:
// their numbers may be another's from then on (and so their groups').
class Reaped {
public:
    explicit Reaped(const std::vector<pid_t>& pids);
    ~Reaped();
    Reaped(const Reaped&) = delete;
    Reaped& operator=(const Reaped&) = delete;
    bool all() const;

private:
    std::vector<int> pidfds_;
};

// A process taken by pidfd as it runs, to tell whether it has ended (exited: a zombie or
// reaped) by the process itself. Its number cannot tell: once its parent reaps it, the
// number may be another process's at once (a test that starts processes at chosen
// numbers, run beside, hands out freed numbers again within milliseconds).
class Watched {
public:
    explicit Watched(pid_t pid);
    ~Watched();
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;
    // Whether the process was running when taken.
    bool taken() const { return pidfd_ >= 0; }
    // Whether it has ended, waiting up to `within` for its end (the pidfd turns readable
    // as the process exits).
    bool ended(std::chrono::milliseconds within = std::chrono::milliseconds(0)) const;

private:
    int pidfd_;
};

}  // namespace qvtest
