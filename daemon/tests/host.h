// The scripted host: starts `vornd serve` as the host application would (its own state
// directory, the fake preview driver, piped standard streams), sends lines and waits
// for events with a deadline. Every daemon test that talks the host protocol uses it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qvtest/support.h"

namespace vorndtest {

using nlohmann::json;
using namespace std::chrono_literals;

struct HostOptions {
    std::string driver_mode = "ok";  // FAKE_QUARVELLE_MODE of the fake preview driver
    std::optional<std::filesystem::path> driver;  // another preview driver than the fake one
    // Long enough for an answering driver to start on a loaded machine; tests of the
    // timeout itself set a short one with a driver that never answers.
    std::chrono::milliseconds probe_timeout{20000};
    std::map<std::string, std::optional<std::string>> env;  // further variables (nullopt removes)
    std::vector<std::string> args;                          // further serve options
};

class ScriptedHost {
public:
    explicit ScriptedHost(HostOptions opt = {});
    ~ScriptedHost();
    ScriptedHost(const ScriptedHost&) = delete;
    ScriptedHost& operator=(const ScriptedHost&) = delete;

    // Writes the line and a line feed.
    void send(std::string_view line);
    // Writes the bytes as they are.
    void send_raw(std::string_view bytes);
    // Closes the daemon's standard input.
    void close_input();

    // The deadlines below only stop a test whose answer never comes; none is a promise
    // of the daemon's, so they are set for a loaded machine running the sanitizer build.
    // A test that times something bounds that one thing itself.

    // The next output line, or nothing at the deadline or at the end of the output.
    std::optional<std::string> next_line(std::chrono::milliseconds within = 60s);
    // Reads lines until an event matches; nothing at the deadline.
    std::optional<json> wait_for(const std::function<bool(const json&)>& match, std::chrono::milliseconds within = 60s);
    // The "done" of an op.
    std::optional<json> wait_done(const std::string& op_id, std::chrono::milliseconds within = 60s);
    // Every event up to and including the "done" of an op, in order; at the deadline or
    // the end of the output, the events read so far. A line that is not JSON throws.
    std::vector<json> events_until_done(const std::string& op_id, std::chrono::milliseconds within = 60s);
    // Closes the input and reads every remaining line until the output ends.
    std::vector<std::string> finish(std::chrono::milliseconds within = 60s);
    // The exit status once the daemon has ended (-1 for a signal), nothing at the deadline.
    std::optional<int> wait_exit(std::chrono::milliseconds within = 60s);

    std::string stderr_text() const;
    const std::filesystem::path& state_dir() const { return state_.path(); }
    pid_t pid() const;

private:
    struct Impl;
    qvtest::TempDir state_{"vornd-state"};
    std::unique_ptr<Impl> impl_;
};

// The fake preview driver of tests/fakes.
std::filesystem::path fake_driver();

// The "done" reply shapes the transcripts compare against.
std::string done_ok_line(const std::string& op_id, const json& fields = json::object());
std::string done_err_line(const std::string& op_id, const std::string& code, const std::string& message);

}  // namespace vorndtest
