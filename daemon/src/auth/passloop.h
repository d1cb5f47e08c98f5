// One authoritative job in one engine route: prepare build.tmp, run the engine pass after
// pass with the aux tools between passes until the document settles, convert DVI or XDV
// output to PDF, and return the verdict. Runs on the project's worker thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "error.h"
#include "job.h"
#include "killswitch.h"
#include "outcome.h"

namespace vornd::auth {

namespace fs = std::filesystem;

// Modes: 2 the XDV route (xelatex), 0 the DVI route of pdflatex, 1 that of dvilualatex,
// 4 the engine's native PDF mode. Other values act as the DVI route (odd: dvilualatex).
// Returns the outcome, a FallbackNeeded error (the DVI route gave up), or another error.
Result<AuthOutcome> run_job_mode(const AuthConfig& cfg, int mode, const KillSwitch& kill, const Progress& progress,
                                 const std::optional<fs::path>& shiplog, const JobTiming& timing = {});

// The route and the engine name a mode stands for.
Route route_of(int mode);
std::string engine_of(const AuthConfig& cfg, int mode);

// The engine's program and arguments for every pass of the job.
std::pair<fs::path, std::vector<std::string>> pass_command(const JobCtx& ctx);

// The runaway guard of a DVI-route pass: a reason when the log's tail shows a page number
// above the ceiling.
std::optional<std::string> runaway_guard(const fs::path& log, std::uint64_t ceiling);

// The 229-character Lua prelude of native lualatex passes.
extern const char* const kLuaTrailerPrelude;

}  // namespace vornd::auth
