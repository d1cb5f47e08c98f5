// Package auto-install: a compile that fails on inputs the managed TeX Live tree lacks gets
// them installed (one tlmgr install per round, under the install lock) and is rerun within
// its time budget; inputs that do not stop a compile (font descriptions, bitmap fonts,
// hyphenation patterns) are installed by a follow-up round after the job reported.
//
// State of one session (InstallCtx, built by setup at open, then owned by the project's
// authoritative worker thread alone; only `kill` is shared, with the scheduler, which trips
// it at shutdown):
//   index_state  NotLoaded --first index()--> Loaded | Unavailable (never reloaded)
//   refusal      none --repeated repository failures (note_repo_failure) or a release
//                mismatch (load_index)--> set, for the context's life: no round opens
//   stash        filled by a job short of budget or killed (stash_evidence); emptied by
//                the next job's pre-round
//   followup / followup_armed
//                filled by a successful job's non-blocking evidence; emptied right after
//                the job by run_followup (success) or abandon_followup (failure)
//   last_definitive, attempted
//                written by definitive rounds (exit 0, or a failure that is neither a
//                revision skew nor an unreachable repository)
//   unmappable   only grows; skew_blocked emptied at each round start
//   exit0_rounds need -> tree stamp of its round; stamps moved past each round's own
//                changes; entries removed by abandon_followup
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "channel.h"
#include "config.h"
#include "job.h"
#include "killswitch.h"
#include "outcome.h"
#include "pkg.h"
#include "pkg_detect.h"
#include "pkg_index.h"
#include "pkg_opts.h"
#include "scheduler.h"

namespace vornd::pkg {

namespace fs = std::filesystem;
using pkg_detect::Detected;
using pkg_detect::Needs;
using TreeStamp = std::optional<std::chrono::system_clock::time_point>;

// ---- package events -------------------------------------------------------------------------

struct PkgEvent {
    struct Resolving {
        std::vector<std::string> files;
        std::uint32_t round = 0;
    };
    struct Installing {
        std::string package;
        std::uint32_t round = 0;
    };
    struct Done {
        std::vector<std::string> files;
        std::optional<std::string> package;
        std::optional<std::string> message;
        std::optional<reasons::Reason> reason;
        std::uint32_t round = 0;
        bool ok = false;
        bool continues = false;  // the round goes on with other packages
    };
    struct Index {
        std::string release, snapshot, tlpdb_sha512;
    };
    // The tree changed: the holder keeps the lock until the preview child was restarted.
    struct Installed {
        std::optional<InstallLock> lock;
    };
    // A follow-up install ended without starting a new job.
    struct FollowupEnded {};
    std::variant<Resolving, Installing, Done, Index, Installed, FollowupEnded> v;
};
using PkgSink = std::function<void(PkgEvent)>;

// ---- the session's context --------------------------------------------------------------------

struct InstallTools {
    fs::path tlmgr;
    fs::path bin_dir;
    fs::path kpsewhich;
    std::optional<fs::path> mktexlsr, curl, xz;
};

struct IndexState {
    enum class Kind : unsigned char { NotLoaded, Unavailable, Loaded } kind = Kind::NotLoaded;
    std::unique_ptr<pkg_index::FileIndex> index;
    std::set<std::string> packages;
};

enum class RoundOutcome : std::uint8_t { TreeChanged = 0, NothingNew = 1, Stopped = 2 };

// One planned package: the verify files and the wire names of the detections mapped to it.
struct PkgPlan {
    std::vector<std::string> verify_files;
    std::vector<std::string> inputs;
};

struct Resolution {
    std::string package;
    std::optional<std::string> verify_file;
};

// What a round reports through: the job's progress phases (absent for a follow-up round)
// and the package events.
struct RoundSinks {
    auth::Progress progress;
    PkgSink events;
};

struct InstallCtx {
    AutoInstallOpts opts;
    InstallTools tools;
    fs::path tl_root;
    fs::path state_dir;
    std::optional<std::string> release;
    IndexState index_state;
    pkg_detect::List stash;
    pkg_detect::List followup;
    bool followup_armed = false;
    std::optional<std::set<std::string>> last_definitive;
    std::optional<std::string> skew_message;
    std::optional<Fail> refusal;
    std::set<Needs> unmappable;
    std::set<Needs> skew_blocked;
    std::set<std::string> attempted;
    std::map<Needs, TreeStamp> exit0_rounds;
    auth::KillSwitch kill;
    std::uint32_t repo_failures = 0;
    bool repo_failed_this_round = false;
    // Test seam: the job clock of run_job_with_install (the system clock when null).
    const Clock* clock = nullptr;

    // Repository trouble: counted once per round; at the limit auto-install is refused.
    void note_repo_failure(const std::string& text);

    // The file index (loaded on first use).
    const pkg_index::FileIndex* index(const PkgSink& sink);
    IndexState load_index(const PkgSink& sink);
    std::optional<std::string> fetch_index(const std::string& url);
    std::optional<std::string> read_index_file(const fs::path& path);
    std::optional<std::string> xz_decompress(const fs::path& path);

    // Resolution.
    bool file_resolves(const std::string& name, const fs::path& log_dir);
    bool already_resolves(const std::string& name, const fs::path& log_dir, std::optional<PendingRepairs>& pending);
    void normalize_babel(pkg_detect::List& detections, const fs::path& log_dir, const PkgSink& sink);
    // In-place filters: true keeps the item.
    bool keep_unresolved(const Detected& d, const fs::path& log_dir, std::optional<PendingRepairs>& pending,
                         pkg_detect::List& dropped);
    bool keep_unsettled(const Detected& d, const TreeStamp& stamp, const PendingRepairs& pending_files);
    std::optional<Resolution> resolve(const Detected& d, const fs::path& log_dir, const PkgSink& sink);
    std::optional<std::pair<std::string, std::string>> search_fallback(const std::string& pattern,
                                                                       const std::vector<std::string>& candidates,
                                                                       const Needs& needs, const fs::path& log_dir);
    bool installable_by_index(const Detected& d, const PkgSink& sink);

    // Install rounds.
    RoundOutcome install_round(const pkg_detect::List& detections, std::uint32_t round, const fs::path& log_dir,
                               const RoundSinks& sinks);
    RoundOutcome install_round_body(const pkg_detect::List& detections, std::uint32_t round,
                                    const fs::path& log_dir, const RoundSinks& sinks);
    std::map<std::string, bool> verify_plan(const std::map<std::string, PkgPlan>& plan,
                                            const std::set<std::string>& gave_up_set, const fs::path& log_dir);
    std::set<std::string> installed_set(const std::vector<std::string>& packages, const fs::path& log_dir);
    void ensure_ls_r(const fs::path& log_dir);
    // Moves the stamps of exit0_rounds past a round's own changes.
    void move_stamps(const TreeStamp& before, const TreeStamp& after);

    // Jobs.
    void abandon_followup();
    void stash_evidence(const pkg_detect::List& list);
};

// The repository failures after which auto-install is refused for the session.
inline constexpr std::uint32_t kRepoFailureLimit = 2;

Check validate_tree(const fs::path& root);
std::variant<InstallCtx, Fail> setup(const AutoInstallOpts& opts, const fs::path& engine,
                                     const std::optional<fs::path>& kpsewhich, const fs::path& state_dir);
TreeStamp tree_stamp(const fs::path& root);
// A file's modification time to the nanosecond; nothing when it cannot be read.
TreeStamp file_mtime(const fs::path& p);

// Where the index lives: the option, else beside the repository's package database.
std::string index_location(const AutoInstallOpts& opts);
// The 16-hex-digit cache key of an index URL (SipHash-1-3, keys 0, over the URL and 0xFF).
std::string cache_key(std::string_view url);

// Evidence that TeX does not print into its log.
void collect_missfont(pkg_detect::List& out, const fs::path& dir_a, const fs::path& dir_b);
void collect_blg(pkg_detect::List& out, const fs::path& dir, const std::optional<std::string>& wanted);
std::optional<std::pair<std::string, std::string>> choose_owner(const std::string& pattern,
                                                                std::vector<std::pair<std::string, std::string>> matches);
// A repository search pattern for one literal file name.
std::string search_escape(std::string_view name);
// Rewrites bitmap-font items to the map files that give them outlines, dropping the rest.
void normalize_bitmap_fonts(pkg_detect::List& list);

// ---- jobs ---------------------------------------------------------------------------------------

inline constexpr std::uint32_t kSafetyBound = 50;
inline constexpr const char* kNoteInstalledNoTime =
    "Missing packages were installed, but the job's time budget ran out before a compile with them could finish; "
    "compile again to use them.";
inline constexpr const char* kNoteNextCompileFirst =
    "The job's time budget ran short before an install round for the missing inputs could run; the next compile "
    "runs it first.";

using JobRun = std::function<Result<auth::AuthOutcome>(const auth::AuthConfig&, const auth::KillSwitch&,
                                                       const auth::Progress&, const std::optional<fs::path>&)>;

Result<auth::AuthOutcome> run_job_with_install(const auth::AuthConfig& config, InstallCtx& ctx,
                                               const auth::KillSwitch& kill, const auth::Progress& progress,
                                               const std::optional<fs::path>& shiplog, const PkgSink& sink,
                                               const JobRun& runner);
bool run_followup(const auth::AuthConfig& config, InstallCtx& ctx, const PkgSink& sink);
auth::AuthOutcome with_note(auth::AuthOutcome outcome, const char* note);

// The scheduler's hooks for a session with auto-install: every job through
// run_job_with_install, then run_followup or abandon_followup; package events go out as
// scheduler events of the job. The context is used by the worker thread only.
auth::JobHooks job_hooks(std::shared_ptr<InstallCtx> ctx, Sender<auth::SchedEvent> events);

}  // namespace vornd::pkg
