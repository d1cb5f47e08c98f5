// Building and keeping the managed TeX Live tree: the tree helpers (package names of the
// local database, canonical root, platform folder, ls-R guarantee), the verdicts on the
// bootstrap's tool runs, the bootstrap steps, the reconcile of an existing tree, and the
// bootstrap run with its progress and final events.
//
// A root moves through: absent/empty -> bootstrapping (sentinel ".vorn-bootstrap-incomplete"
// written by run) -> managed (marker ".vorn-managed" written last by run). Each of the two
// goes in whole, through a temporary renamed into place, so that a run killed as it writes
// one leaves none (and a temporary the next run removes), never a cut one: a marker that
// is there was written whole. A bootstrapping root left by a failure, cancellation or
// crash is wiped by the next run; a managed root is only reconciled. run holds the install
// lock from before it looks at the root until it returns; reconcile takes it per stage.
// Progress callbacks may be called from the caller's thread and from the installer's
// progress thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "clock.h"
#include "killswitch.h"
#include "pkg.h"
#include "pkg_opts.h"
#include "toolrun.h"

namespace vornd::pkg_bootstrap {

namespace fs = std::filesystem;
using pkg::Check;
using pkg::Fail;

using pkg::find_bin_dir;
using pkg::installed_packages;
using pkg::kMarker;
inline constexpr std::string_view kSentinel = ".vorn-bootstrap-incomplete";
inline constexpr std::string_view kWorkDir = ".vorn-bootstrap.tmp";
inline constexpr std::string_view kReconcileDir = ".vorn-reconcile.tmp";
inline constexpr std::string_view kSentinelText = "bootstrap in progress; this tree may be wiped and re-bootstrapped\n";

// ---- tree helpers ----------------------------------------------------------------------------

// Whether the path is a regular file (links followed); errors count as no.
bool regular_file(const fs::path& p);
std::variant<fs::path, Fail> canonical_root(const fs::path& path);
Check ensure_ls_r(const fs::path& root, const fs::path& bin_dir, const fs::path& work_dir,
                  Clock::duration deadline, const auth::KillSwitch& kill);
Check refresh_ls_r(const fs::path& root, const fs::path& bin_dir, const fs::path& work_dir,
                   Clock::duration deadline, const pkg::InstallLock& lock, const auth::KillSwitch& kill);

// Verdicts on the bootstrap's tool runs.
Check check_tool(const Result<auth::ToolRun>& result, const fs::path& tool_log, const std::string& tool,
                 const std::string& label, bool network);
Check check_run(const auth::ToolRun& run, const fs::path& tool_log, const std::string& label,
                Clock::duration deadline);

// ---- bootstrap steps -------------------------------------------------------------------------

struct Downloading {
    std::string url;
    std::string step;
};
struct Installing {
    std::optional<std::uint64_t> count, n, total;
    std::optional<std::string> scheme, package;
    std::string step;
};
using Progress = std::variant<Downloading, Installing>;
using ProgressFn = std::function<void(const Progress&)>;

nlohmann::json progress_json(const Progress& p, const std::optional<std::string>& op_id);

bool excluded_package(std::string_view name);

std::variant<fs::path, Fail> download_and_unpack(const BootstrapOpts& o, const fs::path& work,
                                                 const fs::path& curl, const fs::path& tar,
                                                 const auth::KillSwitch& kill, const ProgressFn& progress);
Check run_install_tl(const BootstrapOpts& o, const fs::path& root, const fs::path& work, const fs::path& installer,
                     const pkg::InstallLock& lock, const auth::KillSwitch& kill, const ProgressFn& progress);
void tail_progress(const fs::path& log, const std::atomic<bool>& done, const std::string& scheme,
                   const ProgressFn& progress, std::chrono::milliseconds poll = std::chrono::milliseconds(200));
Check remove_excluded(const fs::path& tlmgr, const fs::path& root, const fs::path& log_dir,
                      const pkg::InstallLock& lock, Clock::duration bound, const auth::KillSwitch& kill);
Check install_package_list(const BootstrapOpts& o, const fs::path& root, const fs::path& work, const fs::path& tlmgr,
                           const pkg::InstallLock& lock, const auth::KillSwitch& kill, const ProgressFn& progress);
void apply_overlay(const fs::path& root, Clock::duration bound, const auth::KillSwitch& kill,
                   const pkg::InstallLock* held);

// The profile text for the installer.
std::string profile_text(const std::string& scheme, const fs::path& root);
// The installer archive's SHA-512 as the repository publishes it beside the archive.
Check verify_installer(const fs::path& archive, const fs::path& checksum_file);

// ---- reconcile and run -------------------------------------------------------------------------

struct BootstrapOutcome {
    fs::path tl_root;
    std::vector<std::string> reconciled;
    std::vector<std::string> warnings;
    std::optional<std::string> release;
    std::uint64_t ms = 0;
    bool already = false;
};
using RunResult = std::variant<BootstrapOutcome, Fail>;

RunResult reconcile(const BootstrapOpts& o, const fs::path& root, Clock::time_point start,
                    const auth::KillSwitch& kill, const ProgressFn& progress);
RunResult run(const BootstrapOpts& o, const auth::KillSwitch& kill, const ProgressFn& progress);

// Roots never built in or wiped: control characters, "/", the home and state folders.
Check refuse_root(const fs::path& root);
// The name checks shared by run and the bootstrap_tl op.
Check check_names(const std::string& scheme, const std::vector<std::string>& packages);

nlohmann::json terminal_event(const std::optional<std::string>& op_id, const RunResult& result);
std::string marker_text(const BootstrapOpts& o, const std::optional<std::string>& release);

}  // namespace vornd::pkg_bootstrap
