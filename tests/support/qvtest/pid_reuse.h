// Starting a process at a chosen process id once that id is free, as any program of the
// user gets it where ids wrap quickly: the way to show that a number a program freed, or
// a group's number freed with its last process, is no longer one of its targets.
//
// The id counter is one per pid namespace, and every process of the namespace takes its
// number from it: set directly, it hands the numbers that other tests' processes just freed
// out again at once, to whoever starts a process next. So it is set directly only in a pid
// namespace that the test made for itself (QVTEST_IN_OWN_PID_NAMESPACE), and anywhere else
// brought round only by starting processes, as any program does.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qvtest {

// Runs the current test once more, alone, in a pid namespace of its own, as the second
// process of that namespace (its first reaps orphans, as a machine's init does), with a
// /proc of that namespace's (so that /proc and pidfds name the same processes), and with
// whatever the test starts, the daemon's programs and their tools among them, in there too.
// The namespace ends with the test: nothing it started outlives it. True when it ran there:
// its result (passed, failed or skipped) has then been made this test's, and the caller
// returns. False in that run itself, and where no namespace could be made (a user without
// CAP_SYS_ADMIN): the test then goes on here, where the counter is not set directly.
bool rerun_in_own_pid_namespace();

// Whether this process is the run that rerun_in_own_pid_namespace made, in the namespace
// made for it: there alone is the id counter set directly.
bool in_own_pid_namespace();

// The first thing of a test that starts processes at chosen numbers.
#define QVTEST_IN_OWN_PID_NAMESPACE()                       \
    do {                                                    \
        if (::qvtest::rerun_in_own_pid_namespace()) return; \
    } while (0)

// A number no process ever has, in any pid namespace: pid_max can be set no higher than
// this (the kernel's PID_MAX_LIMIT on a 64-bit machine), and every number it hands out is
// below it. What a test names by the number of a process that has ended must use one: a
// number freed may be another process's again at once.
inline constexpr pid_t kNeverAProcess = 4194304;

// Brings the id counter to just below `pid` (a few ids short), while `pid` is still
// taken: once it is freed, start_sleeper_at reaches it within a few starts. In a pid
// namespace of the test's own the counter is set directly (/proc/sys/kernel/ns_last_pid,
// writable with CAP_SYS_ADMIN), and nothing needs to be done; elsewhere short-lived children
// are started until the counter comes round. False when that did not happen within 60 s.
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
// number may be another process's at once (where the counter is set, as a test that starts
// processes at chosen numbers sets it, a freed number is handed out again within
// milliseconds).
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

// What one attempt at a case tells its runner (until_set_up): that it could not set the
// case up, and why.
class Attempt {
public:
    void not_set_up(std::string why) { why_ = std::move(why); }
    // The two reasons met most: approach_pid, and start_sleeper_at or GroupAt, failed.
    void not_near(pid_t pid) { not_set_up("the id counter could not be brought near " + std::to_string(pid)); }
    void taken_first(pid_t pid) { not_set_up("another process took " + std::to_string(pid) + " first"); }
    bool set_up() const { return why_.empty(); }
    const std::string& why() const { return why_; }

private:
    std::string why_;
};

// Runs a case that needs a number to be given to a chosen process (or freed at a chosen
// moment) until it is set up: an attempt that cannot (another process took the number
// first, the counter did not come round) calls Attempt::not_set_up and returns, and is made
// anew, with numbers of its own, for up to `within`. A failure in an attempt ends it and the
// retries. A case never set up is a skip that says why, and under CI (CI=true), where the
// tests run as root in namespaces of their own, a failure. Whether the test goes on: the case
// was set up and nothing fatal failed.
bool until_set_up(const std::function<void(Attempt&)>& attempt,
                  std::chrono::seconds within = std::chrono::seconds(120));

}  // namespace qvtest
