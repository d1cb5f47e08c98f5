#include "pathx.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>
#include <vector>

#include <spdlog/spdlog.h>

#include "text.h"

namespace vornd::pathx {

namespace fs = std::filesystem;

std::string slash(const fs::path& p) { return text::lossy_utf8(p.native()); }

std::string fold_case(std::string_view s) { return std::string(s); }

std::optional<std::string> strip_dir(std::string_view path, std::string_view dir) {
    std::size_t end = dir.size();
    while (end > 0 && dir[end - 1] == '/') --end;
    std::string_view d = dir.substr(0, end);
    // d + "/" must be a proper prefix of path.
    if (path.size() <= d.size() + 1) return std::nullopt;
    if (path.substr(0, d.size()) != d || path[d.size()] != '/') return std::nullopt;
    return std::string(path.substr(d.size() + 1));
}

std::string unreplaced_temp_note(const fs::path& folder) {
    return "the temporary folder " + slash(folder) +
           " has a space or a character the Windows command line treats specially in its path; TeX Live's package "
           "manager (tlmgr) hands paths in it to the format rebuild (fmtutil) without quotes, and this computer has no "
           "form of that folder without them. Setting the TMPDIR, TEMP and TMP environment variables to a folder that "
           "only your account can write to and whose path has only letters, digits, dots, hyphens and underscores "
           "avoids it";
}

std::string TempDecision::display() const {
    if (std::holds_alternative<Unchanged>(v)) return "Unchanged";
    if (auto u = std::get_if<Unreplaced>(&v)) return "Unreplaced { from: " + text::quoted(u->from) + " }";
    const auto& r = std::get<Replaced>(v);
    return "Replaced { from: " + text::quoted(r.from) + ", to: " + text::quoted(r.to) + " }";
}

bool operator==(const TempDecision& a, const TempDecision& b) { return a.display() == b.display(); }

Result<std::string> checked_relative(std::string_view rel) {
    if (rel.empty()) return Error::invalid_input("empty path");
    if (rel.find('\0') != std::string_view::npos) return Error::invalid_input("path holds a NUL byte");
    if (rel.front() == '/') return Error::invalid_input("absolute path " + text::quoted(rel));
    std::string out;
    std::string_view rest = rel;
    while (true) {
        auto slash = rest.find('/');
        std::string_view piece = rest.substr(0, slash);
        if (piece == "..") return Error::invalid_input("path leaves its folder: " + text::quoted(rel));
        if (!piece.empty() && piece != ".") {
            if (!out.empty()) out += '/';
            out += piece;
        }
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (out.empty()) return Error::invalid_input("path names no file: " + text::quoted(rel));
    return out;
}

namespace {

// The components of a path that passes checked_relative.
Result<std::vector<std::string>> relative_parts(std::string_view rel) {
    auto checked = checked_relative(rel);
    if (!checked) return std::move(checked).error();
    std::vector<std::string> parts;
    std::string_view rest = *checked;
    while (true) {
        auto slash = rest.find('/');
        parts.emplace_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return parts;
}

}  // namespace

Result<UniqueFd> open_beneath(const fs::path& base, std::string_view rel, int flags, mode_t mode, bool create_parents) {
    auto split = relative_parts(rel);
    if (!split) return std::move(split).error();
    const std::vector<std::string>& parts = *split;
    UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return Error::os(errno).context("opening " + text::quoted(base));
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const char* name = parts[i].c_str();
        int fd = ::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create_parents) {
            if (::mkdirat(dir.get(), name, 0777) != 0 && errno != EEXIST) return Error::os(errno);
            fd = ::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) return Error::os(errno);
        dir.reset(fd);
    }
    int fd = ::openat(dir.get(), parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return Error::os(errno);
    return UniqueFd(fd);
}

Status real_dir_beneath(const fs::path& base, std::string_view rel) {
    auto checked = relative_parts(rel);
    if (!checked) return std::move(checked).error();
    UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return Error::os(errno).context("opening " + text::quoted(base));
    fs::path at = base;
    for (const std::string& name : *checked) {
        at /= name;
        int fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
            spdlog::warn("{} is not a folder (a link or a file): removed, and a folder made in its place",
                         text::quoted(slash(at)));
            if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT)
                return Error::os(errno).context("removing " + text::quoted(slash(at)));
            errno = ENOENT;
        }
        if (fd < 0 && errno == ENOENT) {
            if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
                return Error::os(errno).context("creating " + text::quoted(slash(at)));
            fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) return Error::os(errno).context("opening " + text::quoted(slash(at)));
        dir.reset(fd);
    }
    return {};
}

Status write_whole(const fs::path& dest, std::string_view bytes, mode_t mode, Flush flush) {
    static thread_local std::mt19937_64 rng(std::random_device{}());
    const fs::path dir = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
    for (int attempt = 0;; ++attempt) {
        char suffix[17];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
        fs::path tmp = dir / ("." + dest.filename().string() + ".tmp-" + suffix);
        UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd) {
            if (errno == EEXIST && attempt < 8) continue;
            return Error::os(errno).context("creating " + text::quoted(tmp));
        }
        auto fail = [&](int err, const char* what) {
            ::unlink(tmp.c_str());
            return Error::os(err).context(std::string(what) + " " + text::quoted(tmp));
        };
        for (std::size_t off = 0; off < bytes.size();) {
            ssize_t n = ::write(fd.get(), bytes.data() + off, bytes.size() - off);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(errno, "writing");
            }
            off += static_cast<std::size_t>(n);
        }
        if (flush == Flush::yes && ::fsync(fd.get()) != 0) return fail(errno, "flushing");
        fd.reset();
        if (::rename(tmp.c_str(), dest.c_str()) != 0) return fail(errno, "renaming");
        return {};
    }
}

void OwnRunDir::release() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    path_.clear();
}

}  // namespace vornd::pathx
