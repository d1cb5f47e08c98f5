// KillSwitch: the shared handle through which other threads stop what a job runs: the
// process group the tool runner currently waits for, and any further groups registered
// with it (streaming converters). Tripping is final: groups that arrive later are killed
// at once. Copies share one state.
//
// A group is signalled by its number, which is another's once its leader is reaped and
// nothing of it is left. So the switch signals a group only under its lock, and whoever
// holds a group there lets go of it (set_current_group(0), unregister_group), under that
// lock, before it reaps the group's leader: until then the leader's zombie holds the
// number.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "clock.h"
#include "qvsys/owned_group.h"

namespace vornd::auth {

class KillSwitch {
public:
    KillSwitch();  // armed, no current group, nothing registered

    // Marks the switch tripped, then SIGKILLs the current group and every registered one.
    void kill() const;
    // Records a group; on a tripped switch the group is SIGKILLed at once instead and
    // false is returned.
    bool register_group(pid_t group) const;
    // Removes every entry equal to `group`.
    void unregister_group(pid_t group) const;
    // Trips the switch, then waits until the current group has no member left or its
    // runner has let go of it (SIGKILL every 2 ms). Returns the time it took, zero when
    // there was no current group, and nullopt when the timeout passed first.
    std::optional<Clock::duration> kill_and_wait(Clock::duration timeout, const Clock& clock = *Clock::system()) const;

    bool tripped() const { return s_->tripped.load(); }
    pid_t current_group() const { return s_->current.load(); }
    void set_current_group(pid_t group) const;
    std::vector<pid_t> registered_groups() const;
    // Whether two handles share one state.
    bool same_as(const KillSwitch& o) const { return s_ == o.s_; }

private:
    struct State {
        std::mutex mu;
        std::vector<pid_t> groups;
        std::atomic<pid_t> current{0};
        std::atomic<bool> tripped{false};
    };
    std::shared_ptr<State> s_;
};

// SIGKILL to a whole process group. Ids of 1 or less are never signalled (0 and -1 would
// reach our own group or every process).
void kill_group(pid_t group, int sig = 9);

namespace detail {
// Called with the group and the signal just before kill_group signals a group by its number
// (empty: none, as outside tests): there a test can have the group's holder let go of it and
// reap its leader, and see whether the signal may still reach the group at that number.
using GroupSignalHook = std::function<void(pid_t group, int sig)>;
void set_group_signal_hook(GroupSignalHook hook);
}  // namespace detail
// Whether any member of the group can still be signalled.
bool group_alive(pid_t group);

// A process of a group as /proc shows it now: its id, its state letter ('R', 'S', 'D',
// 'T' stopped, 't' stopped by a tracer, 'Z' ended and not yet reaped ...) and its parent's id.
using GroupMember = qv::GroupMember;
// The group's processes as one listing of /proc finds them; a process that ends while it is
// read is left out. By number alone: for a group the daemon's own child leads, whose zombie
// holds the number until the daemon reaps it (a group it adopted is listed through
// qv::OwnedGroup).
inline std::vector<GroupMember> group_members(pid_t group) { return qv::list_group(group); }

// Stops (SIGSTOP) every process of the group but `spared`, however many of them fork
// meanwhile, and returns how many processes it stopped (ended ones not counted): each of
// them shows stopped once it next runs. The stop goes to the whole group at once, `spared`
// included, which is let go on at once (SIGCONT): a process that forks as it is stopped
// by a signal of its own completes the fork and its child runs on, one /proc listing
// cannot find it in time, and chasing the children one listing after another can take
// seconds, while the kernel gives a stop sent to the group to every child of a fork in
// progress too. `spared` sees a stop and a continue in quick succession.
std::size_t stop_group_but(pid_t group, pid_t spared);

// SIGKILLs the group every 10 ms until no member is left (true) or the timeout passed
// (false, with a warning "process group N still has members 2s after SIGKILL sweeps").
bool kill_pgroup_until_dead(pid_t group, Clock::duration timeout, const Clock& clock = *Clock::system());

// The same two for a group the daemon adopted (the preview engine's, led by a keeper of the
// driver's), through its proof (qvsys/owned_group.h), never by its number: the stop spares
// the group's leader (stopped with the rest, then continued through its own pidfd), and the
// sweep ends once no process of that group is left running, or once the group is gone.
std::size_t stop_group_but_leader(qv::OwnedGroup& group);
bool kill_group_until_dead(qv::OwnedGroup& group, Clock::duration timeout, const Clock& clock = *Clock::system());

}  // namespace vornd::auth
