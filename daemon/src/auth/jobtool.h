// Every program a job runs for its document (the engine's passes, biber, bibtex,
// makeindex, the converter) runs through run_job_tool: the tool runner with the job's own
// looks at the folders its tools write, taken at every poll of every run, and the end of
// the job those looks call for (disk_end), which each caller asks right after a run it
// did not see killed.
//
// The looks are those at the room left (roomwatch.h) and at what the job's folders grew
// by (writebound.h): a run that takes them past the job's bound is stopped, what it wrote
// taken back, and disk_end ends the job limit:file_size.
//
// The tool's own watchdog (the DVI route's runaway guard) keeps its cadence: it is called
// every RunnerTiming::watchdog_every polls, as run_tool_inner would call it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "job.h"
#include "toolrun.h"

namespace vornd::auth {

struct JobTool {
    fs::path program;
    std::vector<std::string> args;
    fs::path cwd;
    Env env;
    Clock::duration deadline{};
    fs::path log;
    ToolKind kind = ToolKind::Other;
    Watchdog watchdog;         // the tool's own, on its own cadence
    bool private_tmp = false;  // a private temporary folder under the converters' root
};

// Runs `tool` for the job; `at_end` as in run_tool_inner.
Result<ToolRun> run_job_tool(const JobCtx& ctx, const JobTool& tool, const std::function<void()>& at_end = nullptr);

// The end of the job that what the job's looks saw during `run` calls for, or nothing.
std::optional<JobEnd> disk_end(const JobCtx& ctx, JobState& st, const ToolRun& run);

}  // namespace vornd::auth
