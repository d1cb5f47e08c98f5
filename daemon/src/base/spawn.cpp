#include "spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>

#include <spdlog/spdlog.h>

#include "sys.h"
#include "text.h"
#include "qvsys/spawn_attrs.h"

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
    if (auto found = sys::find_program(p.native())) return *found;
    return {};
}

class SpawnAttrs {
public:
    SpawnAttrs() {
        ::posix_spawnattr_init(&attr_);
        ::posix_spawn_file_actions_init(&fa_);
    }
    ~SpawnAttrs() {
        ::posix_spawnattr_destroy(&attr_);
        ::posix_spawn_file_actions_destroy(&fa_);
    }
    posix_spawnattr_t attr_;
    posix_spawn_file_actions_t fa_;
};

}  // namespace

Result<Child> start_once(const Command& cmd) {
    std::filesystem::path program = resolve_program(cmd.program());
    if (program.empty()) return Error::os(ENOENT);

    SpawnAttrs sa;
    short flags = qv::reset_child_signals(&sa.attr_);
    if (cmd.pgroup()) {
        flags |= POSIX_SPAWN_SETPGROUP;
        ::posix_spawnattr_setpgroup(&sa.attr_, *cmd.pgroup());
    }
    ::posix_spawnattr_setflags(&sa.attr_, flags);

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
        // dup2 onto itself clears close-on-exec, which is what a target 0..2 needs too.
        ::posix_spawn_file_actions_adddup2(&sa.fa_, src, i);
    }
    for (int fd : cmd.kept_open()) ::posix_spawn_file_actions_adddup2(&sa.fa_, fd, fd);
    if (cmd.cwd()) ::posix_spawn_file_actions_addchdir_np(&sa.fa_, cmd.cwd()->c_str());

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

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &sa.fa_, &sa.attr_, argv.data(), envp.data());
    if (rc != 0) return Error::os(rc);
    return Child(pid, std::move(parent_ends[0]), std::move(parent_ends[1]), std::move(parent_ends[2]));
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
