// The daemon's serve mode: one Server record, fed by threads through one message
// channel and handled on the main thread, one message at a time.
//
// run() starts the raster-format probe, the standard-input reader ("vornd-server") and
// the event writer ("vornd-protocol"), then loops: wait at most 100 ms for a message,
// handle it, run the watchdogs, and leave when the host closed its input or sent
// "close". The shutdown stops the probe, waits (bounded) for killed process groups to be
// reaped and lets the writer drain.
//
// Every event leaves through emit() -> write() -> EventWriter, on the main thread.
//
// Threads and what each may touch
//   main thread        the Server record (ops_, marks_, reasons_, probe_, flags): only
//                      serve(), handle() and what they call run here;
//   "vornd-server"     stdin_reader: reads the input descriptor, owns its buffer, and
//                      reaches the server only by sending Msg::Line / Msg::StdinClosed;
//   "vornd-protocol"   the EventWriter's thread: owns standard output;
//   "vornd-raster-probe" runs the driver once (ProbeChild) and sends its results
//                      through ProbeSlot's channel; ProbeSlot::get reads them on the
//                      main thread;
//   "vornd-reap"       reaps killed process groups (reap.h), counted in reap::IN_FLIGHT;
//   "vornd-signal"     runs the termination hook (sys.h).
// No lock guards the Server: any other thread reaches it only through its channel.
//
// States of the record
//   serving --"close" op, StdinClosed, or every sender gone--> stopping (stop_)
//   stopping --shutdown()--> shut down (shut_down_): the channel's receiver is dropped,
//     so later sends fail and feeding threads end; the probe is stopped; killed groups
//     are waited for within shutdown_wait; the writer drains within writer_drain_wait.
//   hello_failed_ is set by a hello with another protocol version and cleared by a good
//   one; while set, every other op is refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "bootstrap_op.h"
#include "clientmarks.h"
#include "error.h"
#include "eventwriter.h"
#include "msg.h"
#include "protocol.h"
#include "rasterprobe.h"
#include "reasons.h"
#include "serve_opts.h"

namespace vornd::server {

using nlohmann::json;

// The longest host line read (its line end included); a longer one is refused.
inline constexpr std::size_t kMaxLineBytes = std::size_t{256} << 20;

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
    bool bootstrap = false;     // a TeX Live root and repository are configured
    std::optional<pkg_bootstrap::ServeBootstrapCfg> bootstrap_cfg;  // what bootstrap_tl builds with
    // The synctex program found at start. Without it "synctex_query" is never offered;
    // with it, only once the SyncTeX ops have handlers.
    std::optional<std::filesystem::path> synctex;

    // Where the host's lines come from and events go to.
    int in_fd = 0;
    std::size_t max_line_bytes = kMaxLineBytes;
    int out_fd = 1;
    // The event writer's drain bound at shutdown.
    std::chrono::milliseconds writer_drain_wait{3000};
    // The bound on waiting for killed process groups at shutdown.
    std::chrono::milliseconds shutdown_wait{5000};
};

// The capability names every hello reply begins with.
const std::vector<std::string>& capability_list();

// The reply fields without a null "tree_release".
json strip_nulls(json v);
// A project-relative path in the generated state area (".vornd/...").
bool is_generated_rel(std::string_view rel);
// The auto-install status object when it counts as active (its "active" is true).
std::optional<json> active_auto_install(const json& status);

// The reader of the host's input: one Line per line (line feed and one carriage return
// before it removed), then StdinClosed at end of input, on a read error, on a line that
// is not UTF-8, or on any failure of the reader itself (it never ends without telling
// the loop). A line longer than max_line is skipped as it arrives, never held whole, and
// reported as LineTooLong. Ends silently when the loop is gone.
void stdin_reader(int fd, MsgSender tx, std::size_t max_line = kMaxLineBytes);

// The kinds of op that wait in the op table for a later "done".
enum class OpKind { Open, Compile, Render, SynctexInverse, BootstrapTl };

struct PendingOp {
    OpKind kind;
    std::uint64_t arrival = 0;
};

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

    // The loop: handles messages and runs the watchdogs until the stop flag is set or
    // every sender is gone.
    void serve();
    void handle(Msg msg);
    void dispatch_op(protocol::Op op);
    void emit(json event);
    void shutdown();

    bool stopping() const { return stop_; }

    std::shared_ptr<project::ProbeChild> probe_child() const { return probe_.child(); }
    // State other parts of the server read and change.
    std::unordered_map<std::string, PendingOp>& ops() { return ops_; }
    reasons::ReasonCounters& reasons() { return reasons_; }
    OwnerCell<clientmarks::ClientMarks>& marks() { return marks_; }

    // Capabilities, raster formats.
    const project::RasterProbe& raster_probe();
    bool set_raster_supported();
    bool raster_pdf_supported();
    // Accepted, or refused with (code, message).
    std::optional<std::pair<std::string, std::string>> check_raster_format(std::string_view name);
    std::vector<std::string> capabilities();

private:
    void write(json event);
    void answer_line(const std::string& line);
    void op_hello(const protocol::Hello& op);
    void op_status(const std::string& op_id);
    void op_viewer_joined(const std::string& op_id);
    void op_not_available(const protocol::Op& op);
    void check_watchdogs();

    ServerConfig cfg_;
    MsgSender tx_;
    std::optional<MsgReceiver> rx_;
    protocol::EventWriter writer_;
    OwnerCell<clientmarks::ClientMarks> marks_;
    std::unordered_map<std::string, PendingOp> ops_;
    reasons::ReasonCounters reasons_;
    ProbeSlot probe_;
    BootstrapOps bootstrap_ops_{cfg_.bootstrap_cfg};
    std::string engine_ = "xelatex";
    std::optional<json> auto_install_status_;  // shown in replies once a project set it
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
