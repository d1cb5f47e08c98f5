// A program an end-to-end test starts with pipes of its own on the program's standard
// descriptors, as a host starts vornd, and follows by its pidfd, never by its number.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// Started with `argv` (the program by its path), in `cwd` when one is given, with the
// environment overrides (nullopt removes a variable). The descriptor numbered `closed`
// (0 to 2; -1 for none) is closed in the child before it execs, and the test has no end
// for it. The test's ends of the output and error pipes are non-blocking; that of the
// input is as the test sets it. Killed, if it still runs, and reaped when dropped.
struct PipedChild {
    PipedChild(const std::vector<std::string>& argv, int closed = -1, const std::filesystem::path& cwd = {},
               const std::map<std::string, std::optional<std::string>>& env = {});
    ~PipedChild();
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;

    // Reaps it once it has ended, waiting for that when `wait`; its status then.
    void reap(bool wait);
    // Closes one of the test's ends.
    static void drop(int& fd);

    pid_t pid = -1;
    int pidfd = -1;
    int in = -1, out = -1, err = -1;  // the test's ends
    std::optional<int> status;        // once reaped: its exit status, -1 when a signal ended it
};

}  // namespace e2e
