#include "scheduler.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <system_error>
#include <utility>

#include "builddir.h"
#include "jobentry.h"
#include "lastpdf.h"
#include "owndir.h"
#include "writebound.h"

namespace vornd::auth {

namespace {

constexpr auto kManualClockPoll = std::chrono::milliseconds(5);

std::string chain_text(const Error& e) {
    std::string out;
    for (const auto& m : e.chain()) out += (out.empty() ? "" : ": ") + m;
    return out;
}

struct Worker {
    AuthConfig cfg;
    Clock::duration quiet;
    Sender<SchedEvent> events;
    std::shared_ptr<Scheduler::Shared> shared;
    std::shared_ptr<Scheduler::KillSlot> current_kill;
    ClockRef clock;
    JobRunner runner;
    std::map<ErrorKey, unsigned> last_errors;
    bool hold_on_done = false;
    JobHooks hooks;

    // Waits until a job may start; nothing when the scheduler stops.
    std::optional<std::pair<std::string, std::optional<std::string>>> wait_for_job(const KillSwitch& sw,
                                                                                   std::string& auth_id) {
        std::unique_lock lk(shared->mu);
        const bool system_clock = clock == Clock::system();
        for (;;) {
            SchedState& s = shared->state;
            if (s.stop) return std::nullopt;
            if (s.holds > 0 || !s.last_edit || !s.pending_edit) {
                shared->cv.wait(lk);
                continue;
            }
            const auto deadline = *s.last_edit + quiet;
            const auto now = clock->now();
            if (now < deadline) {
                auto left = deadline - now;
                shared->cv.wait_for(lk, system_clock ? left : std::min<Clock::duration>(left, kManualClockPoll));
                continue;
            }
            ++s.job_seq;
            auth_id = "a" + std::to_string(s.job_seq);
            {
                std::lock_guard klk(current_kill->mu);
                current_kill->sw = sw;
                current_kill->auth_id = auth_id;
            }
            std::string edit = std::move(*s.pending_edit);
            s.pending_edit.reset();
            std::optional<std::string> superseded = std::move(s.superseded);
            s.superseded.reset();
            return std::make_pair(std::move(edit), std::move(superseded));
        }
    }

    std::string current_auth_id;

    // After the job's event: the follow-up install, and the follow-up job it may arm.
    void after_job(const std::string& auth_id, const std::string& edit, bool succeeded) {
        if (!hooks.after) return;
        bool arm = false;
        try {
            arm = hooks.after(cfg, succeeded, auth_id);
        } catch (const std::exception& e) {
            spdlog::error("auth job {}: the follow-up install threw: {}", auth_id, e.what());
        }
        if (!arm) return;
        std::lock_guard lk(shared->mu);
        if (arm_followup(shared->state, edit, clock->now())) shared->cv.notify_all();
    }

    Result<AuthOutcome> run_one(const KillSwitch& sw, const auth::Progress& progress,
                                const std::optional<fs::path>& shiplog) {
        try {
            if (hooks.run) return hooks.run(runner, cfg, sw, progress, shiplog, current_auth_id);
            return runner(cfg, sw, progress, shiplog);
        } catch (const std::exception& e) {
            return Error::msg(std::string("the job threw: ") + e.what());
        } catch (...) {
            return Error::msg("the job threw an unknown exception");
        }
    }

    // `tell_end`: kill_current stopped the job, whose end is then told.
    void handle(const std::string& auth_id, const std::string& edit, const KillSwitch& sw, Result<AuthOutcome> r,
                bool tell_end) {
        if (!r) {
            spdlog::error("auth job {} internal error: {}", auth_id, chain_text(r.error()));
            AuthOutcome o;
            o.reason = reasons::Reason(reasons::Kind::InfraIo);
            o.engine = engine_name(cfg.engine);
            events.send(SchedEvent{SchedEvent::Failed{auth_id, edit, std::move(o)}});
            after_job(auth_id, edit, false);
            return;
        }
        AuthOutcome o = std::move(r).value();
        const bool stopped = o.killed || sw.tripped();
        if (!stopped) mark_new_errors(o.errors, last_errors);
        if (o.ok && !stopped && o.pages) cfg.published_pages = o.pages;
        // What the document's ordinary build needs, for the verdict on a volume that runs
        // short of room in a later job. The most of the session's ok jobs, not the last's:
        // a job that reuses what the one before it wrote needs less than the next edit may.
        if (o.ok && !stopped) cfg.ok_grew = most_of(cfg.ok_grew, o.grew);
        if (o.ok && !o.killed && o.dvi_fingerprint) {
            cfg.dvi_proven.insert(*o.dvi_fingerprint);
            if (cfg.sticky_cause) {
                spdlog::info("stream un-latch confirmed: DVI route served; sticky native cleared");
                cfg.sticky_cause.reset();
            }
        }
        if (!o.fallback_sticky && !cfg.sticky_cause && o.fallback_reason &&
            o.fallback_reason->kind() == reasons::Kind::AuthEngineModeFallback) {
            spdlog::info(
                "session learned engine-mode fallback ({}): later jobs go native directly until session "
                "restart",
                o.fallback_reason->code());
            cfg.sticky_cause = o.fallback_reason->cause();
        }
        if (stopped) {
            {
                std::lock_guard lk(shared->mu);
                shared->state.superseded = auth_id;
            }
            // The job has given back what it wrote by now: a cancel is answered on this.
            if (tell_end) events.send(SchedEvent{SchedEvent::Stopped{auth_id}});
            after_job(auth_id, edit, false);
            return;
        }
        if (!o.ok) {
            events.send(SchedEvent{SchedEvent::Failed{auth_id, edit, std::move(o)}});
            after_job(auth_id, edit, false);
        } else {
            std::shared_ptr<JobHold> hold;
            if (hold_on_done) {
                {
                    std::lock_guard lk(shared->mu);
                    ++shared->state.holds;
                }
                hold = std::make_shared<JobHold>(shared);
            }
            events.send(SchedEvent{SchedEvent::Done{auth_id, edit, std::move(o), std::move(hold)}});
            after_job(auth_id, edit, true);
        }
    }

    void loop() {
        for (;;) {
            KillSwitch sw;
            std::string auth_id;
            auto job = wait_for_job(sw, auth_id);
            if (!job) return;
            const std::string edit = job->first;
            // Before anything of the job touches the build folder.
            Status build_dir = real_build_dir(cfg);
            if (build_dir && cfg.xdv_walk) remove_stale_file(cfg.build_dir / (cfg.base() + ".xdv"));
            events.send(SchedEvent{SchedEvent::Started{job->second, auth_id, edit}});
            std::optional<fs::path> shiplog;
            if (cfg.shiplog) shiplog = shiplog_path(job_dir(cfg.build_dir), auth_id);
            auth::Progress progress = [this, auth_id](const std::string& phase) {
                events.send(SchedEvent{SchedEvent::Progress{auth_id, phase}});
            };
            current_auth_id = auth_id;
            auto r = build_dir
                         ? run_one(sw, progress, shiplog)
                         : Result<AuthOutcome>(std::move(build_dir).error().context("preparing the build folder"));
            bool tell_end = false;
            {
                std::lock_guard klk(current_kill->mu);
                current_kill->sw.reset();
                tell_end = std::exchange(current_kill->tell_end, false);
            }
            handle(auth_id, edit, sw, std::move(r), tell_end);
        }
    }
};

// The running job's switch as it stands now.
std::optional<KillSwitch> current_switch(Scheduler::KillSlot& slot) {
    std::lock_guard lk(slot.mu);
    return slot.sw;
}

// Trips a switch that is not tripped yet; true when it did. Called with no lock held:
// killing signals the job's process groups.
bool trip(const std::optional<KillSwitch>& sw) {
    if (sw && !sw->tripped()) {
        sw->kill();
        return true;
    }
    return false;
}

}  // namespace

void mark_new_errors(std::vector<TexError>& errors, std::map<ErrorKey, unsigned>& last) {
    std::map<ErrorKey, unsigned> fresh;
    for (auto& e : errors) {
        ErrorKey k{e.file, e.message};
        ++fresh[k];
        auto it = last.find(k);
        if (it != last.end() && it->second > 0) {
            --it->second;
            e.is_new = false;
        } else {
            e.is_new = true;
        }
    }
    last = std::move(fresh);
}

bool arm_followup(SchedState& state, std::string edit_id, Clock::time_point now) {
    if (state.pending_edit || state.stop) return false;
    state.pending_edit = std::move(edit_id);
    state.last_edit = now;
    return true;
}

Scheduler::Scheduler(AuthConfig config, Clock::duration quiet, Sender<SchedEvent> events, SchedulerOptions opts)
    : shared_(std::make_shared<Shared>()),
      current_kill_(std::make_shared<KillSlot>()),
      clock_(opts.clock ? opts.clock : Clock::system()) {
    // A session starts with the build folder as the last job the daemon before it finished
    // left it, and the last good PDF where the host shows it, however that daemon ended: a
    // job it did not finish may have written without end, and set that PDF aside, and its
    // killed programs may have left an auxiliary file cut, which the last good one replaces.
    // Done before the open that makes the scheduler is answered. The daemon's own folder
    // starts empty: what such a job wrote there (its runs' logs, a stream's files) lies
    // outside the note.
    std::error_code ec;
    if (fs::exists(config.build_dir, ec) && real_build_dir(config)) {
        if (HeldNote::bring_back(config.build_dir, config.mirror, last_pdf_paths(config.build_dir, config.base())))
            put_back_last_good_family(config.published_dir, config.build_dir);
        take_back_last_pdf(config.build_dir, config.base());
    }
    if (!config.build_dir.empty() && fs::exists(config.mirror, ec))
        if (auto own = make_own_dir(config.mirror, config.build_dir, true); !own)
            spdlog::warn("{}", own.error().chain_text());
    JobRunner runner = opts.runner ? opts.runner
                                   : JobRunner([](const AuthConfig& c, const KillSwitch& k, const auth::Progress& p,
                                                  const std::optional<fs::path>& s) { return run_job(c, k, p, s); });
    auto worker = std::make_shared<Worker>(Worker{std::move(config),
                                                  quiet,
                                                  std::move(events),
                                                  shared_,
                                                  current_kill_,
                                                  clock_,
                                                  std::move(runner),
                                                  {},
                                                  opts.hold_on_done,
                                                  opts.hooks});
    install_kill_ = opts.hooks.kill;
    worker_ = spawn::thread("vornd-auth", [worker] { worker->loop(); });
}

Scheduler::~Scheduler() { shutdown(); }

bool Scheduler::notify_edit(const std::string& edit_id) {
    std::optional<KillSwitch> sw;
    {
        std::lock_guard lk(shared_->mu);
        shared_->state.pending_edit = edit_id;
        shared_->state.last_edit = clock_->now();
        shared_->cv.notify_all();
        sw = current_switch(*current_kill_);
    }
    return trip(sw);
}

bool Scheduler::disarm() {
    std::lock_guard lk(shared_->mu);
    const bool had = shared_->state.pending_edit.has_value();
    shared_->state.pending_edit.reset();
    shared_->state.last_edit.reset();
    shared_->cv.notify_all();
    return had;
}

std::optional<std::string> Scheduler::kill_current() {
    std::optional<KillSwitch> sw;
    std::string auth_id;
    {
        std::lock_guard lk(current_kill_->mu);
        if (!current_kill_->sw || current_kill_->sw->tripped()) return std::nullopt;
        sw = current_kill_->sw;
        auth_id = current_kill_->auth_id;
        current_kill_->tell_end = true;
    }
    if (!trip(sw)) return std::nullopt;
    return auth_id;
}

void Scheduler::shutdown() {
    {
        std::lock_guard lk(shared_->mu);
        shared_->state.stop = true;
        shared_->cv.notify_all();
    }
    {
        std::lock_guard klk(current_kill_->mu);
        if (current_kill_->sw) current_kill_->sw->kill();
    }
    if (install_kill_) install_kill_->kill();
    if (worker_) {
        auto w = std::move(*worker_);
        worker_.reset();
        try {
            w.join();
        } catch (...) {
            // A worker that ended abnormally is joined all the same; its failure is dropped.
        }
    }
}

JobHold Scheduler::hold() {
    std::lock_guard lk(shared_->mu);
    ++shared_->state.holds;
    return JobHold(shared_);
}

JobHold::~JobHold() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    if (s_->state.holds > 0) --s_->state.holds;
    s_->cv.notify_all();
}

}  // namespace vornd::auth
