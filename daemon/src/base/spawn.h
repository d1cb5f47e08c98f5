// Starting child processes and named threads. Every process and thread of the daemon is
// started here, with bounded retries when the system is momentarily out of processes or
// threads (EAGAIN) or the program file is still open for writing (ETXTBSY).
//
// Processes start with fork and exec from an argument vector (never through a shell), with
// all signal dispositions reset to their defaults and an empty signal mask, with their
// standard streams and the descriptors kept open for them (Command::keep_open) and no
// other descriptor, not even one the daemon inherited without close-on-exec, optionally in
// a process group of their own, and die with the daemon: each asks for SIGTERM when its
// parent dies, which posix_spawn cannot ask for. One thread forks them all ("vornd-forker",
// alive as long as the process), because the kernel counts the forking thread as the
// parent: a child forked by a worker thread would die when that thread ends. A parent-death
// signal reaches neither a child's own children nor a stopped process: every child is also
// handed to the guard (vornd-guard, see spawn.cpp), which ends them, whole process groups
// included, once the daemon is gone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "clock.h"
#include "error.h"
#include "fd.h"
#include "qvsys/owned_group.h"

namespace vornd::spawn {

// Where a child's standard stream comes from or goes to.
struct Stdio {
    enum class Kind { Inherit, Null, Piped, Fd };
    Kind kind = Kind::Inherit;
    int fd = -1;  // for Fd: a descriptor of ours (not taken over) that the child gets

    static Stdio inherit() { return {Kind::Inherit, -1}; }
    static Stdio null() { return {Kind::Null, -1}; }
    static Stdio piped() { return {Kind::Piped, -1}; }
    static Stdio from_fd(int fd) { return {Kind::Fd, fd}; }
};

// A prepared command: program, arguments, working folder, environment changes, standard
// streams, process group and descriptors to keep open in the child.
class Command {
public:
    explicit Command(std::filesystem::path program) : program_(std::move(program)) {}

    Command& arg(std::string a) {
        args_.push_back(std::move(a));
        return *this;
    }
    Command& args(const std::vector<std::string>& a) {
        args_.insert(args_.end(), a.begin(), a.end());
        return *this;
    }
    Command& current_dir(std::filesystem::path dir) {
        cwd_ = std::move(dir);
        return *this;
    }
    // Environment changes, applied in call order over the daemon's own environment.
    Command& env(std::string name, std::string value) {
        env_ops_.push_back({std::move(name), std::move(value)});
        return *this;
    }
    Command& env_remove(std::string name) {
        env_ops_.push_back({std::move(name), std::nullopt});
        return *this;
    }
    Command& env_clear() {
        env_clear_ = true;
        env_ops_.clear();
        return *this;
    }
    Command& std_in(Stdio s) {
        stdin_ = s;
        return *this;
    }
    Command& std_out(Stdio s) {
        stdout_ = s;
        return *this;
    }
    Command& std_err(Stdio s) {
        stderr_ = s;
        return *this;
    }
    // Puts the child into process group `pgid`; 0 makes a new group whose id is the
    // child's process id.
    Command& process_group(pid_t pgid) {
        pgroup_ = pgid;
        return *this;
    }
    // Keeps a descriptor of ours open (not close-on-exec) in the started program.
    Command& keep_open(int fd) {
        keep_open_.push_back(fd);
        return *this;
    }

    const std::filesystem::path& program() const { return program_; }
    const std::vector<std::string>& arguments() const { return args_; }
    const std::optional<std::filesystem::path>& cwd() const { return cwd_; }
    const std::optional<pid_t>& pgroup() const { return pgroup_; }
    const std::vector<int>& kept_open() const { return keep_open_; }
    Stdio stdin_setting() const { return stdin_; }
    Stdio stdout_setting() const { return stdout_; }
    Stdio stderr_setting() const { return stderr_; }
    // The value this command gives a variable (nullopt: unset in the child).
    std::optional<std::string> env_value(const std::string& name) const;
    // The child's whole environment as NAME=value entries.
    std::vector<std::string> environment() const;

private:
    struct EnvOp {
        std::string name;
        std::optional<std::string> value;
    };
    std::filesystem::path program_;
    std::vector<std::string> args_;
    std::optional<std::filesystem::path> cwd_;
    std::vector<EnvOp> env_ops_;
    bool env_clear_ = false;
    Stdio stdin_, stdout_, stderr_;
    std::optional<pid_t> pgroup_;
    std::vector<int> keep_open_;
};

// How a child ended: an exit status byte or a signal.
class ExitStatus {
public:
    explicit ExitStatus(int raw_wait_status = 0) : raw_(raw_wait_status) {}
    int raw() const { return raw_; }
    std::optional<int> code() const;    // the status byte of a normal exit
    std::optional<int> signal() const;  // the signal that ended it
    bool success() const { return code() == 0; }
    std::string text() const;           // "exit status: 3", "signal: 9 (SIGKILL)"

private:
    int raw_;
};

// A started child. It is waited for at most once by the system; the status is cached,
// so later waits return it again. Dropping a Child neither kills nor waits for it. A
// child handed to the guard (`guard_target`, its kill() target) is taken off the guard's
// list by the wait that finds it ended, just before that wait reaps it.
class Child {
public:
    Child(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err, pid_t guard_target = 0)
        : pid_(pid),
          stdin_(std::move(in)),
          stdout_(std::move(out)),
          stderr_(std::move(err)),
          guard_target_(guard_target) {}
    Child(Child&&) noexcept = default;
    Child& operator=(Child&&) noexcept = default;

    pid_t id() const { return pid_; }
    // The parent's ends of piped standard streams (invalid when not piped or taken).
    UniqueFd& stdin_pipe() { return stdin_; }
    UniqueFd& stdout_pipe() { return stdout_; }
    UniqueFd& stderr_pipe() { return stderr_; }
    void close_pipes() {
        stdin_.reset();
        stdout_.reset();
        stderr_.reset();
    }

    // Whether the child has ended (waiting for that when `block`), without reaping it: its
    // zombie holds its number, and its group's, until try_wait or wait reaps it, so that
    // whatever signals the group by that number meanwhile reaches none but its own. Found
    // ended, its group is swept first (sweep_group_when_ended) and it is off the guard's list.
    Result<bool> ended(bool block = false);
    // Non-blocking: the status once the child has ended, nullopt while it runs.
    Result<std::optional<ExitStatus>> try_wait();
    // Blocks until the child has ended.
    Result<ExitStatus> wait();
    // Sends a signal to the child (not its group); a no-op success once it was reaped.
    Status kill(int sig = 9);
    std::optional<ExitStatus> cached_status() const { return status_; }
    // For a child that leads a process group of its own (Command::process_group(0)): from
    // now on the wait that finds it ended first kills what is left of its group (SIGKILL
    // every 10 ms until no member is left, for at most `timeout`), and only then takes it
    // off the guard's list and reaps it. What it started and left running (a program a
    // document started, still writing) ends with it, before anyone hears that it ended;
    // its zombie holds the group's number meanwhile, so that no other group can have
    // taken it, and the guard still holds the group should the daemon go meanwhile. A
    // process that left the group (a new session) is out of reach. `clock` must outlive
    // the child's last wait.
    void sweep_group_when_ended(Clock::duration timeout, const Clock& clock = *Clock::system());

private:
    pid_t pid_ = -1;
    UniqueFd stdin_, stdout_, stderr_;
    std::optional<ExitStatus> status_;
    pid_t guard_target_ = 0;  // 0: not handed to the guard, or taken off its list
    std::optional<Clock::duration> sweep_;  // set: its group is swept as it is found ended
    const Clock* sweep_clock_ = nullptr;
};

struct Output {
    ExitStatus status;
    std::string out;
    std::string err;
};

// Reads the child's piped stdout and stderr at the same time until both end, then waits
// for it. Pipes that were not set up read as empty.
Result<Output> wait_with_output(Child& child);

// Retry timings; tests shrink them or run them on a ManualClock.
struct RetryPolicy {
    Clock::duration overall = std::chrono::seconds(2);
    Clock::duration first_pause = std::chrono::milliseconds(5);
    Clock::duration max_pause = std::chrono::milliseconds(200);
    Clock::duration busy_window = std::chrono::milliseconds(200);
    Clock::duration busy_pause = std::chrono::milliseconds(1);
};

// A start refused because /dev/null could not be opened for a stream the command sends
// nowhere (Stdio::null): the payload of the error "cannot open /dev/null for <program>'s
// standard input" (the first such stream) over the system error. The program was not
// started, and is not at fault: the machine lacks what such a start needs. The system
// error is the one below it in the chain.
struct NoNullDevice {};

// One attempt to start the command, without retries.
Result<Child> start_once(const Command& cmd);

// Starts the command; retries EAGAIN with a growing pause within 2 s and ETXTBSY every
// 1 ms within a 200 ms window per cycle. Returns the last error when giving up.
Result<Child> command(const Command& cmd);
// The same loop around any start attempt, with the given clock and timings.
Result<Child> command_with(const std::function<Result<Child>()>& attempt, const Clock& clock,
                           const RetryPolicy& policy = {});

// Runs the command to completion with stdin empty and stdout/stderr captured; retries a
// start that fails with EAGAIN while the next attempt falls within `timeout`. A non-zero
// exit is not an error.
Result<Output> retry(Clock::duration timeout, Command cmd);
Result<Output> retry_with(Clock::duration timeout, const std::function<Result<Output>()>& attempt,
                          const Clock& clock, const RetryPolicy& policy = {});

// ---- named threads ---------------------------------------------------------------------

// The OS keeps at most 15 bytes of a thread's name; the full name stays for logs.
std::string os_thread_name(const std::string& name);
// The full name given to the calling thread by try_thread/thread ("" for others).
const std::string& current_thread_name();
void set_current_thread_name(const std::string& name);

// Thrown by spawn::thread when no thread could be started, and in a started thread that
// finds its body already taken. Either ends the daemon when it reaches the top.
class FatalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A started thread's handle. join() collects the body's result (rethrowing what escaped
// the body); a handle dropped without join() detaches the thread.
template <class T>
class JoinHandle {
public:
    JoinHandle(std::thread t, std::future<T> f) : t_(std::move(t)), f_(std::move(f)) {}
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&& o) noexcept {
        if (t_.joinable()) t_.detach();
        t_ = std::move(o.t_);
        f_ = std::move(o.f_);
        return *this;
    }
    ~JoinHandle() {
        if (t_.joinable()) t_.detach();
    }
    T join() {
        if (t_.joinable()) t_.join();
        return f_.get();
    }
    bool joinable() const { return t_.joinable(); }
    void detach() {
        if (t_.joinable()) t_.detach();
    }

private:
    std::thread t_;
    std::future<T> f_;
};

// A process group the guard is to end once the daemon is gone, though none of the daemon's
// children leads it (the preview engine's, led by a keeper of the driver's): should its
// keeper die first, nothing else would end it with the daemon. The guard is told the group
// and the driver, the daemon's child whose child leads it, and proves the group for itself
// (qvsys/owned_group.h) before it ever signals it. `unguard_group` takes it off the list
// once the group is ended; a group found gone leaves the list anyway, so that a guard that
// takes over is never handed one whose number may be another's.
void guard_group(std::shared_ptr<qv::OwnedGroup> group, pid_t driver);
void unguard_group(pid_t group);

namespace detail {
// Starts an OS thread running `fn`; throws std::system_error on failure (the standard
// thread constructor). Replaceable so tests can simulate exhaustion.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;
ThreadStarter& thread_starter();
void log_thread_exception(const std::string& name, const char* what);
Error thread_start_error(const std::system_error& e);
Error fatal_thread_error(const std::string& name, Clock::duration within, const Error& last);
// The kill() targets of the children the guard is to end, the numbers of the groups it
// holds besides, and the guard's process id (0 while none runs): what the daemon holds,
// for tests.
std::vector<pid_t> guarded_targets();
std::vector<pid_t> guarded_groups();
pid_t guard_process();
// Called with the target of each forget just after it is sent to the guard, before the
// wait that sent it reaps the child (nullptr: none, as outside tests).
using ForgetHook = void (*)(pid_t target);
void set_forget_hook(ForgetHook hook);
}  // namespace detail

// Starts a thread named `name` that runs `body`. The body waits in a shared slot; a
// failed attempt leaves it there, and a body that never started is released unrun when
// this returns with the error.
template <class F>
auto try_thread(std::string name, F body, const Clock& clock = *Clock::system(), const RetryPolicy& policy = {})
    -> Result<JoinHandle<std::invoke_result_t<F>>> {
    using T = std::invoke_result_t<F>;
    struct Slot {
        std::mutex mu;
        std::optional<F> body;
    };
    auto slot = std::make_shared<Slot>();
    slot->body.emplace(std::move(body));

    const auto start = clock.now();
    const auto deadline = start + policy.overall;
    auto pause = policy.first_pause;
    for (;;) {
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        std::function<void()> attempt = [slot, promise, thread_name = std::string(name)]() mutable {
            set_current_thread_name(thread_name);
            std::optional<F> taken;
            {
                std::lock_guard<std::mutex> lk(slot->mu);
                if (slot->body) {
                    taken.emplace(std::move(*slot->body));
                    slot->body.reset();
                }
            }
            slot.reset();
            try {
                if (!taken) throw FatalError("thread body taken twice");
                if constexpr (std::is_void_v<T>) {
                    (*taken)();
                    promise->set_value();
                } else {
                    promise->set_value((*taken)());
                }
            } catch (const std::exception& e) {
                detail::log_thread_exception(thread_name, e.what());
                promise->set_exception(std::current_exception());
            } catch (...) {
                detail::log_thread_exception(thread_name, "unknown exception");
                promise->set_exception(std::current_exception());
            }
        };
        try {
            std::thread t = detail::thread_starter()(std::move(attempt));
            return JoinHandle<T>(std::move(t), std::move(future));
        } catch (const std::system_error& e) {
            Error err = detail::thread_start_error(e);
            if (err.would_block() && clock.now() + pause < deadline) {
                clock.sleep_for(pause);
                pause = std::min(pause * 2, policy.max_pause);
                continue;
            }
            return err;
        }
    }
}

// As try_thread, for threads the daemon cannot do without: a failure throws FatalError
// "limit:processes: could not start thread \"name\" within 2s: <error>".
template <class F>
auto thread(std::string name, F body, const Clock& clock = *Clock::system(), const RetryPolicy& policy = {})
    -> JoinHandle<std::invoke_result_t<F>> {
    auto r = try_thread(name, std::move(body), clock, policy);
    if (!r) throw FatalError(detail::fatal_thread_error(name, policy.overall, r.error()).message());
    return std::move(r).value();
}

}  // namespace vornd::spawn
