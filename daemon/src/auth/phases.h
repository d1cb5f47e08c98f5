// The phases of the pass loop after an engine pass, shared by its units: the analysis of
// the pass and the restarts, the aux-tool phase, the rerun decision, the DVI-route guards
// and the conversion, and the verdict.
#pragma once

#include <optional>

#include "error.h"
#include "job.h"
#include "outcome.h"
#include "toolrun.h"

namespace vornd::auth {

// What a phase tells the loop.
struct Step {
    enum Kind { Go, NextPass, EndLoop, Stop } kind = Go;
    LoopEnd end;
    std::optional<JobEnd> stop;

    static Step go() { return {}; }
    static Step next() { return {NextPass, {}, std::nullopt}; }
    static Step finish(LoopEnd e) { return {EndLoop, std::move(e), std::nullopt}; }
    static Step halt(JobEnd j) { return {Stop, {}, std::move(j)}; }
};

// Reads the pass's log and judges the pass: the pass-1 retry, failure handling, the
// best-effort snapshot, the DVI guards, retiring carried outputs, and a due restart.
Step analyse_pass(const JobCtx& ctx, JobState& st, const ToolRun& run);
void restart_from_empty(const JobCtx& ctx, JobState& st);
Step aux_tool_phase(const JobCtx& ctx, JobState& st);
Step rerun_decision(const JobCtx& ctx, JobState& st);

// The DVI route's checks of a finished pass (luatex85 with \pdfliteral, the output file,
// HarfBuzz font requests).
std::optional<JobEnd> dvi_post_pass_guards(const JobCtx& ctx, JobState& st);
// The conversion to PDF after the loop (nothing in the native route). A whole PDF is left
// as the job's made_pdf, for the job to take when it answers ok with it.
std::optional<JobEnd> convert_to_pdf(const JobCtx& ctx, JobState& st);
// Where the job's own PDF is before the job takes it: the converter's (new_pdf_path), or
// <job>.pdf that a native pass wrote.
fs::path made_pdf(const JobCtx& ctx);
std::optional<JobEnd> makeindex_step(const JobCtx& ctx, JobState& st);
// The user's error for a failed makeindex run on `idx`, from its tool log.
TexError makeindex_note(const std::string& idx, std::optional<std::int32_t> code, const fs::path& log);

// The end of a job whose build folder has no room left: infra:io with one error that names
// the folder and the system's word for it. Engines tell of a full disk only in logs on that
// disk, which it may have cut, so a pass whose result is in doubt asks the folder itself.
// Nothing while a write fits. (Every tool's run is watched for room while it runs: jobtool.h.)
std::optional<JobEnd> out_of_room(const JobCtx& ctx);
EndFail no_room_end(const fs::path& build, int err);
// no_room_end for a write of the daemon's own in the job's folders that failed (a copy into
// the build folder, beside it): the job's end when the write found no room (ENOSPC,
// EDQUOT), nothing when it failed otherwise.
std::optional<EndFail> no_room_end(const fs::path& build, const Error& failed);

// The outcome of an early end, and of a loop that ended on its own.
Result<AuthOutcome> conclude(const JobCtx& ctx, JobState& st, JobEnd end);
Result<AuthOutcome> after_loop(const JobCtx& ctx, JobState& st, const LoopEnd& end);
AuthOutcome fail_outcome(const JobCtx& ctx, const JobState& st, reasons::Reason reason, std::uint32_t passes);

// The best-effort snapshot of an errored pass that wrote its output. A copy that found no
// room (ENOSPC, EDQUOT) ends the job infra:io (no_room_end); one that failed otherwise
// leaves the pass without a snapshot, and the job goes on.
std::optional<JobEnd> take_snapshot(const JobCtx& ctx, JobState& st);

}  // namespace vornd::auth
