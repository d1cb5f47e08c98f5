/*
 * Finds and creates a per-user cache directory, hands out paths below it, tests whether a
 * directory accepts new files, and prints stack traces. cache_path_ goes through one process-wide
 * CacheDir, whose first path() call resolves the base: the rules are tried in order, the winner's
 * slashes are tidied and its missing levels are created. The base then stays at the front of
 * buffer_ and later calls write their suffix behind it, so a returned pointer shows other text
 * after the next call. env_get and resolve() share env_relative_home, cleared before the lookup
 * and read when no rule applies. The writability probe is independent of CacheDir: it first
 * demands a private directory, then creates and unlinks a real file.
 */
#include "cache_dir.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qv::providers {

namespace {

// $HOME when it held a relative path; only kept for the error message.
std::optional<std::string> env_relative_home;

struct CacheRule {
    const char* variable;
    const char* suffix;
};
// The order is the preference: HOME is asked only when XDG_CACHE_HOME yields nothing or an empty
// value. HOME=/home/u gives "/home/u/.cache/quarvelle".
constexpr CacheRule kCacheRules[] = {
    {"XDG_CACHE_HOME", "/quarvelle"},
    {"HOME", "/.cache/quarvelle"},
};

// Collapses runs of "/" into one and drops a trailing "/" (but keeps a lone "/").
void normalise_slashes(char* path) {
    // Works in place because out never overtakes in: "//a//b/" becomes "/a/b".
    char* out = path;
    for (const char* in = path; *in; ++in) {
        if (*in == '/' && out > path && out[-1] == '/') continue;
        *out++ = *in;
    }
    if (out - path > 1 && out[-1] == '/') --out;
    *out = '\0';
}

bool is_directory(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool make_one_directory(const char* path) {
    if (mkdir(path, 0700) == 0) return true;
    // Saved at once because the stat in is_directory may overwrite errno. An existing directory
    // passes whatever mkdir answered, so two processes creating it together both succeed.
    int err = errno;
    if (is_directory(path)) return true;
    std::fprintf(stderr, "cache initialization: mkdir failed: %s\n", std::strerror(err));
    return false;
}

bool dir_entry_is_probe(const char* name) { return std::strncmp(name, ".qvl-wtest-", 11) == 0; }

// Removes probe files of other (crashed) processes that are more than 60 s older than ours.
void sweep_stale_probes(const char* directory, time_t probe_mtime) {
    DIR* dir = opendir(directory);
    if (!dir) return;
    int dfd = dirfd(dir);
    while (struct dirent* entry = readdir(dir)) {
        if (!dir_entry_is_probe(entry->d_name)) continue;
        struct stat st;
        if (fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        // The reference time comes from a file just made in this same directory, not from the
        // local clock. With our probe at 1000, a file of 939 is removed and one of 940 stays.
        if (st.st_mtime < probe_mtime - 60) unlinkat(dfd, entry->d_name, 0);
    }
    closedir(dir);
}

}  // namespace

std::optional<std::string> env_get(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    if (!*value || *value == '/') return std::string(value);
    if (std::strcmp(name, "XDG_CACHE_HOME") == 0) {
        std::fprintf(stderr, "Warning: ignoring $XDG_CACHE_HOME=%s, a relative path.\n", value);
        return std::nullopt;
    }
    if (std::strcmp(name, "HOME") == 0) {
        env_relative_home = value;
        return std::nullopt;
    }
    return std::string(value);
}

int qvl_cache_dir_resolve(const EnvLookup& lookup, char* buffer, size_t size, const char** variable) {
    for (const auto& rule : kCacheRules) {
        auto value = lookup(rule.variable);
        if (!value || value->empty()) continue;
        if (variable) *variable = rule.variable;
        // A value that is too long ends the search instead of falling through to the next rule;
        // `variable` is already set so the caller can name the culprit.
        int n = std::snprintf(buffer, size, "%s%s", value->c_str(), rule.suffix);
        return n < 0 || static_cast<size_t>(n) >= size ? 1 : 0;
    }
    return 2;
}

bool mkdir_path(char* path, size_t start) {
    size_t len = std::strlen(path);
    // Cuts the string at each "/" in turn: "/a/b/c" with start 0 makes "/a", "/a/b" and, after the
    // loop, "/a/b/c". The slash is put back before a failure returns, so the caller can still
    // print the whole path.
    for (size_t i = start + 1; i < len; ++i) {
        if (path[i] != '/') continue;
        path[i] = '\0';
        bool ok = make_one_directory(path);
        path[i] = '/';
        if (!ok) return false;
    }
    return make_one_directory(path);
}

CacheDir::CacheDir(EnvLookup lookup) : lookup_(std::move(lookup)) {}

bool CacheDir::resolve() {
    env_relative_home.reset();
    const char* variable = nullptr;
    int r = qvl_cache_dir_resolve(lookup_, buffer_, sizeof buffer_, &variable);
    if (r == 1) {
        if (variable && std::strcmp(variable, "XDG_CACHE_HOME") == 0)
            std::fputs("Error: overflow: $XDG_CACHE_HOME is too long.", stderr);
        else
            std::fputs("Error: overflow: $HOME/.cache/quarvelle is too long.", stderr);
        return false;
    }
    if (r == 2) {
        if (env_relative_home)
            std::fprintf(stderr, "Error: $HOME=%s is a relative path, the cache needs an absolute one.\n",
                         env_relative_home->c_str());
        else
            std::fputs("Error: cannot get cache directory, neither an absolute $XDG_CACHE_HOME nor $HOME is set.\n",
                       stderr);
        return false;
    }
    normalise_slashes(buffer_);
    if (!mkdir_path(buffer_, 0)) {
        std::fprintf(stderr, "Error: cannot access cache directory: %s.", buffer_);
        return false;
    }
    // Set only after full success. Each rule adds a suffix, so the length is above 0 and cannot be
    // mistaken for "not resolved"; path() turns a failure into -1 and never retries.
    baselen_ = static_cast<int>(std::strlen(buffer_));
    return true;
}

const char* CacheDir::path(const char* subdir, std::initializer_list<std::string_view> parts) {
    if (baselen_ == 0 && !resolve()) baselen_ = -1;
    if (baselen_ < 0) return nullptr;

    // Takes only the base, dropping whatever suffix the previous call left in the buffer.
    std::string result(buffer_, static_cast<size_t>(baselen_));
    auto too_long = [&]() {
        std::fprintf(stderr, "Error: cache path is too long:\n%s\n", result.substr(0, kBufferSize - 1).c_str());
        buffer_[baselen_] = '\0';
        return nullptr;
    };
    if (subdir && *subdir) {
        size_t slash = result.size();
        result += '/';
        result += subdir;
        if (result.size() >= kBufferSize - 1) return too_long();
        std::memcpy(buffer_, result.c_str(), result.size() + 1);
        // Starting at the slash behind the base skips the levels resolve() already made. A failure
        // here leaves baselen_ alone, so later calls can still succeed.
        if (!mkdir_path(buffer_, slash)) {
            std::fprintf(stderr, "Error: cannot cache create directory %s\n", buffer_);
            buffer_[baselen_] = '\0';
            return nullptr;
        }
    }
    // Only the first part is tested: when it is empty, the later parts are dropped too.
    if (parts.size() && !parts.begin()->empty()) {
        result += '/';
        for (auto part : parts) result.append(part.data(), part.size());
    }
    if (result.size() >= kBufferSize - 1) return too_long();
    std::memcpy(buffer_, result.c_str(), result.size() + 1);
    return buffer_;
}

CacheDir& process_cache_dir() {
    static CacheDir cache;
    return cache;
}

const char* cache_path_(const char* subdir, std::initializer_list<std::string_view> parts) {
    return process_cache_dir().path(subdir, parts);
}

bool qvl_dir_private(const char* directory) {
    char* real = realpath(directory, nullptr);
    if (!real) return false;
    std::string path(real);
    std::free(real);
    const uid_t me = geteuid();
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me || (st.st_mode & 022)) return false;
    // Climbs to the root on the path with links resolved: "/home/u/c" checks "/home/u", "/home"
    // and "/". The sticky bit excuses a shared parent because it stops other users from renaming
    // or deleting entries they do not own.
    while (path.size() > 1) {
        size_t slash = path.rfind('/');
        path.resize(slash == 0 ? 1 : slash);
        if (stat(path.c_str(), &st) != 0) return false;
        if (st.st_uid != me && st.st_uid != 0) return false;
        if ((st.st_mode & 022) && !(st.st_mode & S_ISVTX)) return false;
    }
    return true;
}

bool qvl_dir_writable(const char* directory, long pid) {
    static unsigned next = 0;
    if (!qvl_dir_private(directory)) {
        if (is_directory(directory))
            std::fprintf(stderr, "cache probe in %s: not private to this user; treated as not writable\n", directory);
        return false;
    }
    constexpr int kTries = 16;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        char probe[1026];
        int n = std::snprintf(probe, sizeof probe, "%s/.qvl-wtest-%ld-%u", directory, pid, next++);
        if (n < 0 || n > 1024) return false;
        // O_EXCL guarantees that the file unlinked below is one this call created; a name already
        // taken moves on to the next counter value.
        int fd = open(probe, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            struct stat st;
            if (stat(probe, &st) == 0) sweep_stale_probes(directory, st.st_mtime);
            unlink(probe);
            return true;
        }
        if (errno == EEXIST) continue;
        // Only refusals of permission or a read-only file system mean "no". Other errors, such as
        // a full disk, are reported but count as writable.
        if (errno == EACCES || errno == EPERM || errno == EROFS) return false;
        std::fprintf(stderr, "cache probe in %s: %s; treated as writable\n", directory, std::strerror(errno));
        return true;
    }
    std::fprintf(stderr, "cache probe in %s: %d names taken by recent probe files; treated as not writable\n",
                 directory, kTries);
    return false;
}

void print_backtrace() {
    void* frames[100];
    int count = backtrace(frames, 100);
    std::fprintf(stderr, "backtrace() returned %d addresses\n", count);
    char** symbols = backtrace_symbols(frames, count);
    if (!symbols) {
        // No memory for the names: the raw addresses still help.
        for (int i = 0; i < count; ++i) std::fprintf(stderr, "%p\n", frames[i]);
        return;
    }
    for (int i = 0; i < count; ++i) std::fprintf(stderr, "%s\n", symbols[i]);
    // backtrace_symbols returns a single allocation, so the strings must not be freed one by one.
    std::free(symbols);
}

}  // namespace qv::providers
