// What every child a test starts shares: its environment and its signal state.
#pragma once

#include <spawn.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qvtest {

// This process's environment with the overrides applied (nullopt removes a variable),
// as NAME=VALUE entries.
std::vector<std::string> merged_environment(const std::map<std::string, std::optional<std::string>>& over);

// Initialises attr so the child starts with every signal at its default and none
// blocked (a test program that ignores SIGPIPE must not pass that on); `flags` adds
// more spawn flags (the caller sets what they need, e.g. the process group).
void init_child_spawnattr(posix_spawnattr_t* attr, short flags = 0);

}  // namespace qvtest
