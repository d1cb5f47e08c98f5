/*
 * Runs two children in turn under one shared deadline: the engine, to list its fonts, then the
 * preview driver, until its first finished typeset. The subcommand parses its flags and calls run,
 * which hands each child to run_group. There a reader thread turns standard output into a single
 * End while another keeps the last error lines; the caller waits for that End or the deadline,
 * then kills, reaps and collects, in that order. A failed fonts step goes into the report as text,
 * whereas a failed preview run is returned as an error.
 */
#include "warmup.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>

#include <cerrno>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>

#include "channel.h"
#include "fd.h"
#include "killswitch.h"
#include "pathx.h"
#include "programs.h"
#include "project.h"
#include "project_msg.h"
#include "sys.h"
#include "text.h"

namespace vornd::warmup {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t TAIL_LINES = 20;

// Reads `fd` line by line through an 8 KiB buffer until the end, a read error, or `line`
// returning false.
void read_lines(int fd, const std::function<bool(std::string_view)>& line) {
    // Holds the bytes after the last newline seen, so a line split between reads arrives whole:
    // "ab" then "c\n" gives one call with "abc". The view passed to the callback points into this
    // buffer and is valid only during the call.
    std::string pending;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal may interrupt the read before any data comes; that is neither the end nor an
        // error, so the read is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0, nl;
        while ((nl = pending.find('\n', start)) != std::string::npos) {
            if (!line(std::string_view(pending).substr(start, nl - start))) return;
            start = nl + 1;
        }
        // Erased once per read, after all complete lines were handed out, so the offsets in start
        // stay valid during the inner loop.
        pending.erase(0, start);
    }
    // A last line without a newline still counts, such as a message cut short when the process
    // died.
    if (!pending.empty()) line(pending);
}

long long whole_secs(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// Time remaining until the deadline, zero once it has passed and never negative, so it can be
// given to run_group as it is.
Duration left(Clock::time_point deadline) {
    auto now = Clock::now();
    return now >= deadline ? Duration::zero() : deadline - now;
}

// The engine's group the driver names, shared by the standard-output reader, which takes
// it, and run_group, which ends it: the driver's id vouches for the group's keeper only
// until run_group reaps the driver, so nothing is taken from then on.
class NamedEngineGroup {
public:
    explicit NamedEngineGroup(pid_t driver) : driver_(driver) {}

    // The first group successfully held is kept and later names are ignored; if holding fails,
    // held_ stays null and a later name is tried again.
    void take(pid_t group) {
        std::lock_guard lock(mu_);
        if (!reaped_ && !held_) held_ = project::hold_engine_group(group, driver_);
    }
    // Called before the driver is reaped: what was taken, if anything.
    std::shared_ptr<qv::OwnedGroup> before_reap() {
        std::lock_guard lock(mu_);
        // Set under the same lock as take: a racing take either finishes first and its group is
        // returned here, or sees the flag and takes nothing. No group can slip in between and be
        // left unended.
        reaped_ = true;
        return held_;
    }

private:
    const pid_t driver_;
    std::mutex mu_;
    bool reaped_ = false;
    std::shared_ptr<qv::OwnedGroup> held_;
};

}  // namespace

std::string with_tail(const std::string& message, const std::string& tail) {
    return tail.empty() ? message : message + "; its last output:\n" + tail;
}

// Runs cmd to one of three ends and returns only after its group was killed and the child reaped.
// With first_run the output is parsed and a finished typeset ends the run; without it the output
// is only drained until it closes. An error is returned only when the child cannot be started.
Result<RunOutcome> run_group(spawn::Command cmd, Duration allowed, bool first_run) {
    cmd.std_in(spawn::Stdio::piped()).std_out(spawn::Stdio::piped()).std_err(spawn::Stdio::piped()).process_group(0);
    auto started = spawn::command(cmd);
    if (!started) return std::move(started).error();
    spawn::Child child = std::move(*started);
    const pid_t group = child.id();
    // Nothing the engine started outlives it.
    child.sweep_group_when_ended(std::chrono::seconds(2));

    struct Tail {
        std::mutex mu;
        std::deque<std::string> lines;
    };
    // The queue and the pipe ends are shared pointers because the wait for the error reader is
    // bounded: a reader still running after it must not touch locals that are gone.
    auto tail = std::make_shared<Tail>();
    // Nothing is ever sent on this channel. The sender lives in the thread's closure and goes away
    // with it, which is what the wait near the end of this function looks for.
    auto [err_alive, err_ended] = make_channel<int>();
    auto err_fd = std::make_shared<UniqueFd>(std::move(child.stderr_pipe()));
    auto err_reader = spawn::try_thread("warmup-stderr", [tail, err_fd, alive = std::move(err_alive)]() mutable {
        read_lines(err_fd->get(), [&](std::string_view l) {
            if (cli::trim(l).empty()) return true;
            std::lock_guard lock(tail->mu);
            // Keeps the newest lines: with 20 queued, the 21st pushes out the first. Blank lines
            // were skipped above and use up no place.
            if (tail->lines.size() == TAIL_LINES) tail->lines.pop_front();
            tail->lines.emplace_back(l);
            return true;
        });
        err_fd->reset();
    });

    // The driver runs its engine (and the format bake the engine forks) in a group of its
    // keeper's, out of the driver's group: killed from outside with its keeper, the driver
    // would leave it running on. Taken as the session takes it, it ends with this run.
    auto engines = std::make_shared<NamedEngineGroup>(child.id());
    auto [end_tx, end_rx] = make_channel<End>();
    auto out_fd = std::make_shared<UniqueFd>(std::move(child.stdout_pipe()));
    auto out_reader =
        spawn::try_thread("warmup-stdout", [out_fd, first_run, engines, tx = std::move(end_tx)]() mutable {
            bool done = false;
            read_lines(out_fd->get(), [&](std::string_view l) {
                // Lines are still read when nobody needs them, since a child writing to a full
                // pipe would block and never finish.
                if (!first_run) return true;
                auto ev = project::parse_tex_line(l);
                if (!ev) return true;
                if (const auto* named = ev->get<project::TexEvent::EngineGroup>()) {
                    engines->take(static_cast<pid_t>(named->group));
                    return true;
                }
                done = ev->get<project::TexEvent::TypesetDone>() != nullptr;
                // False stops the reading at the first finished typeset, so the thread reports
                // Done while the driver may still be running; the caller then kills it.
                return !done;
            });
            out_fd->reset();
            (void)tx.send(done ? End::Done : End::Closed);
        });

    End end = End::TimedOut;
    if (out_reader) {
        const auto now = Clock::now();
        // Adding a huge allowance to the current time would overflow the time point, so such a run
        // waits without a deadline.
        std::optional<End> got = allowed > Clock::time_point::max() - now ? end_rx.recv() : end_rx.recv_until(now + allowed);
        if (got) end = *got;
    }
    // Killed before the wait below: until the child is reaped its id cannot be reused, so the
    // signal cannot reach an unrelated group.
    auth::kill_group(group, SIGKILL);
    // Held open until now, so the child saw no end of input on its standard input during the run.
    child.stdin_pipe().reset();
    // Must come before the wait, which reaps the driver. The engine's group is ended only after
    // it, when the driver is gone.
    const auto engine_group = engines->before_reap();
    auto status = child.wait();
    if (engine_group) project::end_engine_group(*engine_group);
    if (err_reader) (void)err_ended.recv_timeout(std::chrono::seconds(1));

    RunOutcome out;
    {
        // The error reader may still be appending if the one-second wait ran out. Stored lines are
        // never blank, so an empty tail means the first line and only later ones get a newline in
        // front.
        std::lock_guard lock(tail->mu);
        for (const auto& l : tail->lines) out.tail += (out.tail.empty() ? "" : "\n") + l;
    }
    out.end = end;
    // A run ended as Done has ok false even though it succeeded, so a caller with first_run set
    // has to look at end instead.
    out.ok = end == End::Closed && status && status->raw() == 0;
    return out;
}

Result<Report> run(const fs::path& given_driver, const fs::path& state_dir, const std::optional<fs::path>& fontconfig_file,
                   std::uint64_t epoch, Duration limit) {
    if (auto pre = project::preflight_quarvelle(given_driver); !pre) return std::move(pre).error();
    // Both runs start in the warm-up folder: a relative driver path must not change meaning.
    std::error_code abs_ec;
    const fs::path driver = fs::absolute(given_driver, abs_ec);
    if (abs_ec) return Error::os(abs_ec.value()).context("spawning " + text::quoted(given_driver));
    // One deadline covers both steps: with a limit of 300 s, a fonts step that takes 40 s leaves
    // the preview at most 260 s.
    const auto deadline = Clock::now() + limit;
    const auto pdfium = project::resolve_pdfium_lib(driver);
    const fs::path folder = state_dir / "warmup";
    if (auto made = sys::create_dir_all(folder, 0777); !made)
        return std::move(made).error().context("creating " + text::quoted(folder));

    // The fonts step fills the font cache; its failure is only reported.
    Report report;
    {
        std::optional<fs::path> engine;
        std::error_code ec;
        // Symbolic links are resolved first, so the engine is looked for beside the real driver
        // and not beside a link to it. Only when none is there is it searched for by name.
        if (fs::path canon = fs::canonical(driver, ec); !ec) {
            fs::path beside = canon.parent_path() / "quarvelle-xetex";
            if (fs::is_regular_file(beside, ec)) engine = beside;
        }
        if (!engine) engine = sys::find_program("quarvelle-xetex");
        const auto began = Clock::now();
        if (!engine) {
            report.fonts = "spawning the engine: " + Error::os(ENOENT).chain_text();
        } else {
            spawn::Command cmd(*engine);
            cmd.arg("-dump-fonts").current_dir(folder);
            project::preview_child_env(cmd, epoch, pdfium, fontconfig_file);
            auto r = run_group(std::move(cmd), left(deadline), false);
            if (!r) report.fonts = "spawning the engine: " + r.error().chain_text();
            else if (r->ok) report.fonts = Clock::now() - began;
            else if (r->end == End::TimedOut)
                report.fonts = "not done within the warm-up's " + std::to_string(whole_secs(limit)) + " s; ended";
            else report.fonts = with_tail("the engine failed", r->tail);
        }
    }
    if (Clock::now() >= deadline)
        return Error::msg("the fonts step took the warm-up's " + std::to_string(whole_secs(limit)) +
                          " s; the preview did not run");

    const fs::path main_tex = folder / "main.tex";
    const std::string_view doc(DOCUMENT);
    std::error_code ec;
    // A missing file makes file_size return the largest value and set ec, so it counts as
    // different. The size, 58 bytes without the terminating null, is compared first, and the
    // content is read only when it matches. An identical file is not rewritten.
    bool same = fs::file_size(main_tex, ec) == doc.size() && !ec;
    if (same) {
        std::ifstream in(main_tex, std::ios::binary);
        std::string have((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        same = have == doc;
    }
    if (!same)
        if (auto w = pathx::write_whole(main_tex, doc); !w)
            return std::move(w).error().context("writing " + text::quoted(main_tex));

    spawn::Command cmd(driver);
    cmd.arg("-json").arg("-texlive").arg(main_tex.string()).current_dir(folder);
    project::preview_child_env(cmd, epoch, pdfium, fontconfig_file);
    const auto began = Clock::now();
    auto r = run_group(std::move(cmd), left(deadline), true);
    if (!r) return std::move(r).error().context("spawning " + text::quoted(driver));
    if (r->end == End::Done) {
        report.first_run = Clock::now() - began;
        return report;
    }
    if (r->end == End::Closed) return Error::msg(with_tail("the preview ended before its first run was done", r->tail));
    return Error::msg(with_tail("no first run within the warm-up's " + std::to_string(whole_secs(limit)) + " s; ended",
                                r->tail));
}

// Returns 0 once the first run is done, even if the fonts step failed, and 2 with its own message
// when the driver fails the preflight. Other failures go back as errors. A repeated flag overrides
// the earlier one.
Result<int> cmd_preview_warmup(const Args& args, const Io& io) {
    fs::path state = default_state_dir();
    fs::path driver = default_quarvelle_headless();
    std::uint64_t secs = 300;
    std::optional<std::string> tl_root = cli::env_raw("VORND_TL_ROOT");  // accepted; the warm-up does not use it
    cli::ArgCursor cur(args);
    while (!cur.done()) {
        const std::string& a = cur.next();
        if (a == "--state-dir" || a == "--quarvelle" || a == "--tl-root") {
            auto v = cur.value();
            if (!v) return std::move(v).error();
            if (a == "--state-dir") state = *v;
            else if (a == "--quarvelle") driver = *v;
            else if (a == "--tl-root") tl_root = *v;
        } else if (a == "--timeout-secs") {
            auto n = cur.u64_value();
            if (!n) return std::move(n).error();
            secs = *n;
        } else {
            return Error::msg("unknown preview-warmup flag " + a);
        }
    }
    auto abs = absolute_state_dir(state);
    if (!abs) return std::move(abs).error();
    if (auto pre = project::preflight_quarvelle(driver); !pre) {
        io.err << "[vornd] preview-warmup: " << pre.error().chain_text() << '\n';
        io.err.flush();
        return 2;
    }
    // Cut to 2147483647 s, about 68 years, so the conversion to the clock's finer unit cannot
    // overflow. A value of 0 is accepted, but then the deadline has passed after the fonts step
    // and the preview is not started.
    const auto limit = std::chrono::duration_cast<Duration>(
        std::chrono::seconds(std::min<std::uint64_t>(secs, std::numeric_limits<std::int32_t>::max())));
    auto r = run(driver, *abs, std::nullopt, 1769900000, limit);
    if (!r) return std::move(r).error();
    auto ms = [](Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    if (auto* d = std::get_if<Duration>(&r->fonts)) io.err << "[vornd] preview-warmup: fonts listed in " << ms(*d) << " ms\n";
    else io.err << "[vornd] preview-warmup: fonts step: " << std::get<std::string>(r->fonts) << '\n';
    io.err << "[vornd] preview-warmup: first run done in " << ms(r->first_run) << " ms\n";
    io.err.flush();
    return 0;
}

}  // namespace vornd::warmup
