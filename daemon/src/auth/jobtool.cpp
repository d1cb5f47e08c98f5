#include "jobtool.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <utility>

#include "phases.h"
#include "roomwatch.h"
#include "text.h"
#include "writebound.h"

namespace vornd::auth {

Result<ToolRun> run_job_tool(const JobCtx& ctx, const JobTool& tool, const std::function<void()>& at_end) {
    RunnerTiming timing = ctx.runner;
    const unsigned every = timing.watchdog_every;
    timing.watchdog_every = 1;
    unsigned polls = 0;
    // The tool writes in the build folder, and a converter's helpers (Ghostscript) in
    // the converters' temporary root.
    RoomWatch room({ctx.B, ctx.cfg.convert_tmp_root});
    WriteWatch writes(ctx.write_base, ctx.B);
    const Watchdog watch = [&]() -> std::optional<std::string> {
        room.look();
        if (writes.look()) return "the job's folders grew past " + text::size_text(ctx.write_base.bound);
        ++polls;
        if (tool.watchdog && every != 0 && polls % every == 0) return tool.watchdog();
        return std::nullopt;
    };
    std::optional<convtmp::Root> tmp;
    if (tool.private_tmp) tmp.emplace(ctx.cfg.convert_tmp_root);
    const std::function<void()> ended = [&] {
        room.look();
        writes.look_at_end();
        if (at_end) at_end();
    };
    auto run = run_tool_inner(tool.program, tool.args, tool.cwd, tool.env, tool.deadline, ctx.kill, tool.log, watch,
                              std::nullopt, tool.kind, tmp, timing, ended, tool.engine_pass);
    if (!run) return run;
    run->short_of_room = room.seen_short();
    if (tool.exit_is_errno && run->exit_code && (*run->exit_code == ENOSPC || *run->exit_code == EDQUOT))
        run->no_room = *run->exit_code;
    if (writes.over()) {
        // The logs stay, cut, for the user to see what the run did.
        std::vector<fs::path> logs{tool.log};
        if (tool.engine_pass) logs.push_back(ctx.in_build(".log"));
        run->over_bound = over_bound_message(ctx.write_base.bound, tool_name(tool.program), writes.take_back(logs));
    }
    return run;
}

std::optional<JobEnd> disk_end(const JobCtx& ctx, JobState&, const ToolRun& run) {
    // A run stopped at the bound ends the job for what it wrote, even if the volume ran
    // short of room on the way.
    if (run.over_bound) {
        spdlog::error("{}", *run.over_bound);
        TexError e;
        e.message = *run.over_bound;
        return EndFail{reasons::Kind::LimitFileSize, {std::move(e)}};
    }
    // The tool's own report names the error: a full quota leaves the volume's free space
    // as it was, so the looks cannot tell it.
    if (run.no_room) return no_room_end(ctx.B, *run.no_room);
    if (run.short_of_room) return no_room_end(ctx.B, ENOSPC);
    return std::nullopt;
}

}  // namespace vornd::auth
