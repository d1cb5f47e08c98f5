// The tool runner: every outside program the daemon must wait for runs through
// run_tool_inner, in a process group of its own that ends with it (what the program left
// running there is killed as it is found ended, before the run returns), with standard
// output and error in one
// tool log, an explicit environment, an optional private temporary folder, and a stop on
// its deadline, on a watchdog's request or when its kill switch trips (an engine pass is
// interrupted first, for its log: kInterruptGrace). A TeX pass's
// standard error reaches the log through a relay that tells the engine's own lines from
// its children's (errrelay.h), for the engine's report of a write that failed for want of
// room (roomreport.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clock.h"
#include "convtmp.h"
#include "error.h"
#include "killswitch.h"
#include "pathx.h"

namespace vornd::auth {

struct ToolRun {
    std::optional<std::int32_t> exit_code;  // a normal exit's status byte only
    bool timed_out = false;                 // the deadline passed and the group was killed
    bool killed = false;                    // the kill switch was tripped after the end
    std::uint64_t ms = 0;                   // from just before the start to just after the end
    std::optional<std::string> tripped;     // the watchdog's reason when it stopped the tool
    // A TeX pass (not LuaTeX's, passloop.cpp): ENOSPC or EDQUOT when the last line the
    // engine's own process wrote on its standard error reports a write that failed for
    // want of room (roomreport.h); its children's words never count. A job's tool whose
    // exit status is the system's error (biber, jobtool.h): that status when it is one of
    // those two.
    std::optional<int> no_room;
    // A job's tool only (jobtool.h): a look at the job's folders while it ran or as it
    // ended found one short of room (roomwatch.h).
    bool short_of_room = false;
    // A job's tool only (jobtool.h): what the user is told when the run was stopped for
    // writing too much: for growing the job's folders past the job's bound on what its
    // tools write, or for running a volume of theirs out of room (writebound.h); what it
    // wrote is taken back by then.
    std::optional<std::string> wrote_too_much;
    std::optional<pathx::TempDecision> tlmgr_temp;  // filled by the tlmgr runner only
    std::optional<Status> postaction_repair;        // filled by the tlmgr runner only
};

// A program that could not be started (missing, not executable, ...): the payload of the
// error "spawning \"<bin>\"" whose cause is the system error.
struct NotStarted {
    std::filesystem::path bin;
    int source = 0;
};

// What the tool is. A TexPass's standard error is relayed (see ToolRun::no_room); the
// other kinds write both streams straight into the tool log.
enum class ToolKind : std::uint8_t { TexPass = 0, Converter = 1, Other = 2 };

using Watchdog = std::function<std::optional<std::string>()>;

// Where a run's log goes: `path`, made afresh for each run (pathx::create_fresh_at), so a
// link at its name is removed, never followed. With `base` (a log in the daemon's own
// folder: `base` the mirror), the log's folder is first made real below `base`
// (pathx::real_dir_below: a link in its place replaced), and the log is made through its
// descriptor.
struct ToolLog {
    ToolLog(std::filesystem::path p) : path(std::move(p)) {}  // NOLINT(google-explicit-constructor)
    ToolLog(const char* p) : path(p) {}                       // NOLINT(google-explicit-constructor)
    ToolLog(std::filesystem::path p, std::filesystem::path b) : path(std::move(p)), base(std::move(b)) {}
    std::filesystem::path path;
    std::filesystem::path base;

    Result<UniqueFd> create() const;
};

// How long an engine pass stopped on its deadline or by its watchdog may take to end after
// SIGINT before its group is killed. TeX Live's engines keep their log in a stdio buffer,
// so a SIGKILL leaves it cut or empty; SIGINT (with no terminal to ask, in nonstopmode)
// makes them stop on "! Interruption." and write out the log whole, within some 40 ms.
// SIGTERM and SIGHUP end them without that. An engine waiting on a child of the
// restricted \write18 ignores SIGINT meanwhile, and one running a document's Lua in a loop
// never looks at it, so the kill still comes after the grace, or sooner when the caller's
// GraceCheck says the pass goes on doing what it was stopped for.
inline constexpr std::chrono::milliseconds kInterruptGrace{1000};

// Asked as an engine pass is interrupted and then at every poll of its grace: whether to
// kill its group at once rather than wait out the grace. A pass that writes without end in
// a document's Lua ignores the interrupt, and would write on for the whole grace (hundreds
// of MB a second, more than a GB on a fast volume). The first call comes right after the
// interrupt is sent, so a check that measures from there takes its start then.
using GraceCheck = std::function<bool()>;

// Poll timings; tests shorten them.
struct RunnerTiming {
    std::chrono::milliseconds poll{5};
    unsigned watchdog_every = 400;  // polls between watchdog calls
    Clock::duration sweep = std::chrono::seconds(2);
    const Clock* clock = nullptr;   // the system clock when null
};

// `at_end`, when given, is called once the program has ended or been stopped, while its
// private temporary folder is still there: what the program's files take is still taken.
// With `interrupt_first` (an engine pass), a stop on the deadline or by the watchdog sends
// SIGINT to the group and gives the program kInterruptGrace to end before the group is
// killed, or less when `in_grace` says so; the kill switch kills at once whatever these say.
Result<ToolRun> run_tool_inner(const std::filesystem::path& program, const std::vector<std::string>& args,
                               const std::filesystem::path& cwd,
                               const std::vector<std::pair<std::string, std::string>>& env, Clock::duration timeout,
                               const KillSwitch& kill, const ToolLog& log_path, const Watchdog& watchdog = nullptr,
                               std::optional<int> keep_fd = std::nullopt, ToolKind kind = ToolKind::Other,
                               const std::optional<convtmp::Root>& private_tmp_root = std::nullopt,
                               const RunnerTiming& timing = {}, const std::function<void()>& at_end = nullptr,
                               bool interrupt_first = false, const GraceCheck& in_grace = nullptr);

// Turns a NotStarted failure into a run without exit code whose log holds the one line
// "<name> could not be started: <error>"; everything else passes through.
Result<ToolRun> started_or_failed(Result<ToolRun> result, const std::string& name, const ToolLog& log_path);

// Classifies a failed start: resource exhaustion, a /dev/null that cannot be opened
// (spawn::NoNullDevice) and errors without a system code stay a plain "spawning" error;
// every other system error becomes a NotStarted.
Error spawn_error(const std::filesystem::path& program, const Error& error);

// The program's display name: its last path component, as text.
std::string tool_name(const std::filesystem::path& program);

}  // namespace vornd::auth
