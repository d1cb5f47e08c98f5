#include "killswitch.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <spdlog/spdlog.h>

#include "text.h"

namespace vornd::auth {

namespace {
// Set by a test while the threads it runs may signal.
std::mutex hook_mu;
std::shared_ptr<const detail::GroupSignalHook> group_signal_hook;
}  // namespace

void kill_group(pid_t group, int sig) {
    if (group <= 1) return;
    std::shared_ptr<const detail::GroupSignalHook> hook;
    {
        std::lock_guard<std::mutex> lk(hook_mu);
        hook = group_signal_hook;
    }
    if (hook) (*hook)(group, sig);
    ::kill(-group, sig);
}

void detail::set_group_signal_hook(GroupSignalHook hook) {
    auto set = hook ? std::make_shared<const detail::GroupSignalHook>(std::move(hook)) : nullptr;
    std::lock_guard<std::mutex> lk(hook_mu);
    group_signal_hook = std::move(set);
}

bool group_alive(pid_t group) {
    if (group <= 1) return false;
    if (::kill(-group, 0) != 0) return false;
    // The signal test also succeeds for members that are already dead but not yet
    // reaped by their (new) parent; only a member that still runs counts.
    const auto members = group_members(group);
    return std::any_of(members.begin(), members.end(),
                       [](const GroupMember& m) { return m.state != 'Z' && m.state != 'X'; });
}

std::size_t stop_group_but(pid_t group, pid_t spared) {
    if (group <= 1) return 0;
    kill_group(group, SIGSTOP);
    if (spared > 0) ::kill(spared, SIGCONT);
    const auto members = group_members(group);
    return static_cast<std::size_t>(std::count_if(members.begin(), members.end(), [&](const GroupMember& m) {
        return m.pid != spared && m.state != 'Z' && m.state != 'X';
    }));
}

KillSwitch::KillSwitch() : s_(std::make_shared<State>()) {}

void KillSwitch::kill() const {
    std::lock_guard<std::mutex> lk(s_->mu);
    s_->tripped.store(true);
    kill_group(s_->current.load());
    for (pid_t g : s_->groups) kill_group(g);
}

void KillSwitch::set_current_group(pid_t group) const {
    std::lock_guard<std::mutex> lk(s_->mu);
    s_->current.store(group);
}

bool KillSwitch::register_group(pid_t group) const {
    std::lock_guard<std::mutex> lk(s_->mu);
    if (s_->tripped.load()) {
        kill_group(group);
        return false;
    }
    s_->groups.push_back(group);
    return true;
}

void KillSwitch::unregister_group(pid_t group) const {
    std::lock_guard<std::mutex> lk(s_->mu);
    s_->groups.erase(std::remove(s_->groups.begin(), s_->groups.end(), group), s_->groups.end());
}

std::vector<pid_t> KillSwitch::registered_groups() const {
    std::lock_guard<std::mutex> lk(s_->mu);
    return s_->groups;
}

std::optional<Clock::duration> KillSwitch::kill_and_wait(Clock::duration timeout, const Clock& clock) const {
    const auto start = clock.now();
    kill();
    if (current_group() <= 0) return Clock::duration::zero();
    for (;;) {
        {
            // Let go of by its runner, the group has ended, and its leader may be reaped
            // the next moment: its number is signalled no more.
            std::lock_guard<std::mutex> lk(s_->mu);
            const pid_t group = s_->current.load();
            if (group <= 0 || !group_alive(group)) break;
            if (clock.now() - start >= timeout) return std::nullopt;
            kill_group(group);
        }
        clock.sleep_for(std::chrono::milliseconds(2));
    }
    return clock.now() - start;
}

namespace {

// Sends SIGKILL through `kill` until `alive` finds no process of group `id` left running,
// `timeout` at most (false then, with a warning).
template <class Kill, class Alive>
bool sweep_until_dead(pid_t id, Kill kill, Alive alive, Clock::duration timeout, const Clock& clock) {
    const auto start = clock.now();
    for (;;) {
        kill();
        if (!alive()) return true;
        if (clock.now() - start >= timeout) break;
        clock.sleep_for(std::chrono::milliseconds(10));
    }
    spdlog::warn("process group {} still has members {} after SIGKILL sweeps", id, text::duration_text(timeout));
    return false;
}

}  // namespace

bool kill_pgroup_until_dead(pid_t group, Clock::duration timeout, const Clock& clock) {
    return sweep_until_dead(
        group, [&] { kill_group(group); }, [&] { return group_alive(group); }, timeout, clock);
}

std::size_t stop_group_but_leader(qv::OwnedGroup& group) {
    group.signal(SIGSTOP);
    group.signal_leader(SIGCONT);
    const auto members = group.members();
    return static_cast<std::size_t>(std::count_if(members.begin(), members.end(), [&](const GroupMember& m) {
        return m.pid != group.id() && m.state != 'Z' && m.state != 'X';
    }));
}

bool kill_group_until_dead(qv::OwnedGroup& group, Clock::duration timeout, const Clock& clock) {
    return sweep_until_dead(
        group.id(), [&] { group.signal(SIGKILL); }, [&] { return group.alive(); }, timeout, clock);
}

}  // namespace vornd::auth
