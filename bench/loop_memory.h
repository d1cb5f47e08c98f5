// What the loop benchmarks share: the preview driver and TeX Live's `xelatex` on a
// document that runs without end, and their resident memory.
//   - driver_loop_run: the driver with `-texlive` for a number of seconds while this
//     program reads and drops all it prints: its peak resident memory (VmHWM); then an
//     `open` of a normal document in place of the loop, and its resident memory (VmRSS)
//     once that compiled ok;
//   - xelatex_loop_run: xelatex on the same document for the same time: its peak.
// A run fails the benchmark when the driver ends, prints less than it must, or does not
// finish the normal compile within 300 s, or when xelatex ends before the time is up
// (unless the caller lets it).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"

extern char** environ;

namespace qvbench {

// A field of /proc/<pid>/status in MB, -1 when the process is gone.
inline double status_mb(pid_t pid, const char* field) {
    const std::string status = qvtest::proc_file_text("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find(std::string(field) + ":");
    if (at == std::string::npos) return -1;
    return std::atof(status.c_str() + at + std::strlen(field) + 1) / 1024.0;
}

// Starts args in dir with standard input and output on the given descriptors (/dev/null
// for -1) and standard error in dir/stderr.txt.
inline pid_t spawn_in(const std::vector<std::string>& args, const std::filesystem::path& dir, int in_fd, int out_fd) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const std::string err = (dir / "stderr.txt").string();
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) fail("spawn " + args[0]);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Fails unless xelatex and kpsewhich are on the path; the seconds each loop runs
// (QV_BENCH_SECONDS, default 30).
inline int loop_seconds() {
    for (const char* program : {"xelatex", "kpsewhich"})
        if (!qvtest::find_on_path(program)) fail(std::string(program) + " is needed");
    const char* env = std::getenv("QV_BENCH_SECONDS");
    return env && std::atoi(env) > 0 ? std::atoi(env) : 30;
}

// What an `open` puts in place of the loop: one page that compiles at once.
inline const std::string normal_document =
    "\\documentclass{article}\n\\begin{document}\nA normal page.\n\\end{document}\n";

struct DriverFigures {
    double peak_mb = 0, after_mb = 0;
    unsigned long long printed = 0;  // bytes the driver wrote on its standard output
    std::string first_done;          // the loop's typeset-done line, when it ended
};

// The driver on the loop for `seconds`, then an open of a normal document.
inline DriverFigures driver_loop_run(const std::filesystem::path& dir, const std::string& loop,
                                     const std::string& normal, int seconds, unsigned long long min_printed) {
    qvtest::write_file(dir / "doc.tex", loop);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) fail("pipe");
    const pid_t pid =
        spawn_in({qvtest::program("quarvelle-headless").string(), "-texlive", "doc.tex"}, dir, in[0], out[1]);
    close(in[0]);
    close(out[1]);
    DriverFigures f;
    std::string window;  // the newest output, for the awaited message
    auto drain = [&](int timeout_ms) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return;
        char buf[1 << 16];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) fail("the driver ended:\n" + qvtest::read_file(dir / "stderr.txt").substr(0, 2000));
        f.printed += static_cast<unsigned long long>(n);
        window.append(buf, static_cast<size_t>(n));
        if (f.first_done.empty())
            if (size_t at = window.find("(typeset-done 1 "); at != std::string::npos)
                f.first_done = window.substr(at, window.find(')', at) + 1 - at);
        if (window.size() > (1u << 16)) window.erase(0, window.size() - (1u << 15));
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) drain(100);
    f.peak_mb = status_mb(pid, "VmHWM");
    if (f.printed < min_printed) fail("the loop printed only " + std::to_string(f.printed) + " bytes");

    const std::string open = "(open \"doc.tex\" " + sexp_string(normal) + ")\n";
    if (write(in[1], open.data(), open.size()) != static_cast<ssize_t>(open.size())) fail("write");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (window.find("(typeset-done 2 1 ok)") == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline)
            fail("no \"(typeset-done 2 1 ok)\":\n" + window.substr(0, 2000));
        drain(100);
    }
    f.after_mb = status_mb(pid, "VmRSS");
    close(in[1]);
    while (true) {  // the rest of its output, until it ends
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) break;
        char buf[1 << 16];
        if (read(out[0], buf, sizeof buf) <= 0) break;
    }
    close(out[0]);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return f;
}

// xelatex on the loop for `seconds`: its peak resident memory. With `ended` given, xelatex
// may end before the time is up (as at a bound of its own) and *ended says whether it did;
// without, that fails the benchmark.
inline double xelatex_loop_run(const std::filesystem::path& dir, const std::string& loop, int seconds,
                               bool* ended = nullptr) {
    qvtest::write_file(dir / "doc.tex", loop);
    const pid_t pid = spawn_in({"xelatex", "-no-pdf", "-interaction=nonstopmode", "doc.tex"}, dir, -1, -1);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    double peak = 0;
    if (ended) *ended = false;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            if (!ended) fail("xelatex ended before the time was up");
            *ended = true;
            return peak;
        }
        peak = std::max(peak, status_mb(pid, "VmHWM"));
        usleep(200000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return peak;
}

}  // namespace qvbench
