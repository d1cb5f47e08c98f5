// Process checks shared by the daemon tests.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace vornd_test {

// The process exists and is not a zombie waiting for its parent.
bool running(pid_t pid);
// Waits up to 5 s for a file holding a process id and a line feed; -1 when none came.
pid_t wait_for_pidfile(const std::filesystem::path& p);

}  // namespace vornd_test
