// The driver program run with the fake engine beside it, with standard input
// held open until an awaited message has arrived on standard output.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <cstdio>

namespace drivertest {

// Copies quarvelle-headless into dir/bin with fake-xetex beside it as its
// engine; returns the copied driver.
std::filesystem::path driver_with_fake_engine(const std::filesystem::path& dir);

struct SessionResult {
    int exit_code = -1;  // -1 when it did not exit normally
    bool saw_until = false;
    std::string out, err;
};

// Writes `input`, then reads standard output until `until` appears (at once
// when empty) or timeout_s seconds pass, closes standard input and collects the rest.
SessionResult run_session(const std::filesystem::path& driver, const std::vector<std::string>& args,
                          const std::string& input, const std::filesystem::path& cwd, const std::string& until,
                          int timeout_s = 20);

// One step of a scripted session: wait until `await` appears on standard output
// (at once when empty), run `before` (when set), then write `send`. A step whose
// `when` (if set) is false of the output so far, as it comes up, is skipped.
struct SessionStep {
    std::string await;
    std::string send;
    std::function<void()> before = {};
    std::function<bool(const std::string& out)> when = {};
};

// Runs the steps in order; standard input is closed after the last one (or after
// timeout_s seconds), then the rest is collected. saw_until: every step ran.
SessionResult run_script(const std::filesystem::path& driver, const std::vector<std::string>& args,
                         const std::vector<SessionStep>& steps, const std::filesystem::path& cwd, int timeout_s);

// Processes whose working directory lies in dir (a driver's engine and its snapshots).
std::vector<int> processes_in(const std::filesystem::path& dir);

struct KillResult {
    bool ready = false;         // `ready` held before the kill (else the timeout passed)
    int processes_at_kill = 0;  // processes working in cwd just before it
    int exit_ms = -1;           // how long the driver took to exit after it; -1: over 10 s (then killed)
    int outlived_ms = -1;       // how long the last of them outlived the driver; -1: over 5 s
    std::string out;
};

// Starts the driver in cwd and SIGKILLs it once ready(standard output so far) holds
// (or timeout_s pass), without touching its engine processes; then measures how long
// processes working in cwd outlive it.
KillResult kill_driver_when(const std::filesystem::path& driver, const std::vector<std::string>& args,
                            const std::filesystem::path& cwd, const std::function<bool(const std::string&)>& ready,
                            int timeout_s);

// How a driver is told to end: a signal to it alone, or its standard input closed.
struct DriverEnd {
    int signal = 0;  // 0: close standard input
};

// As kill_driver_when, ending the driver the given way, with ready also seeing the
// processes working in cwd; measures how long the driver takes to exit (it is
// killed after 10 s) and how long processes working in cwd outlive it.
KillResult end_driver_when(const std::filesystem::path& driver, const std::vector<std::string>& args,
                           const std::filesystem::path& cwd,
                           const std::function<bool(const std::string& out, const std::vector<int>& in_cwd)>& ready,
                           DriverEnd end, int timeout_s);

// The bytes of one stream ("log" or "out") as the host rebuilds them from the driver's
// (append STREAM OFFSET "text") messages: each append is placed at its offset.
std::string appended(const std::string& out, const std::string& stream);

// Bytes in base64, as the open-base64 command takes a file's text.
std::string base64(const std::string& bytes);

}  // namespace drivertest
