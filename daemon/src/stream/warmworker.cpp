/*
 * Drives one converter worker process and decides whether its PDFs may stand in for those of a
 * cold converter run. WarmSession::start spawns the worker and hands its output to a detached
 * reader thread, which passes whole lines over a channel. WarmWorker::convert writes a request to
 * the worker's input and waits on that channel, so its requests must run one at a time. run_probe
 * must come first: it compares two warm renders with the cold output byte for byte, and
 * warm_worker() gives the worker out only after both matched.
 */
#include "warmworker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <spdlog/spdlog.h>

#include "lines.h"
#include "pathx.h"
#include "sys.h"
#include "text.h"

namespace vornd::warmworker {

namespace {

// The trailing space belongs to the prefix: a first line that ends right after READY breaks the
// handshake.
constexpr std::string_view kHandshake = "VORNW READY ";

// Hands the worker's output lines to the session until the output ends, a read fails,
// a line is not UTF-8, or the session is gone. Dropping the sender tells the session the
// worker exited.
void read_lines(UniqueFd out, Sender<std::string> tx) {
    // Holds the bytes after the last newline. UTF-8 is checked on whole lines only, so a character
    // split between two reads is not mistaken for a bad one. An unfinished last line is dropped
    // when the output ends.
    std::string pending;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(out.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!text::is_valid_utf8(line)) return;
            if (!tx.send(std::move(line))) return;
        }
    }
}

Result<std::string> read_whole(const fs::path& p) { return sys::read_file(p); }

}  // namespace

WarmWorker::WarmWorker(spawn::Child child, std::optional<convtmp::PrivateTmp> tmp, Receiver<std::string> lines,
                       WorkerTiming timing)
    : child_(std::move(child)), tmp_(std::move(tmp)), lines_(std::move(lines)), timing_(timing) {
    // Ended or killed, nothing it started outlives it.
    child_.sweep_group_when_ended(timing_.sweep);
}

ConvertOutcome WarmWorker::convert(const fs::path& xdv, const fs::path& pdf, const auth::KillSwitch& kill) {
    using K = ConvertOutcome::Kind;
    // The first request ties the worker's group to its switch, and later requests keep that
    // registration. A refused registration counts as killed, before anything is sent.
    if (!registered_) {
        registered_ = kill;
        if (!kill.register_group(child_.id())) return {K::Killed, {}};
    }
    // A tab separates the two paths and a newline ends the request, so a path holding either would
    // be read as a different request. The answer is Failed, not Broken: nothing was sent, and the
    // worker is still in step.
    const std::string x = xdv.string(), p = pdf.string();
    for (auto [name, path] : {std::pair<const char*, const std::string*>{"xdv", &x}, {"pdf", &p}})
        if (path->find_first_of("\t\n") != std::string::npos)
            return {K::Failed, std::string(name) + " path " + text::quoted(*path) + " contains a protocol delimiter"};
    // A worker that closed its input must not end the daemon with SIGPIPE (ignored
    // process-wide); the write just fails.
    if (pathx::write_all(child_.stdin_pipe().get(), "C " + x + "\t" + p + "\n") != 0)
        return {K::Broken, "worker stdin closed"};

    // On the first request this one limit covers the worker's start-up and handshake as well as
    // the conversion.
    const auto deadline = std::chrono::steady_clock::now() + timing_.reply;
    for (;;) {
        if (kill.tripped()) return {K::Killed, {}};
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return {K::Broken, "no reply within " + text::ms_text(timing_.reply)};
        RecvStatus status = RecvStatus::Ok;
        // Waits for one slice or for what is left of the deadline, whichever is shorter. With the
        // default 50 ms slice a tripped switch is noticed within about 50 ms, even though the
        // reply may take 30 s.
        auto line = lines_.recv_until(std::min(deadline, now + timing_.slice), &status);
        if (status == RecvStatus::Closed) return {K::Broken, "worker exited"};
        if (!line) continue;
        if (!handshake_seen_) {
            if (line->size() < kHandshake.size() || line->compare(0, kHandshake.size(), kHandshake) != 0)
                return {K::Broken, "worker handshake violated: first line " + text::quoted(*line)};
            // The handshake is read here and not in start(), so the first request consumes two
            // lines: the greeting, then its own answer.
            handshake_seen_ = true;
            continue;
        }
        if (!line->empty() && (*line)[0] == 'K') return {K::Done, {}};
        if (line->size() >= 2 && (*line)[0] == 'E' && (*line)[1] == ' ')
            return {K::Failed, text::lossy_utf8(std::string_view(*line).substr(2))};
        // After a Broken outcome a late answer may still arrive and would be taken for the next
        // request's, so the worker must not be asked again.
        return {K::Broken, "worker protocol violated: " + text::quoted(*line)};
    }
}

// Runs once, though run_probe and the destructor may both call it: after wait() the system may
// give the group id to another process. The group is unregistered first for the same reason, and
// tmp_ is released only when the worker has been waited for.
void WarmWorker::kill() {
    if (killed_) return;
    killed_ = true;
    const pid_t group = child_.id();
    if (registered_) registered_->unregister_group(group);
    auth::kill_group(group);
    (void)child_.kill();
    child_.close_pipes();
    (void)child_.wait();
    tmp_.reset();
}

WarmSession WarmSession::start(const fs::path& worker, const fs::path& work_dir, const ErrFile& err_file,
                               const convtmp::Root& temp_root, std::uint64_t epoch, const std::string& texinputs,
                               WorkerTiming timing) {
    // A failed start is not an error to the caller: the session comes back Disabled, with the
    // reason in its label.
    WarmSession s;
    auto fail = [&](const Error& e) {
        const std::string text = e.chain_text();
        spdlog::warn("warm worker spawn failed ({}); streaming stays cold", text);
        s.state_ = Disabled{"spawn: " + text};
        return std::move(s);
    };
    const std::string name = err_file.dir == AT_FDCWD ? err_file.path.native() : err_file.path.filename().native();
    auto err = pathx::create_fresh_at(err_file.dir, err_file.path, name, 0644);
    if (!err) return fail(std::move(err).error().context("creating worker stderr file"));
    spawn::Command cmd(worker);
    // The probe compares PDFs byte for byte, so SOURCE_DATE_EPOCH has to pin the dates in them;
    // the current time would make equal renders differ.
    cmd.args({"--vorn-worker", "-q", "-E"})
        .current_dir(work_dir)
        .env("SOURCE_DATE_EPOCH", std::to_string(epoch))
        .env("FORCE_SOURCE_DATE", "1")
        .env("TEXINPUTS", texinputs)
        .std_in(spawn::Stdio::piped())
        .std_out(spawn::Stdio::piped())
        .std_err(spawn::Stdio::from_fd(err->get()));
    auto started = convtmp::spawn(std::move(cmd), temp_root);
    if (!started) return fail(std::move(started).error().context("spawning warm worker " + worker.string()));
    auto [tx, rx] = make_channel<std::string>();
    // Taken out before the child moves into the worker below. The reader thread owns this
    // descriptor and the sender and nothing of the session, so it may be detached and outlive it.
    UniqueFd out = std::move(started->child.stdout_pipe());
    auto reader = spawn::try_thread("vornd-worker", [fd = std::move(out), tx = std::move(tx)]() mutable {
        read_lines(std::move(fd), std::move(tx));
    });
    // Without a reader its sender is gone with it: the first request sees "worker exited".
    if (reader) reader->detach();
    s.state_ = Unprobed{
        std::make_unique<WarmWorker>(std::move(started->child), std::move(started->tmp), std::move(rx), timing)};
    return s;
}

std::string WarmSession::state_label() const {
    if (std::holds_alternative<Off>(state_)) return "off";
    if (std::holds_alternative<Unprobed>(state_)) return "unprobed";
    if (std::holds_alternative<Warm>(state_)) return "warm";
    // A failed start reads "disabled:spawn: ..." and a failed probe "disabled:probe: ...".
    return "disabled:" + std::get<Disabled>(state_).reason;
}

WarmWorker* WarmSession::warm_worker() {
    auto* w = std::get_if<Warm>(&state_);
    return w ? w->worker.get() : nullptr;
}

// Does nothing unless the session is Unprobed: `cold` is then not called and `pdf` is not written.
// When it does run, the cold output decides, and a warm failure only disables the session; errors
// come from the cold run or from reading or restoring its output.
Status WarmSession::run_probe(const fs::path& xdv, const fs::path& pdf, const auth::KillSwitch& kill,
                              const std::function<Status()>& cold) {
    auto* u = std::get_if<Unprobed>(&state_);
    if (!u) return {};
    // The worker is held locally and the state set to Disabled at once, so each early return below
    // kills the worker and leaves no half-proven session.
    std::unique_ptr<WarmWorker> worker = std::move(u->worker);
    state_ = Disabled{"probe in flight"};

    // A warm render: its bytes, or the failure text ("kill" when the switch tripped).
    auto render = [&](const char* label) -> std::variant<std::string, std::pair<std::string, bool>> {
        auto o = worker->convert(xdv, pdf, kill);
        using K = ConvertOutcome::Kind;
        const std::string l(label);
        switch (o.kind) {
            case K::Failed:
                return std::pair{"probe: " + l + " request failed: " + o.message, false};
            case K::Broken:
                return std::pair{"probe: " + l + " worker died: " + o.message, false};
            case K::Killed:
                return std::pair{std::string("kill"), false};
            case K::Done:
                break;
        }
        // Read into memory at once, because the next render writes the same path.
        auto bytes = read_whole(pdf);
        if (!bytes) return std::pair{"probe: " + l + " output unreadable: " + bytes.error().chain_text(), false};
        return std::move(*bytes);
    };

    auto first = render("warm#1");
    // Asks the switch itself: a worker it killed may show up as Broken when its output closes
    // first.
    if (kill.tripped()) return {};  // the worker goes with `worker`
    // A worker that did not answer may still be writing `pdf`: it is stopped before the
    // cold run writes the same file.
    if (first.index() == 1) worker->kill();
    if (auto st = cold(); !st) return st;
    auto truth = read_whole(pdf);
    if (!truth) return std::move(truth).error().context("probe: reading cold truth output");
    // An empty truth would equal an empty warm render and prove nothing.
    if (truth->empty()) return Error::msg("probe: cold truth render produced an empty pdf");

    std::string fail;
    // The sizes are only a hint: renders of equal length with different bytes also diverge, as in
    // "5000 vs 5000 bytes".
    auto diverges = [&](int n, const std::string& warm) {
        return "probe: warm render #" + std::to_string(n) + " diverges from subprocess (" +
               std::to_string(warm.size()) + " vs " + std::to_string(truth->size()) + " bytes)";
    };
    if (auto* f = std::get_if<1>(&first)) {
        fail = f->first;
    } else if (std::get<0>(first) != *truth) {
        fail = diverges(1, std::get<0>(first));
    } else {
        // The same input a second time shows whether anything the worker kept from the first
        // request changes its output.
        auto second = render("warm#2");
        if (auto* f2 = std::get_if<1>(&second))
            fail = f2->first;
        else if (kill.tripped())
            fail = "kill";
        else if (std::get<0>(second) != *truth)
            fail = diverges(2, std::get<0>(second));
    }

    // The second warm render may have overwritten or half written `pdf`, so the truth is put back
    // whatever the result.
    if (auto st = pathx::write_whole(pdf, *truth, 0644, pathx::Flush::no); !st)
        return std::move(st).error().context("probe: restoring truth output");
    if (fail.empty()) {
        spdlog::info("warm render probe PASS on {} \u2014 warm worker active for this run", xdv.string());
        // After "kill" neither branch runs: the state stays Disabled and the worker ends with the
        // local pointer.
        state_ = Warm{std::move(worker)};
    } else if (fail != "kill") {
        spdlog::warn("warm render probe FAIL ({}) \u2014 streaming cold for the rest of this run", fail);
        worker->kill();
        state_ = Disabled{fail};
    }
    return {};
}

std::optional<fs::path> resolve_worker_bin(const fs::path& converter) {
    if (const char* raw = std::getenv("VORN_STREAM_WORKER")) {
        // A value of blanks only counts as unset and gives no warning.
        const std::string v(lines::trim(raw));
        if (!v.empty()) {
            std::error_code ec;
            if (fs::is_regular_file(v, ec)) return fs::path(v);
            spdlog::warn("VORN_STREAM_WORKER={} is not an existing file; falling back to sibling discovery",
                         text::quoted(v));
        }
    }
    std::error_code ec;
    // Follows symbolic links, so the sibling is sought beside the real program and not beside a
    // link to it. A converter that does not exist sets `ec` and yields nothing.
    const fs::path canon = fs::canonical(converter, ec);
    if (ec || !canon.has_parent_path()) return std::nullopt;
    const fs::path sibling = canon.parent_path() / "xdvipdfmx-vornworker";
    if (fs::is_regular_file(sibling, ec)) return sibling;
    return std::nullopt;
}

}  // namespace vornd::warmworker
