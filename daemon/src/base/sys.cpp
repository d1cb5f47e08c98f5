/*
 * Wraps POSIX calls on files, folders and signals, mostly handing errno back as an Error. The
 * full-volume test writes a block to a ScratchFile, closes it and passes the first error to
 * no_room, which no_room_in shares. For termination signals, the handler puts a byte into the pipe
 * whose write end g_signal_pipe_write holds, and a detached thread reads it and runs the hook.
 * DirHandle looks entries up relative to one open folder.
 */
#include "sys.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>

#include <spdlog/spdlog.h>

#include "pathx.h"
#include "qvsys/find_program.h"
#include "spawn.h"

namespace vornd::sys {

namespace fs = std::filesystem;

std::optional<fs::path> find_program(std::string_view name) {
    if (auto found = qv::find_program(name)) return fs::path(*found);
    return std::nullopt;
}

fs::path program_in(const fs::path& dir, std::string_view name) { return dir / std::string(name); }

Result<std::string> read_file_tail(const fs::path& p, std::size_t max) {
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Error::os(errno);
    // The size is taken once, so bytes appended during the read are left out. With size 100 and
    // max 30, from is 70 and out holds 30 bytes.
    const off_t size = ::lseek(fd.get(), 0, SEEK_END);
    if (size < 0) return Error::os(errno);
    const off_t from = size > static_cast<off_t>(max) ? size - static_cast<off_t>(max) : 0;
    std::string out(static_cast<std::size_t>(size - from), '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::pread(fd.get(), out.data() + got, out.size() - got, from + static_cast<off_t>(got));
        // The file shrank after its size was taken; resize below cuts off the part never filled.
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::os(errno);
        }
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

Result<std::string> read_file(const fs::path& p) {
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Error::os(errno);
    std::string out;
    char buf[65536];
    // Reads to the end of file without asking for a size, so files that report size 0, as many
    // under /proc do, are read too.
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return out;
        } else if (errno != EINTR) {
            return Error::os(errno);
        }
    }
}

Status create_dir_all(const fs::path& dir, mode_t mode) {
    if (dir.empty()) return {};
    if (::mkdir(dir.c_str(), mode) == 0) return {};
    int err = errno;
    if (err == EEXIST) {
        struct stat st;
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return Error::os(EEXIST);
    }
    if (err != ENOENT) return Error::os(err);
    // Only ENOENT gets here. For "/a/b/c" with just "/a" present, the recursion makes "/a/b" and
    // mkdir is then tried again. The root is its own parent and a single relative name has an
    // empty one; both end the recursion.
    fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) return Error::os(err);
    if (auto up = create_dir_all(parent, mode); !up) return up;
    // EEXIST counts as success: another process may have been faster, or "a/b/" had "a/b" as its
    // parent, just created.
    if (::mkdir(dir.c_str(), mode) == 0 || errno == EEXIST) return {};
    return Error::os(errno);
}

ScratchFile::ScratchFile(const fs::path& dir) : fd_(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)) {
    // These errors can mean that O_TMPFILE is not supported here. After any other, such as ENOSPC,
    // no named file is tried and errno is left for the caller.
    if (fd_ || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return;
    static thread_local std::mt19937_64 rng(std::random_device{}());
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
    const fs::path named = dir / (std::string(".vornd-room-") + suffix);
    fd_.reset(::open(named.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Set only when O_EXCL made the file, so the destructor never unlinks one that was already
    // there.
    if (fd_) named_ = named;
}

ScratchFile::~ScratchFile() {
    // Closing and unlinking may change errno, which the caller may still want to read.
    const int err = errno;
    fd_.reset();
    if (!named_.empty()) ::unlink(named_.c_str());
    errno = err;
}

// The descriptor is released first, so the destructor does not close the same number twice. A file
// already closed gives 0.
int ScratchFile::close() { return fd_ && ::close(fd_.release()) != 0 ? errno : 0; }

namespace {

std::optional<int> no_room(int err) {
    if (err == ENOSPC || err == EDQUOT) return err;
    return std::nullopt;
}

}  // namespace

std::optional<int> no_room_in(const Error& e) {
    const auto err = e.os_code();
    return err ? no_room(*err) : std::nullopt;
}

std::optional<int> out_of_space(const fs::path& dir) {
    ScratchFile file(dir);
    if (!file) return no_room(errno);
    // One page of the file system, which any file with data takes.
    static const std::string block(4096, '\x5a');
    int err = pathx::write_all(file.fd(), block);
    // The close runs even after a failed write, but its error counts only when the write gave
    // none.
    if (const int closed = file.close(); err == 0) err = closed;
    return no_room(err);
}

namespace unix {

namespace {

std::atomic<int> g_signal_pipe_write{-1};
std::once_flag g_terminate_once;

}  // namespace

void on_term_signal(int sig) {
    int fd = g_signal_pipe_write.load();
    if (fd < 0) return;
    // The signal may land between a failed call and the interrupted code's look at errno.
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
    errno = saved;
}

void on_terminate(std::function<void(int)> hook) {
    // A failed installation uses up the flag too, since the lambda returns normally; a later call
    // does not try again.
    std::call_once(g_terminate_once, [&] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            spdlog::warn("termination hook not installed: {}", errno_text(errno));
            return;
        }
        // The watcher reads blocking; only the signal side must never block.
        ::fcntl(fds[0], F_SETFL, 0);
        int read_fd = fds[0];
        auto watcher = spawn::try_thread("vornd-signal", [read_fd, hook = std::move(hook)] {
            for (;;) {
                unsigned char b;
                ssize_t n = ::read(read_fd, &b, 1);
                if (n == 1) {
                    // An exception leaving the thread function would end the process; caught here,
                    // the loop goes on to the next signal.
                    try {
                        hook(b);
                    } catch (const std::exception& e) {
                        spdlog::error("termination hook failed: {}", e.what());
                    }
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else {
                    return;
                }
            }
        });
        if (!watcher) {
            spdlog::warn("termination hook not installed: {}", watcher.error().message());
            ::close(fds[0]);
            ::close(fds[1]);
            return;
        }
        watcher->detach();
        // Stored before the handlers are installed, so the first signal already finds the pipe.
        // The write end then stays open, as the watcher would otherwise read end of file and
        // return.
        g_signal_pipe_write.store(fds[1]);
        struct sigaction sa{};
        sa.sa_handler = on_term_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &sa, nullptr);
        ::sigaction(SIGINT, &sa, nullptr);
        ::sigaction(SIGHUP, &sa, nullptr);  // a closed terminal ends the session the same way
    });
}

bool same_entry(const fs::path& a, const fs::path& b) {
    struct stat sa, sb;
    if (::lstat(a.c_str(), &sa) != 0 || ::lstat(b.c_str(), &sb) != 0) return false;
    // Inode numbers are unique only within a device. Two hard links to a file match; two symbolic
    // links to one target do not.
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Result<DirHandle> DirHandle::open(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Error::os(errno);
    return DirHandle(UniqueFd(fd));
}

Result<FileStatus> DirHandle::stat_at(std::string_view name) const {
    // c_str() would be cut at the NUL, so "a\0b" would give the status of "a".
    if (name.find('\0') != std::string_view::npos)
        return Error::invalid_input("file name contains an interior NUL byte");
    struct stat st;
    if (::fstatat(fd_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Error::os(errno);
    FileStatus out;
    out.dev = static_cast<std::uint32_t>(st.st_dev);
    out.ino = st.st_ino;
    // Widened before the multiplication, so it cannot overflow 64 bits; 2 s and 5 ns give
    // 2000000005.
    out.mtime_ns = static_cast<__int128>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    out.nlink = static_cast<std::uint16_t>(st.st_nlink);
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.is_file = S_ISREG(st.st_mode);
    return out;
}

Status DirHandle::unlink_at(std::string_view name) const {
    if (name.find('\0') != std::string_view::npos)
        return Error::invalid_input("file name contains an interior NUL byte");
    if (::unlinkat(fd_.get(), std::string(name).c_str(), 0) != 0) return Error::os(errno);
    return {};
}

}  // namespace unix

}  // namespace vornd::sys
