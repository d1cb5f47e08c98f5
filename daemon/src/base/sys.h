// Small operating-system utilities shared by the daemon: program lookup, a folder walk, the
// full-volume test, the termination-signal hook, the same-file test, a directory handle with relative stat and
// unlink, and keeping one descriptor open across the start of a child.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "error.h"
#include "fd.h"

namespace vornd::sys {

// A program by name, by the one lookup rule of common/qvsys/find_program.h (absolute
// PATH entries only; a name with '/' as it is; nothing when PATH is unset).
std::optional<std::filesystem::path> find_program(std::string_view name);
// The folder joined with the name, whether or not it exists.
std::filesystem::path program_in(const std::filesystem::path& dir, std::string_view name);

// The whole content of a file (links followed); the system error on failure.
Result<std::string> read_file(const std::filesystem::path& p);
// The last `max` bytes of a file (all of it when shorter), for readers of a long log that
// need only its end; the system error on failure.
Result<std::string> read_file_tail(const std::filesystem::path& p, std::size_t max);

// Creates a folder and its missing parents with `mode` (before the umask); an existing
// folder is fine, and the empty path creates nothing. The system error on failure.
Status create_dir_all(const std::filesystem::path& dir, mode_t mode = 0777);

// A file of this process's own in `dir`, to ask the volume for room with: one without a name
// (O_TMPFILE), or, where the file system makes none (an overlayfs of an older kernel, a
// network file system), one of a random name (O_EXCL|O_NOFOLLOW), removed as the owner goes.
// Empty when it cannot be made; errno says why.
class ScratchFile {
public:
    explicit ScratchFile(const std::filesystem::path& dir);
    ~ScratchFile();
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    int fd() const { return fd_.get(); }
    explicit operator bool() const { return fd_.valid(); }
    // Closes the file: 0, or the error the close gave (a network file system may tell of a
    // lack of room only then).
    int close();

private:
    UniqueFd fd_;
    std::filesystem::path named_;
};

// Whether a write into `dir` fails for want of room: a small ScratchFile is made there and
// written. ENOSPC or EDQUOT from the creation, the write or the close is returned; nothing
// when the write succeeds or fails for another reason. The programs the daemon runs tell
// of a full disk only in files on that disk, if at all, so a failed run is judged by this.
std::optional<int> out_of_space(const std::filesystem::path& dir);
// The errno of an error whose root cause is a write that found no room: ENOSPC, or EDQUOT
// (a full quota); nothing for any other error.
std::optional<int> no_room_in(const Error& e);

// Calls fn(entry, status) for each entry of a folder, with the entry's own status (a link
// is not followed). An entry whose status cannot be read is passed over; a folder that
// cannot be listed, or a listing that fails part-way, ends the walk quietly.
template <class Fn>
void for_each_entry(const std::filesystem::path& dir, Fn&& fn) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) return;
        std::error_code tec;
        const std::filesystem::file_status st = it->symlink_status(tec);
        if (tec) continue;
        fn(*it, st);
    }
}

namespace unix {

// Installs, on the first call only, a SIGTERM, SIGINT and SIGHUP handler. The handler only
// writes the signal number to a self-pipe; a watcher thread ("vornd-signal") reads it and
// calls `hook` with the signal number on an ordinary thread. Later calls change nothing.
void on_terminate(std::function<void(int)> hook);
// What the installed handler does in signal context (async-signal-safe).
void on_term_signal(int sig);

// Both paths exist and their own status (a final link not followed) gives the same
// device and inode.
bool same_entry(const std::filesystem::path& a, const std::filesystem::path& b);

struct FileStatus {
    std::uint32_t dev = 0;
    std::uint64_t ino = 0;
    __int128 mtime_ns = 0;
    std::uint16_t nlink = 0;
    std::uint64_t size = 0;
    bool is_file = false;
    bool operator==(const FileStatus&) const = default;
};

// An open directory (read-only, final link not followed, close-on-exec).
class DirHandle {
public:
    static Result<DirHandle> open(const std::filesystem::path& dir);
    explicit DirHandle(UniqueFd fd) : fd_(std::move(fd)) {}
    int fd() const { return fd_.get(); }
    // Status of an entry, without following a final link. A name with a NUL byte is an
    // invalid-input error without a system call.
    Result<FileStatus> stat_at(std::string_view name) const;
    // Removes a non-directory entry.
    Status unlink_at(std::string_view name) const;

private:
    UniqueFd fd_;
};

}  // namespace unix

}  // namespace vornd::sys
