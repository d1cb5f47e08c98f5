// The authoritative scheduler of one open project: edits schedule debounced jobs on the
// project's worker thread "vornd-auth", which runs them one at a time and reports each as
// SchedEvents; a newer edit kills the running job (which then reports nothing, and the
// next job names it as superseded).
//
// Threads and locks:
//   The server's thread calls notify_edit, disarm, kill_current and shutdown; the worker
//   runs worker_loop and every job. `shared` (SchedState under its mutex, with one
//   condition variable) is taken before `current_kill` (the running job's switch), never
//   the other way round; neither is held while a job runs or an event is sent.
// Per job: waiting (no pending edit, quiet interval not over, or a JobHold outstanding)
//   -> running (switch in current_kill, Started sent) -> Done | Failed | superseded
//   (nothing sent; its auth id waits in `superseded` for the next Started) | stopped by
//   kill_current (a cancel): Stopped, sent once the job ended and gave back what it wrote,
//   its auth id waiting in `superseded` all the same.
//   With hold_on_done, a Done carries a JobHold taken before it is sent: the next job
//   waits until the event's owner drops it.
//   With JobHooks (package auto-install), hooks.run runs each job and, after its event was
//   sent (or after a superseded job), hooks.after may arm a follow-up job of the same edit
//   (arm_followup); shutdown also trips hooks.kill, the session's install-side switch.
// Worker memory (worker thread only): the AuthConfig with its session fields
//   (published_pages, dvi_proven, sticky_cause) and the errors of the last finished job.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "box.h"
#include "channel.h"
#include "clock.h"
#include "config.h"
#include "error.h"
#include "job.h"
#include "killswitch.h"
#include "outcome.h"
#include "spawn.h"

namespace vornd::pkg {
struct PkgEvent;  // one step of a package auto-install (pkg_install.h)
}

namespace vornd::auth {

class JobHold;

struct SchedEvent {
    struct Started {
        std::optional<std::string> superseded;
        std::string auth_id;
        std::string covered_edit_id;
    };
    struct Progress {
        std::string auth_id;
        std::string phase;
    };
    struct Done {
        std::string auth_id;
        std::string covered_edit_id;
        AuthOutcome outcome;
        // With hold_on_done: taken before the event is sent, so no job rewrites the build
        // folder until whoever ends up owning the hold (the publish worker) lets it go.
        std::shared_ptr<JobHold> hold;
    };
    struct Failed {
        std::string auth_id;
        std::string covered_edit_id;
        AuthOutcome outcome;
    };
    // One package auto-install step of the job (or of its follow-up round).
    struct Pkg {
        std::string auth_id;
        Box<pkg::PkgEvent> event;
    };
    // The job kill_current stopped has ended, what it wrote given back: sent for such a
    // job alone (one a newer edit or the shutdown stops sends nothing).
    struct Stopped {
        std::string auth_id;
    };
    std::variant<Started, Progress, Done, Failed, Pkg, Stopped> v;
};

struct SchedState {
    std::optional<std::string> pending_edit;
    std::optional<std::string> superseded;
    std::optional<Clock::time_point> last_edit;
    std::uint64_t job_seq = 0;
    std::uint32_t holds = 0;
    bool stop = false;
};

// Arms a follow-up job for the same edit (worker, `shared` locked): false when an edit is
// pending or the scheduler stops.
bool arm_followup(SchedState& state, std::string edit_id, Clock::time_point now);

// What runs one job; run_job unless a test gives another.
using JobRunner = std::function<Result<AuthOutcome>(const AuthConfig&, const KillSwitch&, const auth::Progress&,
                                                    const std::optional<std::filesystem::path>&)>;

// Package auto-install around each job, on the worker thread.
struct JobHooks {
    // Runs one job in place of the runner.
    std::function<Result<AuthOutcome>(const JobRunner&, const AuthConfig&, const KillSwitch&, const auth::Progress&,
                                      const std::optional<std::filesystem::path>&, const std::string& auth_id)>
        run;
    // After the job's event was sent: whether a follow-up job of the same edit is armed.
    std::function<bool(const AuthConfig&, bool succeeded, const std::string& auth_id)> after;
    // The session's install-side switch: tripped at shutdown.
    std::optional<KillSwitch> kill;
};

struct SchedulerOptions {
    ClockRef clock;             // the system clock when null
    JobRunner runner;           // run_job when empty
    bool hold_on_done = false;  // every Done carries a JobHold
    JobHooks hooks;             // none without package auto-install
};

class Scheduler {
public:
    Scheduler(AuthConfig config, Clock::duration quiet, Sender<SchedEvent> events, SchedulerOptions opts = {});
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // A new edit: pending from now, and a running job is killed (true when one was).
    bool notify_edit(const std::string& edit_id);
    // Drops the pending edit (true when there was one); a running job goes on.
    bool disarm();
    // Kills the running job: its auth id when one was running and not yet killed. The job
    // then ends with a Stopped event (or, when it ended as it was killed, its own Done or
    // Failed).
    std::optional<std::string> kill_current();
    // Stops the worker: trips the running job's switch and waits for the thread.
    void shutdown();
    // No job starts while a hold is alive (the publish worker may take one).
    JobHold hold();

    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        SchedState state;
    };
    struct KillSlot {
        std::mutex mu;
        std::optional<KillSwitch> sw;
        std::string auth_id;    // the running job's
        bool tell_end = false;  // kill_current stopped it: its end is told (Stopped)
    };

private:
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<KillSlot> current_kill_;
    ClockRef clock_;
    std::optional<KillSwitch> install_kill_;
    std::optional<spawn::JoinHandle<void>> worker_;
};

class JobHold {
public:
    explicit JobHold(std::shared_ptr<Scheduler::Shared> s) : s_(std::move(s)) {}
    JobHold(JobHold&&) noexcept = default;
    JobHold& operator=(JobHold&&) noexcept = default;
    ~JobHold();

private:
    std::shared_ptr<Scheduler::Shared> s_;
};

// The key under which the worker compares errors of consecutive jobs.
using ErrorKey = std::pair<std::optional<std::string>, std::string>;
// Sets each error's `new` flag against the previous job's errors and makes these the
// previous ones.
void mark_new_errors(std::vector<TexError>& errors, std::map<ErrorKey, unsigned>& last);

}  // namespace vornd::auth
