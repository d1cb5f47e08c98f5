// The stream job runner: the "vornd-stream" thread, its wait for the jobs before it, and
// the one Done event a job that was not killed sends at its end.
#include <spdlog/spdlog.h>

#include "stream.h"

namespace vornd::stream {

namespace {

// Marks the job exited when the thread leaves its work, however it leaves it.
struct ExitGuard {
    // Shared with the job's handle, so it can still be marked and waited on whichever side goes
    // first.
    std::shared_ptr<Exited> exited;
    ~ExitGuard() {
        std::lock_guard lk(exited->mu);
        exited->flag = true;
        exited->cv.notify_all();
    }
};

void append_to(Graveyard& g, std::vector<Retired> entries) {
    if (entries.empty()) return;
    std::lock_guard lk(g.mu);
    for (auto& r : entries) g.list.push_back(std::move(r));
}

// What the thread needs for its whole life. The switch, exit mark, graveyard and telemetry are the
// ones the StreamJob holds too, and through them the two sides communicate.
struct Thread {
    std::string tag;
    StateRef state;
    std::vector<Retired> predecessors;
    Deliver deliver;
    JobBody body;
    StreamTiming timing;
    auth::KillSwitch kill;
    std::shared_ptr<Exited> exited;
    std::shared_ptr<Graveyard> graveyard;
    std::shared_ptr<TelemetryCell> telemetry;

    // The predecessors that did not end within the wait (or before the switch tripped).
    std::vector<Retired> wait_for_predecessors() {
        // One deadline for the whole list: if the wait is 10 s and the first predecessor takes 7,
        // the others have 3 left between them.
        const auto deadline = SteadyClock::now() + timing.predecessor_wait;
        std::vector<Retired> stuck;
        for (auto& p : predecessors) {
            for (;;) {
                const auto now = SteadyClock::now();
                const auto left = now < deadline ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                                                 : std::chrono::milliseconds(0);
                // Waits in slices so that a kill is noticed without sitting out the full time.
                // With nothing left the wait is still tried once with zero, so a predecessor that
                // has already ended is not called stuck.
                if (p.wait(std::min(left, timing.predecessor_slice))) break;
                if (kill.tripped() || left.count() == 0) {
                    stuck.push_back(std::move(p));
                    break;
                }
            }
        }
        predecessors.clear();
        return stuck;
    }

    void run() {
        // Declared first and so destroyed last: the job is marked exited after the other locals
        // are gone, on every return path.
        ExitGuard guard{exited};
        std::vector<Retired> stuck = wait_for_predecessors();
        const bool any_stuck = !stuck.empty();
        // Comes before the kill check, so a killed job hands on its stuck predecessors as well.
        // Whoever waits for this job then waits for them.
        append_to(*graveyard, std::move(stuck));
        if (kill.tripped()) return;

        const auto start = SteadyClock::now();
        JobStats stats;
        Status result;
        // The body is not started while an earlier job may still be running; this job ends with a
        // failed Done event instead.
        if (any_stuck) {
            result = Error::msg("stream predecessor still running after " +
                                std::to_string(timing.predecessor_wait.count() / 1000) + "s; not starting over it");
        } else {
            // Once the switch has tripped, events are refused with false and do not reach the
            // receiver.
            Deliver guarded = [k = kill, d = deliver](StreamEvent e) { return k.tripped() ? false : d(std::move(e)); };
            JobInputs in{tag, state, std::move(guarded), kill, start, stats, telemetry, timing};
            // An exception becomes a failed result, so the job still sends its Done event.
            try {
                result = body(in);
            } catch (const std::exception& e) {
                result = Error::msg(std::string("stream job threw: ") + e.what());
            } catch (...) {
                result = Error::msg("stream job threw");
            }
            body = nullptr;  // ends what the body owns (its warm worker) before reporting
        }
        if (kill.tripped()) return;

        StreamEvent::Done done;
        done.auth_id = tag;
        if (!result) {
            const std::string message = result.error().chain_text();
            spdlog::warn("stream job {} failed: {}", tag, message);
            // The reason is derived from the message text, so rewording an error elsewhere can
            // change it.
            done.reason = classify_reason(message);
        }
        done.published = std::move(stats.published);
        done.warm_state = std::move(stats.warm_state);
        done.cut_state = std::move(stats.cut_state);
        // Left unset when no log was read, which keeps "no log" apart from "zero pages attested".
        if (stats.shiplog_seen) {
            done.shiplog_attested = stats.shiplog_attested;
            done.shiplog_mismatched = stats.shiplog_mismatched;
        }
        done.pages = stats.pages;
        done.suppressed = stats.suppressed;
        done.cold_fallbacks = stats.cold_fallbacks;
        done.cut_fallbacks = stats.cut_fallbacks;
        // Counted from after the wait for the predecessors.
        done.wall_ms = ms_since(start);
        done.ok = result.ok();
        if (!kill.tripped()) (void)deliver(StreamEvent{std::move(done)});
    }
};

}  // namespace

std::uint64_t JobInputs::ms_since_start() const { return ms_since(start); }

// True once this job and the jobs left in its graveyard have ended. False leaves it fit for
// another call, which goes on with what remains.
bool Retired::wait(std::chrono::milliseconds limit) {
    const auto deadline = SteadyClock::now() + limit;
    {
        std::unique_lock lk(exited_->mu);
        if (!exited_->cv.wait_for(lk, limit, [&] { return exited_->flag; })) return false;
        // The flag is set shortly before the thread itself finishes. A zero limit must not block,
        // so it gives up here instead of joining a thread that still has its last steps to do.
        if (join_ && limit.count() == 0 && !exited_->thread_done) return false;
    }
    // Joined outside the lock: the thread takes the same mutex to set thread_done, and joining
    // while holding it would deadlock.
    if (join_) {
        try {
            join_->join();
        } catch (...) {
            // A fatal error that ended the thread was logged there; the job is over.
        }
        join_.reset();
    }
    std::vector<Retired> entries;
    {
        // The list is taken out under the lock and waited on without it, as those waits can take
        // long.
        std::lock_guard lk(graveyard_->mu);
        entries.swap(graveyard_->list);
    }
    std::vector<Retired> kept;
    // The entries share what is left of the limit: of 500 ms, a job that took 200 leaves 300. Each
    // entry drains its own graveyard in turn.
    for (auto& e : entries) {
        const auto now = SteadyClock::now();
        const auto left = now < deadline ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                                         : std::chrono::milliseconds(0);
        if (!e.wait(left)) kept.push_back(std::move(e));
    }
    if (kept.empty()) return true;
    // Put back so that a later wait finds them again.
    append_to(*graveyard_, std::move(kept));
    return false;
}

StreamJob& StreamJob::operator=(StreamJob&& o) noexcept {
    if (this != &o) {
        // The job held until now loses its owner here, so it is stopped first.
        if (!moved_ && exited_) kill_.kill();
        kill_ = o.kill_;
        exited_ = std::move(o.exited_);
        graveyard_ = std::move(o.graveyard_);
        telemetry_ = std::move(o.telemetry_);
        join_ = std::move(o.join_);
        moved_ = o.moved_;
        // The switch was copied, not moved, so without this mark the source's destructor would
        // kill the job just handed over.
        o.moved_ = true;
    }
    return *this;
}

StreamJob::~StreamJob() {
    if (!moved_ && exited_) kill_.kill();
}

// Stops the job without waiting for it; the caller waits through the returned Retired. The thread
// handle moves there, so it is joined in one place.
Retired StreamJob::retire() && {
    kill_.kill();
    Retired r;
    r.exited_ = exited_;
    r.graveyard_ = graveyard_;
    r.join_ = std::move(join_);
    join_.reset();
    return r;
}

// Runs `ended` right away if the thread is done, otherwise leaves it for the thread. Both sides
// decide under the same mutex, so the call is neither lost nor made twice. A second call before
// the end replaces the first callback.
void StreamJob::on_end(std::function<void()> ended) {
    {
        std::lock_guard lk(exited_->mu);
        if (!exited_->thread_done) {
            exited_->ended = std::move(ended);
            return;
        }
    }
    ended();
}

StreamJob spawn_job(std::string tag, StateRef state, std::vector<Retired> predecessors, Deliver deliver, JobBody body,
                    StreamTiming timing) {
    StreamJob job;
    job.exited_ = std::make_shared<Exited>();
    job.graveyard_ = std::make_shared<Graveyard>();
    job.telemetry_ = std::make_shared<TelemetryCell>();
    auto t = std::make_shared<Thread>(Thread{std::move(tag), std::move(state), std::move(predecessors),
                                             std::move(deliver), std::move(body), timing, job.kill_, job.exited_,
                                             job.graveyard_, job.telemetry_});
    // Held on its own because the thread lets go of `t` before it marks itself done.
    std::shared_ptr<Exited> exited = job.exited_;
    auto handle = spawn::try_thread("vornd-stream", [t, exited]() mutable {
        try {
            t->run();
        } catch (...) {
            spdlog::error("stream job {}: unexpected failure", t->tag);
        }
        // The thread's share of the job's data is dropped before thread_done is set and the
        // callback runs.
        t.reset();
        std::function<void()> ended;
        {
            std::lock_guard lk(exited->mu);
            exited->thread_done = true;
            ended = std::move(exited->ended);
        }
        // Called after the lock is released, so the callback may itself use the exit state.
        if (ended) ended();
    });
    if (!handle) {
        // No thread: the job counts as ended at once, and reports nothing.
        spdlog::error("stream job {} not started: {}", t->tag, handle.error().chain_text());
        // With both marks set and no thread handle, Retired::wait() has nothing to join and
        // on_end() runs its callback at once.
        std::lock_guard lk(exited->mu);
        exited->flag = exited->thread_done = true;
    } else {
        job.join_.emplace(std::move(*handle));
    }
    return job;
}

}  // namespace vornd::stream
