// The preview child's end as the server sees it, and every timer of the fast road.
//
// Exit watchdog, per child key: running (nothing recorded) -> found gone (key and time
// recorded) -> reported once, at least 100 ms later, as a TexExited of that key. The
// reader's own end-of-output report and the watchdog's may both arrive; the first one
// handled raises the project's key, so the second is ignored.
// Wedged child, per stage epoch: 60 s with a change pending and neither its
// acknowledgement nor a figure conversion reported (a driver drawing a page of heavy
// figures reads no command meanwhile, yet it is at work) -> restarted once (its group is
// killed and the exit handling respawns it) -> "again" warned once; a stage that changes
// content raises the epoch.
// Fast compile op: answered "fast:timeout" after 5 s without progress, and at the latest
// 120 s after it began however much the child reports (a document may ship pages
// forever). Runaway engine, per change sent to the child (or per child started): its run
// (a generation) still unfinished 120 s after it was sent, not counting the time the
// driver reported converting figures (the engine waits for the driver then), whatever op
// waits or none, and no package install running -> the engine's processes are stopped ->
// the next change lets them go on (the driver then rolls the engine back) and is watched
// in turn.
// Every deadline reads the server's clock (ServerConfig::clock), so tests move time.
#include <signal.h>

#include <spdlog/spdlog.h>

#include "project.h"
#include "scheduler.h"
#include "server.h"
#include "text.h"

namespace vornd::server {

using protocol::Event;
using protocol::event_name;

namespace ev = protocol::ev;
using reasons::Kind;
using reasons::Reason;

namespace {

constexpr auto kExitCheckEvery = std::chrono::milliseconds(100);
constexpr auto kExitReportDelay = std::chrono::milliseconds(100);
constexpr auto kWedged = std::chrono::seconds(60);
constexpr auto kOpPatience = std::chrono::seconds(5);
constexpr auto kOpBound = std::chrono::seconds(120);
constexpr auto kRunBound = std::chrono::seconds(120);  // a change's run, before its engine is stopped
constexpr std::size_t kStderrLinesLogged = 15;

std::string seconds_text(Clock::duration d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1fs", std::chrono::duration<double>(d).count());
    return buf;
}

}  // namespace

void Server::answer_degraded(const std::string& op_id, const FastCompileEntry& e, const Reason& why, TimePoint now) {
    json reply = fast_reply(e, op_id, project_->dirty_pages_between(e.base_gen, 0xFFFFFFFEu), why, now);
    emit(ev::done_ok(op_id, reply));
}

void Server::on_tex_exited(std::uint64_t child) {
    if (stop_ || !project_ || child != project_->incarnation) return;
    project::Project& p = *project_;
    const auto [exited, code] = p.child_exit_code();
    const Reason why = exited && code == 70 ? Reason(Kind::FastEngineKeepsDying)
                       : p.heard_since_spawn ? Reason(Kind::FastQuarvelleCrash)
                                             : Reason(Kind::FastQuarvelleSpawnFailed);
    spdlog::warn("quarvelle child exited ({})", why.code());
    if (!p.heard_since_spawn) {
        auto lines = p.stderr_tail->snapshot();
        std::size_t from = lines.size() > kStderrLinesLogged ? lines.size() - kStderrLinesLogged : 0;
        for (std::size_t i = from; i < lines.size(); ++i) spdlog::warn("stderr tail: {}", lines[i]);
    }
    const auto now = clock_->now();
    std::vector<std::string> renders, compiles;
    std::optional<std::string> open_op;
    for (auto& [id, op] : ops_) {
        if (op.as<RenderEntry>()) renders.push_back(id);
        // Only compile ops waiting on the fast road depend on the child; an op that waits
        // for the authoritative result keeps waiting for it.
        else if (op.as<FastCompileEntry>()) compiles.push_back(id);
        else if (op.kind == OpKind::Open && !open_op) open_op = id;
    }
    std::sort(renders.begin(), renders.end());
    for (const auto& id : renders) {
        ops_.erase(id);
        emit(ev::done_err(id, "render:engine_exited", "fast engine exited before the page rendered"));
    }
    for (const auto& [qid, op_id] : std::exchange(fast_inverse_, {})) {
        if (!ops_.erase(op_id)) continue;
        reasons_.count(Kind::SynctexNoHit);
        emit(ev::done_err(op_id, "synctex:no_hit", "fast engine died before answering"));
    }
    std::vector<std::pair<std::uint64_t, std::string>> ordered;
    for (const auto& id : compiles) ordered.emplace_back(ops_[id].arrival, id);
    std::sort(ordered.begin(), ordered.end());
    for (const auto& [arrival, id] : ordered) {
        FastCompileEntry e = std::move(*ops_[id].as<FastCompileEntry>());
        ops_.erase(id);
        answer_degraded(id, e, why, now);
    }
    while (!rescans_.empty()) {
        PendingRescan r = std::move(rescans_.front());
        rescans_.pop_front();
        published_auth_id_ = r.auth_id;
        emit({{"ev", event_name(Event::BaselineRefreshed)},
              {"auth_id", r.auth_id},
              {"aux_changed", true},
              {"rescan_ms", nullptr},
              {"reason", why.code()}});
    }
    const bool respawned = p.on_child_exit(tx_);
    if (open_op) {
        ops_.erase(*open_op);
        reasons_.count(why);
        emit(ev::done_ok(*open_op, with_auto_install(json{{"n_pages", 0},
                                                          {"fast_engine", respawned ? "quarvelle" : "none"},
                                                          {"fallback_reason", why.code()}})));
    }
}

void Server::retry_pending_respawn() {
    if (!project_ || !project_->respawn_pending) return;
    project::Project& p = *project_;
    if (p.has_child()) {
        p.respawn_pending = false;
        note_respawn(3);
    } else if (p.degraded_slow_only) {
        note_respawn(3);
    } else if (p.respawn_attempted_at && clock_->now() - *p.respawn_attempted_at < std::chrono::seconds(1)) {
        note_respawn(3);
    } else {
        note_respawn(p.attempt_respawn(tx_));
    }
}

void Server::check_fast_child_exit(TimePoint now) {
    project::Project& p = *project_;
    if (p.exit_check_at && now - *p.exit_check_at < kExitCheckEvery) return;
    p.exit_check_at = now;
    if (!p.has_child() || !p.child_gone_now()) {
        p.exit_seen_at.reset();
        p.exit_reported = false;
        return;
    }
    if (!p.exit_seen_at || p.exit_seen_key != p.incarnation) {
        p.exit_seen_key = p.incarnation;
        p.exit_seen_at = now;
        p.exit_reported = false;
    } else if (!p.exit_reported && now - *p.exit_seen_at >= kExitReportDelay) {
        p.exit_reported = true;
        spdlog::info("quarvelle frontend (incarnation {}) has exited; its exit is reported from the process (its "
                     "stdout pipe is still open, or the event loop is behind)",
                     p.incarnation);
        (void)tx_.send(Msg::TexExited{p.incarnation});
    }
}

void Server::restart_wedged_child(TimePoint now) {
    project::Project& p = *project_;
    if (!p.pending_since || now - *p.pending_since < kWedged) return;
    const auto age = now - *p.pending_since;
    if (wedge_restarted_for_ == stage_epoch_) {
        if (!wedge_again_logged_) {
            wedge_again_logged_ = true;
            spdlog::warn("fast child: no acknowledgement for {} with a change pending, again after a restart for the "
                         "same content: not restarted again (degraded until the next edit)",
                         seconds_text(age));
        }
        return;
    }
    spdlog::warn("fast child: no acknowledgement for {} with a change pending: wedged, restarting it", seconds_text(age));
    wedge_restarted_for_ = stage_epoch_;
    wedge_again_logged_ = false;
    if (pid_t g = p.child_pgid(); g > 0) ::kill(-g, SIGKILL);
}

void Server::suspend_runaway_engine(TimePoint now) {
    project::Project& p = *project_;
    if (!p.has_child()) return;
    // A child's first run is generation 1; a change's is the one its acknowledgement names;
    // a generation the driver began since counts as well.
    const bool finished = !p.pending_change && p.done_gen >= std::max({p.acked_gen, p.newest_gen, std::uint32_t{1}});
    if (finished || now - p.changed_at - p.figure_wait < kRunBound || installing_) return;
    const RunawayStop run{p.changes_sent, p.incarnation};
    if (runaway_stopped_ == run) return;
    runaway_stopped_ = run;
    const std::size_t n = p.suspend_engine();
    spdlog::warn(
        "fast engine: its run is still going {} after the change that started it: {} engine process(es) "
        "stopped until the next change",
        seconds_text(now - p.changed_at), n);
}

void Server::check_watchdogs() {
    const auto now = clock_->now();
    if (project_) {
        check_fast_child_exit(now);
        restart_wedged_child(now);
    }
    retry_pending_respawn();
    const auto now2 = clock_->now();
    adopt_lasting_cite_hold(now2);
    auto due = [&](auto pred) {
        std::vector<std::pair<std::uint64_t, std::string>> out;
        for (auto& [id, op] : ops_)
            if (pred(op)) out.emplace_back(op.arrival, id);
        std::sort(out.begin(), out.end());
        return out;
    };
    for (const auto& [arrival, id] : due([&](PendingOp& op) {
             auto* o = op.as<OpenEntry>();
             return o && o->deadline <= now2;
         })) {
        ops_.erase(id);
        reasons_.count(Kind::FastTimeout);
        const bool running = project_ && project_->child_running();
        emit(ev::done_ok(id, with_auto_install(json{{"n_pages", project_ ? project_->n_pages : 0},
                                                    {"fast_engine", running ? "quarvelle" : "none"},
                                                    {"fallback_reason", Reason(Kind::FastTimeout).code()}})));
    }
    if (!project_) return;
    project::Project& p = *project_;
    for (const auto& [arrival, id] : due([&](PendingOp& op) {
             auto* e = op.as<FastCompileEntry>();
             return e && (now2 - std::max(p.spawned_at, e->start) >= kOpPatience || now2 - e->start >= kOpBound);
         })) {
        FastCompileEntry e = std::move(*ops_[id].as<FastCompileEntry>());
        ops_.erase(id);
        const bool installing = installing_ || e.install;
        answer_degraded(id, e, installing ? Kind::FastInstallInProgress : Kind::FastTimeout, now2);
    }
    suspend_runaway_engine(now2);
    for (const auto& [arrival, id] : due([&](PendingOp& op) {
             auto* s = op.as<SynctexEntry>();
             return s && s->deadline <= now2;
         })) {
        ops_.erase(id);
        std::erase_if(fast_inverse_, [&](const auto& kv) { return kv.second == id; });
        reasons_.count(Kind::SynctexNoHit);
        emit(ev::done_err(id, "synctex:no_hit", "no fast-path synctex answer (engine busy or wedged)"));
    }
    for (const auto& [arrival, id] : due([&](PendingOp& op) {
             auto* r = op.as<RenderEntry>();
             if (!r) return false;
             TimePoint base = r->forwarded && r->forwarded_at ? std::max(p.spawned_at, *r->forwarded_at) : p.spawned_at;
             return now2 - base >= kOpPatience;
         })) {
        ops_.erase(id);
        emit(ev::done_err(id, "render:timeout", "no page raster from the fast engine (engine busy or wedged)"));
    }
    const std::uint32_t gen = p.newest_gen;
    const std::uint32_t pages = p.newest_gen > p.done_gen ? p.pages_seen : p.n_pages;
    for (const auto& [arrival, id] : due([&](PendingOp& op) {
             auto* r = op.as<RenderEntry>();
             return r && !r->forwarded && now2 - r->held_reported_at >= kOpPatience;
         })) {
        auto* r = ops_[id].as<RenderEntry>();
        r->held_reported_at = now2;
        const auto held_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now2 - r->queued_at).count();
        spdlog::info("render {} page={}: held {} ms (generation {} at {} pages)", id, r->page, held_ms, gen, pages);
        emit(ev::render_held(id, r->page, gen, pages, static_cast<std::uint64_t>(held_ms)));
    }
    while (!rescans_.empty() && rescans_.front().deadline <= now2) {
        PendingRescan r = std::move(rescans_.front());
        rescans_.pop_front();
        published_auth_id_ = r.auth_id;
        reasons_.count(Kind::FastTimeout);
        emit({{"ev", event_name(Event::BaselineRefreshed)},
              {"auth_id", r.auth_id},
              {"aux_changed", true},
              {"rescan_ms", nullptr},
              {"reason", Reason(Kind::FastTimeout).code()}});
    }
}

// The never-freeze rule: a cite hold that outlasted its bound with no later job or edit
// gives way, and the degraded family it kept out is published after all.
void Server::adopt_lasting_cite_hold(TimePoint now) {
    if (!cite_hold_ || cite_hold_->adopting || auth_job_) return;
    const std::chrono::seconds bound(cfg_.cite_hold_max_secs);
    if (now - cite_hold_->since < bound) return;
    if (!last_compile_edit_ || *last_compile_edit_ != cite_hold_->covered_edit_id) return;
    cite_hold_->adopting = true;
    spdlog::info("cite hold persisted past {} with no further jobs; adopting the degraded family (never-freeze "
                 "guarantee)",
                 text::duration_text(bound));
    // The family still waits in build.tmp: no job may rewrite it while the worker copies.
    std::shared_ptr<auth::JobHold> hold;
    if (scheduler_) hold = std::make_shared<auth::JobHold>(scheduler_->hold());
    const CiteHold& h = *cite_hold_;
    spawn_publish_worker(
        PublishArgs{h.auth_id, h.covered_edit_id, true, h.bib_tool, h.bib_exit, h.bib_skipped, true, std::move(hold)});
}

}  // namespace vornd::server
