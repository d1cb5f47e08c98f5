// The preview warm-up: asks the preview engine for its fonts (filling the font cache; the
// engine of this build cannot list them, as only macOS's font manager does, and the step's
// failure is only reported) and runs the preview driver once on a one-page document until
// its first finished typeset (baking or checking the preview format), so the first opened
// project starts warm.
//
// State: none kept between calls. The warm-up folder "warmup" in the state directory and
// its main.tex stay and are reused. Each run_group starts one process group and two
// reader threads: the standard-error reader shares the tail queue with the caller under
// its mutex, the standard-output reader sends one End on its channel and takes the
// engine's group the driver names, as a session takes it (held under a mutex it shares
// with the caller, and by the guard); the group, and then the engine's, are SIGKILLed
// before run_group returns, whatever the outcome, and the readers then end. The warm-up
// leaves nothing running behind it, however the driver and its keeper end; killed itself,
// it leaves the rest to its guard, as a session does.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "args.h"
#include "error.h"
#include "spawn.h"

namespace vornd::warmup {

using Duration = std::chrono::steady_clock::duration;

enum class End { Done, Closed, TimedOut };

struct RunOutcome {
    std::string tail;  // the last 20 non-blank lines of standard error
    bool ok = false;   // the output closed and the process exited with status 0
    End end = End::TimedOut;
};

struct Report {
    std::variant<Duration, std::string> fonts;  // the fonts step's time, or why it failed
    Duration first_run{};
};

inline constexpr char DOCUMENT[] = "\\documentclass{article}\n\\begin{document}\nx\n\\end{document}\n";

Result<Report> run(const std::filesystem::path& driver, const std::filesystem::path& state_dir,
                   const std::optional<std::filesystem::path>& fontconfig_file, std::uint64_t epoch, Duration limit);

Result<RunOutcome> run_group(spawn::Command cmd, Duration allowed, bool first_run);

std::string with_tail(const std::string& message, const std::string& tail);

// The preview-warmup subcommand, given the arguments after its name.
Result<int> cmd_preview_warmup(const Args& args, const Io& io);

}  // namespace vornd::warmup
