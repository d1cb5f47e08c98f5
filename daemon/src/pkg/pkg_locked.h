// The locked tlmgr runner: the one runner of tree-changing tlmgr commands, under the
// install lock; records left by interrupted runs are repaired first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "error.h"
#include "killswitch.h"
#include "pkg.h"
#include "toolrun.h"

namespace vornd::pkg {

inline constexpr std::uint32_t kRepairLimit = 3;

struct Stamp {
    std::int64_t mtime_ns = 0;
    std::uintmax_t size = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
};

struct Before {
    std::set<std::string> installed;
    std::vector<std::optional<Stamp>> stamps;  // per operand, in operand order
    static Before of(const fs::path& tl_root, const std::vector<std::string>& args);
};

struct Settled {
    enum class Kind : std::uint8_t { Done, Untouched, Retry, Narrowed } kind = Kind::Done;
    std::vector<std::string> narrowed;  // Narrowed only

    std::optional<Interrupted> apply(Interrupted record, bool repair) const;
};

// The inputs every tlmgr run of the tree shares.
struct TlmgrCall {
    fs::path tlmgr;
    Env env;
    Clock::duration deadline{};
    auth::KillSwitch kill;
    fs::path tool_log;
};

bool is_usermode_flag(std::string_view arg);
Settled settle(const fs::path& tl_root, const std::vector<std::string>& args, const Result<auth::ToolRun>& run,
               bool repair, const Before& before, const fs::path& tool_log);
Result<auth::ToolRun> run_tlmgr_repairing(const InstallLock& lock, const TlmgrCall& call,
                                          const std::vector<std::string>& args, const fs::path& cwd);

struct RepairPass {
    std::vector<Interrupted> remaining;
    bool found = false;
    std::uint32_t found_failed = 0;
};
RepairPass repair_records(const InstallLock& lock, const TlmgrCall& call,
                          const std::optional<std::vector<std::string>>& current);

Result<auth::ToolRun> run_tlmgr_locked(const InstallLock& lock, const TlmgrCall& call,
                                       const std::vector<std::string>& args, const fs::path& cwd);

// The repair's tool log beside the caller's: its extension replaced by "repair.txt".
fs::path repair_log_path(const fs::path& tool_log);

}  // namespace vornd::pkg
