// The entry of one authoritative job: the engine route (XDV for xelatex, DVI for the
// lualatex kind and, when enabled, pdflatex, else the native PDF mode), the native re-run
// when the DVI route gives up, the session's sticky native mode with its un-latch, and
// the stamps on the outcome (engine, route, fall-back reason, warm-seed key).
#pragma once

#include <filesystem>
#include <optional>

#include "config.h"
#include "error.h"
#include "job.h"
#include "killswitch.h"
#include "outcome.h"

namespace vornd::auth {

Result<AuthOutcome> run_job(const AuthConfig& cfg, const KillSwitch& kill, const Progress& progress,
                            const std::optional<std::filesystem::path>& shiplog, const JobTiming& timing = {});

}  // namespace vornd::auth
