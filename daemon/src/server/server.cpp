#include "server.h"

#include <errno.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include "citecache.h"
#include "convtmp.h"
#include "family.h"
#include "jsonx.h"
#include "mac_biber.h"
#include "pathx.h"
#include "project.h"
#include "reap.h"
#include "scheduler.h"
#include "spawn.h"
#include "sys.h"
#include "text.h"

namespace vornd::server {

using protocol::Event;
using protocol::event_name;

using namespace std::chrono_literals;
namespace ev = protocol::ev;
using reasons::Kind;

namespace {

// In serve mode standard output belongs to the event writer: a default logger that
// writes there is moved to standard error.
void keep_logs_off_stdout() {
    auto logger = spdlog::default_logger();
    if (!logger) return;
    bool on_stdout = false;
    for (const auto& sink : logger->sinks()) {
        if (std::dynamic_pointer_cast<spdlog::sinks::ansicolor_stdout_sink_mt>(sink) ||
            std::dynamic_pointer_cast<spdlog::sinks::ansicolor_stdout_sink_st>(sink) ||
            std::dynamic_pointer_cast<spdlog::sinks::stdout_sink_mt>(sink) ||
            std::dynamic_pointer_cast<spdlog::sinks::stdout_sink_st>(sink))
            on_stdout = true;
    }
    if (!on_stdout) return;
    auto replacement = spdlog::stderr_color_mt("vornd-stderr");
    replacement->set_level(logger->level());
    spdlog::set_default_logger(replacement);
}

}  // namespace

const std::vector<std::string>& capability_list() {
    static const std::vector<std::string> caps = {"raster_png",  "auth_push", "cancel",       "multi_engine", "view_window",
                                                  "window_done", "auth_sched", "dirty_routed", "page_reasons"};
    return caps;
}

json strip_nulls(json v) {
    if (v.is_object()) {
        auto it = v.find("tree_release");
        if (it != v.end() && it->is_null()) v.erase(it);
    }
    return v;
}

bool is_generated_rel(std::string_view rel) { return rel.starts_with(".vornd/"); }

std::optional<json> active_auto_install(const json& status) {
    if (status.is_object()) {
        auto it = status.find("active");
        if (it != status.end() && it->is_boolean() && it->get<bool>()) return status;
    }
    return std::nullopt;
}

namespace {

// What the input buffer keeps of its room between lines: enough for many reads.
constexpr std::size_t kKeptBufferBytes = std::size_t{1} << 20;
// The room a buffer takes at once when a line outgrows kKeptBufferBytes: more than the
// largest block glibc's allocator ever carves from a thread's heap (32 MiB on 64-bit), so
// it is a mapping of its own, given back to the system when freed. Grown step by step, the
// freed steps would stay at the top of the reader thread's heap, where no trim reaches.
// Only the pages written count in the process's size.
constexpr std::size_t kLongLineRoom = std::size_t{64} << 20;

void read_lines(int fd, MsgSender& tx, std::size_t max_line, Backlog* backlog) {
    std::string buf;
    std::size_t start = 0;       // first byte of the current line
    std::size_t scanned = 0;     // bytes already searched for a line feed
    std::uint64_t skipping = 0;  // bytes of an overlong line dropped so far; 0 when none
    std::vector<char> chunk(std::size_t{1} << 16);
    bool input_ended = false;  // the host has closed its end: no more waits
    bool told = false;
    // Said of a wait that the host's unread events hold. A wait for a large line the loop
    // is still handling ends as the loop is done with it, whatever the host does: no word.
    const std::function<void()> host_behind = [&] {
        if (!std::exchange(told, true))
            spdlog::warn(
                "more than {} KiB of events wait for the host to read them: reading its input pauses until it "
                "has read its events; is the host still reading stdout? (said once a session)",
                backlog->mark() / 2 >> 10);
    };
    // The hold of a line about to go to the loop, taken once the backlog has room: until
    // then nothing more is read, and the host's writes wait on a full pipe.
    auto hold_for = [&](std::size_t bytes) -> Backlog::Hold {
        if (!backlog) return {};
        if (!input_ended && backlog->held() > backlog->mark() &&
            backlog->wait_for_room(fd, host_behind) == Backlog::Wake::InputEnded)
            input_ended = true;
        return backlog->take(bytes + kLineAnswerRoom, Backlog::For::Line);
    };
    // Hands one line over; false when reading must stop.
    auto deliver = [&](std::string line) {
        if (auto bad_at = text::first_invalid_utf8(line)) {
            tx.send(Msg::LineNotUtf8{*bad_at, line.size()});
            return false;
        }
        auto hold = hold_for(line.size());
        return tx.send(Msg::Line{std::move(line), std::move(hold)});
    };
    auto too_long = [&](std::uint64_t bytes) { return tx.send(Msg::LineTooLong{bytes, hold_for(0)}); };
    for (;;) {
        for (std::size_t nl; (nl = buf.find('\n', scanned)) != std::string::npos;) {
            if (skipping || nl + 1 - start > max_line) {
                if (!too_long(skipping + (nl + 1 - start))) return;
                skipping = 0;
            } else {
                std::size_t end = nl;
                if (end > start && buf[end - 1] == '\r') --end;
                if (end - start >= kKeptBufferBytes) {
                    // A long line leaves in the buffer it was read into, room and all,
                    // rather than as a copy, which would hold it twice until the buffer
                    // shrinks; the lines before it in the buffer are handed over already,
                    // and what follows it starts a new buffer.
                    std::string rest = buf.substr(nl + 1);
                    buf.resize(end);
                    buf.erase(0, start);
                    if (!deliver(std::exchange(buf, std::move(rest)))) return;
                    start = scanned = 0;
                    continue;
                }
                if (!deliver(buf.substr(start, end - start))) return;
            }
            start = scanned = nl + 1;
        }
        scanned = buf.size();
        if (skipping || scanned - start > max_line) {
            // The line cannot fit: what is held of it goes, and so does the rest of it
            // as it arrives, until its line feed.
            skipping += scanned - start;
            buf.clear();
            start = scanned = 0;
        } else if (start > 0 && start * 2 >= buf.size()) {
            buf.erase(0, start);
            scanned -= start;
            start = 0;
        }
        // Room grown for a long line goes back once the line is handed over or dropped:
        // kept, it would hold the line's size for the rest of the session.
        if (buf.capacity() > kKeptBufferBytes && buf.size() - start <= kKeptBufferBytes / 4) {
            buf.erase(0, start);
            buf.shrink_to_fit();
            scanned -= start;
            start = 0;
        }
        ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A non-blocking input has nothing yet: wait for it rather than end.
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
            break;
        }
        if (n <= 0) break;
        const auto got = static_cast<std::size_t>(n);
        if (buf.size() + got > buf.capacity() && buf.size() + got > kKeptBufferBytes)
            buf.reserve(std::max({buf.size() + got, buf.capacity() * 2, kLongLineRoom}));
        buf.append(chunk.data(), got);
    }
    if (skipping) {
        if (!too_long(skipping + (buf.size() - start))) return;
    } else if (start < buf.size() && !deliver(buf.substr(start))) {
        return;
    }
    tx.send(Msg::StdinClosed{});
}

}  // namespace

void stdin_reader(int fd, MsgSender tx, std::size_t max_line, std::shared_ptr<Backlog> backlog) {
    try {
        read_lines(fd, tx, max_line, backlog.get());
    } catch (const std::exception& e) {
        // The loop must still learn that no more input comes, or it waits forever.
        spdlog::error("reading the host's input failed: {}; ending the session", e.what());
        tx.send(Msg::StdinClosed{});
    }
}

// ---- probe slot -------------------------------------------------------------------------

void ProbeSlot::start_off() { current_ = project::RasterProbe{{}, {}, "off"}; }

void ProbeSlot::start(const std::filesystem::path& driver, std::chrono::milliseconds retry,
                      std::chrono::milliseconds timeout) {
    auto [tx, rx] = make_channel<project::RasterProbe>();
    rx_.emplace(std::move(rx));
    give_up_ = std::chrono::steady_clock::now() + timeout + 500ms;
    spawn::thread("vornd-raster-probe", [tx = std::move(tx), driver, retry, timeout, child = child_]() mutable {
        project::probe_thread(std::move(tx), std::move(driver), retry, timeout, std::move(child));
    }).detach();
}

const project::RasterProbe& ProbeSlot::get(const std::filesystem::path& driver) {
    if (rx_) {
        std::optional<project::RasterProbe> candidate;
        if (!current_) {
            candidate = rx_->recv_until(give_up_);
            if (!candidate) candidate = project::RasterProbe{{}, {}, "timeout"};
        }
        while (auto more = rx_->try_recv()) candidate = std::move(more);
        if (candidate && candidate != current_) {
            if (candidate->status == "ok")
                spdlog::info("raster formats probe: ok {} ({})", text::list_text(candidate->formats), text::quoted(driver));
            else
                spdlog::warn("raster formats probe: {} ({}): no set_raster / raster_pdf; the session keeps the png path "
                             "and dpi changes respawn the engine",
                             candidate->status, text::quoted(driver));
            current_ = std::move(candidate);
        }
    }
    if (!current_) current_ = project::RasterProbe{{}, {}, "timeout"};
    return *current_;
}

void ProbeSlot::stop() { child_->stop(); }

// ---- server -----------------------------------------------------------------------------

namespace {

// A line from this size on (a large stage) is followed by giving freed memory back.
constexpr std::size_t kLargeLineBytes = std::size_t{1} << 20;

// Parsing and staging a large line makes many blocks (the parsed strings, their copies,
// the decoded files) among the ones the project keeps (the staged contents). Freed, they
// leave holes in the allocator's heaps, which it hands back to the system only from a
// heap's top, and only past a threshold that grows with the largest blocks seen: without
// this, a stage of 60 MB left about 150 MB resident for the rest of the session. The trim
// returns every free page of the heaps; it costs a few milliseconds, taken only after a
// large line.
void give_back_freed_memory() { ::malloc_trim(0); }

protocol::EventWriter::Options writer_options(const ServerConfig& cfg, std::shared_ptr<Backlog> backlog) {
    protocol::EventWriter::Options o;
    o.out_fd = cfg.out_fd;
    o.drain_wait = cfg.writer_drain_wait;
    o.backlog = std::move(backlog);
    return o;
}
}  // namespace

Server::Server(ServerConfig cfg)
    : cfg_(std::move(cfg)),
      clock_(cfg_.clock ? cfg_.clock : Clock::system()),
      backlog_(Backlog::make(kHostBacklogMark)),
      writer_(writer_options(cfg_, backlog_)) {
    if (cfg_.disable_fast) {
        probe_.start_off();
    } else {
        auto retry = cfg_.raster_probe_retry ? *cfg_.raster_probe_retry
                                             : project::probe_retry_from(std::getenv("VORND_RASTER_PROBE_RETRY_MS"));
        probe_.start(cfg_.quarvelle, retry, cfg_.raster_probe_timeout);
    }
    auto [tx, rx] = make_channel<Msg>();
    tx_ = std::move(tx);
    rx_.emplace(std::move(rx));
}

Server::~Server() { shutdown(); }

void Server::serve() {
    while (turn(100ms)) {
    }
}

bool Server::turn(std::chrono::milliseconds wait) {
    if (stop_ || !rx_) return false;
    RecvStatus st = RecvStatus::Timeout;
    auto msg = rx_->recv_timeout(wait, &st);
    if (msg) {
        try {
            handle(std::move(*msg));
        } catch (const std::exception& e) {
            spdlog::error("handling a server message failed: {}", e.what());
        }
    } else if (st == RecvStatus::Closed) {
        return false;
    }
    try {
        settle_room_wait(false);
        check_watchdogs();
    } catch (const std::exception& e) {
        spdlog::error("a watchdog failed: {}", e.what());
    }
    return !stop_;
}

void Server::handle(Msg msg) {
    if (auto* line = msg.get<Msg::Line>()) {
        const bool large = line->text.size() >= kLargeLineBytes;
        answer_line(std::exchange(line->text, {}));  // the line itself goes with the answer
        if (large) give_back_freed_memory();
    } else if (msg.is<Msg::StdinClosed>()) {
        spdlog::info("stdin closed; shutting down");
        stop_ = true;
    } else if (auto* bad = msg.get<Msg::LineNotUtf8>()) {
        // The input is still open: without this line neither the editor's log nor the
        // user could tell why the session ended.
        spdlog::error("a host line is not valid UTF-8 (first bad byte at offset {} of {} bytes); ending the session",
                      bad->bad_at, bad->bytes);
        stop_ = true;
    } else if (auto* e = msg.get<Msg::Event>()) {
        emit(std::move(e->event));
    } else if (auto* done = msg.get<Msg::BootstrapDone>()) {
        const bool built = std::holds_alternative<Box<pkg_bootstrap::BootstrapOutcome>>(done->outcome);
        for (auto& e : bootstrap_ops_.finish(std::move(*done), ops_)) emit(std::move(e));
        if (built) activate_pending_auto_install();
    } else if (auto* long_line = msg.get<Msg::LineTooLong>()) {
        refuse_line(std::nullopt, "infra:protocol",
                    "line too long: " + std::to_string(long_line->bytes) + " bytes (at most " +
                        std::to_string(cfg_.max_line_bytes) + "); the line was not read");
    } else if (auto* tex = msg.get<Msg::Tex>()) {
        on_tex(tex->child, *tex->event);
    } else if (auto* exited = msg.get<Msg::TexExited>()) {
        on_tex_exited(exited->child);
    } else if (auto* sched = msg.get<Msg::Sched>()) {
        // Behind a job's answer that waits for its stopped tails, in the order they came.
        if (room_wait_)
            held_sched_.push_back(std::move(sched->event));
        else
            on_sched(std::move(*sched->event));
    } else if (msg.is<Msg::StreamEnded>()) {
        on_stream_ended();
    } else if (auto* pub = msg.get<Msg::Published>()) {
        on_published(std::move(*pub->result));
    } else if (auto* st = msg.get<Msg::Stream>()) {
        on_stream(st->serial, std::move(*st->event));
    } else if (auto* sx = msg.get<Msg::SynctexDone>()) {
        on_synctex_done(std::move(*sx));
    } else {
        // Bootstrap messages come from work this build does not start yet.
        spdlog::debug("server message of kind {} with nothing to handle it", msg.kind.index());
    }
}

void Server::answer_line(const std::string& raw) {
    std::string_view line = protocol::trim_unicode_ws(raw);
    if (line.empty()) return;
    auto parsed = protocol::parse_line(line);
    if (auto* op = std::get_if<protocol::Op>(&parsed)) {
        if (ops_.count(op->op_id())) {
            reject_in_flight(op->op_id(), "op_id already in flight; duplicate op ignored");
            return;
        }
        dispatch_op(std::move(*op));
    } else if (auto* unknown = std::get_if<protocol::UnknownOp>(&parsed)) {
        refuse_line(unknown->op_id, "unknown_op", protocol::unknown_op_message(unknown->name));
    } else {
        auto& rejected = std::get<protocol::Rejected>(parsed);
        refuse_line(rejected.op_id, "infra:protocol", rejected.message);
    }
}

void Server::refuse_line(const std::optional<std::string>& op_id, const std::string& code, const std::string& message) {
    // An id still waiting for its done belongs to that op: a done under it would be taken
    // as the waiting op's answer, and the writer would then drop the real one. A line
    // with no op_id to read is answered under "", which is an op's id like any other.
    const std::string answer_id = op_id.value_or("");
    if (ops_.count(answer_id)) {
        reject_in_flight(answer_id,
                         (op_id ? "op_id already in flight" : "no op_id read while op_id \"\" is in flight") +
                             std::string("; refused line ignored (") + message + "); the op in flight keeps its done");
        return;
    }
    writer_.begin(answer_id);
    if (code == "infra:protocol") reasons_.count(Kind::InfraProtocol);
    emit(ev::done_err(answer_id, code, message));
}

void Server::reject_in_flight(const std::string& op_id, const std::string& message) {
    reasons_.count(Kind::InfraProtocol);
    emit({{"ev", event_name(Event::ProtocolError)},
          {"op_id_rejected", op_id},
          {"error", {{"code", "infra:protocol"}, {"message", message}}}});
}

void Server::dispatch_op(protocol::Op op) {
    const std::string op_id = op.op_id();
    writer_.begin(op_id);
    const auto* stage = op.get<protocol::Stage>();
    if (op.get<protocol::Hello>() || op.get<protocol::Cancel>() || (stage && stage->clean))
        marks_.with([](clientmarks::ClientMarks& m) { m.opless_marks.clear(); });
    if (hello_failed_ && !op.get<protocol::Hello>()) {
        emit(ev::done_err(op_id, "infra:protocol", "hello failed (unsupported protocol); renegotiate with hello"));
        return;
    }
    ++arrivals_;
    if (const auto* hello = op.get<protocol::Hello>()) {
        op_hello(*hello);
    } else if (const auto* open = op.get<protocol::Open>()) {
        op_open(*open);
    } else if (stage) {
        op_stage(*stage);
    } else if (const auto* compile = op.get<protocol::Compile>()) {
        op_compile(*compile);
    } else if (const auto* forward = op.get<protocol::SynctexForward>()) {
        op_synctex_forward(*forward);
    } else if (const auto* inverse = op.get<protocol::SynctexInverse>()) {
        op_synctex_inverse(*inverse);
    } else if (const auto* view = op.get<protocol::View>()) {
        op_view(*view);
    } else if (const auto* render = op.get<protocol::Render>()) {
        op_render(*render);
    } else if (const auto* set_raster = op.get<protocol::SetRaster>()) {
        op_set_raster(*set_raster);
    } else if (const auto* cancel = op.get<protocol::Cancel>()) {
        op_cancel(*cancel);
    } else if (op.get<protocol::Status>()) {
        op_status(op_id);
    } else if (op.get<protocol::ViewerJoined>()) {
        op_viewer_joined(op_id);
    } else if (const auto* boot = op.get<protocol::BootstrapTl>()) {
        if (auto refused = bootstrap_ops_.start(*boot, tx_, ops_, reasons_)) emit(std::move(*refused));
    } else if (op.get<protocol::Close>()) {
        // A cancel's answers come before close's: the job it stopped ends first; so do those
        // of a job waiting for its stopped tails, and of the jobs that ended after it.
        while (room_wait_) settle_room_wait(true);
        if (cancel_wait_ && scheduler_) scheduler_->shutdown();
        answer_cancels();
        emit(ev::done_ok(op_id));
        stop_ = true;
    }
}

void Server::op_hello(const protocol::Hello& op) {
    if (op.protocol != protocol::kProtocolVersion) {
        hello_failed_ = true;
        emit(ev::done_err(op.op_id, "infra:protocol",
                          "unsupported protocol " + std::to_string(op.protocol) + "; server speaks " +
                              std::to_string(protocol::kProtocolVersion)));
        return;
    }
    hello_failed_ = false;
    emit(ev::done_ok(op.op_id, {{"protocol", protocol::kProtocolVersion}, {"caps", capabilities()}}));
}

void Server::op_status(const std::string& op_id) {
    project::Project* p = project_.get();
    if (p) flush_page_counters();
    const project::RasterProbe& probe = raster_probe();
    json quarvelle = {{"running", false}, {"restarts", 0}, {"paused", false}};
    json baseline = {{"published_auth_id", published_auth_id_ ? json(*published_auth_id_) : json(nullptr)},
                     {"aux_bytes", p ? p->baseline_aux_bytes() : 0}};
    if (p) {
        json window = p->view_window ? json{{"first", p->view_window->first}, {"last", p->view_window->second}} : json(nullptr);
        json dropped = json::array();
        for (const auto& [key, d] : p->dropped)
            dropped.push_back({{"page", key.first}, {"path", key.second}, {"reason", d.reason}, {"gen", d.gen},
                               {"font", d.is_font}});
        auto pid = p->child_pid();
        quarvelle = {{"running", p->child_running()},
                     {"restarts", p->restarts},
                     {"paused", false},
                     {"degraded_slow_only", p->degraded_slow_only},
                     {"n_pages", p->n_pages},
                     {"gen", p->done_gen},
                     {"view_window", window},
                     {"cmds_sent", p->sent},
                     {"acked_seq", p->acked_seq},
                     {"pdfium_lib", project::Project::pdfium_lib_json(p->pdfium)},
                     {"raster", raster_json(*p)},
                     {"pid", pid ? json(*pid) : json(nullptr)},
                     {"dropped_figures", dropped}};
        if (auto_install_status_) {
            quarvelle["degrade_reason"] = p->degrade_reason ? json(p->degrade_reason->code()) : json(nullptr);
            quarvelle["respawn_pending"] = p->respawn_pending;
            quarvelle["respawn_failures"] = p->respawn_failures;
        }
    }
    if (cite_hold_) {
        const auto held_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - cite_hold_->since);
        baseline["cite_hold"] = {{"lost", cite_hold_->lost}, {"streak", cite_hold_->streak}, {"held_ms", held_ms.count()}};
    }
    if (cite_root_)
        baseline["cite_store"] = {{"entries", citecache::entries(*cite_root_).size()},
                                  {"max_entries", cfg_.cite_store_max_entries}};
    json auth = auth_job_ ? json{{"state", "running"}, {"auth_id", auth_job_->auth_id},
                                 {"covered_edit_id", auth_job_->covered_edit_id}}
                          : json{{"state", "idle"}};
    json reasons = json::object();
    for (const auto& [code, n] : reasons_.snapshot()) reasons[code] = n;
    json fields = {
        {"engine", engine_},
        {"quarvelle", quarvelle},
        {"auth", auth},
        {"baseline", baseline},
        {"reasons", reasons},
        {"pdfpage_lowest_image_cap_dpi", p && p->image_cap_min ? json(*p->image_cap_min) : json(nullptr)},
        {"raster_formats_probe", {{"status", probe.status}, {"formats", probe.formats}, {"features", probe.features}}},
    };
    json reply = ev::done_ok(op_id, fields);
    if (auto_install_status_) reply["auto_install"] = *auto_install_status_;
    emit(std::move(reply));
}

void Server::op_viewer_joined(const std::string& op_id) {
    auto entries = marks_.with([](clientmarks::ClientMarks& m) { return m.replay; });
    for (const auto& [page, rg] : entries) {
        std::uint32_t n_pages = page == 0xFFFFFFFFu ? page : page + 1;
        emit(ev::page_dirty(op_id, std::nullopt, page, rg.second, n_pages, false));
    }
    emit(ev::done_ok(op_id));
}

void Server::emit(json event) {
    if (protocol::as_string(event, "ev") == event_name(Event::Page)) {
        if (!project_ || !project_->page_reasons) {
            event.erase("png_reason");
            event.erase("flattened");
        }
        if (auto gen = protocol::as_u32(event, "gen"); gen && project_) {
            event.erase("aux_sum");
            if (auto sum = project_->aux.checksum_at(*gen)) event["aux_sum"] = publish::hex16(*sum);
        }
    }
    bool drop = false;
    std::optional<json> mark;
    marks_.with([&](clientmarks::ClientMarks& m) {
        drop = m.mark_shown(event);
        if (!drop) {
            mark = m.mark_needed(event);
            if (mark && m.mark_shown(*mark)) mark.reset();
        }
    });
    if (drop) {
        spdlog::debug("an op-less mark of a page the authoritative one shows: not sent ({})", jsonx::dump(event));
        return;
    }
    if (mark) {
        spdlog::debug("an op-less page of a page changed under a compile op: {} first", jsonx::dump(*mark));
        write(std::move(*mark));
    }
    write(std::move(event));
}

void Server::write(json event) {
    std::optional<clientmarks::ChildPos> child;
    if (project_ && project_->has_child()) child = clientmarks::ChildPos{project_->incarnation, project_->sent};
    auto breach = marks_.with([&](clientmarks::ClientMarks& m) { return m.observe(event, child); });
    if (breach) spdlog::error("{}", *breach);
    writer_.event(std::move(event));
}

const project::RasterProbe& Server::raster_probe() { return probe_.get(cfg_.quarvelle); }

bool Server::set_raster_supported() { return !cfg_.disable_fast && raster_probe().status == "ok"; }

bool Server::raster_pdf_supported() {
    if (cfg_.disable_fast || !cfg_.raster_pdf) return false;
    const auto& p = raster_probe();
    return p.status == "ok" && std::find(p.formats.begin(), p.formats.end(), "pdf") != p.formats.end();
}

std::optional<std::pair<std::string, std::string>> Server::check_raster_format(std::string_view name) {
    if (name == "png" || name == "raw") return std::nullopt;
    if (name == "pdf") {
        if (raster_pdf_supported()) return std::nullopt;
        std::string why = cfg_.disable_fast   ? "the fast preview is disabled"
                          : !cfg_.raster_pdf ? "switched off by the operator (VORND_RASTER_PDF=0)"
                                             : "the engine does not write one-page PDFs";
        return std::pair{std::string(reasons::Reason(Kind::RasterFormatUnsupported).code()),
                         "raster format \"pdf\" unavailable: " + why + "; re-open with png"};
    }
    return std::pair{std::string("infra:protocol"),
                     "unsupported raster format " + text::quoted(name) + " (expected png|raw|pdf)"};
}

bool Server::fast_on() const { return !cfg_.disable_fast; }

json Server::with_auto_install(json reply) const {
    if (!reply.is_object()) return reply;
    if (auto_install_status_) reply["auto_install"] = *auto_install_status_;
    if (project_) reply["raster"] = raster_json(*project_);
    reply["auth_scheduler"] = scheduler_ != nullptr;
    return reply;
}

void Server::note_respawn(int outcome) {
    if (outcome == 1 || outcome == 2) {
        reasons_.count(project_ ? project_->respawn_fail_reason : reasons::Reason(Kind::FastRespawnAfterInstallFailed));
    } else if (outcome == 0) {
        for (auto& [id, op] : ops_)
            if (auto* r = op.as<RenderEntry>()) {
                r->forwarded = false;
                r->forwarded_at.reset();
                r->asked_seq = 0;
            }
        service_held_renders();
    }
}

std::vector<std::string> Server::capabilities() {
    std::vector<std::string> caps = capability_list();
    if (cfg_.synctex) caps.push_back("synctex_query");
    if (cfg_.auto_install) caps.push_back("auto_install");
    if (cfg_.bootstrap) caps.push_back("tl_bootstrap");
    if (set_raster_supported()) caps.push_back("set_raster");
    if (raster_pdf_supported()) caps.push_back("raster_pdf");
    return caps;
}

void Server::shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    // A reader waiting for the host to read reads on, into the closed channel, and ends.
    backlog_->release();
    rx_.reset();  // later sends from other threads fail and those threads end
    bootstrap_ops_.kill();
    probe_.stop();
    synctex::kill_running();
    if (scheduler_) {
        scheduler_->shutdown();
        scheduler_.reset();
    }
    // A job's answer waiting for its stopped tails goes once they end (within the wait's
    // bound); the scheduler's events behind it go unhandled, as those still in the channel.
    held_sched_.clear();
    while (room_wait_) settle_room_wait(true);
    // The job a cancel stopped has ended with the scheduler.
    answer_cancels();
    if (project_) project_->kill_child();
    const auto deadline = std::chrono::steady_clock::now() + cfg_.shutdown_wait;
    stop_streams(deadline);
    // A publish worker finishes its copy into build/ unless it takes longer than the wait.
    while (publishes_->load() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    if (publishes_->load() != 0)
        spdlog::warn("a publish still running at exit (after {}): abandoned; build/ keeps the files it had written",
                     text::duration_text(cfg_.shutdown_wait));
    // Killed above, a query's program ends at once; its thread then answers into the closed loop
    // and is joined. A query whose thread was still starting its program is killed on a later round.
    while (join_answered_queries() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
        synctex::kill_running();
    }
    if (auto left = synctex_threads_.size(); left != 0)
        spdlog::warn("{} synctex query thread(s) still running at exit", left);
    synctex_threads_.clear();  // detaches the ones still running
    while (reap::IN_FLIGHT.load() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    if (auto left = reap::IN_FLIGHT.load(); left != 0)
        spdlog::warn("{} killed process group(s) still being reaped at exit", left);
    if (project_) {
        // The mirror and its published build stay for the next session.
        const auto& d = project_->dirs();
        (void)pathx::remove_tree(d.rasters);
        (void)pathx::remove_tree(d.stream);
        (void)pathx::remove_tree(d.synctex);
        if (d.convtmp_root) (void)pathx::remove_tree(d.convtmp_root->path());
        if (d.preview_tmp_root) (void)pathx::remove_tree(d.preview_tmp_root->path());
        convtmp::remove_alias(d.mirror.parent_path());
    }
    project_lock_.reset();  // only now may another daemon open the project
    writer_.shutdown();
}

namespace {

// Where a termination signal goes: it ends the session as the end of input does, and
// stops the format probe's child at once, so none outlives the daemon. The handler is
// installed before the server (whose construction starts the probe) exists; a signal
// that comes before the server is attached is kept and acted on when it is.
class TermRelay {
public:
    void fire() {
        std::lock_guard lk(mu_);
        fired_ = true;
        act();
    }
    void attach(MsgSender tx, std::shared_ptr<project::ProbeChild> child) {
        std::lock_guard lk(mu_);
        tx_.emplace(std::move(tx));
        child_ = std::move(child);
        if (fired_) act();
    }

private:
    void act() {
        if (!tx_) return;
        child_->stop();
        tx_->send(Msg::StdinClosed{});
    }
    std::mutex mu_;
    bool fired_ = false;
    std::optional<MsgSender> tx_;
    std::shared_ptr<project::ProbeChild> child_;
};

}  // namespace

Status run(ServerConfig cfg) {
    ::signal(SIGPIPE, SIG_IGN);
    keep_logs_off_stdout();
    auto relay = std::make_shared<TermRelay>();
    sys::unix::on_terminate([relay](int) { relay->fire(); });
    if (!cfg.synctex) cfg.synctex = synctex::resolve_cli();
    const int in_fd = cfg.in_fd;
    const std::size_t max_line = cfg.max_line_bytes;
    std::optional<std::filesystem::path> managed_tree;
    if (cfg.auto_install_opts)
        managed_tree = cfg.auto_install_opts->tl_root;
    else if (cfg.bootstrap_cfg)
        managed_tree = cfg.bootstrap_cfg->tl_root;
    Server server(std::move(cfg));
    relay->attach(server.sender(), server.probe_child());
    if (managed_tree) mac_biber::start_thread(*managed_tree);
    spawn::thread("vornd-server", [fd = in_fd, tx = server.sender(), max_line, backlog = server.backlog()]() mutable {
        stdin_reader(fd, std::move(tx), max_line, std::move(backlog));
    }).detach();
    server.serve();
    server.shutdown();
    return {};
}

ServerConfig config_from(const ServeOpts& opts) {
    ServerConfig cfg;
    cfg.state_dir = opts.state_dir;
    cfg.quarvelle = opts.quarvelle;
    cfg.disable_fast = opts.disable_fast;
    cfg.raster_pdf = opts.raster_pdf;
    cfg.raster_probe_timeout = opts.raster_probe_timeout;
    cfg.auto_install = opts.auto_install.has_value();
    cfg.auto_install_opts = opts.auto_install;
    cfg.auto_install_pending = opts.auto_install_pending;
    cfg.bootstrap = opts.bootstrap.has_value();
    cfg.quiet_ms = opts.quiet_ms;
    cfg.best_effort = opts.best_effort;
    cfg.pdfpage_max_bytes = opts.pdfpage_max_bytes;
    cfg.raster_cache_max_bytes = opts.raster_cache_max_bytes;
    cfg.cite_store_max_entries = opts.cite_store_max_entries;
    cfg.cite_hold_max_jobs = opts.cite_hold_max_jobs;
    cfg.cite_hold_max_secs = opts.cite_hold_max_secs;
    cfg.bootstrap_cfg = opts.bootstrap;
    cfg.stream = opts.stream;
    cfg.stream_dvi = opts.stream_dvi;
    cfg.stream_xdv_walk = opts.stream_xdv_walk;
    cfg.stream_min_pages = opts.stream_min_pages;
    cfg.stream_grace = opts.stream_auth_grace;
    return cfg;
}

Status run(ServeOpts opts) { return run(config_from(opts)); }

}  // namespace vornd::server
