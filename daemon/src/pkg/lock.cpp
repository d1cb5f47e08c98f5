// The install lock, the tree's release and its installed packages and platform folder, and the
// redaction of repository URLs.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "lines.h"
#include "pkg.h"
#include "sys.h"
#include "text.h"

namespace vornd::pkg {

Fail install_failed(std::string message) {
    return Fail{reasons::Reason(reasons::Kind::PkgInstallFailed), std::move(message)};
}

// Returns the lock or an error that says why waiting ended. The lock is tried before the kill
// switch and the deadline are looked at, so even a zero deadline gets one attempt. It belongs to
// the open descriptor, which InstallLock takes over, and closing that releases it.
Result<InstallLock> acquire_lock_unless_killed(const fs::path& root, Clock::duration deadline,
                                               const auth::KillSwitch* kill) {
    const fs::path path = root / kLockName;
    // Readable by all, never followed through a planted link: the lock file is only ever
    // opened, never written, so 0644 loses nothing other users need.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0)
        return Error::msg("cannot open install lock " + text::quoted(path) + ": " + errno_text(errno));
    const Clock& clock = *Clock::system();
    const auto end = clock.now() + deadline;
    for (;;) {
        // Non-blocking, because a blocking flock would notice neither a kill nor the deadline.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return InstallLock{root, std::move(fd)};
        if (kill && kill->tripped())
            return Error::msg("canceled while waiting for the install lock " + text::quoted(path));
        if (clock.now() >= end)
            return Error::msg("install lock " + text::quoted(path) + " held by another process past the " +
                              text::duration_text(deadline) + " deadline");
        // Sets how late a kill or a released lock is noticed: about a tenth of a second.
        clock.sleep_for(std::chrono::milliseconds(100));
    }
}

// Returns the first word of exactly four digits on the first line: "TeX Live version 2024" gives
// "2024". A word such as "2024," is passed over, and a missing file or invalid UTF-8 gives
// nothing.
std::optional<std::string> read_tree_release(const fs::path& root) {
    auto bytes = sys::read_file(root / "release-texlive.txt");
    if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
    std::string_view line(*bytes);
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        std::size_t j = i;
        while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
        std::string_view piece = line.substr(i, j - i);
        if (piece.size() == 4 && piece.find_first_not_of("0123456789") == std::string_view::npos)
            return std::string(piece);
        i = j;
    }
    return std::nullopt;
}

std::string redact_url(std::string_view t) {
    const auto scheme = t.find("://");
    if (scheme == std::string_view::npos) return std::string(t);
    const auto host = scheme + 3;
    const auto end = t.find_first_of("/?#", host);
    // Searching stops at the first "/", "?" or "#", so an "@" in the path is no user part. Taking
    // the last "@" before that point hides a password that itself contains one.
    const auto at = t.substr(0, end).rfind('@');
    if (at == std::string_view::npos || at < host) return std::string(t);
    return std::string(t.substr(0, host)) + "***" + std::string(t.substr(at));
}

// Reads the names straight from the tree's database, without running tlmgr. An unreadable database
// is an error, not an empty set, so callers can tell the two apart.
Result<std::set<std::string>> installed_packages(const fs::path& root) {
    const fs::path db = root / "tlpkg" / "texlive.tlpdb";
    auto bytes = sys::read_file(db);
    if (!bytes)
        return Error::msg("cannot read the tree's local tlpdb " + text::quoted(db) + ": " + bytes.error().report());
    std::set<std::string> out;
    for (std::string_view line : lines::split(*bytes)) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Only a line that starts with "name " opens a package record: "name amsmath" gives
        // amsmath. Indented lines and other keys don't match.
        if (line.size() < 5 || line.substr(0, 5) != "name ") continue;
        std::string_view n = line.substr(5);
        const char* ws = " \t\v\f\r";
        auto b = n.find_first_not_of(ws);
        if (b == std::string_view::npos) continue;
        out.emplace(n.substr(b, n.find_last_not_of(ws) - b + 1));
    }
    return out;
}

// Succeeds only with exactly one folder under bin. With two, such as x86_64-linux beside
// aarch64-linux, choosing would be a guess, so it fails and lists both.
std::variant<fs::path, Fail> find_bin_dir(const fs::path& root) {
    const fs::path bin = root / "bin";
    std::error_code ec;
    fs::directory_iterator it(bin, ec);
    if (ec) return install_failed("no bin dir after install-tl (" + text::quoted(bin) + ": " + ec.message() + ")");
    std::vector<fs::path> dirs;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // A separate error code keeps one unreadable entry from ending the scan.
        std::error_code e2;
        if (fs::is_directory(it->path(), e2)) dirs.push_back(it->path());
    }
    if (dirs.empty()) return install_failed("no platform dir under " + text::quoted(bin) + " after install-tl");
    if (dirs.size() > 1)
        return install_failed("ambiguous platform dirs under " + text::quoted(bin) + ": " + text::list_text(dirs));
    return dirs[0];
}

}  // namespace vornd::pkg
