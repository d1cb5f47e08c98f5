/*
 * Removes the PDF files that preview engines left in the temporary folder, once the processes
 * named in them are gone. A file's name carries a tag hashed from a mirror folder's path and a
 * pid, so it is matched without being opened. One removal loop serves both a single engine of one
 * mirror and the sweep at start over the mirrors under the state folder. Both must hash the same
 * spelling of a mirror's path, or the tags differ.
 */
#include "figtmp.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <spdlog/spdlog.h>

#include "pathx.h"
#include "text.h"

namespace vornd::figtmp {

namespace fs = std::filesystem;

fs::path engine_tmp_dir() {
    const char* t = ::getenv("TMPDIR");
    if (t && t[0] == '/') return fs::path(t);
    return fs::path("/tmp");
}

// FNV-1a: each byte is xored in before the multiply, which wraps modulo 2^64.
std::uint64_t fnv1a64(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

// The path's bytes are hashed as spelt, so a trailing slash gives another tag. Zero padding keeps
// the 16 digits the parser demands.
std::string tag_of(const fs::path& mirror) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(fnv1a64(mirror.native())));
    return buf;
}

// "quarvelle-fence-00000000000000ab-4242-7.pdf" gives the tag "00000000000000ab" and pid 4242; the
// last number is checked but not returned.
std::optional<EngineTmpName> parse_engine_tmp_name(std::string_view name) {
    constexpr std::string_view prefix = "quarvelle-fence-", suffix = ".pdf";
    if (name.size() < prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
        name.substr(name.size() - suffix.size()) != suffix)
        return std::nullopt;
    std::string_view mid = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // <16 hex>-<pid>-<n>
    if (mid.size() < 16 + 1 + 1 + 1 + 1) return std::nullopt;
    std::string_view tag = mid.substr(0, 16);
    for (char c : tag)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    if (mid[16] != '-') return std::nullopt;
    std::string_view rest = mid.substr(17);
    auto dash = rest.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view pid_s = rest.substr(0, dash), n_s = rest.substr(dash + 1);
    auto digits = [](std::string_view s) {
        if (s.empty()) return false;
        for (char c : s)
            if (c < '0' || c > '9') return false;
        return true;
    };
    // At most ten digits keep stoull from overflowing; the last number is never converted, so its
    // length is free.
    if (!digits(pid_s) || pid_s.size() > 10 || !digits(n_s)) return std::nullopt;
    unsigned long long pid = std::stoull(std::string(pid_s));
    // Pid 0 must not pass: kill would take it for the caller's own process group.
    if (pid < 1 || pid > 2147483647ull) return std::nullopt;
    return EngineTmpName{std::string(tag), static_cast<pid_t>(pid)};
}

std::size_t remove_in(const fs::path& dir, const std::function<bool(std::string_view)>& accept,
                      std::optional<pid_t> only_pid) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return 0;
    std::size_t removed = 0;
    while (dirent* e = ::readdir(d)) {
        std::string_view name(e->d_name);
        if (!text::is_valid_utf8(name)) continue;
        auto parsed = parse_engine_tmp_name(name);
        if (!parsed || !accept(parsed->tag)) continue;
        if (only_pid && parsed->pid != *only_pid) continue;
        // A live process, or one we may not signal, keeps its files.
        if (::kill(parsed->pid, 0) == 0 || errno != ESRCH) continue;
        struct stat st;
        // A symbolic link by such a name fails the regular-file test and stays.
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
    }
    ::closedir(d);
    return removed;
}

Owner Owner::of_mirror(const fs::path& mirror) {
    Owner o;
    o.dir_ = engine_tmp_dir();
    o.tag_ = tag_of(mirror);
    return o;
}

// The engine must have been waited for first: a zombie still answers kill, so its files would
// stay.
std::size_t Owner::remove_engine_files(pid_t pid) const {
    std::size_t n = remove_in(
        dir_, [&](std::string_view t) { return t == tag_; }, pid);
    if (n > 0)
        spdlog::info("removed {} temp file(s) (figure renders, EPS conversions) the preview engine {} left in {}", n,
                     pid, pathx::slash(dir_));
    return n;
}

std::size_t sweep_in(const fs::path& dir, const std::set<std::string>& tags) {
    std::size_t n = remove_in(
        dir, [&](std::string_view t) { return tags.count(std::string(t)) > 0; }, std::nullopt);
    if (n > 0) {
        std::string shown = pathx::slash(dir);
        spdlog::info("removed {} temp file(s) (figure renders, EPS conversions) that earlier preview engines left in {}/",
                     n, shown);
    }
    return n;
}

void sweep_at_start(const fs::path& state_dir) {
    std::set<std::string> tags;
    std::error_code ec;
    for (fs::directory_iterator it(state_dir, ec), end; !ec && it != end; it.increment(ec)) {
        // A separate error code, so that an entry without a mirror is skipped and the loop goes on
        // to the next.
        std::error_code ec2;
        fs::path mirror = fs::canonical(it->path() / "mirror", ec2);
        if (ec2) continue;
        tags.insert(tag_of(mirror));
    }
    if (!tags.empty()) sweep_in(engine_tmp_dir(), tags);
}

}  // namespace vornd::figtmp
