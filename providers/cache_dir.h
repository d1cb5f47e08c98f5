// The per-user cache directory shared by the providers, the format cache and the driver,
// the writability probe, and the backtrace printed before an abort.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace qv::providers {

// Environment lookup used for the cache rules: a relative $XDG_CACHE_HOME is ignored with a
// warning, a relative $HOME is ignored and remembered for the error message.
std::optional<std::string> env_get(const char* name);

using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// Writes the cache directory of the first rule whose variable `lookup` answers with a
// non-empty value: 0 done, 1 it did not fit in `size` bytes, 2 no rule applies.
// `variable` (may be null) receives the name of the variable used.
int qvl_cache_dir_resolve(const EnvLookup& lookup, char* buffer, size_t size, const char** variable);

// Creates, mode 0700, every directory of `path` whose separating "/" lies after `start`,
// then `path` itself. An existing directory counts as success.
bool mkdir_path(char* path, size_t start);

// One cache directory, resolved and created at the first call of path().
class CacheDir {
public:
    static constexpr size_t kBufferSize = 1025;

    explicit CacheDir(EnvLookup lookup = env_get);
    CacheDir(const CacheDir&) = delete;
    CacheDir& operator=(const CacheDir&) = delete;

    // The cache directory, then "/" + `subdir` when it is not empty (created when missing),
    // then "/" and the parts joined without separators (not created). The answer lives in
    // this object's buffer until the next call; null on failure.
    const char* path(const char* subdir, std::initializer_list<std::string_view> parts = {});
    // 0 before the first resolution, -1 once it failed, else the directory's length.
    int baselen() const { return baselen_; }

private:
    bool resolve();

    EnvLookup lookup_;
    int baselen_ = 0;
    char buffer_[kBufferSize] = {};
};

// The process-wide cache directory (resolved once per process).
CacheDir& process_cache_dir();
const char* cache_path_(const char* subdir, std::initializer_list<std::string_view> parts = {});

// Whether `directory` is a directory owned by this user, not writable by group or others,
// whose parents only this user or root can change (sticky directories count as safe).
bool qvl_dir_private(const char* directory);

// Whether files can be created in `directory`; probes with a short-lived file named from
// `pid` and a counter, and sweeps stale probes. A directory that is not private to this
// user counts as not writable, since its files are later trusted by path.
bool qvl_dir_writable(const char* directory, long pid);

// Prints up to 100 frames of the current stack on standard error.
void print_backtrace();

}  // namespace qv::providers
