/*
 * Runs the daemon as a child process and holds a conversation of JSON lines with it over pipes.
 * What it writes takes one path: read_some polls the output pipe, cuts the bytes into lines and
 * appends each as an event to events_, and until() walks that list with the cursor looked_,
 * reading more only when the list is used up. Ending goes through reap, which keeps draining the
 * output while it waits and stores the result in exit_status_, so that later calls answer from
 * there instead of waiting for a child that is already gone.
 */
#include "qvtest/host_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "qvtest/spawning.h"
#include "qvtest/support.h"

namespace qvtest {

using json = nlohmann::json;

namespace {

// Copies what arrives on `from` into `to`, at most 4 KiB every 10 ms, until the pipe
// ends or `stop` is set; closes both.
void read_slowly(int from, int to, const std::atomic<bool>& stop) {
    // One buffer for each 10 ms pause bounds the rate to about 400 KiB a second; a writer faster
    // than that fills the pipe and then waits.
    char buf[4096];
    while (!stop.load()) {
        ssize_t n = ::read(from, buf, sizeof buf);
        // The descriptor is non-blocking, so EAGAIN means only that nothing has come yet: the loop
        // sleeps and looks at `stop` again. Zero is the real end of the pipe.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        // A write may take fewer bytes than offered, so the rest is offered again from `done`.
        // After a failed read n is negative and nothing is written.
        for (ssize_t done = 0; n > 0 && done < n;) {
            ssize_t w = ::write(to, buf + done, size_t(n - done));
            if (w < 0 && errno != EINTR) break;
            if (w > 0) done += w;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(from);
    ::close(to);
}

}  // namespace

HostSession::HostSession(const std::filesystem::path& state_dir, const std::map<std::string, std::string>& env,
                         const std::vector<std::string>& extra_args, Stderr err) {
    std::filesystem::create_directories(state_dir);
    err_file_ = state_dir / "vornd.err";
    int in_pipe[2], out_pipe[2], err_pipe[2] = {-1, -1};
    // Close-on-exec keeps the host's ends out of the child, where only the dup2 copies stay open.
    // A child holding the write end of its own input would never see that input end.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || (err == Stderr::SlowPipe && ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
        // Saved first, since the closes below may change errno.
        const int e = errno;
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
        throw std::system_error(e, std::generic_category(), "pipe2");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    if (err == Stderr::SlowPipe)
        posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    else
        posix_spawn_file_actions_addopen(&fa, 2, err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    init_child_spawnattr(&attr);

    std::vector<std::string> argv = {program("vornd").string(), "serve",       "--state-dir",
                                     state_dir.string(),        "--quarvelle", program("quarvelle-headless").string()};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    std::vector<std::string> envs = merged_environment({env.begin(), env.end()});
    std::vector<char*> cargv, cenv;
    // These pointers lead into the strings of argv and envs, so neither vector may change before
    // posix_spawn returns.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    // posix_spawn returns its error number, which is why rc and not errno goes into the exception
    // below.
    int rc = posix_spawn(&pid_, argv[0].c_str(), &fa, &attr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    // The host drops its copies of the child's ends: a pipe reads as ended only when no write end
    // is open any more.
    if (err == Stderr::SlowPipe) ::close(err_pipe[1]);
    in_ = in_pipe[1];
    out_ = out_pipe[0];
    // No destructor runs for an object whose constructor throws, so the host's ends are closed by
    // hand here.
    if (rc != 0) {
        ::close(in_);
        ::close(out_);
        if (err == Stderr::SlowPipe) ::close(err_pipe[0]);
        in_ = out_ = -1;
        pid_ = -1;
        throw std::system_error(rc, std::generic_category(), "posix_spawn vornd");
    }
    ::fcntl(out_, F_SETFL, ::fcntl(out_, F_GETFL) | O_NONBLOCK);
    if (err == Stderr::SlowPipe) {
        // Non-blocking, so the reader sees `stop` even while a process the daemon left
        // behind still holds the pipe.
        ::fcntl(err_pipe[0], F_SETFL, ::fcntl(err_pipe[0], F_GETFL) | O_NONBLOCK);
        int to = ::open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // The thread takes over both descriptors and closes them itself. The flag goes by
        // reference, so it must outlive the thread; the destructor joins before the members go.
        err_reader_ = std::thread(read_slowly, err_pipe[0], to, std::cref(stop_err_reader_));
    }
}

// The order matters: closing the input tells the daemon to end, reap still needs out_ to drain its
// output, and the slow reader stops last, so that a daemon waiting on its standard error can
// finish.
HostSession::~HostSession() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    if (pid_ > 0 && !exit_status_) reap(std::chrono::seconds(10));
    if (out_ >= 0) ::close(out_);
    stop_err_reader_ = true;
    if (err_reader_.joinable()) err_reader_.join();
}

HostSession::Clock::time_point HostSession::send(const json& op) {
    // Invalid UTF-8 is replaced instead of throwing, and the dump without indentation keeps the op
    // on one line, as the protocol needs.
    const std::string line = op.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    const auto began = Clock::now();
    // A write to a daemon that has ended must fail this call, not end the test program.
    struct sigaction ignore {
    }, old{};
    // With SIGPIPE ignored the write fails with EPIPE, the loop stops short and the length check
    // throws. The setting belongs to the whole process, so the old one is put back before that.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    size_t done = 0;
    while (in_ >= 0 && done < line.size()) {
        ssize_t w = ::write(in_, line.data() + done, line.size() - done);
        if (w > 0) {
            done += size_t(w);
        } else if (w < 0 && errno != EINTR) {
            break;
        }
    }
    ::sigaction(SIGPIPE, &old, nullptr);
    if (done < line.size()) throw std::runtime_error("vornd no longer reads its input");
    return began;
}

// Reads what is there (waiting until the deadline for something); splits complete
// lines into events. False once the daemon's output has ended.
bool HostSession::read_some(Clock::time_point deadline) {
    if (out_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{out_, POLLIN, 0};
    // Clamped to 0 to 1000 ms: 2500 left waits 1000, and -5 waits 0, where a negative timeout
    // would make poll wait for ever. Running out of time returns true, as the output is still
    // open, and the caller checks its own deadline.
    int pr = ::poll(&p, 1, int(std::max<long long>(0, std::min<long long>(left, 1000))));
    if (pr <= 0) return true;
    char buf[65536];
    ssize_t got = ::read(out_, buf, sizeof buf);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        ::close(out_);
        out_ = -1;
        return false;
    }
    if (got < 0) return true;
    // Taken before parsing, so that parsing does not count as latency; lines that came in one read
    // share this instant.
    const auto now = Clock::now();
    buffer_.append(buf, size_t(got));
    // A tail without its newline stays in buffer_ for the next read: from "a\nb" the line "a" is
    // taken and "b" waits.
    for (size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        json ev = json::parse(line, nullptr, false);
        // A line that is not JSON is kept as a string event, so a test can name it.
        events_.push_back({ev.is_discarded() ? json(line) : std::move(ev), now});
    }
    return true;
}

std::optional<HostSession::Event> HostSession::until(const std::function<bool(const json&)>& want,
                                                     std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (bool open = true;;) {
        // Events already read are offered before the deadline is checked, so even a zero timeout
        // finds them. Rejected events are passed for good, and later calls do not see them again.
        for (; looked_ < events_.size(); ++looked_)
            if (want(events_[looked_].ev)) return events_[looked_++];
        if (!open || Clock::now() >= deadline) return std::nullopt;
        open = read_some(deadline);
    }
}

std::optional<json> HostSession::request(const json& op, std::chrono::milliseconds timeout, size_t* first_event) {
    if (first_event) *first_event = events_.size();
    const std::string id = op.at("op_id");
    send(op);
    // An event can be a plain string, on which value() would throw, hence is_object() first. Other
    // events met on the way count as looked at; events_of still finds those of an op.
    auto done =
        until([&](const json& e) { return e.is_object() && e.value("ev", "") == "done" && e.value("op_id", "") == id; },
              timeout);
    if (!done) return std::nullopt;
    return done->ev;
}

std::vector<json> HostSession::events_of(const std::string& op_id) const {
    std::vector<json> out;
    for (const auto& e : events_)
        if (e.ev.is_object() && e.ev.value("op_id", "") == op_id) out.push_back(e.ev);
    return out;
}

int HostSession::close_and_wait(std::chrono::milliseconds timeout) {
    if (exit_status_) return *exit_status_;
    try {
        send({{"op", "close"}, {"op_id", "host-close"}});
    } catch (const std::exception&) {
        // Already gone: its status is what is asked for.
    }
    const auto deadline = Clock::now() + timeout;
    // Reads until the output ends or time runs out, before the input is closed.
    while (read_some(deadline) && Clock::now() < deadline) {
    }
    ::close(in_);
    in_ = -1;
    // Leaves reap at least 100 ms: when the output ends 4950 ms into a 5000 ms timeout, the daemon
    // still gets 100 ms to exit and not 50.
    return reap(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(Clock::duration(std::chrono::milliseconds(100)), deadline - Clock::now())));
}

int HostSession::end_and_wait(int signal, std::chrono::milliseconds timeout) {
    if (exit_status_) return *exit_status_;
    // With a real signal the input stays open, so the daemon is ended by the signal and not by the
    // end of its input.
    if (signal == 0) {
        ::close(in_);
        in_ = -1;
    } else {
        ::kill(pid_, signal);
    }
    return reap(timeout);
}

int HostSession::reap(std::chrono::milliseconds timeout) {
    if (exit_status_) return *exit_status_;
    const auto deadline = Clock::now() + timeout;
    int status = 0;
    for (;;) {
        // Does not block, so that the loop can go on draining output between looks.
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) break;
        if (r < 0 && errno != EINTR) {
            exit_status_ = -1;
            return -1;
        }
        if (Clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            exit_status_ = -1;
            return -1;
        }
        // Keep its output flowing: a daemon blocked on a full pipe never ends.
        if (!read_some(Clock::now() + std::chrono::milliseconds(20)))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Death by a signal gives -1, and ending_signal_ then tells which signal it was.
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (WIFSIGNALED(status)) ending_signal_ = WTERMSIG(status);
    return *exit_status_;
}

std::string HostSession::stderr_text() const { return read_file(err_file_); }

}  // namespace qvtest
