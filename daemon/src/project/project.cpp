/*
 * Runs the preview child: starts it, feeds it JSON commands one per line, tracks which ones it has
 * read, and ends it. spawn_child starts the process and its two reader threads, clears the
 * previous child's bookkeeping, replays staged content through reprime, and only then gives stdin
 * to the writer thread. Later commands pass through send_child, whose counter gives each its
 * sequence number; change marks and render requests are kept on that scale and compared with
 * acked_seq. The file helpers compare staged content with the mirror, which decides what the child
 * must receive over the pipe.
 */
#include "project.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <spdlog/spdlog.h>

#include "base64.h"
#include "jsonx.h"
#include "pathx.h"
#include "projpath.h"
#include "reap.h"
#include "pkg_install.h"
#include "sys.h"
#include "text.h"

namespace vornd::project {

// ---- small helpers ---------------------------------------------------------------------

// The content of root/rel when it is a regular file reached without links; a FIFO,
// device, link or folder reads as absent, and no open ever waits.
std::optional<std::string> read_regular_beneath(const fs::path& root, std::string_view rel) {
    // Walks down one folder at a time, opening each relative to the last with O_NOFOLLOW, so a
    // link at any level below root fails the open. For "a/b/c.tex" it opens a, then b inside it,
    // then c.tex. Only root itself may be reached through a link.
    auto slash = rel.rfind('/');
    UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::nullopt;
    std::string_view rest = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
    while (!rest.empty()) {
        auto s = rest.find('/');
        std::string part(rest.substr(0, s));
        int fd = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        dir.reset(fd);
        rest = s == std::string_view::npos ? std::string_view() : rest.substr(s + 1);
    }
    std::string leaf(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
    // O_NONBLOCK lets the open of a FIFO return at once, and fstat then turns it away. Testing the
    // open descriptor rather than the path means the file checked is the file read.
    UniqueFd fd(::openat(dir.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // A read error discards what was gathered, so a caller gets the content up to end of file
        // or nothing, not a part cut off by an error.
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::string ProjectDirs::root_dir() const {
    auto slash = root.rfind('/');
    return slash == std::string::npos ? std::string() : root.substr(0, slash);
}

// Sorted because directory iteration has no defined order. An error while stepping ends the walk,
// and the names found so far are still returned.
std::vector<std::string> sorted_entries(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return names;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// ---- the record ------------------------------------------------------------------------

Project::Project(ProjectDirs dirs, fs::path driver_path, std::uint64_t epoch_value, std::string format,
                 std::uint64_t raster_budget, double dpi)
    : driver(std::move(driver_path)),
      raster_format(std::move(format)),
      raster_dpi(dpi),
      epoch(epoch_value),
      spawned_at(Clock::now()),
      raster(raster_budget, dirs.rasters.string()),
      dirs_(std::move(dirs)) {}

Project::~Project() { kill_child(); }

std::string Project::abs(const fs::path& mirror, std::string_view rel) {
    return pathx::slash(mirror / fs::path(std::string(rel)));
}

bool Project::root_exists() const {
    struct stat st{};
    return ::stat((dirs_.mirror / dirs_.root).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Polls without waiting. The exit status is stored in exit_cache when the poll yields it, for
// later readers; a failed poll also counts as not running.
bool Project::child_running() {
    if (!child_ || !child_->process) return false;
    auto r = child_->process->try_wait();
    if (!r) return false;
    if (r->has_value()) {
        exit_cache = **r;
        return false;
    }
    return true;
}

// Both lookups are needed: a file whose staged bytes equal the disk copy is in staged but not in
// vfs_open, since reprime does not send it, and the reader of the view should then use the mirror.
std::optional<std::string> Project::staged_open(std::string_view rel) const {
    std::string key(rel);
    if (!vfs_open.count(key)) return std::nullopt;
    auto it = staged.find(key);
    if (it == staged.end()) return std::nullopt;
    return it->second;
}

std::uint64_t Project::fast_family_checksum() const {
    return publish::family_checksum_with(dirs_.build, *this, dirs_.root_dir());
}

// ---- sending ---------------------------------------------------------------------------

Status Project::send_child(const json& cmd) {
    // The driver counts every line it reads, so only one well-formed command per line.
    if (!cmd.is_array() || cmd.empty() || !cmd[0].is_string()) return Error::invalid_input("not a driver command");
    if (!child_) return Error::msg("quarvelle child not running");
    std::string line;
    line.reserve(128);
    line = jsonx::dump(cmd);
    line += '\n';
    auto& in = child_->stdin_;
    if (std::holds_alternative<TexChild::Gone>(in)) return Error::msg("quarvelle stdin gone");
    // With the writer running, success means queued, not delivered. A write error on that thread
    // only shows in the gone flag, at a later send.
    if (auto* w = std::get_if<TexChild::Writer>(&in)) {
        if (w->gone->load(std::memory_order_acquire)) return Error::msg("quarvelle stdin closed (the child is gone)");
        if (!w->tx.send(std::move(line))) return Error::msg("quarvelle stdin writer gone");
        ++sent;
        return {};
    }
    if (const int err = pathx::write_all(std::get<UniqueFd>(in).get(), line); err != 0)
        return Error::os(err).context("writing to quarvelle stdin");
    // Counted only after the write succeeded, as in the queued branch, so a refused command takes
    // no sequence number and later ones still match the driver's line count.
    ++sent;
    return {};
}

// For commands that change what is typeset. A stopped engine is let go on first so that it can act
// on the change, and none of the change bookkeeping moves unless the send succeeded.
Status Project::send_child_invalidating(const json& cmd) {
    if (engine_suspended) resume_engine();
    if (auto st = send_child(cmd); !st) return st;
    ++changes_sent;
    changed_at = clock->now();
    figure_wait = {};
    // pending_since keeps the time of the oldest change still pending while pending_change moves
    // to the newest. With changes sent as commands 5 and 8, pending_change is 8 and pending_since
    // is still the time of 5.
    if (!pending_change) pending_since = changed_at;
    pending_change = sent;
    // Pairs the command with the latest stage it belongs to or follows. Command 8 sent inside a
    // stage records (8, 8); command 9 sent outside one records (9, 8).
    if (in_stage) stage_seq = sent;
    change_marks.emplace_back(sent, stage_seq);
    return {};
}

// After a successful send, sent is this request's own sequence number, which take_render_answer
// later compares with acked_seq.
Result<std::uint64_t> Project::send_render_request(std::uint32_t page) {
    if (auto st = send_child(json::array({"render-page", page})); !st) return std::move(st).error();
    render_requests[page].push_back(sent);
    return sent;
}

// Takes at most one request per call, oldest first, and only once the driver has read it. With
// requests 7 and 9 queued and acked_seq at 8, the first call removes 7 and returns true; the
// second returns false and leaves 9. A page's entry is erased with its last request.
bool Project::take_render_answer(std::uint32_t page) {
    auto it = render_requests.find(page);
    if (it == render_requests.end() || it->second.empty() || acked_seq < it->second.front()) return false;
    it->second.pop_front();
    if (it->second.empty()) render_requests.erase(it);
    return true;
}

namespace {
// Halves away from zero; saturates instead of overflowing.
std::int64_t round_dpi(double dpi) {
    // Converting a non-finite or out-of-range double to an integer is undefined, so these cases
    // are settled before the cast. 144.5 gives 145, NaN gives 0 and 1e300 gives INT64_MAX.
    if (!std::isfinite(dpi)) return 0;
    double r = std::round(dpi);
    if (r > 9.0e18) return INT64_MAX;
    if (r < -9.0e18) return INT64_MIN;
    return static_cast<std::int64_t>(r);
}
}  // namespace

// The settings are stored before the child is looked at, so without a running child they wait for
// the next spawn, which passes them as arguments, and the result is false. True means the running
// child was sent the new values.
Result<bool> Project::set_raster(std::optional<std::string> format, std::optional<double> dpi) {
    if (format) raster_format = std::move(*format);
    if (dpi) raster_dpi = static_cast<double>(round_dpi(*dpi));
    if (!child_running()) return false;
    if (auto st = send_child(json::array({"raster-config", round_dpi(raster_dpi), 1, raster_format})); !st)
        return std::move(st).error();
    return true;
}

// nullopt covers two cases the caller cannot tell apart: the bytes exceed the limit, or the mirror
// already holds the same bytes and no command is needed. A file of exactly kSmallBinaryMax bytes
// is still sent.
std::optional<json> Project::binary_vfs_open(const fs::path& mirror, std::string_view rel, std::string_view bytes) {
    if (bytes.size() > kSmallBinaryMax) return std::nullopt;
    auto disk = read_regular_beneath(mirror, rel);
    if (disk && *disk == bytes) return std::nullopt;
    return json::array({"open-base64", abs(mirror, rel), base64::encode(bytes)});
}

// Returns nullopt both when the write succeeded and when there was nothing to write; a Reason
// means it failed. The comparison uses the caller's old content, not the disk, so an absent old
// value leads to a write.
std::optional<Reason> Project::write_if_changed(const fs::path& root, std::string_view rel,
                                                const std::optional<std::string>& old, std::string_view now) {
    if (old && *old == now) return std::nullopt;
    auto st = mirror::atomic_write_beneath(root, rel, now, dirs_.host_writes.get());
    if (st) return std::nullopt;
    std::string chain;
    for (const auto& m : st.error().chain()) chain += (chain.empty() ? "" : ": ") + m;
    spdlog::warn("staging {} failed: {}", text::quoted(pathx::slash(root / fs::path(std::string(rel)))), chain);
    return Reason(reasons::Kind::InfraIo);
}

// ---- spawning and ending ---------------------------------------------------------------

namespace {
// A missing library is only logged: spawn_child carries on in all four cases.
void log_pdfium(const PdfiumLib& lib) {
    const std::string p = pathx::slash(lib.path);
    switch (lib.kind) {
        case PdfiumLib::Kind::FromEnv: spdlog::info("libpdfium: QUARVELLE_PDFIUM_LIB={}", p); break;
        case PdfiumLib::Kind::EnvMissing:
            spdlog::warn("libpdfium: QUARVELLE_PDFIUM_LIB={} names no file — the engine will not fall back to a sibling "
                         "or the system library; every embedded PDF figure will be dropped from the fast raster and "
                         "reported fast:pdfium_lib_missing",
                         p);
            break;
        case PdfiumLib::Kind::Sibling:
            spdlog::info("libpdfium: QUARVELLE_PDFIUM_LIB unset, using {} next to the engine (set on the child env)", p);
            break;
        case PdfiumLib::Kind::SiblingMissing:
            spdlog::warn("libpdfium: QUARVELLE_PDFIUM_LIB unset and no {} — the engine falls back to the system "
                         "loader; if that fails every embedded PDF figure will be dropped from the fast raster and "
                         "reported fast:pdfium_lib_missing",
                         p);
            break;
    }
}
}  // namespace

// Sequence numbers, acknowledgements and generations are meaningful for one child only, so they
// restart together. A leftover acked_seq of 40 would make the new child's first 40 commands look
// read before they were. The staged files are not touched, because reprime needs them.
void Project::reset_per_child() {
    sent = 0;
    pending_change.reset();
    pending_since.reset();
    change_marks.clear();
    stage_seq = 0;
    acked_seq = 0;
    render_requests.clear();
    exit_cache.reset();
    heard_since_spawn = false;
    fresh = true;
    newest_gen = done_gen = acked_gen = window_done_gen = 0;
    pages_seen = n_pages;
    gen_pages.clear();
    dropped.clear();
    held_pages.clear();
    held_dirty.clear();
    released_gens.clear();
    first_changed_mark.reset();
    stage_hold = false;
    binary_changed = false;
    preview_log.clear();
    raster.clear();
    spawned_at = clock->now();
    changed_at = spawned_at;
    figure_wait = {};
}

Status Project::spawn_child(const server::MsgSender& events) {
    if (!root_exists()) return Error::msg("root " + dirs_.root + " not staged yet");
    if (tl_root) tree_stamp = pkg::tree_stamp(*tl_root);
    if (auto st = preflight_quarvelle(driver); !st) return st;
    pdfium = resolve_pdfium_lib(driver);
    log_pdfium(*pdfium);
    const std::uint64_t key = ++incarnation;

    const bool nested = !dirs_.root_dir().empty();
    spawn::Command cmd(driver);
    cmd.arg("-json").arg("-texlive");
    // The order of the -I arguments comes from fast_order. The root's folder adds one only when
    // root lies in a subfolder, so "main.tex" gives two arguments and "ch/main.tex" can give a
    // third.
    for (projpath::Kind k : projpath::fast_order(nested)) {
        switch (k) {
            case projpath::Kind::Top: cmd.arg("-I").arg(pathx::slash(dirs_.mirror)); break;
            case projpath::Kind::Build: cmd.arg("-I").arg(pathx::slash(dirs_.mirror / ".vornd" / "build")); break;
            case projpath::Kind::RootDir:
                if (nested) cmd.arg("-I").arg(".");
                break;
        }
    }
    cmd.arg("--raster-dir").arg(pathx::slash(dirs_.rasters));
    cmd.arg("--raster-dpi").arg(std::to_string(round_dpi(raster_dpi)));
    cmd.arg("--raster-format").arg(raster_format);
    if (pdfpage_max_bytes) cmd.arg("--pdfpage-max-bytes").arg(std::to_string(*pdfpage_max_bytes));
    if (pdfpage_reasons) cmd.arg("--pdfpage-reasons");
    if (pdfpage_flatten) cmd.arg("--pdfpage-flatten");
    cmd.arg(abs(dirs_.mirror, dirs_.root));
    cmd.current_dir(dirs_.mirror);
    cmd.std_in(spawn::Stdio::piped()).std_out(spawn::Stdio::piped()).std_err(spawn::Stdio::piped());
    preview_child_env(cmd, epoch, pdfium, std::nullopt);

    // The driver gets a temporary folder of its own, which it hands on to the programs it
    // runs (Ghostscript, mktexpk and METAFONT): what they leave goes with this driver, and
    // with the session's root at the next open or the close, never into the daemon's.
    std::optional<convtmp::PrivateTmp> tmp;
    // The code below relies on the driver leading its own process group: its pid is stored as
    // pgid, and -pid is the target of the kill. Without a preview folder root, that group is
    // requested here.
    auto started = [&]() -> Result<spawn::Child> {
        if (!dirs_.preview_tmp_root) {
            cmd.process_group(0);
            return spawn::command(cmd);
        }
        auto s = convtmp::spawn(std::move(cmd), *dirs_.preview_tmp_root);
        if (!s) return std::move(s).error();
        tmp = std::move(s->tmp);
        return std::move(s->child);
    }();
    if (!started) return std::move(started).error().context("spawning " + text::quoted(driver));
    spawn::Child proc = std::move(*started);
    UniqueFd in = std::move(proc.stdin_pipe());
    UniqueFd out = std::move(proc.stdout_pipe());
    UniqueFd err = std::move(proc.stderr_pipe());
    const pid_t pid = proc.id();

    // The shared_ptr keeps the lambda copyable although it carries a descriptor with a single
    // owner; the reader moves the descriptor out when it runs.
    auto out_fd = std::make_shared<UniqueFd>(std::move(out));
    auto r1 = spawn::try_thread("vornd-fast", [out_fd, events, key] { read_child_stdout(std::move(*out_fd), events, key); });
    std::optional<Error> thread_err;
    if (!r1) {
        thread_err = std::move(r1).error();
    } else {
        r1->detach();
        auto tail = std::make_shared<StderrTail>();
        auto err_fd = std::make_shared<UniqueFd>(std::move(err));
        auto r2 = spawn::try_thread("vornd-fast", [err_fd, tail] { read_child_stderr(std::move(*err_fd), tail); });
        if (!r2) {
            thread_err = std::move(r2).error();
        } else {
            r2->detach();
            stderr_tail = tail;
        }
    }
    // A child whose output nobody reads would block once a pipe is full, so without both readers
    // it is killed with its group and reaped here. child_ has not been replaced yet.
    if (thread_err) {
        ::kill(-pid, SIGKILL);
        (void)proc.wait();
        return std::move(*thread_err).context("starting a quarvelle reader thread");
    }

    // Must precede the first command to the new child, which has to be number 1.
    reset_per_child();
    TexChild fresh_child;
    // Starts as the bare pipe, so the commands up to start_writer are written on this thread and
    // their write errors are returned by the spawn itself.
    fresh_child.stdin_ = std::move(in);
    // Without a folder of its own the driver writes its figures' files in the daemon's.
    if (!tmp) fresh_child.owner = figtmp::Owner::of_mirror(dirs_.mirror);
    fresh_child.tmp = std::move(tmp);
    fresh_child.process = std::move(proc);
    fresh_child.pgid = pid;
    if (child_) child_->end();
    child_.emplace(std::move(fresh_child));
    // Files of refused lines and a killed driver's half-written ".tmp-p*" files were never
    // recorded: without this sweep they would pile up across respawns. The old group has
    // been sent SIGKILL by now; the new driver writes nothing before its first command.
    raster.sweep_unrecorded();

    // The window is remembered by the project, but a new process knows nothing of it and must be
    // told again.
    if (view_window) {
        if (auto st = send_child(json::array({"raster-window", view_window->first, view_window->second})); !st) {
            kill_child();
            return std::move(st).error().context("sending the view window");
        }
    }
    // reprime has already ended the child when it fails, so the error is simply passed on.
    if (auto st = reprime(); !st) return st;
    // Only now, so that direct writes from this thread and the writer's own never mix in the pipe.
    child_->start_writer();
    // Comes after reprime because the checksum is given this project as its staged view, and
    // staged_open answers from the vfs_open set that reprime has just refilled.
    aux.reset(fast_family_checksum());
    spdlog::info("quarvelle-headless spawned (pgid {}, incarnation {})", pid, key);
    return {};
}

// Gives a new child the staged files it could not read correctly from the mirror: those missing
// there or with other bytes. If staging holds a.tex and b.tex and only b.tex differs on disk, one
// "open" is sent, for b.tex.
Status Project::reprime() {
    std::vector<std::pair<std::string, json>> queue;
    for (const auto& [path, bytes] : staged) {
        auto disk = read_regular_beneath(dirs_.mirror, path);
        if (disk && *disk == bytes) continue;
        // A JSON string holds Unicode text, so bytes that are not valid UTF-8 go as base64.
        // Binaries over the size limit are left out of the queue and so never enter vfs_open.
        if (text::is_valid_utf8(bytes)) {
            queue.emplace_back(path, json::array({"open", abs(dirs_.mirror, path), bytes}));
        } else if (auto c = binary_vfs_open(dirs_.mirror, path, bytes)) {
            queue.emplace_back(path, std::move(*c));
        }
    }
    // Emptied before the sends and refilled one by one, so a path is listed only after its command
    // was accepted.
    vfs_open.clear();
    vfs_forgotten.clear();
    for (auto& [path, cmd] : queue) {
        if (auto st = send_child(cmd); !st) {
            kill_child();
            return std::move(st).error().context("re-priming the VFS with " + text::quoted(path));
        }
        vfs_open.insert(path);
    }
    return {};
}

// Suspension state is cleared even without a child. The later steps run only if there is one, so a
// second call leaves incarnation alone. Staged content stays, ready for the next spawn to replay.
void Project::kill_child() {
    pending_since.reset();
    engine_suspended = false;  // the group is killed, stopped or not
    suspended_engines_.reset();
    suspended_group_ = 0;
    if (!child_) return;
    child_->end();
    child_.reset();
    ++incarnation;
}

}  // namespace vornd::project
