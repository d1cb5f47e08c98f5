#include "pathx.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <system_error>
#include <vector>

#include <spdlog/spdlog.h>

#include "text.h"
#include "treewalk.h"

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

Result<Parent> parent_beneath(int dir, std::string_view rel, bool create_parents) {
    auto split = relative_parts(rel);
    if (!split) return std::move(split).error();
    std::vector<std::string>& parts = *split;
    UniqueFd at(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (!at) return Error::os(errno);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const char* name = parts[i].c_str();
        int fd = ::openat(at.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create_parents) {
            if (::mkdirat(at.get(), name, 0777) != 0 && errno != EEXIST) return Error::os(errno);
            fd = ::openat(at.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) return Error::os(errno);
        at.reset(fd);
    }
    return Parent{std::move(at), std::move(parts.back())};
}

Result<UniqueFd> open_beneath(const fs::path& base, std::string_view rel, int flags, mode_t mode, bool create_parents) {
    UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return Error::os(errno).context("opening " + text::quoted(base));
    auto parent = parent_beneath(dir.get(), rel, create_parents);
    if (!parent) return std::move(parent).error();
    int fd = ::openat(parent->dir.get(), parent->name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return Error::os(errno);
    return UniqueFd(fd);
}

Result<UniqueFd> real_dir_beneath(const fs::path& base, std::string_view rel) {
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
    return dir;
}

Result<Dir> real_dir_below(const fs::path& base, const fs::path& dir) {
    const fs::path rel = dir.lexically_relative(base);
    std::error_code ec;
    if (rel.empty() || rel.is_absolute() || *rel.begin() == ".." || *rel.begin() == ".") {
        fs::create_directories(dir, ec);
        if (ec) return Error::os(ec.value()).context("creating " + text::quoted(slash(dir)));
        UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return Error::os(errno).context("opening " + text::quoted(slash(dir)));
        return Dir{dir, std::move(fd)};
    }
    fs::create_directories(base, ec);
    if (ec) return Error::os(ec.value()).context("creating " + text::quoted(slash(base)));
    auto fd = real_dir_beneath(base, rel.native());
    if (!fd) return std::move(fd).error();
    return Dir{dir, std::move(fd).value()};
}

Result<UniqueFd> create_fresh_at(int dir, const fs::path& shown, std::string_view name, mode_t mode) {
    const std::string entry(name);
    // A writer that puts a name back between the removal and the make is met again, a
    // few times at most.
    for (int attempt = 0;; ++attempt) {
        struct stat st {};
        if (::fstatat(dir, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode)) spdlog::warn("{} is a link: removed, never followed", text::quoted(slash(shown)));
            if (auto removed = remove_tree_at(dir, entry); !removed)
                return std::move(removed).error().context("removing " + text::quoted(slash(shown)));
        }
        int fd = ::openat(dir, entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return UniqueFd(fd);
        if (errno != EEXIST || attempt == 8) return Error::os(errno).context("creating " + text::quoted(slash(shown)));
    }
}

Result<Dir> fresh_dir_at(int dir, const fs::path& shown, std::string_view name) {
    const std::string entry(name);
    for (int attempt = 0;; ++attempt) {
        if (auto removed = remove_tree_at(dir, entry); !removed)
            return std::move(removed).error().context("removing " + text::quoted(slash(shown)));
        if (::mkdirat(dir, entry.c_str(), 0777) == 0) break;
        if (errno != EEXIST || attempt == 8) return Error::os(errno).context("creating " + text::quoted(slash(shown)));
    }
    UniqueFd fd(::openat(dir, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return Error::os(errno).context("opening " + text::quoted(slash(shown)));
    return Dir{shown, std::move(fd)};
}

int write_all(int fd, std::string_view bytes) {
    for (std::size_t off = 0; off < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        off += static_cast<std::size_t>(n);
    }
    return 0;
}

Status write_in_place(const fs::path& path, std::string_view bytes, mode_t mode) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) return Error::os(errno).context("writing " + text::quoted(slash(path)));
    if (const int err = write_all(fd.get(), bytes); err != 0)
        return Error::os(err).context("writing " + text::quoted(slash(path)));
    // Unflushed, a write that failed (for room, on a network volume) may be told only here.
    if (::close(fd.release()) != 0) return Error::os(errno).context("closing " + text::quoted(slash(path)));
    return {};
}

namespace {

// A sibling's name: "." + the file's + ".tmp-" + 16 hexadecimal digits.
constexpr std::string_view kSiblingMark = ".tmp-";
constexpr std::size_t kSiblingDigits = 16;

}  // namespace

bool whole_write_sibling(std::string_view entry, std::string_view dest) {
    if (dest.empty() || entry.size() != 1 + dest.size() + kSiblingMark.size() + kSiblingDigits) return false;
    if (entry[0] != '.' || entry.substr(1, dest.size()) != dest ||
        entry.substr(1 + dest.size(), kSiblingMark.size()) != kSiblingMark)
        return false;
    const std::string_view digits = entry.substr(entry.size() - kSiblingDigits);
    return digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Result<std::string> write_sibling_at(int dir, const fs::path& shown, std::string_view name, std::string_view bytes,
                                     mode_t mode, Flush flush) {
    static thread_local std::mt19937_64 rng(std::random_device{}());
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
        return Error::invalid_input("not a file name: " + text::quoted(name));
    const std::string dest(name);
    for (int attempt = 0;; ++attempt) {
        char suffix[kSiblingDigits + 1];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
        std::string tmp = "." + dest + std::string(kSiblingMark) + suffix;
        UniqueFd fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd) {
            if (errno == EEXIST && attempt < 8) continue;
            return Error::os(errno).context("creating " + text::quoted(shown / tmp));
        }
        auto fail = [&](int err, const char* what) {
            ::unlinkat(dir, tmp.c_str(), 0);
            return Error::os(err).context(std::string(what) + " " + text::quoted(shown / tmp));
        };
        if (const int err = write_all(fd.get(), bytes); err != 0) return fail(err, "writing");
        if (flush == Flush::yes && ::fsync(fd.get()) != 0) return fail(errno, "flushing");
        // Unflushed, a write that failed (for room, on a network volume) may be told only here.
        if (::close(fd.release()) != 0) return fail(errno, "closing");
        return tmp;
    }
}

Status write_whole_at(int dir, const fs::path& shown, std::string_view name, std::string_view bytes, mode_t mode,
                      Flush flush) {
    auto tmp = write_sibling_at(dir, shown, name, bytes, mode, flush);
    if (!tmp) return std::move(tmp).error();
    if (::renameat(dir, tmp->c_str(), dir, std::string(name).c_str()) != 0) {
        const int err = errno;
        ::unlinkat(dir, tmp->c_str(), 0);
        return Error::os(err).context("renaming " + text::quoted(shown / *tmp));
    }
    return {};
}

Status write_whole(const fs::path& dest, std::string_view bytes, mode_t mode, Flush flush) {
    const fs::path dir = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return Error::os(errno).context("creating " + text::quoted(dir / ("." + dest.filename().string())));
    return write_whole_at(fd.get(), dir, dest.filename().native(), bytes, mode, flush);
}

namespace {

bool same_change_time(const struct stat& a, const struct stat& b) {
    return a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// One pass of copy_whole: `in` read from its start into `out`, from its start, never more
// than one byte past `size`, so that a source written on meanwhile neither fills the volume
// nor passes for whole. The count of bytes read and written, or the read's or the write's
// error.
Result<std::uint64_t> copy_pass(int in, int out, std::uint64_t size, std::vector<char>& piece) {
    std::uint64_t copied = 0;
    for (;;) {
        const std::uint64_t want = std::min<std::uint64_t>(piece.size(), size + 1 - copied);
        const ssize_t n = want == 0 ? 0 : ::read(in, piece.data(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::os(errno).context("reading");
        if (n == 0) return copied;
        if (const int err = write_all(out, {piece.data(), static_cast<std::size_t>(n)}); err != 0)
            return Error::os(err).context("writing");
        copied += static_cast<std::uint64_t>(n);
    }
}

// Back to the start of both files, the copy emptied, for the next pass.
int rewind_pass(int in, int out) {
    if (::lseek(in, 0, SEEK_SET) != 0 || ::ftruncate(out, 0) != 0 || ::lseek(out, 0, SEEK_SET) != 0) return errno;
    return 0;
}

// How many times copy_whole reads a source that keeps changing before it gives up.
constexpr int kCopyPasses = 4;

}  // namespace

Status copy_whole(const fs::path& from, const fs::path& to) { return copy_whole_at(from, AT_FDCWD, to, to.native()); }

Status copy_whole_at(const fs::path& from, int dir, const fs::path& shown, std::string_view to_name) {
    const std::string to(to_name);
    const std::string copying = "copying " + text::quoted(slash(from)) + " to " + text::quoted(slash(shown));
    // Not blocked by a FIFO put at the name: what is no regular file is refused below.
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!in) return Error::os(errno).context(copying);
    struct stat source {};
    if (::fstat(in.get(), &source) != 0) return Error::os(errno).context(copying);
    if (!S_ISREG(source.st_mode)) return Error::os(EINVAL).context(copying + ": not a regular file");
    UniqueFd out(::openat(dir, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return Error::os(errno).context(copying);
    auto fail = [&](Error e) {
        out.reset();
        ::unlinkat(dir, to.c_str(), 0);
        return std::move(e).context(copying);
    };
    std::vector<char> piece(256 << 10);
    // Rewritten in place to the same size, a source reads to its size, in bytes it may never
    // have held all at once: its change time, which no writer can set back, tells. But it
    // moves for much besides a write (an access time set, a mode set to the one it had, a
    // link made, a rename, an attribute set, a new file renamed over the name), so a pass
    // whose source's change time moved is made again from the start, and only a source that
    // changes through every pass is an error. Each pass reads the file opened, not the one
    // the name holds by then: the copy is of the file the name held as the copy began, which
    // a save that renames a new file over it leaves as it was.
    for (int pass = 1;; ++pass) {
        const auto size = static_cast<std::uint64_t>(source.st_size);
        auto copied = copy_pass(in.get(), out.get(), size, piece);
        if (!copied) return fail(std::move(copied).error());
        struct stat after {};
        if (::fstat(in.get(), &after) != 0) return fail(Error::os(errno).context("reading"));
        const bool read_to_size = *copied == size, unchanged = same_change_time(after, source);
        if (!read_to_size || !unchanged) {
            if (pass == kCopyPasses) {
                const std::string how = !read_to_size
                                            ? std::to_string(size) + " bytes as it began, " +
                                                  (*copied > size ? "more" : std::to_string(*copied)) + " read"
                                            : "its change time moved, its size kept";
                return fail(Error::msg("the source changed as it was read, each of the " + std::to_string(kCopyPasses) +
                                       " times it was copied: " + how));
            }
            if (const int err = rewind_pass(in.get(), out.get()); err != 0) return fail(Error::os(err));
            source = after;
            continue;
        }
        // What the volume says it holds, against what the writes took: a cheap check of their
        // word. The count read, against the size the pass began with, is the source's: each
        // check sees what the other cannot.
        struct stat made {};
        if (::fstat(out.get(), &made) != 0) return fail(Error::os(errno));
        if (static_cast<std::uint64_t>(made.st_size) != *copied)
            return fail(Error::msg("the copy holds " + std::to_string(made.st_size) + " of its " +
                                   std::to_string(*copied) + " bytes"));
        break;
    }
    // The source's permissions, as std::filesystem::copy_file gives them (no umask).
    if (::fchmod(out.get(), source.st_mode & 07777) != 0) return fail(Error::os(errno));
    if (::close(out.release()) != 0) return fail(Error::os(errno).context("closing"));
    return {};
}

Status remove_tree_at(int dir, std::string_view name) {
    const std::string entry(name);
    if (::unlinkat(dir, entry.c_str(), 0) == 0 || errno == ENOENT) return {};
    if (errno != EISDIR && errno != EPERM) return Error::os(errno).context("removing " + text::quoted(entry));
    UniqueFd sub(::openat(dir, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return Error::os(errno).context("opening " + text::quoted(entry));
    // Each entry goes through its folder's descriptor, a folder as the walk leaves it, so a
    // tree of any depth goes with a few descriptors. What cannot be removed stays, and so
    // does the folder that holds it: the first failure is the one told.
    int failed = 0;
    auto gone = [&](int at, const char* n, int flags) {
        if (::unlinkat(at, n, flags) != 0 && errno != ENOENT && failed == 0) failed = errno;
    };
    treewalk::walk_from(
        std::move(sub), entry,
        [&](const treewalk::Place& e) {
            if (S_ISDIR(e.st.st_mode)) return true;
            gone(e.dir, e.name, 0);
            return false;
        },
        [&](const treewalk::Place& e) { gone(e.dir, e.name, AT_REMOVEDIR); });
    if (::unlinkat(dir, entry.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return Error::os(failed != 0 ? failed : errno).context("removing " + text::quoted(entry));
    return {};
}

Status remove_tree(const fs::path& path) {
    const fs::path entry = path.has_filename() ? path : path.parent_path();
    const fs::path parent = entry.has_parent_path() ? entry.parent_path() : fs::path(".");
    UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return errno == ENOENT ? Status{} : Error::os(errno).context("opening " + text::quoted(parent));
    return remove_tree_at(dir.get(), entry.filename().native());
}

void OwnRunDir::release() {
    if (path_.empty()) return;
    (void)remove_tree(path_);
    path_.clear();
}

}  // namespace vornd::pathx
