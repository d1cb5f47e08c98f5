// A host editor's side of `vornd serve`, for end-to-end tests and benchmarks: the real
// daemon as a child with pipes on its standard input and output, ops sent as JSON
// lines, and every event it writes kept with the instant it arrived.
//
// States: running (after the constructor) -> ended (after close_and_wait, end, or the
// daemon ending on its own; the child is reaped there, once). Only the thread that
// made the object uses it. The daemon's standard error goes to a file, so a chatty
// daemon can never block on a full pipe while the host waits for an event; or, when
// asked, through a pipe that a thread of the host reads slowly into that file.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace qvtest {

class HostSession {
public:
    using Clock = std::chrono::steady_clock;
    struct Event {
        nlohmann::json ev;
        Clock::time_point at;
    };

    // How the daemon's standard error reaches state_dir/vornd.err: written there
    // directly, or through a pipe the host reads 4 KiB every 10 ms, as an editor that
    // shows the log in a panel may (a chatty daemon then waits on its writes).
    enum class Stderr { File, SlowPipe };

    // Starts `vornd serve --state-dir <state_dir> --quarvelle <quarvelle-headless>`
    // with the given environment overrides.
    HostSession(const std::filesystem::path& state_dir, const std::map<std::string, std::string>& env = {},
                const std::vector<std::string>& extra_args = {}, Stderr err = Stderr::File);
    ~HostSession();  // ends the daemon (closes its input, then SIGKILL after 10 s) and reaps it
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    pid_t pid() const { return pid_; }
    const std::filesystem::path& stderr_file() const { return err_file_; }

    // Writes one op line; returns the instant the write began (a latency starts there).
    Clock::time_point send(const nlohmann::json& op);
    // Looks at the events no earlier call has looked at, reading more as they come,
    // until one satisfies `want` (returned; the next call starts after it) or the
    // timeout passes (nullopt). Every event read, matching or not, is kept in events().
    std::optional<Event> until(const std::function<bool(const nlohmann::json&)>& want,
                               std::chrono::milliseconds timeout);
    // Sends the op and waits for its done event; the events seen meanwhile are those
    // in events() from the returned index on. A done with "ok":false is returned too;
    // nullopt when none came in time.
    std::optional<nlohmann::json> request(const nlohmann::json& op, std::chrono::milliseconds timeout,
                                          size_t* first_event = nullptr);

    const std::vector<Event>& events() const { return events_; }
    // The events of one op ("op_id" equal), in arrival order.
    std::vector<nlohmann::json> events_of(const std::string& op_id) const;

    // Sends close, waits for the daemon to end and returns its exit status (-1 when it
    // was killed or did not end in time).
    int close_and_wait(std::chrono::milliseconds timeout);
    // Ends the session by closing the daemon's input (signal 0) or by sending it
    // `signal`, keeps reading its output until it ends, and returns its exit status as
    // close_and_wait does.
    int end_and_wait(int signal, std::chrono::milliseconds timeout);
    // The signal that ended the daemon; 0 when it exited on its own or has not ended.
    int ending_signal() const { return ending_signal_; }
    // Everything the daemon wrote to standard error so far (for failure messages).
    std::string stderr_text() const;

private:
    bool read_some(Clock::time_point deadline);
    int reap(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buffer_;
    std::vector<Event> events_;
    size_t looked_ = 0;  // events before this one were offered to an until()
    std::filesystem::path err_file_;
    std::optional<int> exit_status_;
    int ending_signal_ = 0;
    std::atomic<bool> stop_err_reader_{false};
    std::thread err_reader_;
};

}  // namespace qvtest
