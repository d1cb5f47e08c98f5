#include "jobtool.h"

#include <cerrno>
#include <utility>

#include "phases.h"
#include "roomwatch.h"

namespace vornd::auth {

Result<ToolRun> run_job_tool(const JobCtx& ctx, const JobTool& tool, const std::function<void()>& at_end) {
    RunnerTiming timing = ctx.runner;
    const unsigned every = timing.watchdog_every;
    timing.watchdog_every = 1;
    unsigned polls = 0;
    // The tool writes in the build folder, and a converter's helpers (Ghostscript) in
    // the converters' temporary root.
    RoomWatch room({ctx.B, ctx.cfg.convert_tmp_root});
    const Watchdog watch = [&]() -> std::optional<std::string> {
        room.look();
        ++polls;
        if (tool.watchdog && every != 0 && polls % every == 0) return tool.watchdog();
        return std::nullopt;
    };
    std::optional<convtmp::Root> tmp;
    if (tool.private_tmp) tmp.emplace(ctx.cfg.convert_tmp_root);
    const std::function<void()> ended = [&] {
        room.look();
        if (at_end) at_end();
    };
    auto run = run_tool_inner(tool.program, tool.args, tool.cwd, tool.env, tool.deadline, ctx.kill, tool.log, watch,
                              std::nullopt, tool.kind, tmp, timing, ended);
    if (!run) return run;
    run->short_of_room = room.seen_short();
    if (tool.exit_is_errno && run->exit_code && (*run->exit_code == ENOSPC || *run->exit_code == EDQUOT))
        run->no_room = *run->exit_code;
    return run;
}

std::optional<JobEnd> disk_end(const JobCtx& ctx, JobState&, const ToolRun& run) {
    // The tool's own report names the error: a full quota leaves the volume's free space
    // as it was, so the looks cannot tell it.
    if (run.no_room) return no_room_end(ctx.B, *run.no_room);
    if (run.short_of_room) return no_room_end(ctx.B, ENOSPC);
    return std::nullopt;
}

}  // namespace vornd::auth
