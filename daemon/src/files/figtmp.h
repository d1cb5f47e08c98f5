// The preview engine's temporary files: figure renders and EPS conversions that the
// preview driver writes into the engine temporary folder as
// "quarvelle-fence-<tag>-<pid>-<n>.pdf", where the tag names the mirror it works on.
// They are removed once the writing process is gone: when the daemon kills a driver,
// and at start-up for drivers of earlier daemons.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vornd::figtmp {

// TMPDIR when it is set and absolute (taken as it is), else /tmp.
std::filesystem::path engine_tmp_dir();

// 64-bit FNV-1a of the bytes.
std::uint64_t fnv1a64(std::string_view bytes);
// The owner tag of a mirror path: 16 lower-case hex digits of its FNV-1a hash.
std::string tag_of(const std::filesystem::path& mirror);

struct EngineTmpName {
    std::string tag;
    pid_t pid = 0;
};
// The parts of an engine temporary file name, or nothing when the name deviates.
std::optional<EngineTmpName> parse_engine_tmp_name(std::string_view name);

// Removes the engine temporary files in `dir` whose tag `accept` takes (and, with
// `only_pid`, whose pid is that one) and whose writer process no longer exists.
// Only regular files are removed; returns how many were.
std::size_t remove_in(const std::filesystem::path& dir, const std::function<bool(std::string_view)>& accept,
                      std::optional<pid_t> only_pid);

class Owner {
public:
    static Owner of_mirror(const std::filesystem::path& mirror);
    const std::filesystem::path& dir() const { return dir_; }
    const std::string& tag() const { return tag_; }
    // Removes the files this owner's driver `pid` left, once it is dead.
    std::size_t remove_engine_files(pid_t pid) const;

private:
    std::filesystem::path dir_;
    std::string tag_;
};

// At serve start: removes files of dead engines of every project of the state folder
// that still has a mirror.
void sweep_at_start(const std::filesystem::path& state_dir);
std::size_t sweep_in(const std::filesystem::path& dir, const std::set<std::string>& tags);

}  // namespace vornd::figtmp
