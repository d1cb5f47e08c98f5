// The one open project of the daemon and its preview child, `quarvelle-headless`.
//
// States of the child (field `child_`):
//   NoChild   no TexChild: before the first spawn, after kill_child, after a failed spawn
//             that had no earlier child.
//   Starting  spawn_child steps up to the re-prime: the TexChild exists, its stdin is
//             Direct and only the spawning (main) thread writes to it.
//   Running   stdin is Writer: commands are queued to "vornd-qvl-stdin" in send order.
//   InputGone the writer hit a write error (gone flag) or never started (Gone): every
//             send fails until the next spawn.
//   Ended     kill_child or a new spawn hands the process group to the reaper; the old
//             readers end at end of file and their late lines carry the old key.
// Transitions: spawn_child (NoChild/Running/... -> Starting -> Running), TexChild's
// writer failing (Running -> InputGone), kill_child (any -> NoChild).
//
// Invariants:
//   - `incarnation_` only grows: raised by every spawn attempt that passes its checks
//     and by every kill_child that ends a child. Readers stamp messages with the key
//     they were started with, so the event loop drops an ended child's late lines.
//   - `sent_` counts the command lines the current child has been given; a command's
//     sequence number is `sent_` right after it. The driver's "changes-seen" reports how
//     many lines it read, so `acked_seq_ >= n` means command n reached it.
//   - `vfs_open_` names exactly the files the current child holds through "open" /
//     "open-base64"; it is emptied at every spawn and refilled by the re-prime.
//   - Only valid command arrays are sent, one per line: the driver counts every line.
//
// Threads: the Project lives on the event loop's thread and is touched only there.
// Each child has two "vornd-fast" readers (stdout: parse and send Msg::Tex with the key;
// stderr: log and keep the 40-line tail under its mutex) and one "vornd-qvl-stdin"
// writer that owns the input pipe. The writer and the main thread share only the
// atomic `gone` flag and the channel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "auxview.h"
#include "boundedlog.h"
#include "channel.h"
#include "clientmarks.h"
#include "clock.h"
#include "convtmp.h"
#include "error.h"
#include "family.h"
#include "figtmp.h"
#include "mirror.h"
#include "msg.h"
#include "programs.h"
#include "project_msg.h"
#include "qvsys/owned_group.h"
#include "raster.h"
#include "reasons.h"
#include "spawn.h"

namespace vornd::project {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using reasons::Reason;

inline constexpr std::size_t kSmallBinaryMax = 5'242'880;  // 5 MiB: the VFS takes no larger binary
inline constexpr std::size_t kStderrTailLines = 40;
inline constexpr std::size_t kStderrLineKeep = 4096;  // the driver echoes input on stderr

struct ProjectDirs {
    std::string project_id;
    std::string root;  // the root .tex, relative to the mirror
    fs::path mirror, build, build_tmp, rasters, synctex, stream;
    std::optional<convtmp::Root> convtmp_root;
    // The preview driver's, beside the converters' root (convtmp.h).
    std::optional<convtmp::Root> preview_tmp_root;
    // What staging makes in the mirror while an authoritative job runs there: shared with
    // the job, which never takes it back with what a stopped run made (hostwrites.h).
    std::shared_ptr<mirror::HostWrites> host_writes = std::make_shared<mirror::HostWrites>();
    // The folder part of `root` ("" when it has none).
    std::string root_dir() const;
};

// One file of a stage batch: a path and exactly one of text or base64.
struct StageFile {
    std::string path;
    std::optional<std::string> text;
    std::optional<std::string> base64;
};

struct StageRejected {
    std::string message;
    std::vector<std::string> paths;
    Reason reason;
    static StageRejected conflict(const mirror::PathConflict& c);
};

struct StageOutcome {
    std::uint64_t staged = 0;
    bool large_binary = false;
    bool forgot = false;
};

struct DroppedFigure {
    std::string reason;
    std::uint32_t gen = 0;
    bool is_font = false;
};

struct Delivery {
    raster::PageSlot slot;  // without its previous file; delivered as it was before
};

// An op-less page the viewer already shows from the authoritative road: not sent.
struct Suppressed {};

struct Verdict {
    Reason reason;
    json detail;
};

// The group a preview driver names for its engine's processes (its "engine-group" line),
// led by a keeper of the driver's and so outside the driver's own group: taken only when
// proven led by a child of `driver`, which must be the caller's unreaped child
// (qv::OwnedGroup::adopt), and handed to the guard with it, so that it ends with the caller
// should the keeper have been killed first; null, with a warning, when not proven.
std::shared_ptr<qv::OwnedGroup> hold_engine_group(pid_t group, pid_t driver);
// Ends a group hold_engine_group took, through its proof (its keeper ends it as the driver
// ends; this makes sure of it, and ends the engines of a keeper killed first), within
// reap::kSweepLimit; off the guard's list once it has ended (kept there while a member
// holds out).
void end_engine_group(qv::OwnedGroup& group);

// The last lines a child wrote to standard error.
struct StderrTail {
    std::mutex mu;
    std::deque<std::string> lines;
    void push(std::string line);
    std::vector<std::string> snapshot();
};

class TexChild {
public:
    struct Writer {
        Sender<std::string> tx;
        std::shared_ptr<std::atomic<bool>> gone;
    };
    struct Gone {};
    using Stdin = std::variant<UniqueFd, Writer, Gone>;  // UniqueFd: Direct

    Stdin stdin_;
    std::optional<figtmp::Owner> owner;
    // The driver's temporary folder (convtmp.h), removed once its group is reaped.
    std::optional<convtmp::PrivateTmp> tmp;
    std::optional<spawn::Child> process;
    pid_t pgid = 0;
    // The group of the engine's processes, led by the driver's keeper, as the daemon proved
    // it when the driver named it (null: not named, or not proven). Its number is another's
    // once the keeper and the engines are gone, which the driver alone reaps: it is stopped,
    // continued and swept only through this proof (qvsys/owned_group.h).
    std::shared_ptr<qv::OwnedGroup> engine_group;

    TexChild() = default;
    // A moved-from child holds nothing, so its destructor neither signals nor reaps.
    TexChild(TexChild&& o) noexcept
        : stdin_(std::exchange(o.stdin_, Gone{})),
          owner(std::move(o.owner)),
          tmp(std::move(o.tmp)),
          process(std::exchange(o.process, std::nullopt)),
          pgid(o.pgid),
          engine_group(std::move(o.engine_group)) {}
    TexChild& operator=(TexChild&&) = delete;
    ~TexChild() { end(); }
    // Direct -> Writer; the pipe is closed and stdin becomes Gone when no thread starts.
    void start_writer();
    // Sets the writer's gone flag and hands the process group to the reaper, which sweeps
    // the engine's group after it (its keeper ends it as the driver ends; the sweep makes
    // sure of it before the driver's files go).
    void end();
};

class Project : public publish::StagedView {
public:
    Project(ProjectDirs dirs, fs::path driver, std::uint64_t epoch, std::string raster_format,
            std::uint64_t raster_budget, double dpi);
    ~Project() override;
    Project(const Project&) = delete;
    Project& operator=(const Project&) = delete;

    // ---- record and folders --------------------------------------------------------
    static std::string abs(const fs::path& mirror, std::string_view rel);
    bool root_exists() const;
    bool child_running();
    bool has_child() const { return child_.has_value(); }
    const ProjectDirs& dirs() const { return dirs_; }

    // ---- the child -----------------------------------------------------------------
    Status spawn_child(const server::MsgSender& events);
    Status send_child(const json& cmd);
    Status send_child_invalidating(const json& cmd);
    Result<std::uint64_t> send_render_request(std::uint32_t page);
    bool take_render_answer(std::uint32_t page);
    Result<bool> set_raster(std::optional<std::string> format, std::optional<double> dpi);
    void kill_child();
    static std::optional<json> binary_vfs_open(const fs::path& mirror, std::string_view rel, std::string_view bytes);
    std::uint64_t fast_family_checksum() const;
    std::optional<Reason> write_if_changed(const fs::path& root, std::string_view rel,
                                           const std::optional<std::string>& old, std::string_view now);

    // StagedView: the mirror, and the staged copy of a file the child holds open.
    fs::path mirror_dir() const override { return dirs_.mirror; }
    std::optional<std::string> staged_open(std::string_view rel) const override;

    // ---- staging -------------------------------------------------------------------
    std::variant<StageOutcome, StageRejected> stage_batch(const std::vector<StageFile>& files, bool clean);
    void book(const std::string& path, std::string content);
    bool forget_staged(const std::string& path);
    void set_name_fold(bool case_fold, bool unicode);
    std::vector<std::string> close_shadowed(const std::string& path, bool appeared);
    void reopen_shadowed(const std::vector<std::string>& list);

    // ---- published family ----------------------------------------------------------
    // Pushes the changed family files and closes and unbooks the removed ones (a file
    // gone from the published folder must not stay open in the child). Gives the names
    // pushed, booked or closed.
    std::vector<std::string> propagate_published_family(const std::vector<std::string>& changed,
                                                        const std::vector<std::string>& removed);
    void aux_change_sent(std::uint64_t before, bool whole_family);
    std::uint64_t baseline_aux_bytes() const;

    // ---- the picture of the driver and page delivery -------------------------------
    void note_tex(const TexEvent& ev);
    bool deliverable(const PageFile& f) const;
    static bool deliverable_file(std::string_view format, bool is_pdf, std::string_view path);
    std::optional<Delivery> deliver_latest(std::uint32_t page, bool drop_held_mark);
    std::optional<std::variant<Delivery, Suppressed>> deliver_op_less(std::uint32_t page,
                                                                      const clientmarks::ClientMarks& marks);
    std::string drop_record_name(std::string_view path) const;
    std::optional<std::pair<Reason, std::vector<std::string>>> dropped_figures_degrade() const;
    std::vector<std::uint32_t> dirty_pages_between(std::uint32_t from, std::uint32_t to) const;
    static json pdfium_lib_json(const std::optional<PdfiumLib>& lib);
    std::optional<Verdict> fast_verdict() const;

    // ---- settings (filled by the open op) ------------------------------------------
    fs::path driver;
    std::string raster_format;
    double raster_dpi = 0;
    std::uint64_t epoch = 0;
    std::optional<std::uint64_t> pdfpage_max_bytes;
    bool page_reasons = false, pdfpage_reasons = false, pdfpage_flatten = false;
    std::optional<fs::path> tl_root;
    std::optional<std::chrono::system_clock::time_point> tree_stamp;
    std::optional<PdfiumLib> pdfium;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> view_window;

    // ---- child bookkeeping ---------------------------------------------------------
    std::uint64_t incarnation = 0;
    std::uint64_t sent = 0;
    std::shared_ptr<StderrTail> stderr_tail = std::make_shared<StderrTail>();
    Clock::time_point spawned_at;
    std::map<std::uint32_t, std::deque<std::uint64_t>> render_requests;
    std::optional<std::uint64_t> pending_change;
    std::optional<Clock::time_point> pending_since;
    // When the newest change was sent to the child, or the child was started when none
    // was sent since: the start of the run the child owes.
    Clock::time_point changed_at;
    // Of the time since changed_at, what the child reported spending on figure
    // conversions: its engine waited for it meanwhile, so that time is not the run's.
    Clock::duration figure_wait{};
    std::deque<std::pair<std::uint64_t, std::uint64_t>> change_marks;
    std::uint64_t stage_seq = 0;
    bool in_stage = false;
    std::uint64_t acked_seq = 0;

    std::unordered_set<std::string> vfs_open;
    std::unordered_set<std::string> vfs_forgotten;
    publish::AuxView aux;

    // ---- staging state -------------------------------------------------------------
    std::unordered_map<std::string, std::string> staged;
    std::unordered_map<std::string, std::string> fold_index;
    mirror::NameFold name_fold;
    bool binary_changed = false;
    bool large_binary_pending = false;

    // ---- pages ---------------------------------------------------------------------
    raster::RasterCache raster;
    std::optional<raster::RecordOutcome> last_record;
    // The preview's log as its driver streams it: a document can print without end, so
    // only its start and newest part are kept.
    BoundedLog preview_log;
    TypesetStatus typeset_status;
    std::uint32_t newest_gen = 0, done_gen = 0, acked_gen = 0, n_pages = 0, pages_seen = 0, window_done_gen = 0;
    std::map<std::uint32_t, std::set<std::uint32_t>> gen_pages;
    std::map<std::pair<std::uint32_t, std::string>, DroppedFigure> dropped;
    // The child could not write a page file for want of room (which page, and the
    // system's word for it); cleared by the next page file it writes.
    std::optional<std::string> pages_out_of_room;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> first_changed_mark;
    std::optional<double> image_cap_min;
    std::uint32_t png_fallbacks = 0, capped_images = 0, flattened_figures = 0;
    bool heard_since_spawn = false, fresh = false;

    // ---- stage hold (read and changed by the server) ---------------------------------
    struct HeldMark {
        std::uint32_t gen = 0;
        bool first_changed = false;
    };
    bool stage_hold = false, stage_dirty = false;
    std::set<std::uint32_t> held_pages;
    std::map<std::uint32_t, HeldMark> held_dirty;        // page -> newest mark held
    std::map<std::uint32_t, std::uint32_t> released_gens;  // page -> generation released op-less
    // Keeps the newer of two marks of one page; at one generation the flags are merged.
    static void merge_mark(std::map<std::uint32_t, HeldMark>& marks, std::uint32_t page, HeldMark m);

    // ---- staging follow-ups (set by the server's stage op) -------------------------
    bool edits_pending = false;
    // The content sequence of the last "rescan" not yet acknowledged, and since when one
    // has been outstanding; every rescan sent waits in rescan_queue (sequence, stage seq).
    std::optional<std::uint64_t> rescan_outstanding;
    std::optional<Clock::time_point> rescan_since;
    std::deque<std::pair<std::uint64_t, std::uint64_t>> rescan_queue;
    // Drops the acknowledged rescans (sequence <= seq).
    void rescans_acked(std::uint64_t seq);

    // ---- supervision (supervise.cpp) ----------------------------------------
    // The clock of every timer of the child; tests give a manual one.
    vornd::ClockRef clock = vornd::Clock::system();
    std::optional<spawn::ExitStatus> exit_cache;
    std::deque<Clock::time_point> crash_times;
    std::uint64_t restarts = 0;
    bool degraded_slow_only = false;
    bool respawn_pending = false;
    std::uint32_t respawn_failures = 0;
    std::optional<Clock::time_point> respawn_attempted_at;
    Reason respawn_fail_reason{reasons::Kind::FastRespawnAfterInstallFailed};
    std::optional<Reason> degrade_reason;
    // How the last child ended, for the reason a declined compile gives.
    struct LastExit {
        bool status70 = false;
        bool heard = false;  // it had typeset before it ended
    };
    std::optional<LastExit> last_exit;
    // The exit watchdog's record of the child it found gone.
    std::optional<Clock::time_point> exit_check_at, exit_seen_at;
    std::uint64_t exit_seen_key = 0;
    bool exit_reported = false;

    // (exited normally, its code); polls the child up to 50 ms.
    std::pair<bool, std::uint32_t> child_exit_code();
    // One exit of the child: kills its group, counts it in the crash window and starts a
    // new child unless the project degrades. True when a new child runs.
    bool on_child_exit(const server::MsgSender& events);
    // Respawn outcomes: 0 respawned, 1 retry later, 2 gave up, 3 not attempted.
    int respawn_after_install(const server::MsgSender& events);
    int attempt_respawn(const server::MsgSender& events);
    // The child's process group, 0 without a child.
    pid_t child_pgid() const { return child_ ? child_->pgid : 0; }
    std::optional<pid_t> child_pid() const;
    // A child whose process a non-blocking wait reports gone (or that has no process).
    bool child_gone_now();
    // The engine's group as the driver names it, taken only when it is what the driver
    // says: a group led by a child of the driver's, proven by the keeper's pidfd
    // (qv::OwnedGroup::adopt) while the driver is the daemon's unreaped child. A stop sent
    // to any other group could hold what is not the engine's. Handed to the guard too.
    void adopt_engine_group(pid_t group);
    // The engine's group's number, 0 without a child or before the driver named it.
    pid_t engine_pgid() const { return child_ && child_->engine_group ? child_->engine_group->id() : 0; }
    // Takes the engine's processes that joined its group since the last look, where the
    // group is held member by member (a kernel before 6.9): so that the group stays proven
    // through its engines should its keeper be killed. Called as a run starts.
    void keep_engine_group();
    // Stops (SIGSTOP) every process of the engine's group but its keeper: the engine and
    // its snapshots, when a run has gone on past its bound, and nothing else of the
    // driver's, which keeps reading commands and never waits on a process the stop holds
    // (what it runs or is starting is outside that group). The next change sent lets the
    // group go on (resume_engine), and the driver then rolls the engine back as for any
    // change. How many were stopped: every one, however many snapshots the engine forks as
    // it is stopped (auth::stop_group_but_leader), as long as the group is provably the one
    // adopted: once it is gone, whoever has its number since, nothing is stopped. A driver
    // that names no engine group (it could not make one, and its engines run in its own
    // group) has its own group stopped, the driver itself let go on at once: that group's
    // number is held by the driver, the daemon's child, until the daemon reaps it.
    std::size_t suspend_engine();
    void resume_engine();
    bool engine_suspended = false;
    // Raised by every command that changes what the child typesets.
    std::uint64_t changes_sent = 0;

private:
    void reset_per_child();
    Status reprime();

    ProjectDirs dirs_;
    std::optional<TexChild> child_;
    // The group suspend_engine stopped, which resume_engine lets go on: the engine's group
    // as adopted, or the driver's own (0: none).
    std::shared_ptr<qv::OwnedGroup> suspended_engines_;
    pid_t suspended_group_ = 0;
};

// The standard-output and standard-error reader bodies (run on "vornd-fast" threads).
void read_child_stdout(UniqueFd pipe, server::MsgSender events, std::uint64_t key);
void read_child_stderr(UniqueFd pipe, std::shared_ptr<StderrTail> tail);

// The content of root/rel when it is a regular file reached without following a link; a
// FIFO, device, link or folder reads as absent, and opening never waits.
std::optional<std::string> read_regular_beneath(const fs::path& root, std::string_view rel);

// Names of a folder's entries sorted by their bytes; empty when it cannot be opened.
std::vector<std::string> sorted_entries(const fs::path& dir);

}  // namespace vornd::project
