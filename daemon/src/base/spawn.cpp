#include "spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include <spdlog/spdlog.h>

#include "killswitch.h"
#include "qvsys/find_program.h"
#include "qvsys/null_device.h"
#include "qvsys/spawn_attrs.h"
#include "text.h"

extern char** environ;

namespace vornd::spawn {

// ---- Command -------------------------------------------------------------------------

std::optional<std::string> Command::env_value(const std::string& name) const {
    std::optional<std::string> v;
    if (!env_clear_)
        if (const char* s = ::getenv(name.c_str())) v = s;
    for (const auto& op : env_ops_)
        if (op.name == name) v = op.value;
    return v;
}

std::vector<std::string> Command::environment() const {
    std::vector<std::pair<std::string, std::string>> vars;  // order kept, names unique
    auto set = [&](const std::string& name, const std::optional<std::string>& value) {
        auto it = std::find_if(vars.begin(), vars.end(), [&](const auto& p) { return p.first == name; });
        if (!value) {
            if (it != vars.end()) vars.erase(it);
        } else if (it != vars.end()) {
            it->second = *value;
        } else {
            vars.emplace_back(name, *value);
        }
    };
    if (!env_clear_) {
        for (char** e = environ; e && *e; ++e) {
            std::string_view entry(*e);
            auto eq = entry.find('=');
            if (eq == std::string_view::npos || eq == 0) continue;
            set(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
        }
    }
    for (const auto& op : env_ops_) set(op.name, op.value);
    std::vector<std::string> out;
    out.reserve(vars.size());
    for (auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
}

// ---- ExitStatus ----------------------------------------------------------------------

std::optional<int> ExitStatus::code() const {
    if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
    return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
    if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
    return std::nullopt;
}

std::string ExitStatus::text() const {
    if (auto c = code()) return "exit status: " + std::to_string(*c);
    if (auto s = signal()) {
        const char* abbrev = sigabbrev_np(*s);
        return "signal: " + std::to_string(*s) + (abbrev ? " (SIG" + std::string(abbrev) + ")" : "");
    }
    return "wait status: " + std::to_string(raw_);
}

// ---- Child -----------------------------------------------------------------------------

namespace {
// Takes a target off the guard's list (defined with the guard, below).
void forget_guarded(pid_t target);
}  // namespace

void Child::sweep_group_when_ended(Clock::duration timeout, const Clock& clock) {
    if (status_) return;  // reaped: the number may be someone else's by now
    sweep_ = timeout;
    sweep_clock_ = &clock;
}

Result<bool> Child::ended(bool block) {
    if (status_) return true;
    siginfo_t info{};
    bool reaped = false;
    for (;;) {
        // WNOWAIT: the zombie stays, and with it the number, until the group is swept and
        // the guard is told.
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) == 0) break;
        if (errno == EINTR) continue;
        if (errno != ECHILD) return Error::os(errno);
        info.si_pid = pid_;  // reaped already: nothing holds the number now
        reaped = true;
        break;
    }
    if (info.si_pid != pid_) return false;
    if (sweep_ && !reaped) auth::kill_pgroup_until_dead(pid_, *sweep_, *sweep_clock_);
    sweep_.reset();
    if (guard_target_ != 0) forget_guarded(guard_target_);
    guard_target_ = 0;
    return true;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
    if (status_) return status_;
    auto ended = this->ended(false);
    if (!ended) return std::move(ended).error();
    if (!*ended) return std::optional<ExitStatus>();
    int st = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = ExitStatus(st);
            return status_;
        }
        if (r == 0) return std::optional<ExitStatus>();
        if (errno == EINTR) continue;
        return Error::os(errno);
    }
}

Result<ExitStatus> Child::wait() {
    if (status_) return *status_;
    if (auto ended = this->ended(true); !ended) return std::move(ended).error();
    int st = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &st, 0);
        if (r == pid_) {
            status_ = ExitStatus(st);
            return *status_;
        }
        if (errno == EINTR) continue;
        return Error::os(errno);
    }
}

Status Child::kill(int sig) {
    if (status_) return {};  // reaped: the id may belong to someone else by now
    if (::kill(pid_, sig) != 0) return Error::os(errno);
    return {};
}

Result<Output> wait_with_output(Child& child) {
    Output out;
    child.stdin_pipe().reset();
    struct Stream {
        UniqueFd* fd;
        std::string* buf;
    } streams[2] = {{&child.stdout_pipe(), &out.out}, {&child.stderr_pipe(), &out.err}};
    char buf[65536];
    for (;;) {
        pollfd fds[2];
        int n = 0;
        Stream* which[2];
        for (auto& s : streams) {
            if (s.fd->valid()) {
                fds[n] = {s.fd->get(), POLLIN, 0};
                which[n++] = &s;
            }
        }
        if (n == 0) break;
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            return Error::os(errno);
        }
        for (int i = 0; i < n; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                which[i]->buf->append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                which[i]->fd->reset();
            }
        }
    }
    auto st = child.wait();
    if (!st) return std::move(st).error();
    out.status = *st;
    return out;
}

// ---- starting a process ----------------------------------------------------------------

namespace {

struct Pipe {
    UniqueFd read, write;
};

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error::os(errno);
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The program to hand to posix_spawn: a path with a "/" as it is, a bare name through
// the absolute folders of PATH only.
std::filesystem::path resolve_program(const std::filesystem::path& p) {
    if (p.native().find('/') != std::string::npos) return p;
    if (auto found = qv::find_program(p.native())) return std::filesystem::path(*found);
    return {};
}

// Everything a child does between fork and exec, prepared before the fork: in the
// child only system calls run (async-signal-safe), no allocation and no lock.
struct ExecPlan {
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int stdio[3] = {-1, -1, -1};  // the descriptor each standard stream comes from; -1 inherits
    const int* kept = nullptr;
    std::size_t n_kept = 0;
    const char* cwd = nullptr;
    bool set_pgroup = false;
    pid_t pgid = 0;
    pid_t parent = 0;
    bool die_with_parent = false;
};

[[noreturn]] void fail_in_child(int report, int err) {
    [[maybe_unused]] ssize_t n = ::write(report, &err, sizeof err);
    ::_exit(127);
}

// Unblocks a descriptor of ours for the program (dup2 onto itself would keep close-on-exec).
bool keep_across_exec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == 0;
}

// The child's side: reports the errno of the first failure through `report` (closed
// on exec) and exits 127.
[[noreturn]] void exec_in_child(const ExecPlan& p, int report) {
    if (p.set_pgroup && ::setpgid(0, p.pgid) != 0) fail_in_child(report, errno);
    if (p.die_with_parent) {
        // SIGTERM, not SIGKILL: a program ends at once by default (every disposition was
        // reset), and one that leads children of its own, such as the preview driver with
        // its engines, ends them before it goes; killed outright it would leave them running.
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail_in_child(report, errno);
        // The daemon died before the request took effect: nobody waits for this child.
        if (::getppid() != p.parent) ::_exit(127);
    }
    qv::reset_signals_in_forked_child();
    for (int i = 0; i < 3; ++i) {
        const int src = p.stdio[i];
        if (src < 0) continue;
        if (src == i ? !keep_across_exec(i) : ::dup2(src, i) < 0) fail_in_child(report, errno);
    }
    // Only what the plan gives goes across (qvsys/spawn_attrs.h): vfork copies the
    // descriptor table, so the daemon's own descriptors keep their flags.
    if (qv::close_on_exec_past_stdio() != 0) fail_in_child(report, errno);
    for (std::size_t k = 0; k < p.n_kept; ++k)
        if (!keep_across_exec(p.kept[k])) fail_in_child(report, errno);
    if (p.cwd && ::chdir(p.cwd) != 0) fail_in_child(report, errno);
    ::execve(p.program, p.argv, p.envp);
    fail_in_child(report, errno);
}

// A started child's pid, or the errno of a failed start.
struct Forked {
    pid_t pid = -1;
    int err = 0;
};

// Forks and execs the plan; the errno of the fork or of the child's first failure (that
// child already reaped) on failure. vfork, as posix_spawn does: the child borrows the
// daemon's memory until it execs, so a start costs the same whatever the daemon's size
// (a copying fork grows with it); this thread waits meanwhile, and the child only reads
// the plan and calls exec_in_child, which never returns. Every signal is blocked across
// the fork, so no handler of the daemon runs in the child before it resets them.
Forked fork_exec(ExecPlan plan) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return {-1, errno};
    UniqueFd report_rd(report[0]), report_wr(report[1]);
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    plan.parent = ::getpid();
    const pid_t pid = ::vfork();
    if (pid == 0) exec_in_child(plan, report_wr.get());
    const int fork_err = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    report_wr.reset();
    if (pid < 0) return {-1, fork_err};
    int err = 0;
    ssize_t n;
    do n = ::read(report_rd.get(), &err, sizeof err);
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof err)) return {pid, 0};  // the pipe closed on exec
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return {-1, err};
}

// The one thread that forks every child, alive as long as the process. Children ask
// the kernel to kill them when their parent dies, and the kernel takes the forking
// *thread* for the parent: a child forked by a worker thread would die with that
// thread. Forked from here, a child dies with the daemon and only then.
class Forker {
public:
    // Runs the plan on the forker thread; nothing when that thread cannot be started.
    static std::optional<Forked> run(const ExecPlan& plan) {
        // Never destroyed: the thread waits on it until the process ends.
        static Forker* forker = new Forker;
        return forker->submit(plan);
    }

private:
    struct Request {
        const ExecPlan* plan;
        Forked result;
        bool done = false;
    };

    std::optional<Forked> submit(const ExecPlan& plan) {
        std::unique_lock lk(mu_);
        if (!started_) {
            try {
                std::thread([this] { loop(); }).detach();
                started_ = true;
            } catch (const std::system_error& e) {
                spdlog::warn("no forker thread ({}): this child is started without dying with the daemon", e.what());
                return std::nullopt;
            }
        }
        Request r{&plan, {}};
        queue_.push_back(&r);
        cv_.notify_all();
        cv_.wait(lk, [&] { return r.done; });
        return r.result;
    }

    void loop() {
        set_current_thread_name("vornd-forker");
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, nullptr);  // signals go to the other threads
        std::unique_lock lk(mu_);
        for (;;) {
            cv_.wait(lk, [&] { return !queue_.empty(); });
            Request* r = queue_.front();
            queue_.pop_front();
            lk.unlock();
            auto result = fork_exec(*r->plan);
            lk.lock();
            r->result = result;
            r->done = true;
            cv_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Request*> queue_;
    bool started_ = false;
};

// The guard (daemon/guard/vornd_guard.cpp, where its rule and its input are stated)
// ends what the daemon started once the daemon is gone, the children of its children and
// processes the runaway stop halted included, which a parent-death signal does not reach.
//
// The daemon keeps its own list of the children's targets: a child goes on it as it
// starts ("add") and off it as it is reaped ("forget", sent by Child while the zombie
// still holds the number). Beside it, the groups it adopted ("group", with the driver
// whose child leads it), each with its proof: one found gone leaves the list at the next
// change, and is never handed to a new guard, which proves each group for itself. One
// guard runs at a time and is told each change on a pipe only the daemon holds
// (close-on-exec), whose end tells the guard the daemon is gone.
// A guard that dies is reaped at once by the "vornd-guard" thread, which starts the next
// one; a guard that cannot be written to is killed (outright, so it ends none of the
// children) and replaced. A new guard finds the whole list in its pipe before it runs,
// so a change whose write failed is never lost: the list it was made on is handed over.
//
// Every member is guarded by mu_. Guards are reaped only by the watcher thread (or, when
// it cannot be started, by the next change, without blocking), so a guard's number is
// never waited for after another child may have taken it.
class Guard {
public:
    // Never destroyed: its pipe ends with the process, and the watcher uses it to the end.
    static Guard& get() {
        static Guard* guard = new Guard;
        return *guard;
    }

    // A child's kill() target: -group for a group leader, else its pid.
    void add(pid_t target) {
        std::lock_guard lk(mu_);
        targets_.push_back(target);
        send(line("add", target));
    }

    void forget(pid_t target) {
        std::lock_guard lk(mu_);
        const auto at = std::find(targets_.begin(), targets_.end(), target);
        if (at != targets_.end()) targets_.erase(at);
        std::erase_if(groups_, [&](const HeldGroup& h) { return -h.group->id() == target; });
        send(line("forget", target));
        if (forget_hook_) forget_hook_(target);
    }

    void add_group(std::shared_ptr<qv::OwnedGroup> group, pid_t driver) {
        std::lock_guard lk(mu_);
        const std::string text = group_line(group->id(), driver);
        groups_.push_back({std::move(group), driver});
        send(text);
    }

    void set_forget_hook(detail::ForgetHook hook) {
        std::lock_guard lk(mu_);
        forget_hook_ = hook;
    }

    std::vector<pid_t> targets() {
        std::lock_guard lk(mu_);
        return targets_;
    }

    std::vector<pid_t> groups() {
        std::lock_guard lk(mu_);
        std::vector<pid_t> out;
        for (const HeldGroup& h : groups_) out.push_back(h.group->id());
        return out;
    }

    pid_t process() {
        std::lock_guard lk(mu_);
        return current_;
    }

private:
    struct HeldGroup {
        std::shared_ptr<qv::OwnedGroup> group;
        pid_t driver;
    };

    static std::string line(const char* what, pid_t target) {
        return std::string(what) + " " + std::to_string(target) + "\n";
    }
    static std::string group_line(pid_t group, pid_t driver) {
        return "group " + std::to_string(group) + " " + std::to_string(driver) + "\n";
    }

    bool listing_anything() const { return !targets_.empty() || !groups_.empty(); }

    // Tells the running guard, or starts one that learns it with the rest of the list.
    void send(const std::string& text) {
        if (!watching_) reap_unwatched();
        // The running guard drops a group it finds gone by the same proof.
        std::erase_if(groups_, [](const HeldGroup& h) { return h.group->gone(); });
        if (!pipe_) {
            if (listing_anything()) start();
            return;
        }
        // No waiting: a guard that left a whole pipe unread is not reading.
        if (write_all(text, std::chrono::milliseconds(0))) return;
        spdlog::warn("the child guard takes no more ({}); a new one takes over", Error::os(errno).message());
        replace();
    }

    // Writes all of text, waiting for room up to `patience`; false with errno set.
    bool write_all(std::string_view text, std::chrono::milliseconds patience) {
        const auto until = std::chrono::steady_clock::now() + patience;
        while (!text.empty()) {
            const ssize_t n = ::write(pipe_.get(), text.data(), text.size());
            if (n > 0) {
                text.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) return false;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p = {pipe_.get(), POLLOUT, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                errno = EAGAIN;
                return false;
            }
        }
        return true;
    }

    // Ends the current guard without letting it act, and starts the next.
    void replace() {
        if (current_ > 0) ::kill(current_, SIGKILL);  // not reaped yet: still ours
        current_ = 0;
        pipe_.reset();
        start();
    }

    void start() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return warn(Error::os(errno));
        UniqueFd read_end(fds[0]);
        pipe_.reset(fds[1]);
        // Never blocks a start for long: a guard that stopped reading is replaced instead.
        ::fcntl(pipe_.get(), F_SETFL, ::fcntl(pipe_.get(), F_GETFL) | O_NONBLOCK);
        // The list goes in before the guard runs (as much as the pipe holds; the rest
        // follows), so a guard that runs already has every child to end.
        std::string list;
        for (pid_t t : targets_) list += line("add", t);
        std::erase_if(groups_, [](const HeldGroup& h) { return h.group->gone(); });
        for (const HeldGroup& h : groups_) list += group_line(h.group->id(), h.driver);
        std::string_view rest(list);
        while (!rest.empty()) {
            const ssize_t n = ::write(pipe_.get(), rest.data(), rest.size());
            if (n > 0)
                rest.remove_prefix(static_cast<std::size_t>(n));
            else if (!(n < 0 && errno == EINTR))
                break;
        }
        UniqueFd null_fd(qv::open_null_device());
        if (!null_fd) return warn(Error::os(errno).context(qv::null_device_refusal(QV_GUARD_PROGRAM, 1)));
        char program[] = QV_GUARD_PROGRAM;
        char* argv[] = {program, nullptr};
        ExecPlan plan;
        plan.program = program;
        plan.argv = argv;
        plan.envp = environ;
        plan.stdio[0] = read_end.get();
        plan.stdio[1] = null_fd.get();  // standard output is the host protocol's
        plan.set_pgroup = true;         // away from a terminal's signals
        // No parent-death signal: the guard must outlive the daemon to act.
        const Forked f = fork_exec(plan);
        if (f.err != 0) return warn(Error::os(f.err));
        current_ = f.pid;
        unreaped_.push_back(f.pid);
        started_at_ = std::chrono::steady_clock::now();
        if (!watching_) start_watcher();
        cv_.notify_all();
        if (!rest.empty() && !write_all(rest, std::chrono::seconds(1))) {
            spdlog::warn("the new child guard does not read its list ({}); the next child tries again",
                         Error::os(errno).message());
            ::kill(current_, SIGKILL);
            current_ = 0;
            pipe_.reset();
        }
    }

    void warn(const Error& why) {
        spdlog::warn("no child guard ({}): children may outlive a daemon that is killed; the next child tries again",
                     why.chain_text());
        pipe_.reset();
    }

    void start_watcher() {
        auto t = try_thread("vornd-guard", [this] { watch(); });
        if (!t) {
            spdlog::warn("no thread watches the child guard ({}); a guard that dies is noticed at the next child",
                         t.error().message());
            return;
        }
        t->detach();
        watching_ = true;
    }

    // The watcher: reaps each guard as it ends and starts the next when it was the
    // current one, so the children are never left without a guard for longer than that.
    void watch() {
        std::unique_lock lk(mu_);
        for (;;) {
            cv_.wait(lk, [&] { return !unreaped_.empty(); });
            const pid_t g = unreaped_.front();
            lk.unlock();
            int st = 0;
            pid_t r;
            do r = ::waitpid(g, &st, 0);
            while (r < 0 && errno == EINTR);
            const int err = errno;
            lk.lock();
            unreaped_.erase(std::find(unreaped_.begin(), unreaped_.end(), g));
            if (g != current_) continue;  // replaced before it ended
            spdlog::warn("the child guard ended ({}); a new one takes over {} children",
                         r == g ? ExitStatus(st).text() : Error::os(err).message(), targets_.size() + groups_.size());
            current_ = 0;
            pipe_.reset();
            // A guard that dies as it starts is not restarted in a tight loop.
            const auto next = started_at_ + kRestartSpacing;
            if (std::chrono::steady_clock::now() < next) {
                lk.unlock();
                std::this_thread::sleep_until(next);
                lk.lock();
            }
            if (!pipe_ && listing_anything()) start();
        }
    }

    // Without a watcher: reaps the guards that have ended, without blocking.
    void reap_unwatched() {
        for (auto it = unreaped_.begin(); it != unreaped_.end();) {
            int st;
            const pid_t r = ::waitpid(*it, &st, WNOHANG);
            if (r == 0 || (r < 0 && errno == EINTR)) {
                ++it;
                continue;
            }
            if (*it == current_) {
                current_ = 0;
                pipe_.reset();
            }
            it = unreaped_.erase(it);
        }
    }

    static constexpr auto kRestartSpacing = std::chrono::milliseconds(100);

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<pid_t> targets_;   // the daemon's children not yet reaped, as kill() targets
    std::vector<HeldGroup> groups_;  // the groups it adopted and holds, none found gone
    UniqueFd pipe_;                // to the current guard; invalid when none runs
    pid_t current_ = 0;            // the guard reading pipe_ (0: none)
    std::vector<pid_t> unreaped_;  // every guard started and not yet reaped, current_ included
    std::chrono::steady_clock::time_point started_at_;
    bool watching_ = false;
    detail::ForgetHook forget_hook_ = nullptr;
};

void forget_guarded(pid_t target) { Guard::get().forget(target); }

}  // namespace

Result<Child> start_once(const Command& cmd) {
    std::filesystem::path program = resolve_program(cmd.program());
    if (program.empty()) return Error::os(ENOENT);

    ExecPlan plan;
    if (cmd.pgroup()) {
        plan.set_pgroup = true;
        plan.pgid = *cmd.pgroup();
    }

    // Parent ends of pipes are close-on-exec; child ends are dup2'd onto 0/1/2.
    UniqueFd parent_ends[3];
    UniqueFd child_ends[3];
    UniqueFd null_fd;
    const Stdio settings[3] = {cmd.stdin_setting(), cmd.stdout_setting(), cmd.stderr_setting()};
    for (int i = 0; i < 3; ++i) {
        const Stdio& s = settings[i];
        int src = -1;
        switch (s.kind) {
            case Stdio::Kind::Inherit: continue;
            case Stdio::Kind::Null:
                if (!null_fd) {
                    null_fd.reset(qv::open_null_device());
                    if (!null_fd) {
                        const int err = errno;
                        return Error::os(err).context_with(qv::null_device_refusal(cmd.program().native(), i),
                                                           NoNullDevice{});
                    }
                }
                src = null_fd.get();
                break;
            case Stdio::Kind::Piped: {
                auto p = make_pipe();
                if (!p) return std::move(p).error();
                if (i == 0) {
                    child_ends[i] = std::move(p->read);
                    parent_ends[i] = std::move(p->write);
                } else {
                    child_ends[i] = std::move(p->write);
                    parent_ends[i] = std::move(p->read);
                }
                src = child_ends[i].get();
                break;
            }
            case Stdio::Kind::Fd: src = s.fd; break;
        }
        plan.stdio[i] = src;
    }
    plan.kept = cmd.kept_open().data();
    plan.n_kept = cmd.kept_open().size();
    const std::string cwd = cmd.cwd() ? cmd.cwd()->native() : std::string();
    if (cmd.cwd()) plan.cwd = cwd.c_str();

    std::vector<std::string> argv_s;
    argv_s.push_back(cmd.program().native());
    for (const auto& a : cmd.arguments()) argv_s.push_back(a);
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = cmd.environment();
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    plan.program = program.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();

    plan.die_with_parent = true;
    auto started = Forker::run(plan);
    if (!started) {
        plan.die_with_parent = false;
        started = fork_exec(plan);
    }
    if (started->err != 0) return Error::os(started->err);
    // A child that joins an existing group is reached through that group's leader.
    pid_t target = 0;
    if (!cmd.pgroup())
        target = started->pid;
    else if (*cmd.pgroup() == 0)
        target = -started->pid;
    if (target != 0) Guard::get().add(target);
    return Child(started->pid, std::move(parent_ends[0]), std::move(parent_ends[1]), std::move(parent_ends[2]), target);
}

Result<Child> command_with(const std::function<Result<Child>()>& attempt, const Clock& clock,
                           const RetryPolicy& policy) {
    const auto deadline = clock.now() + policy.overall;
    auto pause = policy.first_pause;
    for (;;) {
        const auto window_end = clock.now() + policy.busy_window;
        for (;;) {
            auto r = attempt();
            if (r) return r;
            const Error& e = r.error();
            if (e.os_code() == ETXTBSY && clock.now() < window_end) {
                clock.sleep_for(policy.busy_pause);
                continue;
            }
            if (e.would_block() && clock.now() + pause < deadline) {
                clock.sleep_for(pause);
                pause = std::min(pause * 2, policy.max_pause);
                break;  // a new cycle with a fresh busy window
            }
            return r;
        }
    }
}

Result<Child> command(const Command& cmd) {
    return command_with([&] { return start_once(cmd); }, *Clock::system());
}

Result<Output> retry_with(Clock::duration timeout, const std::function<Result<Output>()>& attempt,
                          const Clock& clock, const RetryPolicy& policy) {
    const auto deadline = clock.now() + timeout;
    auto pause = policy.first_pause;
    for (;;) {
        auto r = attempt();
        if (r) return r;
        if (r.error().would_block() && clock.now() + pause < deadline) {
            clock.sleep_for(pause);
            pause = std::min(pause * 2, policy.max_pause);
            continue;
        }
        return r;
    }
}

Result<Output> retry(Clock::duration timeout, Command cmd) {
    cmd.std_in(Stdio::null()).std_out(Stdio::piped()).std_err(Stdio::piped());
    return retry_with(
        timeout,
        [&]() -> Result<Output> {
            auto child = start_once(cmd);
            if (!child) return std::move(child).error();
            return wait_with_output(*child);
        },
        *Clock::system());
}

// ---- threads ---------------------------------------------------------------------------

namespace {
thread_local std::string t_thread_name;
}

std::string os_thread_name(const std::string& name) {
    if (name.size() <= 15) return name;
    std::size_t n = 15;
    // Never cut inside a UTF-8 sequence.
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    return name.substr(0, n);
}

const std::string& current_thread_name() { return t_thread_name; }

void set_current_thread_name(const std::string& name) {
    t_thread_name = name;
    ::pthread_setname_np(::pthread_self(), os_thread_name(name).c_str());
}

void guard_group(std::shared_ptr<qv::OwnedGroup> group, pid_t driver) {
    if (group && group->id() > 1) Guard::get().add_group(std::move(group), driver);
}

void unguard_group(pid_t group) {
    if (group > 1) Guard::get().forget(-group);
}

namespace detail {

ThreadStarter& thread_starter() {
    static ThreadStarter starter = [](std::function<void()> fn) { return std::thread(std::move(fn)); };
    return starter;
}

void log_thread_exception(const std::string& name, const char* what) {
    spdlog::error("thread {} ended with an uncaught exception: {}", text::quoted(name), what);
}

Error thread_start_error(const std::system_error& e) {
    int code = e.code().value();
    if (e.code().category() == std::generic_category() || e.code().category() == std::system_category())
        return Error::os(code);
    return Error::msg(e.what());
}

Error fatal_thread_error(const std::string& name, Clock::duration within, const Error& last) {
    return Error::msg("limit:processes: could not start thread \"" + name + "\" within " + text::duration_text(within) +
                      ": " + last.message());
}

std::vector<pid_t> guarded_targets() { return Guard::get().targets(); }

std::vector<pid_t> guarded_groups() { return Guard::get().groups(); }

pid_t guard_process() { return Guard::get().process(); }

void set_forget_hook(ForgetHook hook) { Guard::get().set_forget_hook(hook); }

}  // namespace detail

}  // namespace vornd::spawn
