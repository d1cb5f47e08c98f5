// What happens when the preview child ends: the exit status, the crash window, the
// respawn after an exit or after a package install, and the step into DegradedSlowOnly.
//
// States of the project's fast road:
//   Running          a child exists;
//   RespawnPending   no child, respawn_pending set: a post-install respawn failed and is
//                    retried (attempt_respawn) at most once a second;
//   DegradedSlowOnly degraded_slow_only set: no child is started again while the
//                    project is open (nothing clears the flag).
// Transitions: on_child_exit (Running -> Running | DegradedSlowOnly: status 70, a failed
// respawn, or the fourth exit within kCrashWindow), respawn_after_install and
// attempt_respawn (-> Running | RespawnPending | DegradedSlowOnly after the third failure
// in a row). Main thread only, like the rest of the Project.
#include <signal.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "killswitch.h"
#include "project.h"
#include "reap.h"

namespace vornd::project {

namespace {

constexpr auto kCrashWindow = std::chrono::seconds(60);
constexpr std::size_t kCrashLimit = 3;
constexpr std::uint32_t kRespawnAttempts = 3;

}  // namespace

void Project::merge_mark(std::map<std::uint32_t, HeldMark>& marks, std::uint32_t page, HeldMark m) {
    auto [it, fresh_entry] = marks.try_emplace(page, m);
    if (fresh_entry) return;
    if (it->second.gen < m.gen) it->second = m;
    else if (it->second.gen == m.gen) it->second.first_changed |= m.first_changed;
}

void Project::rescans_acked(std::uint64_t seq) {
    while (!rescan_queue.empty() && rescan_queue.front().first <= seq) rescan_queue.pop_front();
    if (rescan_outstanding && *rescan_outstanding <= seq) {
        rescan_outstanding.reset();
        rescan_since.reset();
    }
}

std::optional<pid_t> Project::child_pid() const {
    if (!child_ || !child_->process) return std::nullopt;
    return child_->process->id();
}

std::shared_ptr<qv::OwnedGroup> hold_engine_group(pid_t group, pid_t driver) {
    if (group <= 1) return nullptr;
    auto owned = qv::OwnedGroup::adopt(group, driver);
    if (!owned) {
        spdlog::warn("quarvelle names process group {} for its engine, which no child of it leads: not taken", group);
        return nullptr;
    }
    // Held by the guard too: a keeper killed first leaves the group to the sweep as the
    // driver is ended, and to the guard should the caller die with the driver. The guard
    // proves the group for itself.
    spawn::guard_group(owned, driver);
    return owned;
}

void end_engine_group(qv::OwnedGroup& group) {
    if (auth::kill_group_until_dead(group, reap::kSweepLimit)) spawn::unguard_group(group.id());
}

void Project::adopt_engine_group(pid_t group) {
    const auto driver = child_pid();
    // The driver's id vouches for the keeper only while the daemon has not reaped the driver.
    if (!driver || child_->process->cached_status() || group <= 1) return;
    if (child_->engine_group && child_->engine_group->id() == group) return;
    if (auto owned = hold_engine_group(group, *driver)) child_->engine_group = std::move(owned);
}

void Project::keep_engine_group() {
    if (child_ && child_->engine_group) child_->engine_group->refresh();
}

std::size_t Project::suspend_engine() {
    const auto driver = child_pid();
    if (!driver) return 0;
    std::size_t stopped = 0;
    suspended_engines_.reset();
    suspended_group_ = 0;
    if (const auto& engines = child_->engine_group) {
        // The engine's own group, its keeper let go on at once (it is the one that ends the
        // group should the driver end).
        stopped = auth::stop_group_but_leader(*engines);
        if (stopped > 0) suspended_engines_ = engines;
    } else {
        // A driver that names none runs its engines in its own group, which is stopped with
        // the driver let go on.
        stopped = auth::stop_group_but(child_pgid(), *driver);
        if (stopped > 0) suspended_group_ = child_pgid();
    }
    engine_suspended = stopped > 0;
    return stopped;
}

void Project::resume_engine() {
    // The group the stop went to, whatever the driver named since.
    if (suspended_engines_)
        suspended_engines_->signal(SIGCONT);
    else if (suspended_group_ > 0)
        ::kill(-suspended_group_, SIGCONT);
    suspended_engines_.reset();
    suspended_group_ = 0;
    engine_suspended = false;
}

bool Project::child_gone_now() {
    if (!child_ || !child_->process) return true;
    auto r = child_->process->try_wait();
    if (!r) return true;
    if (r->has_value()) {
        exit_cache = **r;
        return true;
    }
    return false;
}

std::pair<bool, std::uint32_t> Project::child_exit_code() {
    auto known = [this]() -> std::pair<bool, std::uint32_t> {
        if (auto c = exit_cache->code()) return {true, static_cast<std::uint32_t>(*c)};
        return {false, 0};
    };
    if (exit_cache) return known();
    if (!child_ || !child_->process) return {false, 0};
    // A child whose output just ended is normally gone within a few milliseconds; the poll
    // is bounded so a grandchild holding the pipe never stalls the loop. Real time: this
    // waits for the operating system, not for a timer of the session.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    for (;;) {
        auto r = child_->process->try_wait();
        if (!r) return {false, 0};
        if (r->has_value()) {
            exit_cache = **r;
            return known();
        }
        if (std::chrono::steady_clock::now() >= until) return {false, 0};
        ::usleep(5000);
    }
}

bool Project::on_child_exit(const server::MsgSender& events) {
    const auto [exited, code] = child_exit_code();
    last_exit = LastExit{exited && code == 70, heard_since_spawn};
    kill_child();
    const auto now = clock->now();
    crash_times.push_back(now);
    ++restarts;
    while (!crash_times.empty() && now - crash_times.front() > kCrashWindow) crash_times.pop_front();
    if (exited && code == 70) {
        spdlog::error("quarvelle: its engine keeps dying; entering DegradedSlowOnly");
        degraded_slow_only = true;
        degrade_reason = Reason(reasons::Kind::FastEngineKeepsDying);
        respawn_pending = false;
        return false;
    }
    if (crash_times.size() <= kCrashLimit) {
        auto st = spawn_child(events);
        if (st) return true;
        spdlog::error("quarvelle respawn failed: {}; entering DegradedSlowOnly", st.error().chain_text());
        degraded_slow_only = true;
        respawn_pending = false;
        return false;
    }
    spdlog::error("quarvelle crashed >{} times in {}s; entering DegradedSlowOnly", kCrashLimit,
                  std::chrono::duration_cast<std::chrono::seconds>(kCrashWindow).count());
    degraded_slow_only = true;
    respawn_pending = false;
    return false;
}

int Project::respawn_after_install(const server::MsgSender& events) {
    if (degraded_slow_only) return 3;
    kill_child();
    return attempt_respawn(events);
}

int Project::attempt_respawn(const server::MsgSender& events) {
    respawn_attempted_at = clock->now();
    auto st = spawn_child(events);
    if (st) {
        respawn_pending = false;
        respawn_failures = 0;
        return 0;
    }
    const std::uint32_t n = ++respawn_failures;
    if (n < kRespawnAttempts) {
        spdlog::warn("post-install respawn failed ({}/{}): {}; will retry at the next stage / fast compile / install "
                     "round",
                     n, kRespawnAttempts, st.error().chain_text());
        respawn_pending = true;
        return 1;
    }
    spdlog::error("post-install respawn failed {} times: {}; entering DegradedSlowOnly", n, st.error().chain_text());
    degraded_slow_only = true;
    respawn_pending = false;
    degrade_reason = respawn_fail_reason;
    return 2;
}

}  // namespace vornd::project
