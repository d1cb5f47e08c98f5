// Process checks shared by the daemon tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace vornd_test {

// The process's state letter from /proc/<pid>/stat ('R', 'S', 'T' when stopped, 'Z' ...),
// or 0 when there is no such process.
char state_of(pid_t pid);
// The process exists and is not a zombie waiting for its parent.
bool running(pid_t pid);
// A size in MB from the process's /proc status: "VmRSS" (resident now) or "VmHWM" (the
// peak resident since the start or the last reset_peak_resident); -1 when it cannot be read.
double status_mb(pid_t pid, const char* field);
// The process's peak resident size starts again from its current one.
bool reset_peak_resident(pid_t pid);
// Waits up to 5 s for a file holding a process id and a line feed; -1 when none came.
pid_t wait_for_pidfile(const std::filesystem::path& p);
// Polls `pred` every 10 ms for up to 5 s; true once it holds.
template <class Pred>
bool wait_until(Pred pred) {
    for (int i = 0; i < 500; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

}  // namespace vornd_test
