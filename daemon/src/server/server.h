// The daemon's serve mode: one Server record, fed by threads through one message
// channel and handled on the main thread, one message at a time.
//
// run() installs the termination handler (SIGTERM, SIGINT, SIGHUP) before any child
// starts, then starts the raster-format probe, the standard-input reader ("vornd-server")
// and the event writer ("vornd-protocol"), then loops: wait at most 100 ms for a message,
// handle it, run the watchdogs, and leave when the host closed its input or sent
// "close". The shutdown stops the scheduler and the preview child, waits (bounded) for
// killed process groups to be reaped, removes the session's scratch folders and lets
// the writer drain.
//
// Every event leaves through emit() -> write() -> EventWriter, on the main thread.
//
// Threads and what each may touch
//   main thread        the Server record (ops_, marks_, reasons_, probe_, project_,
//                      scheduler_, flags): only serve(), handle() and what they call run;
//   "vornd-server"     stdin_reader: reads the input descriptor, owns its buffer, and
//                      reaches the server only by sending Msg::Line / Msg::LineTooLong /
//                      Msg::LineNotUtf8 / Msg::StdinClosed; before each line it waits
//                      while the backlog (base/backlog.h: lines not yet handled, events
//                      not yet written) is over its mark, and only it ever waits there;
//                      a second "vornd-server" thread per open forwards the scheduler's
//                      events as Msg::Sched;
//   "vornd-protocol"   the EventWriter's thread: owns standard output;
//   "vornd-raster-probe" runs the driver once (ProbeChild) and sends its results
//                      through ProbeSlot's channel; ProbeSlot::get reads them on the
//                      main thread;
//   "vornd-fast"       the preview child's readers (project.h): Msg::Tex, Msg::TexExited;
//   "vornd-auth"       the scheduler's worker (auth/scheduler.h);
//   "vornd-synctex-q"  one per authoritative SyncTeX query: runs the synctex program on
//                      copies of what it needs and sends Msg::SynctexDone; its reader
//                      thread "vornd-synctex" only reads the program's output;
//   "vornd-reap"       reaps killed process groups (reap.h), counted in reap::IN_FLIGHT;
//   "vornd-signal"     runs the termination hook (sys.h);
//   "vornd-forker"     forks every child process, so that each dies with the daemon
//                      (spawn.h);
//   "vornd-guard"      waits for the child guard and starts the next one should it die
//                      (spawn.cpp).
// No lock guards the Server: any other thread reaches it only through its channel.
//
// States of the record
//   serving --"close" op, StdinClosed, LineNotUtf8, or every sender gone--> stopping (stop_)
//   stopping --shutdown()--> shut down (shut_down_): the backlog is released, so the
//     input reader never waits again; the channel's receiver is dropped,
//     so later sends fail and feeding threads end; the probe, the scheduler and the
//     preview child are stopped; killed groups are waited for within shutdown_wait; the
//     writer drains for as long as the host reads, and is given up once the host has
//     read nothing for writer_drain_wait.
//   no project --open--> project open (for the rest of the process). The open takes the
//     project's lock first and refuses a project another daemon holds (project_lock_).
//   hello_failed_ is set by a hello with another protocol version and cleared by a good
//   one; while set, every other op is refused.
//
// Op table entries (ops_) and who settles them
//   open          answered at the child's first typeset-done, at its exit, or at the
//                 120 s deadline (watchdog);
//   fast compile  waits for the acknowledgement of its change (change_seq) and then for
//                 the generation that covers it (covered_gen); answered by
//                 resolve_fast_ops, a child exit, a cancel or the 5 s watchdog;
//   auth compile  settled by the first Done or Failed of the scheduler whose covered
//                 edit is at least as new as its own (on_sched), a Failed once the
//                 job's stream tail has ended (answer_when_tails_ended: the loop serves
//                 other ops meanwhile, the scheduler's later events wait), or by a cancel; a
//                 killed job settles none; a child exit never touches it. A cancel that
//                 stops a job takes its compiles out at once and answers them, and
//                 itself, once the job ended (the scheduler's Stopped, or its Done or
//                 Failed when it ended as it was stopped), so that what the job wrote is
//                 gone by then, and after a Stopped its stream tail has ended as for a
//                 Failed; close and the shutdown wait for that end too;
//   render        held -> forwarded (service_held_renders) -> answered by a page file,
//                 a render-miss, a child exit or the 5 s watchdog;
//   synctex query (auth) answered by its thread's Msg::SynctexDone, at the latest at the
//                 program's deadline (10 s); shutdown kills the program;
//   synctex inverse (fast) answered by the driver's synctex / synctex-miss, a child exit
//                 or the 3 s watchdog.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <set>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "backlog.h"
#include "bootstrap_op.h"
#include "clientmarks.h"
#include "clock.h"
#include "error.h"
#include "eventwriter.h"
#include "fd.h"
#include "msg.h"
#include "optable.h"
#include "project_msg.h"
#include "protocol.h"
#include "publish_worker.h"
#include "rasterprobe.h"
#include "reasons.h"
#include "serve_opts.h"
#include "stream.h"
#include "synctex.h"

namespace vornd::project {
class Project;
struct Delivery;
struct ProjectDirs;
}  // namespace vornd::project
namespace vornd::auth {
struct AuthConfig;
enum class EngineKind : std::uint8_t;
class Scheduler;
struct SchedEvent;
struct AuthOutcome;
struct AuthConfig;
class JobHold;
}  // namespace vornd::auth
namespace vornd::pkg {
struct InstallCtx;
}  // namespace vornd::pkg

namespace vornd::server {

using nlohmann::json;

// The longest host line read (its line end included); a longer one is refused.
inline constexpr std::size_t kMaxLineBytes = std::size_t{256} << 20;
// The bytes of unwritten events and of lines the loop has not handled above which the
// input reader waits before it hands the loop another line; the host's writes then wait
// on a full pipe.
inline constexpr std::size_t kHostBacklogMark = std::size_t{4} << 20;
// What a line counts in that backlog beyond its own bytes until the loop has handled it:
// room for its answer (a few hundred bytes for most ops), so that many short lines waiting
// for the loop cannot make many times the mark in answers.
inline constexpr std::size_t kLineAnswerRoom = 1024;

// What the server needs of the serve options.
struct ServerConfig {
    std::filesystem::path state_dir;
    std::filesystem::path quarvelle;  // the preview driver program
    bool disable_fast = false;        // never start the preview driver
    bool raster_pdf = true;           // off: the raster format "pdf" is never offered
    std::chrono::milliseconds raster_probe_timeout{10000};
    // The probe's retry interval; when not set, VORND_RASTER_PROBE_RETRY_MS is read at start.
    std::optional<std::chrono::milliseconds> raster_probe_retry;
    bool auto_install = false;  // package auto-install is active
    // The auto-install settings: active ones, or ones refused at start until a bootstrap.
    std::optional<pkg::AutoInstallOpts> auto_install_opts;
    std::optional<pkg::AutoInstallOpts> auto_install_pending;
    bool bootstrap = false;     // a TeX Live root and repository are configured
    std::optional<pkg_bootstrap::ServeBootstrapCfg> bootstrap_cfg;  // what bootstrap_tl builds with
    // The synctex program found at start. Without it "synctex_query" is never offered
    // and authoritative SyncTeX queries are refused.
    std::optional<std::filesystem::path> synctex;
    // The bound on one run of it (a query blocks the loop at most this long).
    std::chrono::milliseconds synctex_deadline = synctex::kDeadline;

    // Where the host's lines come from and events go to.
    int in_fd = 0;
    std::size_t max_line_bytes = kMaxLineBytes;
    int out_fd = 1;
    // The event writer's drain bound at shutdown: how long a host may read nothing.
    std::chrono::milliseconds writer_drain_wait{3000};
    // The bound on waiting for killed process groups at shutdown.
    std::chrono::milliseconds shutdown_wait{5000};

    // The session's settings (serve options).
    std::uint64_t quiet_ms = 1000;  // the scheduler's debounce
    bool best_effort = true;
    std::optional<std::uint64_t> pdfpage_max_bytes;
    std::uint64_t raster_cache_max_bytes = 209715200;
    std::uint64_t cite_store_max_entries = 4;
    std::uint32_t cite_hold_max_jobs = 3;
    std::uint64_t cite_hold_max_secs = 60;
    // Page streaming: --no-stream, --no-stream-dvi, --no-stream-xdv-walk, --stream-min-pages
    // and VORND_STREAM_AUTH_GRACE_MS; the waits inside the stream jobs (tests shorten them).
    bool stream = true;
    bool stream_dvi = true;
    bool stream_xdv_walk = true;
    std::uint32_t stream_min_pages = 24;
    std::chrono::milliseconds stream_grace{15000};
    stream::StreamTiming stream_timing;
    // Every timer of the session reads this clock; tests give a manual one.
    ClockRef clock = Clock::system();
};

// The stream jobs' name of the pass outputs: the root's file stem, else the whole root.
std::string stream_job_name(const std::string& root);

// The capability names every hello reply begins with.
const std::vector<std::string>& capability_list();

// The reply fields without a null "tree_release".
json strip_nulls(json v);
// A project-relative path in the generated state area (".vornd/...").
bool is_generated_rel(std::string_view rel);
// The auto-install status object when it counts as active (its "active" is true).
std::optional<json> active_auto_install(const json& status);

// The reader of the host's input: one Line per line (line feed and one carriage return
// before it removed), then StdinClosed at end of input, on a read error or on any failure
// of the reader itself, or LineNotUtf8 (and no more) at a line that is not UTF-8: it never
// ends without telling the loop. A line longer than max_line is skipped as it arrives,
// never held whole, and reported as LineTooLong. Ends silently when the loop is gone.
// With a backlog, each line (and LineTooLong) holds its bytes and kLineAnswerRoom there
// until the loop has handled it, and no line goes while the backlog is over its mark: the
// reader waits, reading nothing, until it is not, the backlog is released, or `fd` hangs
// up (the host closed its input; what it wrote before is read on to its end, unbounded by
// the mark but by what the pipe held).
void stdin_reader(int fd, MsgSender tx, std::size_t max_line = kMaxLineBytes, std::shared_ptr<Backlog> backlog = {});

// A rescan sent to the child for a published family (a cite-store serve), closed by the
// typeset that follows it, by an acknowledgement that shows it started no new generation,
// or by its deadline.
struct PendingRescan {
    std::string auth_id;
    TimePoint queued_at, deadline;
    std::uint32_t gen = 0;
    std::optional<reasons::Reason> reason;
    std::optional<json> citation_health, cite_store;
    std::uint64_t seq = 0;                     // the "rescan" command's number
    std::optional<std::uint32_t> covered_gen;  // the generation its acknowledgement named
};

// Who a "page" event is delivered for.
struct PageOwner {
    enum class Kind { ForCompile, OpLess, ForRender } kind = Kind::OpLess;
    std::string op_id, edit_id;
    static PageOwner compile(std::string op, std::string edit) { return {Kind::ForCompile, std::move(op), std::move(edit)}; }
    static PageOwner render(std::string op) { return {Kind::ForRender, std::move(op), {}}; }
};

// The "page" event of a delivered page file.
json page_event(const PageOwner& owner, std::uint32_t page, std::uint32_t n_pages, const project::Delivery& file);
// The project's raster settings as replies show them.
json raster_json(const project::Project& p);
// A checksum as exactly 16 lower-case hexadecimal digits.
std::string aux_sum_text(std::uint64_t sum);
// The page count of the last "Output written on" line of a TeX log whose "(" is followed
// by a number that fits 32 bits.
std::optional<std::uint32_t> log_page_count(std::string_view log);
// A project id is one plain path component: no "/", ".", "..", NUL or control bytes.
bool valid_project_id(std::string_view id);
// A root path the mirror accepts and that is safe as an argument and inside \input{...}.
bool valid_root(std::string_view root);

// A single-owner cell: borrowed for one call at a time; a nested borrow is a
// programming error and aborts.
template <class T>
class OwnerCell {
public:
    template <class F>
    decltype(auto) with(F&& f) {
        if (borrowed_) {
            std::fputs("[vornd] nested borrow of the viewer marks\n", stderr);
            std::abort();
        }
        borrowed_ = true;
        struct Release {
            bool& b;
            ~Release() { b = false; }
        } release{borrowed_};
        return std::forward<F>(f)(value_);
    }

private:
    T value_{};
    bool borrowed_ = false;
};

// The probe results as the server keeps them.
class ProbeSlot {
public:
    // No probe: the fast preview is off.
    void start_off();
    // Starts the probe thread.
    void start(const std::filesystem::path& driver, std::chrono::milliseconds retry, std::chrono::milliseconds timeout);
    // The result in force; the first call waits for the first result until the give-up
    // instant, later calls never block.
    const project::RasterProbe& get(const std::filesystem::path& driver);
    void stop();
    // The running probe's child, which a termination signal stops from its own thread.
    std::shared_ptr<project::ProbeChild> child() const { return child_; }

private:
    std::optional<Receiver<project::RasterProbe>> rx_;
    std::optional<project::RasterProbe> current_;
    std::chrono::steady_clock::time_point give_up_{};
    std::shared_ptr<project::ProbeChild> child_ = std::make_shared<project::ProbeChild>();
};

class Server {
public:
    explicit Server(ServerConfig cfg);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // A sending end of the server's channel, for the threads that feed the loop.
    MsgSender sender() const { return tx_; }
    // What the session holds for the host: the input reader waits on it.
    const std::shared_ptr<Backlog>& backlog() const { return backlog_; }

    // The loop: handles messages and runs the watchdogs until the stop flag is set or
    // every sender is gone.
    void serve();
    // One turn of the loop: waits at most `wait` for a message, handles it, runs the
    // watchdogs. False once the loop would end.
    bool turn(std::chrono::milliseconds wait);
    void handle(Msg msg);
    void emit(json event);
    void shutdown();
    // Every timer of the session (supervise.cpp).
    void check_watchdogs();

    bool stopping() const { return stop_; }

    std::shared_ptr<project::ProbeChild> probe_child() const { return probe_.child(); }
    // State other parts of the server read and change.
    std::unordered_map<std::string, PendingOp>& ops() { return ops_; }
    reasons::ReasonCounters& reasons() { return reasons_; }
    OwnerCell<clientmarks::ClientMarks>& marks() { return marks_; }
    project::Project* project() { return project_.get(); }

    // Capabilities, raster formats.
    const project::RasterProbe& raster_probe();
    bool set_raster_supported();
    bool raster_pdf_supported();
    // Accepted, or refused with (code, message).
    std::optional<std::pair<std::string, std::string>> check_raster_format(std::string_view name);
    std::vector<std::string> capabilities();

    // The number given to an edit id when first seen (1, 2, ... in order of first sight).
    std::uint64_t edit_seq(const std::string& edit_id);
    // After a respawn attempt: 0 respawned, 1 retry later, 2 gave up, 3 not attempted.
    void note_respawn(int outcome);
    // One package auto-install step of an authoritative job (pkg.cpp).
    void on_pkg(const std::string& auth_id, pkg::PkgEvent event);
    // The open op's auto-install: the context for the project's scheduler, or nothing.
    std::shared_ptr<pkg::InstallCtx> open_auto_install(const auth::AuthConfig& config);
    // After a successful bootstrap: settings refused at start may become active.
    void activate_pending_auto_install();
    // The open reply's extra members: auto_install, raster, auth_scheduler.
    json with_auto_install(json reply) const;

private:
    struct CompileRef {
        std::string op_id, edit_id;
        std::uint64_t compile_no = 0;
    };

    void write(json event);
    // One host line: a refused line, a reused op_id, or an op for dispatch_op.
    void answer_line(const std::string& line);
    // A line that is no op to serve (its op_id when it has one as a string): a done error
    // under that id, or "" without one, unless that id is in flight.
    void refuse_line(const std::optional<std::string>& op_id, const std::string& code, const std::string& message);
    // The answer to a line whose done would name an op in flight: a protocol_error, and the
    // line is ignored, so the op keeps its id and its own done.
    void reject_in_flight(const std::string& op_id, const std::string& message);
    // An op whose op_id no waiting op holds: answered now or parked in the op table.
    void dispatch_op(protocol::Op op);
    void op_hello(const protocol::Hello& op);
    void op_status(const std::string& op_id);
    void op_viewer_joined(const std::string& op_id);

    // open.cpp
    void op_open(const protocol::Open& op);
    // stage.cpp
    void op_stage(const protocol::Stage& op);
    void maybe_serve_from_store(const std::vector<protocol::StageFile>& files);
    // compile.cpp
    void op_compile(const protocol::Compile& op);
    void op_cancel(const protocol::Cancel& op);
    // Writes the answers cancel_wait_ holds, once the job `auth_id` ended (any job, without).
    void answer_cancels(const std::optional<std::string>& auth_id = std::nullopt);
    void resolve_settled_ops();
    void resolve_fast_ops(std::uint32_t gen, std::uint32_t n_pages, bool window_done);
    std::optional<CompileRef> newest_compile_op() const;
    void service_held_renders();
    json fast_reply(const FastCompileEntry& e, const std::string& op_id, std::vector<std::uint32_t> dirty,
                    const std::optional<reasons::Reason>& reason, TimePoint now);
    // stream.cpp
    // Stops the running stream tail and writes its stream_done (reason `why`).
    void kill_stream_job(std::string_view why);
    // Decides at open which route the session's tails take; sets the engine's ship-log
    // and XDV-walk settings in `config`.
    void set_up_streaming(auth::AuthConfig& config, const project::ProjectDirs& dirs);
    void maybe_start_stream(const std::string& auth_id, const std::string& covered);
    void on_stream(std::uint64_t serial, stream::StreamEvent event);
    // The finished job's XDV or DVI becomes the stream state's baseline.
    void hand_over_final_feed(auth::AuthOutcome& o);
    // Removes the streamed pages no host may show any more: all but those of the newest
    // job that answered ok (last_ok_auth_id_) and of the running one (auth_job_). Called
    // after every change of either, once the tail of a job whose pages go is stopped.
    void drop_unshown_stream_pages();
    // The end of a job that publishes nothing (its Failed, or the Stopped of a cancel):
    // answered once the stopped tails have ended, the converters they ran reaped and the
    // files they read closed (a tail holds the job's .xdv open, removed or not), and what
    // they wrote in the build folder is removed, so that the job's room is back by its
    // answer. Until then the loop serves the host's other ops, and the scheduler's later
    // events wait behind that answer (held_sched_), in the order they came. The wait is
    // bounded by the stream's predecessor wait (30 s), after which a new tail gives up on
    // a stopped one too: past it the answer goes, and the tails' files go as the last of
    // them ends, unless a newer tail has begun by then (tail_files_owed_).
    void answer_when_tails_ended(auth::SchedEvent ended);
    // Writes the answer room_wait_ holds once every stopped tail has ended, its deadline
    // passed or, with `block`, after waiting until either; then hands the held scheduler
    // events on.
    void settle_room_wait(bool block);
    // A stream job's thread ended (Msg::StreamEnded).
    void on_stream_ended();
    // Removes what the tails wrote in the build folder, when none of them runs.
    void remove_stopped_tail_files();
    // Whether every stopped tail has ended by `deadline`; those that did are forgotten.
    bool wait_for_stopped_streams(std::chrono::steady_clock::time_point deadline);
    void stop_streams(std::chrono::steady_clock::time_point deadline);
    // auth.cpp
    void on_sched(auth::SchedEvent event);
    void on_auth_failed(const std::string& auth_id, const std::string& covered, const auth::AuthOutcome& o);
    void on_auth_done(const std::string& auth_id, const std::string& covered, auth::AuthOutcome o,
                      std::shared_ptr<auth::JobHold> hold);
    // The page count of a finished job (its own, its log's, else the preview's); a count
    // other than 0 becomes the baseline.
    std::uint32_t finished_page_count(const auth::AuthOutcome& o);
    // Removes the compile ops waiting for the authoritative result of an edit no newer
    // than `covered`: (op id, edit id) each.
    std::vector<std::pair<std::string, std::string>> take_auth_ops(const std::string& covered);
    // publish.cpp
    struct PublishArgs {
        std::string auth_id, covered_edit_id;
        bool clean = false;
        std::optional<std::string> bib_tool;
        std::optional<std::int32_t> bib_exit;
        bool bib_skipped = false;
        bool adopt = false;
        std::shared_ptr<auth::JobHold> hold;  // released by the worker once it has copied
    };
    void spawn_publish_worker(PublishArgs args);
    void start_next_publish();
    void on_published(PubResult r);
    void on_publish_result(PubResult r);
    // The engine label of cite-store keys.
    std::string cite_engine() const;
    // synctex.cpp
    struct SynctexGate {
        std::filesystem::path cli;
        synctex::Snapshot snap;
        std::filesystem::path mirror;
    };
    void op_synctex_forward(const protocol::SynctexForward& op);
    void op_synctex_inverse(const protocol::SynctexInverse& op);
    // The record a query needs, or nothing once the op was answered with the refusal.
    std::optional<SynctexGate> synctex_gate(const std::string& op_id);
    // The answer of a query: the op's finished "done" and the reason it counts.
    struct SynctexAnswer {
        json reply;
        std::optional<reasons::Reason> count;
    };
    // Parks the op and runs the query on its own thread (inline when none starts).
    void run_synctex_query(const std::string& op_id, std::function<SynctexAnswer()> query);
    void on_synctex_done(Msg::SynctexDone done);
    // Copies a finished job's SyncTeX file for queries; a failure keeps the old copy.
    void take_synctex_snapshot(const std::string& auth_id, const std::filesystem::path& source);
    // view.cpp
    void op_view(const protocol::View& op);
    void op_render(const protocol::Render& op);
    void op_set_raster(const protocol::SetRaster& op);
    // tex.cpp
    void on_tex(std::uint64_t child, const project::TexEvent& event);
    void on_page_file(const project::PageFile& f, bool compile_at_arrival, bool answered, std::uint32_t old_pages);
    void on_typeset_done(std::uint32_t gen, std::uint32_t pages, std::uint32_t old_pages);
    // Announces the pending rescans that generation `done` (finished) has taken in.
    void close_rescans(std::uint32_t done);
    void on_window_done(std::uint32_t gen, std::uint32_t pages,
                        const std::optional<std::pair<std::uint32_t, std::uint32_t>>& window);
    void mark_dirty(std::uint32_t page, std::uint32_t gen);
    void emit_page_dirty(std::uint32_t page, std::uint32_t gen, std::uint32_t n_pages, bool first_changed);
    void release_stage_hold(std::uint32_t n_pages, std::string_view why);
    void flush_page_counters();
    // supervise.cpp
    void on_tex_exited(std::uint64_t child);
    void retry_pending_respawn();
    void check_fast_child_exit(TimePoint now);
    void restart_wedged_child(TimePoint now);
    void suspend_runaway_engine(TimePoint now);
    void adopt_lasting_cite_hold(TimePoint now);
    void answer_degraded(const std::string& op_id, const FastCompileEntry& e, const reasons::Reason& why,
                         TimePoint now);

    std::optional<std::string> find_forwarded_render(std::uint32_t page, bool check_seq);
    bool fast_on() const;

    ServerConfig cfg_;
    ClockRef clock_;
    MsgSender tx_;
    std::optional<MsgReceiver> rx_;
    std::shared_ptr<Backlog> backlog_;  // before the writer, which holds its events there
    protocol::EventWriter writer_;
    OwnerCell<clientmarks::ClientMarks> marks_;
    std::unordered_map<std::string, PendingOp> ops_;
    std::uint64_t arrivals_ = 0;
    reasons::ReasonCounters reasons_;
    ProbeSlot probe_;
    BootstrapOps bootstrap_ops_{cfg_.bootstrap_cfg};
    std::string engine_ = "xelatex";
    std::string engine_label_;
    std::optional<json> auto_install_status_;  // shown in replies once a project set it

    // The session (open.cpp sets it up).
    std::unique_ptr<project::Project> project_;
    // The open project's lock: held from before its folders are laid out until the
    // shutdown has removed its scratch folders, so no other daemon works in them meanwhile.
    UniqueFd project_lock_;
    std::unique_ptr<auth::Scheduler> scheduler_;
    std::optional<std::filesystem::path> cite_root_;
    std::unordered_map<std::string, std::uint64_t> edit_seqs_;
    std::uint64_t edit_counter_ = 0;
    std::uint64_t compile_counter_ = 0;
    std::optional<std::string> last_compile_edit_;
    // The authoritative job in flight, as the scheduler reported its start. One field for
    // the published family's auth id, whoever published it.
    struct AuthJob {
        std::string auth_id, covered_edit_id;
    };
    std::optional<AuthJob> auth_job_;
    // The answers of cancels that stopped a job (its compiles' dones, then each cancel's
    // own), held until the job ended and gave back what it wrote (answer_cancels).
    struct CancelWait {
        std::string auth_id;  // the newest job a cancel stopped
        std::vector<json> answers;
    };
    std::optional<CancelWait> cancel_wait_;
    // The end of a job that publishes nothing, waiting for its stopped tails
    // (answer_when_tails_ended), and the scheduler's events that came meanwhile.
    struct RoomWait {
        std::string auth_id;
        Box<auth::SchedEvent> ended;
        std::chrono::steady_clock::time_point deadline;
    };
    std::optional<RoomWait> room_wait_;
    std::deque<Box<auth::SchedEvent>> held_sched_;
    // A room wait ran out before its tails ended: their files are removed as they end.
    bool tail_files_owed_ = false;
    std::optional<std::string> published_auth_id_;
    // A degraded family kept out of build/ (the last good one stays published).
    struct CiteHold {
        std::string auth_id, covered_edit_id;
        std::optional<std::string> bib_tool;
        std::optional<std::int32_t> bib_exit;
        TimePoint since;
        std::set<std::string> lost;
        std::uint32_t streak = 0;
        bool bib_skipped = false;
        bool adopting = false;
    };
    std::optional<CiteHold> cite_hold_;
    // Publishes wait here while one worker runs (publish_busy_ until its answer).
    std::deque<PublishArgs> publish_queue_;
    bool publish_busy_ = false;
    // The page count of the last finished job whose count was not 0.
    std::optional<std::uint32_t> baseline_pages_;
    // An ending job ran in the native engine mode; a later one in the DVI mode clears it.
    bool sticky_native_ = false;
    std::shared_ptr<std::atomic<std::uint32_t>> publishes_ = std::make_shared<std::atomic<std::uint32_t>>(0);
    // The SyncTeX query threads not yet joined, each with the flag it sets once it has
    // answered: shutdown kills their programs and joins them, so none runs on (logs, sends,
    // frees) while the process exits; a count the thread lowered itself would drop before
    // the thread has ended. Threads that have answered are joined as the next query starts.
    struct SynctexThread {
        spawn::JoinHandle<void> thread;
        std::shared_ptr<std::atomic<bool>> answered;
    };
    std::vector<SynctexThread> synctex_threads_;
    // Joins the query threads that have answered (waiting for no more than their exit) and
    // returns how many are still running.
    std::size_t join_answered_queries();
    std::deque<PendingRescan> rescans_;
    std::map<std::uint64_t, std::string> fast_inverse_;  // query id -> op id
    std::uint64_t fast_inverse_counter_ = 0;             // ids are never reused
    // The copy of the last finished job's SyncTeX file that queries read.
    std::optional<synctex::Snapshot> synctex_snapshot_;
    std::uint64_t stage_counter_ = 0, stage_epoch_ = 0;
    std::optional<std::uint64_t> wedge_restarted_for_;
    bool wedge_again_logged_ = false;
    // The change whose run had its engine stopped: the child's count of changes sent and
    // the child's key then.
    struct RunawayStop {
        std::uint64_t changes = 0, incarnation = 0;
        bool operator==(const RunawayStop&) const = default;
    };
    std::optional<RunawayStop> runaway_stopped_;
    bool installing_ = false;  // a package install round runs (none in this build)

    // Page streaming (stream.cpp). `stream_auth_` lives from a stream_start to its
    // stream_done; `stream_seq_` tags each tail's events so a stale tail's are dropped.
    struct StreamSetup {
        auth::EngineKind engine{};
        bool dvi_route = false, xdv_walk = false;
        std::optional<std::filesystem::path> xdvipdfmx, dvipdfmx, worker;
        std::chrono::milliseconds job_timeout{1800000};
        std::string texinputs;
        std::uint64_t epoch = 0;
    };
    struct StreamAuth {
        std::string auth_id, covered_edit_id;
        std::vector<std::uint32_t> delivered;  // 0-based, in delivery order
    };
    std::optional<StreamSetup> stream_setup_;
    stream::StateRef stream_state_ = stream::new_shared_state();
    std::optional<StreamAuth> stream_auth_;
    std::optional<stream::StreamJob> stream_job_;
    std::vector<stream::Retired> retired_;
    std::uint64_t stream_seq_ = 0;
    // The newest authoritative job that answered ok, whose streamed pages stay.
    std::optional<std::string> last_ok_auth_id_;

    bool hello_failed_ = false;
    bool stop_ = false;
    bool shut_down_ = false;
};

// The body of serve mode; returns once the host has closed its input (or sent "close")
// and the shutdown has finished.
Status run(ServerConfig cfg);
// The same on the process's standard streams, with the settings of `serve`.
Status run(ServeOpts opts);
// What the server takes of the serve options.
ServerConfig config_from(const ServeOpts& opts);

}  // namespace vornd::server
