// One authoritative job as the pass loop and its phases share it: the fixed context of
// the job (configuration, route, paths, environments, clock, kill switch) and the state
// the loop keeps from pass to pass.
//
// State of one job (worker thread only; nothing here is shared or locked):
//   pass n counts every engine pass from 1; restart_base is the pass of the last restart
//   (or of the pass-1 retry), from which the rerun cap counts. The pass-1 retry and the
//   restart from an empty family each happen at most once per job; both reset the
//   checksum history and the tool memos and take the carried tool files afresh.
//   snapshot/snapshot_pass: the best-effort copy of the latest errored pass that wrote
//   its output (best_effort_snapshot_dir, beside the build folder), gone by the job's
//   answer whatever it is; be_errors are that pass's errors, cleared by a clean pass.
//   Every phase ends the job by returning a JobEnd; the loop turns it into the verdict.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "carried.h"
#include "clock.h"
#include "config.h"
#include "error.h"
#include "killswitch.h"
#include "logfacts.h"
#include "outcome.h"
#include "reasons.h"
#include "sys.h"
#include "toolrun.h"
#include "writebound.h"

namespace vornd::auth {

namespace fs = std::filesystem;

enum class Route { Xdv, Dvi, Native };

using Progress = std::function<void(const std::string&)>;
using Env = std::vector<std::pair<std::string, std::string>>;

// Bounds and timings a test may shorten.
struct JobTiming {
    ClockRef clock;  // the system clock when null
    RunnerTiming runner;
};

struct JobCtx {
    const AuthConfig& cfg;
    int mode = 2;
    Route route = Route::Xdv;
    std::string engine;  // "xelatex", "pdflatex", "dvilualatex" or, natively, the kind's name
    const KillSwitch& kill;
    const Progress& progress;
    std::optional<fs::path> shiplog;
    ClockRef clock;
    RunnerTiming runner;
    Clock::time_point start;

    fs::path B, R, P;  // build folder, root file's folder, project root (real paths)
    fs::path O;        // the daemon's own folder beside B (owndir.h): tool logs, the converter's PDF
    std::string rel;   // R relative to P, "" at the top
    std::string job;   // the job's base name
    Env base_env, tex_env;
    std::string bib_search;          // BIBINPUTS as seen from B
    std::vector<fs::path> bib_dirs;  // R, then P when it differs
    WriteBase write_base;            // what the job's folders held as the passes began

    const char* out_ext() const { return route == Route::Xdv ? "xdv" : "pdf"; }
    // The remaining job time (zero when spent).
    Clock::duration remaining() const;
    // min(pass timeout, remaining job time).
    Clock::duration deadline() const;
    fs::path in_build(const std::string& suffix) const { return B / (job + suffix); }
    // Where a run's log goes: one in O through O's descriptor, O made real below P first.
    ToolLog log_at(const fs::path& log) const;
    std::uint64_t wall_ms() const;
};

// How a phase ends the job early.
struct EndKilled {};
struct EndTimeout {
    std::string stage;
};
struct EndFail {
    reasons::Reason reason;
    std::vector<TexError> errors;
};
struct EndError {
    Error error;
};
struct EndFallback {
    reasons::FallbackCause cause;
    std::optional<ConvertFailure> convert_failure;
};
using JobEnd = std::variant<EndKilled, EndTimeout, EndFail, EndError, EndFallback>;

// How the pass loop ended when it ended on its own.
struct LoopEnd {
    bool converged = false;
    std::optional<std::string> non_convergence;
    std::optional<BeFallback> be;
};

struct IgnoredBbl {
    std::string name, found, expected;
};

struct JobState {
    std::uint32_t n = 0;
    std::uint32_t restart_base = 0;
    bool last_failed = false;
    bool retry_done = false;
    bool restarted = false;
    bool snapshot = false;
    std::optional<std::uint32_t> snapshot_pass;
    bool luatex85_done = false;
    std::optional<std::vector<TexError>> be_errors;
    std::uint64_t prev_sum = 0;
    std::vector<std::uint64_t> history;
    std::optional<std::uint64_t> last_sum;  // the rerun decision's family checksum
    CarriedToolFiles carried;
    Discards discards;
    std::vector<PassInfo> pass_log;
    LogFacts log;  // what the latest pass's TeX log says

    // Bibliography (bibtex and biber).
    std::map<std::string, std::uint64_t> bib_ran, bib_settled;
    std::map<std::string, TexError> bib_notes;
    bool bib_skipped = false;
    std::vector<BibToolFailure> bib_failures;
    std::optional<std::string> bib_tool;
    std::map<std::string, IgnoredBbl> ignored_bbls;
    bool closure_reported = false;
    bool bib_ran_this_pass = false;
    std::optional<std::optional<std::string>> biblatex_version;  // learned at most once

    // Index and glossary.
    std::map<std::string, std::uint64_t> makeindex_memo;
    std::map<std::string, TexError> index_notes;
    bool glossary_noted = false;

    std::vector<std::string> aux_tools, reused;
    std::optional<std::vector<fs::path>> tree_files;  // kpathsea files, asked once per job

    // Conversion.
    std::optional<sys::unix::FileStatus> pdf_before_pass;  // <job>.pdf as a DVI pass found it
    std::optional<std::pair<std::vector<std::uint8_t>, bool>> feed;
    bool converted = false;
    bool restored = false;
    // The converter could not run (no temporary folder could be made for it): the job
    // built nothing, whatever its answer's code says (auth:latex_error, the compile's
    // errors first, after an errored pass).
    bool converter_not_run = false;

    void add_aux_tool(const std::string& t);
    // Empties the memos of bibliography and index runs (pass-1 retry).
    void forget_tool_memos();
};

// The timeout rule's deadline check for a program about to run: an end when no time is left.
std::optional<JobEnd> time_left_or_end(const JobCtx& ctx, const std::string& stage);

// A file name made safe for a tool log name ("/" and "%" percent-encoded).
std::string log_name_part(std::string_view s);

}  // namespace vornd::auth
