// Making biber single-architecture: a macOS tree may ship biber and biber-ms as Mach-O
// fat files whose slices are each a PAR-packed program; each is replaced by the slice for
// this processor once that slice is shown to start. On Linux biber is a script or an ELF
// file, the quick probe says "not fat", and nothing happens (no lock is taken).
// Stateless: the thin copy ".NAME.vorn-thin.tmp" and the work folder ".vorn-native-biber.tmp"
// live only during one call, and every failure removes the copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "error.h"
#include "killswitch.h"
#include "pkg.h"

namespace vornd::mac_biber {

inline constexpr std::uint32_t kCpuX86_64 = 0x01000007;
inline constexpr std::uint32_t kCpuArm64 = 0x0100000C;

// The processor's CPU type; uname stands in for the macOS hw.optional.arm64 query.
std::uint32_t this_cpu_type();
// Whether the file starts with a fat header of 1 to 16 architectures.
bool looks_fat(const std::filesystem::path& p);

Result<std::vector<std::string>> make_native(const std::filesystem::path& bin_dir, std::uint32_t cpu_type,
                                             const std::filesystem::path& work_dir, Clock::duration deadline,
                                             const auth::KillSwitch& kill);
Result<std::vector<std::string>> repair_tree(const std::filesystem::path& root, const pkg::InstallLock* held,
                                             Clock::duration deadline, const auth::KillSwitch& kill);

// At daemon start, for a managed tree (one carrying ".vorn-managed"): a detached
// "vornd-native-biber" thread runs repair_tree (lock waited for up to 120 s, a kill switch of
// its own) and logs the outcome. Nothing is started for any other root.
void start_thread(const std::filesystem::path& root);

}  // namespace vornd::mac_biber

namespace vornd::pkg_bootstrap {
std::optional<std::string> native_biber_warning(const std::filesystem::path& root, const pkg::InstallLock* held,
                                                Clock::duration deadline, const auth::KillSwitch& kill);
}  // namespace vornd::pkg_bootstrap
