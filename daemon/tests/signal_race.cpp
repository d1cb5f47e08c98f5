/*
 * Stages a race between a signal sent to a process group by number and the thread that reaps the
 * group's leader. The hook stops the sender, the holder is let go until it reaps or sleeps on a
 * futex, and what happened is recorded in a HeldSignal that the test judges afterwards.
 */
#include "signal_race.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "proc_helpers.h"
#include "qvsys/owned_group.h"
#include "qvtest/support.h"

namespace vornd_test {

bool waits_on_lock(pid_t tid) {
    // The call the thread sleeps in, by number and arguments, or "running".
    const std::string call = qvtest::proc_file_text("/proc/self/task/" + std::to_string(tid) + "/syscall");
    // The space ends the number, so that 20 would not match a line starting with 202; "running"
    // matches no number.
    return call.rfind(std::to_string(SYS_futex) + " ", 0) == 0;
}

ScopedSignalHook::ScopedSignalHook(vornd::auth::detail::GroupSignalHook at_signal) {
    vornd::auth::detail::set_group_signal_hook(std::move(at_signal));
}

// Clears the hook rather than restoring an earlier one, so these scopes must not be nested.
ScopedSignalHook::~ScopedSignalHook() { vornd::auth::detail::set_group_signal_hook(nullptr); }

void let_the_holder_on(const qvtest::Reaped& leader, pid_t group, pid_t holder, const std::function<void()>& go,
                       HeldSignal& out) {
    out.raced = true;
    go();
    // Asleep on a lock, then still not reaped: it came to the lock before the reap.
    out.came = wait_until([&] {
        const bool on_lock = waits_on_lock(holder);
        return leader.all() || on_lock;
    });
    out.reaped = leader.all();
    if (!out.reaped) return;
    out.taker.emplace(group);
    // From here `came` tells whether the new group started in time; without a positive pid it
    // keeps its earlier value.
    if (out.taker->pid() > 0) out.came = wait_until([&] { return qvtest::group_started(out.taker->pid()); });
}

void expect_held_before_the_reap(const HeldSignal& held, const std::string& leader) {
    EXPECT_TRUE(held.raced) << "no signal reached the group of the " << leader << " as it ended";
    EXPECT_TRUE(held.came) << "its holder neither reaped the " << leader << " nor waited on the switch";
    EXPECT_FALSE(held.reaped) << "the " << leader << " was reaped while a signal to its group was on its way";
    if (held.taker && held.taker->pid() > 0) {
        EXPECT_TRUE(untouched(*held.taker)) << "the group that took the " << leader << "'s number was signalled";
    }
}

bool untouched(const qvtest::GroupAt& taker) {
    const auto members = qv::list_group(taker.pid());
    // A member killed and already reaped is missing from the list, so the states alone would not
    // show it.
    if (members.size() != 2) return false;
    for (const auto& m : members)
        if (m.state == 'Z' || m.state == 'X' || m.state == 'T') return false;
    return true;
}

}  // namespace vornd_test
