// A process's memory as /proc shows it: its resident size now and at its peak, and the
// peak started again, for benchmarks that print what a daemon holds during and after a
// piece of work; and the peak resident size of a program run to its end, for the TeX Live
// program the daemon stands beside.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"

extern char** environ;

namespace qvbench {

// A field of /proc/<pid>/status in MB ("VmRSS", "VmHWM").
inline double status_mb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
    fail("no " + field + " in the status of process " + std::to_string(pid));
}

// The peak resident size starts again from the current one.
inline void reset_peak(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/clear_refs";
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, "5", 1) != 1) fail("cannot reset the peak resident size through " + path);
    ::close(fd);
}

// Runs argv (found on PATH) in dir with extra environment entries ("NAME=value"), its
// output thrown away, and returns its peak resident size in MB; the exit status must be
// `expect_exit`, else the benchmark fails.
inline double peak_rss_of_run(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                              const std::vector<std::string>& extra_env, int expect_exit) {
    std::vector<std::string> env_text(extra_env);
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> args, env;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    pid_t pid = 0;
    const int err = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&fa);
    if (err != 0) fail("cannot start " + argv[0]);
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) fail("waiting for " + argv[0]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != expect_exit)
        fail(argv[0] + " ended with status " + std::to_string(status));
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace qvbench
