#include "jobtool.h"

#include <signal.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "phases.h"
#include "roomwatch.h"
#include "text.h"
#include "writebound.h"

namespace vornd::auth {

namespace {

// Whether a run ended short of success: stopped (by the per-pass timeout, a watchdog, the
// bound, a volume short of room, or with the job) or short of room on the way.
bool ended_short(const ToolRun& run) {
    return run.timed_out || run.killed || run.tripped || run.short_of_room || run.no_room;
}

// What the job's folders may grow by after an engine pass is interrupted without its being
// taken to write on: an engine that stops on the interrupt writes out its log's last lines,
// a few KiB, and closes its files (a PDF with the fonts it used).
std::uint64_t grace_slack(std::uint64_t bound) { return std::max<std::uint64_t>(1 << 20, bound / 64); }

// During an interrupted pass's grace, a walk at least this many polls apart (some 100 ms at
// the 5 ms poll): another writer's removals on a volume of the folders can hide their growth
// from its use for the whole grace.
constexpr unsigned kGraceWalkEvery = 20;

// Whether a volume of the job's folders is short of room: the look that first finds one so
// has the watch look at what the run's programs hold with no name left, while they still
// hold it (it goes with them as they are stopped).
bool found_short(RoomWatch& room, WriteWatch& writes) {
    const bool seen = room.seen_short();
    if (!room.look()) return false;
    if (!seen) writes.ran_short();
    return true;
}

// The check of an engine pass's grace (GraceCheck): an interrupted pass that writes on (a
// document's Lua in a loop never looks at the interrupt) is killed at once rather than let
// write for the whole grace, when the folders grew by more than the slack since the
// interrupt, or a volume of theirs that had room then ran short. No walk as the interrupt
// goes out, which far down many folders would let the pass write on while it lasts: what
// the folders may hold then at most. Then at every poll a look at the files the watch
// follows, which alone may show the pass writing on, and at the volumes, and a walk when
// their use rose by the slack past what those files grew by, or kGraceWalkEvery polls
// went by.
GraceCheck writing_on(RoomWatch& room, WriteWatch& writes, std::uint64_t bound, std::string tool) {
    struct AtInterrupt {
        std::optional<std::uint64_t> held;
        bool was_short = false;
        unsigned polls = 0;  // since the interrupt
    };
    return [&room, &writes, slack = grace_slack(bound), tool = std::move(tool), at = AtInterrupt{}]() mutable {
        if (!at.held) {
            at.was_short = found_short(room, writes);
            at.held = writes.held_at_stop();
            return false;
        }
        const bool ran_short = !at.was_short && found_short(room, writes);
        const std::uint64_t rise = ++at.polls % kGraceWalkEvery == 0 ? 0 : slack;
        if (!ran_short && !writes.grew_on(slack) && writes.held_now(rise) <= *at.held + slack) return false;
        spdlog::info("{} wrote on after its interrupt: killed", tool);
        return true;
    };
}

}  // namespace

WriteWatch::Still group_still(const KillSwitch& kill) {
    return [&kill](bool still) {
        if (const pid_t group = kill.current_group(); group > 0) kill_group(group, still ? SIGSTOP : SIGCONT);
    };
}

Result<ToolRun> run_job_tool(const JobCtx& ctx, const JobTool& tool, const std::function<void()>& at_end) {
    RunnerTiming timing = ctx.runner;
    const unsigned every = timing.watchdog_every;
    timing.watchdog_every = 1;
    unsigned polls = 0;
    // The tool writes in the build folder, and in its temporary folder in the temporary
    // root: a converter's helpers (Ghostscript), METAFONT as the engine's mktextfm runs it.
    RoomWatch room({ctx.B, ctx.cfg.convert_tmp_root.path()});
    // The logs stay, cut, at a take-back, for the user to see what the run did.
    std::vector<fs::path> logs{tool.log};
    if (tool.engine_pass) logs.push_back(ctx.in_build(".log"));
    WriteWatch writes(ctx.write_base, std::move(logs), group_still(ctx.kill),
                      [&kill = ctx.kill] { return kill.current_group(); });
    const Watchdog watch = [&]() -> std::optional<std::string> {
        // Short of room the job answers for it whatever the tool does (disk_end), and its
        // writes could only fail from here: stopped now, the run gives the room back sooner.
        if (found_short(room, writes)) return "a volume of the job's folders ran short of room";
        if (writes.look()) return "the job's folders grew past " + text::size_text(ctx.write_base.bound);
        ++polls;
        if (tool.watchdog && every != 0 && polls % every == 0) return tool.watchdog();
        return std::nullopt;
    };
    // The run's own temporary folder, which the looks count and which goes with the run.
    const convtmp::Root& tmp = ctx.cfg.convert_tmp_root;
    const std::function<void()> ended = [&] {
        room.look();
        writes.look_at_end();
        if (at_end) at_end();
    };
    auto run =
        run_tool_inner(tool.program, tool.args, tool.cwd, tool.env, tool.deadline, ctx.kill, ctx.log_at(tool.log),
                       watch, std::nullopt, tool.kind, tmp, timing, ended, tool.engine_pass,
                       writing_on(room, writes, ctx.write_base.bound, tool_name(tool.program)));
    if (!run) return run;
    run->short_of_room = room.seen_short();
    if (tool.exit_is_errno && run->exit_code && (*run->exit_code == ENOSPC || *run->exit_code == EDQUOT))
        run->no_room = *run->exit_code;
    if (ended_short(*run) || writes.over()) {
        // Judged before the take-back gives the room back: whose writes took it.
        const bool filled = !writes.over() && run->short_of_room && writes.took_the_room();
        const auto written = writes.take_back({});
        const std::string name = tool_name(tool.program);
        if (writes.over())
            run->wrote_too_much = over_bound_message(ctx.write_base.bound, name, written);
        else if (filled)
            run->wrote_too_much = filled_volume_message(name, written);
    }
    return run;
}

std::optional<TexError> start_failure_note(const std::string& tool, const Error& error) {
    TexError e;
    if (error.find<convtmp::DirError>())
        e.message = "vornd could not create a temporary folder for " + tool + " (" + error.chain_text() + ")";
    else if (error.find<spawn::NoNullDevice>())
        e.message = "vornd could not start " + tool + " (" + error.chain_text() + ")";
    else
        return std::nullopt;
    return e;
}

JobEnd not_run_end(const std::string& tool, Error error) {
    auto e = start_failure_note(tool, error);
    if (!e) return EndError{std::move(error)};
    spdlog::error("{}", e->message);
    return EndFail{reasons::Kind::InfraIo, {std::move(*e)}};
}

std::optional<JobEnd> disk_end(const JobCtx& ctx, JobState&, const ToolRun& run) {
    // A run that wrote too much ends the job for what it wrote, even if the volume ran short
    // of room on the way.
    if (run.wrote_too_much) {
        spdlog::error("{}", *run.wrote_too_much);
        TexError e;
        e.message = *run.wrote_too_much;
        return EndFail{reasons::Kind::LimitFileSize, {std::move(e)}};
    }
    // The tool's own report names the error: a full quota leaves the volume's free space
    // as it was, so the looks cannot tell it.
    if (run.no_room) return no_room_end(ctx.B, *run.no_room);
    if (run.short_of_room) return no_room_end(ctx.B, ENOSPC);
    return std::nullopt;
}

}  // namespace vornd::auth
