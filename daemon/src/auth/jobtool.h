// Every program a job runs for its document (the engine's passes, biber, bibtex,
// makeindex, the converter) runs through run_job_tool: the tool runner with the job's own
// looks at the folders its tools write, taken at every poll of every run, and the end of
// the job those looks call for (disk_end), which each caller asks right after a run it
// did not see killed.
//
// The looks are those at the room left (roomwatch.h) and at what the job's folders grew
// by, with what the run's programs hold open with no name left (writebound.h): a run that
// takes them past the job's bound, or that finds a volume of theirs short of room, is
// stopped. An engine pass stopped so, or on its deadline, is
// interrupted first and let end within a grace, for its log (kInterruptGrace); the looks
// go on meanwhile, and one that finds it writing on is the end of its grace: the folders
// grew since the interrupt by more than an engine writes as it stops, or a volume of
// theirs ran short of room. A run that ended short of success (stopped so, by the
// per-pass timeout or with the job, or short of room on the way) has what it wrote taken back
// before the job answers: the room comes back, the last good state stays.
//
// disk_end ends the job limit:file_size when the run's own writes went past the bound or
// took the room of the volume (writebound.h). Short of room otherwise (others took it),
// it ends the job with infra:io, whatever the tool's exit status: bibtex and makeindex
// exit 0 with a cut or empty output when a write of theirs fails, biber too when some
// room was left (else it exits 1, or 28), and xetex when only an \openout file could not
// be written. The next pass would read such an output as the
// document's own errors, or the job publish it as a good result. So a look that found a
// folder short of room (roomwatch.h) ends the job, and so does the tool's own report of a
// write that failed for want of room: the engine's last line of its own (roomreport.h),
// biber's exit status. A failed job publishes nothing: the last good auxiliary files stay
// published.
//
// Every run has a temporary folder of its own in the temporary root (TMPDIR, TMP and TEMP
// name it: convtmp.h), which the looks count with the job's other folders and which goes
// with the run however it ends: what the build's programs write there (a converter's
// Ghostscript, METAFONT's log as the engine's mktextfm makes a font the document names) is
// bounded as the rest of the run's writes, and left nowhere.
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
#include "writebound.h"

namespace vornd::auth {

struct JobTool {
    fs::path program;
    std::vector<std::string> args;
    fs::path cwd;
    Env env;
    Clock::duration deadline{};
    fs::path log;
    ToolKind kind = ToolKind::Other;
    Watchdog watchdog;  // the tool's own, on its own cadence
    // biber's: a Perl program that dies exits with the system's error number, so ENOSPC or
    // EDQUOT there is its report of a write that failed for want of room. Its words are
    // not: a .bib entry or a file name can put any text in them.
    bool exit_is_errno = false;
    // An engine pass, whatever its engine and kind: stopped by an interrupt first, so that
    // it writes out its log (kInterruptGrace in toolrun.h), and its log (<job>.log) kept
    // with the tool log when the run is taken back at the bound.
    bool engine_pass = false;
};

// The hold of run_job_tool's watch (WriteWatch::Still): holds the running tool's process
// group still (SIGSTOP) while a walk the volumes' use called for lasts, and lets it go on
// (SIGCONT). The group is the one the run set going and has not yet reaped (its zombie
// keeps the number), or none between runs.
WriteWatch::Still group_still(const KillSwitch& kill);

// Runs `tool` for the job; `at_end` as in run_tool_inner.
Result<ToolRun> run_job_tool(const JobCtx& ctx, const JobTool& tool, const std::function<void()>& at_end = nullptr);

// What the user is told of a run of `tool` that could not start for want of what the
// daemon gives every run: its temporary folder (convtmp::DirError: the temporary root
// cannot be written, or its volume is full) or a /dev/null for its standard input
// (spawn::NoNullDevice: an empty /dev); nothing for any other error.
std::optional<TexError> start_failure_note(const std::string& tool, const Error& error);
// The end of the job for a run of `tool` that could not start: infra:io with that note
// for want of what the daemon gives every run, else the error as it is.
JobEnd not_run_end(const std::string& tool, Error error);

// The end of the job that `run` calls for: limit:file_size when it wrote too much,
// infra:io when it went short of room otherwise or the tool reported a write that failed
// for want of room; else nothing.
std::optional<JobEnd> disk_end(const JobCtx& ctx, JobState& st, const ToolRun& run);

}  // namespace vornd::auth
