// Page streaming: one-page PDFs of the pages a running authoritative pass has finished,
// published before the job ends.
//
// What the host shows (StreamState)
//   One per open project, shared by the event loop and the stream jobs through one mutex
//   (SharedState). `shown` maps a page number (from 1) to the normalized bytes of what
//   the host shows there. Three baseline states:
//     settled  pending absent; shown is authoritative for the pages it lists;
//     pending  rebase(feed) left a final feed; the next settle()/settle_shared() walks it
//              and replaces shown;
//     unknown  shown empty (rebase without a feed, or an unreadable feed).
//   delivered/forget/trim_above edit a settled map in place; rebase discards it whole.
//   `changes` counts every modification, so settle_shared (which walks the feed without
//   the lock) never installs a baseline older than a delivery made meanwhile.
//
// Stream jobs (one "vornd-stream" thread each, runner.cpp)
//   spawn_job --> waiting for predecessors (at most `predecessor_wait`)
//             --> running the body (unless killed, or a predecessor is stuck)
//             --> reporting StreamEvent::Done (unless killed) --> exited.
//   The server owns the StreamJob until it stops the job (retire(): the kill switch
//   trips, which kills the job's converter groups), then a Retired until wait() is true.
//   A killed job sends nothing more: its stream_done is the server's. Locks are never
//   nested: Exited's, the graveyard's, the telemetry's and the state's.
//
// Page files (pagefiles.cpp)
//   A job's one-page files stay in the session's pages folder until the server drops
//   them (drop_pages_except): it keeps only what a host may still show.
//
// Page numbers count from 1 in StreamState and the walkers, from 0 in events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "convtmp.h"
#include "error.h"
#include "killswitch.h"
#include "pathx.h"
#include "spawn.h"

namespace vornd::pdfpage {
class CutSession;
class LoadedPdf;
enum class CutWay;
}
namespace vornd::warmworker {
class WarmSession;
}

namespace vornd::stream {

namespace fs = std::filesystem;
using vornd::Error;
using vornd::Result;
using vornd::Status;
using Norm = std::vector<std::uint8_t>;
using SteadyClock = std::chrono::steady_clock;

// ---- state ---------------------------------------------------------------------------

// The complete output of the last successful authoritative job.
struct FinalFeed {
    std::vector<std::uint8_t> bytes;
    bool dvi = false;
    // Page number -> norm of every complete page; empty (all unknown, with a warning)
    // when the feed cannot be read.
    std::unordered_map<std::uint32_t, Norm> norms_or_unknown() const;
};

// Every member function expects the caller to hold SharedState::mu.
struct StreamState {
    std::optional<FinalFeed> pending;
    std::unordered_map<std::uint32_t, Norm> shown;
    std::uint64_t changes = 0;

    void settle();
    bool is_shown(std::uint32_t page, std::span<const std::uint8_t> norm);
    void delivered(std::uint32_t page, Norm norm);
    void rebase(std::optional<FinalFeed> feed);
    void forget(const std::vector<std::uint32_t>& indexes);  // 0-based indexes
    void trim_above(std::uint32_t count);
};

struct SharedState {
    std::mutex mu;
    StreamState s;
};
using StateRef = std::shared_ptr<SharedState>;

StateRef new_shared_state();
// settle() with the walk of the pending feed done outside the lock.
void settle_shared(SharedState& state);

// The reason code of a failure message (its whole context chain).
std::string classify_reason(std::string_view message);

// ---- statistics and events -----------------------------------------------------------

struct JobStats {
    std::vector<std::uint32_t> published;
    std::optional<std::string> warm_state, cut_state;
    std::uint32_t suppressed = 0, pages = 0, cold_fallbacks = 0, cut_fallbacks = 0;
    std::uint32_t shiplog_attested = 0, shiplog_mismatched = 0;
    bool shiplog_seen = false;
};

struct StreamEvent {
    struct Page {
        std::string auth_id;
        fs::path pdf_path;
        Norm norm;
        const char* renderer = "cold";  // "warm", "cold", "cold_fallback"
        const char* cut = "slow";       // "fast", "slow", "slow_fallback"
        std::uint64_t ship_ms = 0, render_ms = 0, convert_ms = 0;
        std::uint32_t page = 0;  // 0-based
        std::uint32_t xdv_pages = 0;
    };
    struct Done {
        std::string auth_id;
        std::vector<std::uint32_t> published;
        std::optional<std::string> reason, warm_state, cut_state;
        std::optional<std::uint32_t> shiplog_attested, shiplog_mismatched;
        std::uint64_t wall_ms = 0;
        std::uint32_t pages = 0, suppressed = 0, cold_fallbacks = 0, cut_fallbacks = 0;
        bool ok = true;
    };
    std::variant<Page, Done> v;
};

// ---- job runner ----------------------------------------------------------------------

// What the server can read of a running job; replaced whole by the job.
struct WarmTelemetry {
    std::optional<std::string> warm_state, cut_state;
    std::optional<std::uint32_t> shiplog_attested, shiplog_mismatched;
    std::uint32_t cold_fallbacks = 0, cut_fallbacks = 0;
};
struct TelemetryCell {
    std::mutex mu;
    WarmTelemetry t;
    void replace(WarmTelemetry v) {
        std::lock_guard lk(mu);
        t = std::move(v);
    }
    WarmTelemetry get() {
        std::lock_guard lk(mu);
        return t;
    }
};

// True once the job thread has finished its work.
struct Exited {
    std::mutex mu;
    std::condition_variable cv;
    bool flag = false;
    bool thread_done = false;  // set by the thread's very last statement: join is immediate
    std::function<void()> ended;  // called once thread_done is set (StreamJob::on_end)
};

class Retired;
struct Graveyard {
    std::mutex mu;
    std::vector<Retired> list;
};

// Sends one event to the event loop (the server wraps it with the job's token); false
// once the loop is gone.
using Deliver = std::function<bool(StreamEvent)>;

// The waits a test may shorten.
struct StreamTiming {
    std::chrono::milliseconds predecessor_wait{30000};
    std::chrono::milliseconds predecessor_slice{50};
    std::chrono::milliseconds poll{10};
    std::chrono::milliseconds worker_reply{30000};
    std::chrono::milliseconds worker_slice{50};
    std::chrono::milliseconds kill_sweep{2000};
};

struct JobInputs {
    std::string tag;
    StateRef state;
    Deliver deliver;  // drops events offered after the kill switch tripped
    auth::KillSwitch kill;
    SteadyClock::time_point start;
    JobStats& stats;
    std::shared_ptr<TelemetryCell> telemetry;
    StreamTiming timing;

    std::uint64_t ms_since_start() const;
};
// A job's work; must return promptly once the kill switch trips, and never sends Done.
using JobBody = std::function<Status(JobInputs&)>;

class Retired {
public:
    // True when the job and every job in its graveyard have ended; waits at most `limit`.
    bool wait(std::chrono::milliseconds limit);

private:
    friend class StreamJob;
    std::shared_ptr<Exited> exited_;
    std::shared_ptr<Graveyard> graveyard_;
    std::optional<spawn::JoinHandle<void>> join_;
};

class StreamJob {
public:
    StreamJob(StreamJob&&) noexcept = default;
    StreamJob& operator=(StreamJob&&) noexcept;
    ~StreamJob();  // trips the kill switch
    Retired retire() &&;
    // Calls `ended` once, from the job's thread as it ends (at once when it has ended):
    // from then on a Retired's wait finds the job over without waiting. The event loop
    // learns so that a stopped tail has ended, which no event of the killed job tells.
    void on_end(std::function<void()> ended);
    WarmTelemetry warm_telemetry() const { return telemetry_->get(); }
    const auth::KillSwitch& kill_switch() const { return kill_; }

private:
    friend StreamJob spawn_job(std::string, StateRef, std::vector<Retired>, Deliver, JobBody, StreamTiming);
    StreamJob() = default;
    auth::KillSwitch kill_;
    std::shared_ptr<Exited> exited_;
    std::shared_ptr<Graveyard> graveyard_;
    std::shared_ptr<TelemetryCell> telemetry_;
    std::optional<spawn::JoinHandle<void>> join_;
    bool moved_ = false;
};

StreamJob spawn_job(std::string tag, StateRef state, std::vector<Retired> predecessors, Deliver deliver, JobBody body,
                    StreamTiming timing = {});

// ---- page files (pagefiles.cpp) -------------------------------------------------------

// The one-page file of a page (0-based index) for a job tag: "p<index>-<tag>.pdf".
fs::path page_file(const fs::path& pages_dir, std::uint32_t index, const std::string& tag);
// Cuts page `page` (from 1) of `pdf` into `out`; nothing, and no file, once `kill` has
// tripped: such a page is never announced, and the server may already have removed the
// job's pages.
Result<std::optional<pdfpage::CutWay>> cut_page(pdfpage::CutSession& cut, const pdfpage::LoadedPdf& pdf,
                                                std::uint32_t page, const fs::path& out, const auth::KillSwitch& kill);
// Removes every entry of `pages_dir`, a folder below `base` reached without following a
// link, but the page files of the job tags in `keep`; the number removed. A missing
// folder holds nothing to remove.
Result<std::size_t> drop_pages_except(const fs::path& base, const fs::path& pages_dir,
                                      std::span<const std::string> keep);

// ---- a tail's own files ----------------------------------------------------------------

// A tail reads the pass's output in the build folder, and keeps its own files in the
// daemon's folder beside it (`own`, owndir.h in the authoritative job's layer): the build
// folder links to the project's files, and a file a tail wrote there by name would be
// written over a project's file of that name, a figure the document includes. Its
// converters work in the build folder, where the figures the document names are found,
// and are given their files by their full paths.
//
// The standard error of the converters a tail runs, in the tail's folder.
inline constexpr const char* kXdvConverterErr = "xdvipdfmx.stderr.txt";
inline constexpr const char* kDviConverterErr = "dvipdfmx.stream.stderr.txt";
// The folder of the own folder that holds a tail's files.
inline constexpr const char* kTailFolder = "stream";

// The folder of a tail's own files, kTailFolder in the own folder: the closed prefix
// (<job>.stream.xdv or .stream.dvi), the PDF converted from it (<job>.stream.pdf) and the
// converters' standard error. Made afresh as the tail's work begins, once every tail before
// it has ended, so that what its converters are given by path there is reached through no
// link planted before; the tail writes its own files there through the folder's
// descriptor, each made afresh (a link at the name removed, never followed). A tail
// stopped by its kill switch removes the folder as it ends: what its stopped converter
// left there (a PDF cut short) goes with it, as with every program a job stops.
class TailFolder {
public:
    // The own folder `own` is made real below its parent (a link in its place replaced).
    static Result<TailFolder> make(const fs::path& own, const auth::KillSwitch& kill);
    TailFolder(TailFolder&&) noexcept = default;
    TailFolder& operator=(TailFolder&&) = delete;
    TailFolder(const TailFolder&) = delete;
    TailFolder& operator=(const TailFolder&) = delete;
    ~TailFolder();
    const fs::path& path() const { return dir_.path; }
    int fd() const { return dir_.fd.get(); }

private:
    TailFolder(pathx::Dir own, pathx::Dir dir, auth::KillSwitch kill)
        : own_(std::move(own)), dir_(std::move(dir)), kill_(std::move(kill)) {}
    pathx::Dir own_, dir_;
    auth::KillSwitch kill_;
};

// Removes the tails' folder in the own folder `own`, and with it what they keep there
// between their batches. Called once no tail of the project runs: a job that publishes
// nothing leaves none of them, nor their room. `own` is reached below `base` without
// following a link.
void remove_tail_files(const fs::path& base, const fs::path& own);

// ---- batch conversion ----------------------------------------------------------------

struct Queued {
    Norm norm;
    std::uint64_t end = 0;
    std::uint64_t ship_ms = 0;
    std::uint32_t page = 0;  // from 1
};

struct RenderCtx {
    fs::path converter;
    fs::path dir;  // the build folder, where the converter works
    fs::path own;  // the tail's folder: the prefix, its PDF, the converter's standard error
    int own_fd = -1;  // its descriptor (TailFolder)
    convtmp::Root temp_root{fs::path()};
    fs::path pages_dir;
    std::string job_name, texinputs;
    std::uint64_t epoch = 0;
    fs::path prefix_path() const { return own / (job_name + ".stream.xdv"); }
    fs::path pdf_path() const { return own / (job_name + ".stream.pdf"); }
};

// A converter run: not finished (killed), or its exit status.
using ConverterRun = std::optional<spawn::ExitStatus>;

Result<ConverterRun> run_converter(const spawn::Command& command, const convtmp::Root& temp_root,
                                   const auth::KillSwitch& kill, std::chrono::milliseconds sweep);

// Converts the prefix that ends with the batch's last page and publishes every page of
// the batch; success also when the kill switch stopped it.
Status render_and_publish_batch(const RenderCtx& ctx, JobInputs& in, std::span<const std::uint8_t> xdv,
                                const std::vector<Queued>& batch, warmworker::WarmSession& warm,
                                pdfpage::CutSession& cut);

// Small helpers the jobs share: milliseconds since `t`; `bytes` written to `p` (created or
// truncated); `bytes` written as the file `p` of the tail's folder, open as `dir`, whole
// under a fresh name and renamed over `p` (pathx::write_whole_at): a link there is
// replaced, never followed.
std::uint64_t ms_since(SteadyClock::time_point t);
Status write_bytes(const fs::path& p, std::span<const std::uint8_t> bytes);
Status write_own_file(int dir, const fs::path& p, std::span<const std::uint8_t> bytes);

// ---- the jobs ------------------------------------------------------------------------

struct AuthTailConfig {
    fs::path converter;
    fs::path dir;  // the build folder, where the pass writes and the converters work
    fs::path own;  // the own folder beside it
    fs::path pages_dir;
    convtmp::Root temp_root{fs::path()};
    std::string job_name;
    fs::path shiplog;
    std::string texinputs;
    std::optional<fs::path> worker;
    std::chrono::milliseconds grace{15000};
    std::chrono::milliseconds deadline{630000};
    std::uint64_t epoch = 0;
};

struct DviTailConfig {
    fs::path converter;
    fs::path dir;  // the build folder, where the pass writes and the converter works
    fs::path own;  // the own folder beside it
    fs::path pages_dir;
    std::string job_name;
    convtmp::Root temp_root{fs::path()};
    std::string texinputs;
    std::optional<fs::path> shiplog;
    std::chrono::milliseconds grace{15000};
    std::chrono::milliseconds deadline{630000};
    std::uint64_t epoch = 0;
};

Status run_auth_tail_job(const AuthTailConfig& cfg, JobInputs& in);
Status run_xdv_walk_job(const AuthTailConfig& cfg, JobInputs& in);
Status run_dvi_tail_job(const DviTailConfig& cfg, JobInputs& in);

StreamJob spawn_auth_after(AuthTailConfig cfg, std::string tag, StateRef state, std::vector<Retired> predecessors,
                           Deliver deliver, StreamTiming timing = {});
StreamJob spawn_xdv_walk_after(AuthTailConfig cfg, std::string tag, StateRef state, std::vector<Retired> predecessors,
                               Deliver deliver, StreamTiming timing = {});
StreamJob spawn_dvi_tail_after(DviTailConfig cfg, std::string tag, StateRef state, std::vector<Retired> predecessors,
                               Deliver deliver, StreamTiming timing = {});

}  // namespace vornd::stream
