#include "toolrun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <spdlog/spdlog.h>

#include "errrelay.h"
#include "fd.h"
#include "roomreport.h"
#include "spawn.h"
#include "text.h"

namespace vornd::auth {

namespace fs = std::filesystem;

namespace {

// The pause between two status queries. On the real clock it ends early when the program
// ends (its pidfd turns readable), so a finished tool is taken in at once rather than up
// to one period later; the queries, the deadline and the watchdog keep their cadence.
// A test clock moves by the whole period. A relayed standard error with pieces waiting
// ends the pause too, so that its writer is not held on a full socket.
class PollPause {
public:
    PollPause(const Clock& clock, pid_t pid) : clock_(clock) {
        if (dynamic_cast<const SystemClock*>(&clock) != nullptr)
            pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    }
    void sleep(std::chrono::milliseconds period, int relay_fd) {
        if (!pidfd_) {
            clock_.sleep_for(period);
            return;
        }
        pollfd p[2] = {{pidfd_.get(), POLLIN, 0}, {relay_fd, POLLIN, 0}};
        const int n = ::poll(p, relay_fd >= 0 ? 2 : 1, static_cast<int>(period.count()));
        const bool ended = n > 0 && p[0].revents != 0;
        // Readable while the status query still says "running" should not happen; rather
        // than spin on it, pause by the clock from then on.
        if (ended && woke_) pidfd_.reset();
        woke_ = ended;
    }

private:
    const Clock& clock_;
    UniqueFd pidfd_;
    bool woke_ = false;
};

// The started tool until it is reaped, which it is before the run is over however the run
// ends: a return, or an exception from the relay, the watchdog, the grace's check or
// `at_end`, on which its group is killed and swept first. Reaped, the tool frees its
// number, and its group's: the kill switch lets go of the group before that, under its
// lock (killswitch.h), so that it never signals another's group by that number.
class ToolReap {
public:
    ToolReap(spawn::Child& child, const KillSwitch& kill) : child_(child), kill_(kill) {}
    ToolReap(const ToolReap&) = delete;
    ToolReap& operator=(const ToolReap&) = delete;
    ~ToolReap() {
        if (done_) return;
        kill_group(child_.id());
        (void)child_.ended(true);
        (void)reap();
    }
    // For a tool found ended (Child::ended).
    std::optional<spawn::ExitStatus> reap() {
        done_ = true;
        kill_.set_current_group(0);
        if (auto w = child_.wait()) return *w;
        return std::nullopt;
    }

private:
    spawn::Child& child_;
    const KillSwitch& kill_;
    bool done_ = false;
};

}  // namespace

Result<UniqueFd> ToolLog::create() const {
    if (base.empty()) return pathx::create_fresh_at(AT_FDCWD, path, path.native());
    auto dir = pathx::real_dir_below(base, path.parent_path());
    if (!dir) return std::move(dir).error();
    return pathx::create_fresh_at(dir->fd.get(), path, path.filename().native());
}

std::string tool_name(const fs::path& program) {
    fs::path name = program.filename();
    return pathx::slash(name.empty() ? program : name);
}

Error spawn_error(const fs::path& program, const Error& error) {
    const std::string msg = "spawning " + text::quoted(program);
    auto code = error.os_code();
    // Nor is the program at fault where the machine has no /dev/null to give it.
    if (!code || *code == E2BIG || *code == ENOMEM || *code == ENFILE || *code == EMFILE || *code == EAGAIN ||
        error.find<spawn::NoNullDevice>())
        return error.context(msg);
    return error.context_with(msg, NotStarted{program, *code});
}

Result<ToolRun> run_tool_inner(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd,
                               const std::vector<std::pair<std::string, std::string>>& env, Clock::duration timeout,
                               const KillSwitch& kill, const ToolLog& log_path, const Watchdog& watchdog,
                               std::optional<int> keep_fd, ToolKind kind,
                               const std::optional<convtmp::Root>& private_tmp_root, const RunnerTiming& timing,
                               const std::function<void()>& at_end, bool interrupt_first, const GraceCheck& in_grace) {
    const Clock& clock = timing.clock ? *timing.clock : *Clock::system();

    // The log: stdout writes to it, stderr to a duplicate sharing its offset, so both
    // streams land in the order the program wrote them.
    auto created = log_path.create();
    if (!created) return std::move(created).error();
    UniqueFd log = std::move(created).value();
    UniqueFd log_err(::fcntl(log.get(), F_DUPFD_CLOEXEC, 0));
    if (!log_err) return Error::os(errno);
    std::optional<StderrRelay> relay;
    if (kind == ToolKind::TexPass) {
        auto opened = StderrRelay::open();
        if (!opened) return std::move(opened).error().context("opening the standard error relay");
        relay.emplace(std::move(opened).value());
    }
    std::optional<int> no_room;
    // The engine's last line decides: its reports are its last words, while a line of a
    // document's text it prints is followed by its own words (roomreport.h).
    const StderrRelay::LineSink own_line = [&](std::string_view line, bool whole) {
        no_room = whole ? no_room_report(line) : std::nullopt;
    };
    auto relay_now = [&] {
        if (relay) relay->drain(log_err.get(), own_line);
    };

    // The command: no standard input, no fixed source date, the caller's variables.
    spawn::Command cmd(program);
    cmd.args(args).current_dir(cwd);
    cmd.std_in(spawn::Stdio::null())
        .std_out(spawn::Stdio::from_fd(log.get()))
        .std_err(spawn::Stdio::from_fd(relay ? relay->child_end() : log_err.get()));
    cmd.env_remove("SOURCE_DATE_EPOCH").env_remove("FORCE_SOURCE_DATE");
    for (const auto& [k, v] : env) cmd.env(k, v);
    if (keep_fd) cmd.keep_open(*keep_fd);

    // Start in a group of its own (or in the private temporary folder's wrapper).
    const auto start = clock.now();
    auto elapsed_ms = [&] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count());
    };
    std::optional<spawn::Child> child;
    std::optional<convtmp::PrivateTmp> tmp;
    if (private_tmp_root) {
        auto started = convtmp::spawn(cmd, *private_tmp_root, kind == ToolKind::Converter);
        if (!started) return std::move(started).error().context("spawning " + text::quoted(program));
        child.emplace(std::move(started->child));
        tmp = std::move(started->tmp);
    } else {
        cmd.process_group(0);
        auto started = spawn::command(cmd);
        if (!started) return spawn_error(program, started.error());
        child.emplace(std::move(started).value());
    }
    const pid_t group = child->id();
    ToolReap tool(*child, kill);
    // However the program ends (by itself or stopped), what it started and left running
    // ends before anyone hears of the end: a document's program (the restricted shell
    // escape's, a Lua popen) would otherwise write on after the answer, the take-back and
    // the daemon's exit.
    child->sweep_group_when_ended(timing.sweep, clock);
    if (relay) relay->started(group);

    // The group is signalled by its number, here and by the kill switch, only while the
    // program's zombie holds that number: the program is found ended without being reaped
    // (Child::ended), the group let go of by the kill switch, and only then is the program
    // reaped (ToolReap). Once it is, and nothing of its group is left, the number may be
    // another's.
    // The current group is stored before the flag is read; kill() stores the flag
    // before it reads the group, so one of the two sides always sees the other.
    kill.set_current_group(group);
    if (kill.tripped()) {
        kill_group(group);
        (void)child->ended(true);
        (void)tool.reap();
        if (at_end) at_end();
        ToolRun run;
        run.killed = true;
        run.ms = elapsed_ms();
        return run;
    }

    // Poll until the program ends, the deadline passes or the watchdog trips.
    const auto deadline = start + timeout;
    PollPause pause(clock, group);
    // Stops the program on its deadline or its watchdog's request. An engine pass is
    // interrupted first, so that it writes out its log (kInterruptGrace); its standard
    // error is relayed meanwhile, so that it cannot block on a full socket on its way out.
    // A kill switch tripped meanwhile kills it at once, and so does the grace's check
    // (GraceCheck) at a poll that finds the pass going on. The group is killed in the end
    // in any case, and what is left of it is swept as the program is found ended: a member
    // that outlives the program (one that ignores SIGINT) goes with it, as it would
    // without the interrupt.
    auto stop = [&] {
        if (interrupt_first) {
            kill_group(group, SIGINT);
            auto goes_on = [&] { return in_grace && in_grace(); };
            for (const auto until = clock.now() + kInterruptGrace; !goes_on();) {
                const auto now = clock.now();
                if (now >= until) break;
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
                pause.sleep(std::min(timing.poll, left), relay ? relay->fd() : -1);
                relay_now();
                auto ended = child->ended();
                if (!ended || *ended) break;
            }
        }
        kill_group(group);
    };
    bool timed_out = false;
    std::optional<std::string> tripped;
    for (std::uint64_t polls = 1;; ++polls) {
        relay_now();
        auto ended = child->ended();
        if (!ended) return std::move(ended).error();
        if (*ended) break;
        if (clock.now() >= deadline) {
            stop();
            timed_out = true;
            break;
        }
        if (watchdog && timing.watchdog_every && polls % timing.watchdog_every == 0) {
            if (auto reason = watchdog()) {
                stop();
                tripped = std::move(reason);
                break;
            }
        }
        pause.sleep(timing.poll, relay ? relay->fd() : -1);
    }
    (void)child->ended(true);
    // All the program wrote before it ended waits in the socket now.
    relay_now();
    if (relay) relay->finish(own_line);
    if (at_end) at_end();
    const std::optional<spawn::ExitStatus> status = tool.reap();

    // The verdict.
    ToolRun run;
    if (status) run.exit_code = status->code();
    run.timed_out = timed_out;
    run.tripped = std::move(tripped);
    run.killed = kill.tripped();
    run.no_room = no_room;
    run.ms = elapsed_ms();
    // The private folder and the log descriptors go with their holders.
    return run;
}

Result<ToolRun> started_or_failed(Result<ToolRun> result, const std::string& name, const ToolLog& log_path) {
    if (result) return result;
    const NotStarted* ns = result.error().find<NotStarted>();
    if (!ns) return result;
    const std::string source = errno_text(ns->source);
    spdlog::warn("{} could not be started ({}): {}", name, text::quoted(ns->bin), source);
    if (auto fd = log_path.create()) {
        std::string line = name + " could not be started: " + source + "\n";
        (void)pathx::write_all(fd->get(), line);
    }
    return ToolRun{};
}

}  // namespace vornd::auth
