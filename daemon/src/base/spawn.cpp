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
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include <spdlog/spdlog.h>

#include "qvsys/find_program.h"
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

Result<std::optional<ExitStatus>> Child::try_wait() {
    if (status_) return status_;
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

// The guard (daemon/guard/vornd_guard.cpp, where its rule is stated) ends what the
// daemon started once the daemon is gone, the children of its children and processes
// the runaway stop halted included, which a parent-death signal does not reach. One per
// process, started with the first child; each start then costs one small write on a
// pipe only the daemon holds (close-on-exec), whose end tells the guard the daemon is
// gone. A guard that cannot be started or written to is logged, and the next child
// starts a new one.
class Guard {
public:
    // Hands the guard a child's kill() target: -group for a group leader, else its pid.
    static void watch(pid_t target) {
        static Guard* guard = new Guard;  // never destroyed: its pipe ends with the process
        guard->send(target);
    }

private:
    void send(pid_t target) {
        std::lock_guard lk(mu_);
        if (!pipe_ && !start()) return;
        const std::int32_t t = target;
        ssize_t n;
        do n = ::write(pipe_.get(), &t, sizeof t);
        while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(sizeof t)) return;
        spdlog::warn("the child guard takes no more children ({}); the next child starts a new one",
                     n < 0 ? Error::os(errno).message() : std::string("short write"));
        pipe_.reset();
    }

    bool start() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return warn(errno);
        UniqueFd read_end(fds[0]);
        pipe_.reset(fds[1]);
        // Never blocks a start: a guard that stopped reading is replaced instead.
        ::fcntl(pipe_.get(), F_SETFL, ::fcntl(pipe_.get(), F_GETFL) | O_NONBLOCK);
        UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!null_fd) return warn(errno);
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
        if (f.err != 0) return warn(f.err);
        return true;
    }

    bool warn(int err) {
        spdlog::warn("no child guard ({}): children may outlive a daemon that is killed", Error::os(err).message());
        pipe_.reset();
        return false;
    }

    std::mutex mu_;
    UniqueFd pipe_;
};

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
                    null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
                    if (!null_fd) return Error::os(errno);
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
    if (!cmd.pgroup())
        Guard::watch(started->pid);
    else if (*cmd.pgroup() == 0)
        Guard::watch(-started->pid);
    return Child(started->pid, std::move(parent_ends[0]), std::move(parent_ends[1]), std::move(parent_ends[2]));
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

}  // namespace detail

}  // namespace vornd::spawn
