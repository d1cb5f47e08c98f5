// The managed TeX Live tree: its one install lock, the reading of tlmgr's output, the
// probe of the package repository and the records of tlmgr runs that may be interrupted
// (the locked tlmgr runner that repairs them is in pkg_locked.h).
//
// State (process-wide, each list behind its own mutex, never two held together and none
// held while a process runs):
//   - repository answers: repository text -> (instant, answered). remember_answer replaces
//     the entry; an answer 60 s old counts as unknown. Written by the probe threads, by
//     answer_now and by note_contact (positive answers only).
//   - asking: repository texts whose background probe thread runs. answer_or_ask adds a
//     text and starts the thread; the thread stores its answer, then removes the text, so
//     at every moment a probe is either known to run or its answer is stored.
//   - spent: (tl-root, command key) whose repair this process has used up (note_outcome);
//     a spent command is never due again until the daemon restarts.
//   - gave up: (tl-root, package) dropped after their last repair, until gave_up reports
//     them (and forgets them).
// The record file ".vorn-install-interrupted" is rewritten only under the install lock,
// always atomically; readers take no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "clock.h"
#include "error.h"
#include "fd.h"
#include "killswitch.h"
#include "pathx.h"
#include "reasons.h"
#include "toolrun.h"

namespace vornd::pkg {

namespace fs = std::filesystem;

// A failure of the tree management: its reason code and its message.
struct Fail {
    reasons::Reason reason;
    std::string message;
    friend bool operator==(const Fail&, const Fail&) = default;
};
// Success, or a failure pair.
using Check = std::optional<Fail>;
Fail install_failed(std::string message);

inline constexpr std::string_view kLockName = ".vorn-install.lock";
inline constexpr std::string_view kRecordsName = ".vorn-install-interrupted";
// The file that marks a tree as one the daemon manages.
inline constexpr std::string_view kMarker = ".vorn-managed";

// ---- install lock -------------------------------------------------------------------------

// One held install lock. The lock belongs to the open file: it ends when the InstallLock
// is dropped, or later when a child that inherited the descriptor ends.
struct InstallLock {
    fs::path root;  // as the caller passed it
    UniqueFd file;
};

// Takes the tree's lock, polling every 100 ms until `deadline` (from the call) passes or
// the kill switch trips. The lock file is opened without following links.
Result<InstallLock> acquire_lock_unless_killed(const fs::path& root, Clock::duration deadline,
                                               const auth::KillSwitch* kill);

// The release year of the tree ("2025"), from the first line of release-texlive.txt.
std::optional<std::string> read_tree_release(const fs::path& root);
// The names of the packages the tree's local tlpdb lists.
Result<std::set<std::string>> installed_packages(const fs::path& root);
// The tree's one platform folder under bin/.
std::variant<fs::path, Fail> find_bin_dir(const fs::path& root);

// The repository text with any user and password of a URL replaced by "***", for log lines
// and messages (tool arguments keep the real text).
std::string redact_url(std::string_view text);

// ---- tlmgr output -------------------------------------------------------------------------

struct Failures {
    std::set<std::string> failed;
    std::set<std::string> download_failed;
    std::set<std::string> main_download_failed;
    std::set<std::string> not_in_repository;
    bool unattributed = false;
    bool unattributed_download = false;

    static Failures of(std::string_view output);
    friend bool operator==(const Failures&, const Failures&) = default;
};

std::string_view strip_arch_suffix(std::string_view name);
std::string tail_of(std::string_view text, std::size_t bound);
std::string failure_text(std::string_view text, std::size_t bound);
std::string failure_text_with(std::string_view text, std::size_t bound, const std::optional<std::string>& extra);
bool looks_like_repo_failure(std::string_view text);
bool looks_like_revision_skew(std::string_view text);
std::string revision_skew_message(std::string_view text);
// tlmgr's notice that it fell back to user mode: the tree is not one we manage.
bool looks_like_usermode_switch(std::string_view text);

// A tool log as text; an unreadable log counts as empty.
std::string read_log(const fs::path& p);
// A tool run's outcome in its debugging form, for messages and log lines.
std::string run_text(const Result<auth::ToolRun>& r);
std::string run_text(const auth::ToolRun& r);

// ---- repository probe ---------------------------------------------------------------------

enum class Answer : std::uint8_t { Unknown, Yes, No };

bool remote(std::string_view repo);
Answer known_answer(const std::string& repo);
void remember_answer(const std::string& repo, bool answered);
bool ask_repository(const std::string& repo);
bool answer_now(const std::string& repo);
bool answer_or_ask(const std::string& repo);
void note_contact(const std::vector<std::string>& args, const Result<auth::ToolRun>& result, const fs::path& tool_log);

// Test seams: the clock of the answers' age, and forgetting every answer.
void set_probe_clock(const Clock* clock);
void forget_answers_for_tests();

// ---- interrupted-install records ----------------------------------------------------------

struct Interrupted {
    std::vector<std::string> args;
    std::uint32_t failed = 0;
    bool waiting = false;

    // Whether the record may be repaired now; with `wait` a remote repository is asked and
    // waited for, else a background probe may start.
    bool due(const fs::path& tl_root, bool wait) const;
    friend bool operator==(const Interrupted&, const Interrupted&) = default;
};

// The repository after the first "--repository" argument, if one follows it.
std::optional<std::string> repository_arg(const std::vector<std::string>& args);
// The arguments joined by single spaces, as log lines show a command.
std::string joined_args(const std::vector<std::string>& args, std::string_view sep = " ");

// The subcommand and the operands of a tlmgr argument list.
struct Command {
    std::optional<std::string> sub;
    std::vector<std::string> operands;
    static Command of(const std::vector<std::string>& args);
};

std::vector<std::string> command_key(const std::vector<std::string>& args);
std::vector<Interrupted> read_records(const fs::path& tl_root);
void write_records(const fs::path& tl_root, const std::vector<Interrupted>& records);
std::string format_record(const Interrupted& r);
void merge_record(std::vector<Interrupted>& list, Interrupted r);
std::vector<std::string> reinstall_form(std::vector<std::string> args);
std::optional<bool> record_done(const fs::path& tl_root, const std::vector<std::string>& args);
std::set<std::string> recorded_installs(const fs::path& tl_root);
void ask_for_waiting_records(const fs::path& tl_root);

struct PendingRepairs {
    std::set<std::string> files;
    static PendingRepairs read(const fs::path& tl_root);
};

struct RunFacts {
    bool started = false;
    bool timed_out = false;
    bool repair = false;
    bool unsettled = false;
    std::uint32_t failed_before = 0;
};
void note_outcome(const fs::path& tl_root, const std::vector<std::string>& args, const RunFacts& facts,
                  const std::optional<Interrupted>& kept);
bool gave_up(const fs::path& tl_root, const std::string& package);
// Test seam: forgets every spent command and given-up package.
void forget_spent_for_tests();

using Env = std::vector<std::pair<std::string, std::string>>;

// ---- format post-action repair --------------------------------------------------------------

// What tlmgr's temporary folder is: on Linux there is no short form of a folder, so one
// whose path holds a space or a character command lines do not survive stays Unreplaced.
pathx::TempDecision tlmgr_temp_decision(const fs::path& tmp);
std::string commands_log_tail(const fs::path& root, std::uint64_t offset);
std::vector<std::string> failed_postactions(std::string_view output, std::string_view log_part);
std::vector<std::vector<std::string>> fmtutil_calls(std::string_view log_part);
bool covers_format(const std::vector<std::string>& call, std::string_view engine, std::string_view format);
// The verdict on a failed tlmgr run whose only failure is the format rebuild: nothing when
// no repair applies, Ok (repaired) or an error (failed), each with its message.
std::optional<Status> postaction_repair(const auth::ToolRun& run, const fs::path& root, std::uint64_t log_offset,
                                        std::chrono::system_clock::time_point started, const fs::path& bin_dir,
                                        Clock::duration deadline, const auth::KillSwitch& kill,
                                        const fs::path& tool_log, const InstallLock& lock);

}  // namespace vornd::pkg
