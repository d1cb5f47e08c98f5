// What a job's keeper watches of its job. Async-signal-safe throughout: see the header.
#include "platform_jobwatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace qvl_jobwatch {

namespace {

// A path of a few numbers and names, built in place.
struct small_path {
    char text[96];
    size_t n = 0;
    small_path& add(const char* s) {
        while (*s && n + 1 < sizeof text) text[n++] = *s++;
        text[n] = '\0';
        return *this;
    }
    small_path& add(unsigned long long v) {
        char digits[24];
        int k = 0;
        do digits[k++] = char('0' + v % 10);
        while ((v /= 10) != 0);
        while (k > 0 && n + 1 < sizeof text) text[n++] = digits[--k];
        text[n] = '\0';
        return *this;
    }
};

bool is_dot_or_dotdot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The number a name of /proc is, 0 when it is not one.
pid_t pid_named(const char* name) {
    long long v = 0;
    for (const char* p = name; *p; p++) {
        if (*p < '0' || *p > '9' || v > 4194304) return 0;
        v = v * 10 + (*p - '0');
    }
    return pid_t(v);
}

// Calls f(entry) for every entry of the open folder `dir` from its position on, "." and
// ".." aside.
template <class F>
void each_entry(int dir, F&& f) {
    alignas(8) char buf[4096];
    for (;;) {
        const ssize_t n = getdents64(dir, buf, sizeof buf);
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
            const auto* d = reinterpret_cast<const dirent64*>(buf + at);
            at += d->d_reclen;
            if (!is_dot_or_dotdot(d->d_name)) f(d);
        }
    }
}

// Takes a decimal number at p (a sign allowed), moving p past it.
bool take_number(const char*& p, const char* end, long long* out) {
    while (p < end && *p == ' ') p++;
    bool negative = false;
    if (p < end && *p == '-') {
        negative = true;
        p++;
    }
    if (p >= end || *p < '0' || *p > '9') return false;
    long long v = 0;
    while (p < end && *p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
    *out = negative ? -v : v;
    return true;
}

}  // namespace

int open_proc() { return open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

bool read_stat(int proc, pid_t pid, proc_stat* out) {
    small_path path;
    path.add(static_cast<unsigned long long>(pid)).add("/stat");
    const int fd = openat(proc, path.text, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;  // ended meanwhile
    char text[1024];
    const ssize_t n = read(fd, text, sizeof text);
    close(fd);
    if (n <= 0) return false;
    // The name (the second field) may hold spaces and parentheses, so the fields are
    // counted from the last ')': the third is the state, the fourth the parent, the fifth
    // the group, the fourteenth to the seventeenth utime, stime, cutime and cstime.
    const char* end = text + n;
    const char* p = end;
    while (p > text && p[-1] != ')') p--;
    if (p == text) return false;
    while (p < end && *p == ' ') p++;
    if (p >= end) return false;
    out->state = *p++;
    out->own_ticks = out->waited_ticks = 0;
    for (int field = 4; field <= 17; field++) {
        long long value = 0;
        if (!take_number(p, end, &value)) return false;
        if (field == 4) out->parent = pid_t(value);
        if (field == 5) out->group = pid_t(value);
        if (field >= 14 && value > 0) (field <= 15 ? out->own_ticks : out->waited_ticks) += (unsigned long long)(value);
    }
    return true;
}

void each_process_raw(int proc, process_fn fn, void* with) {
    // Read through a descriptor of its own: the caller's may be read meanwhile.
    const int list = openat(proc, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list < 0) return;
    each_entry(list, [&](const dirent64* d) {
        const pid_t pid = pid_named(d->d_name);
        proc_stat st;
        if (pid > 0 && read_stat(proc, pid, &st)) fn(with, pid, st);
    });
    close(list);
}

void each_child_raw(int proc, pid_t pid, child_fn fn, void* with) {
    small_path tasks;
    tasks.add(static_cast<unsigned long long>(pid)).add("/task");
    const int dir = openat(proc, tasks.text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;  // ended
    bool listed = true;
    each_entry(dir, [&](const dirent64* d) {
        const int fd = openat(dir, (small_path().add(d->d_name).add("/children")).text, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            // A thread that ended meanwhile has no list either; looking through every
            // process then costs more, but misses nothing.
            if (errno == ENOENT) listed = false;
            return;
        }
        // Numbers separated by spaces, read in pieces: a number may span two.
        char buf[512];
        long long v = -1;
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; i++) {
                if (buf[i] >= '0' && buf[i] <= '9') {
                    v = (v < 0 ? 0 : v * 10) + (buf[i] - '0');
                } else if (v >= 0) {
                    fn(with, pid_t(v));
                    v = -1;
                }
            }
        }
        if (v >= 0) fn(with, pid_t(v));
        close(fd);
    });
    close(dir);
    if (!listed) {
        each_process(proc, [&](pid_t child, const proc_stat& st) {
            if (st.parent == pid && child != pid) fn(with, child);
        });
    }
}

uint64_t unlinked_bytes_below(int proc, pid_t ancestor) {
    pid_t queue[kMaxProcesses];
    int queued = 0;
    auto push = [&](pid_t child) {
        if (queued < kMaxProcesses) queue[queued++] = child;
    };
    each_child(proc, ancestor, push);
    // The files already counted, by device and inode: a file shared by descriptors or
    // processes is one file. Past the table's room a file may be counted twice, never
    // left out.
    struct file_id {
        dev_t dev;
        ino_t ino;
    };
    file_id seen[128];
    int known = 0;
    uint64_t bytes = 0;
    for (int i = 0; i < queued; i++) {
        const pid_t pid = queue[i];
        small_path fds;
        fds.add(static_cast<unsigned long long>(pid)).add("/fd");
        const int dir = openat(proc, fds.text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            each_entry(dir, [&](const dirent64* d) {
                struct stat st;
                // Through the descriptor's link: the open file itself, named or not.
                if (fstatat(dir, d->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 0) return;
                for (int k = 0; k < known; k++)
                    if (seen[k].dev == st.st_dev && seen[k].ino == st.st_ino) return;
                if (known < int(sizeof seen / sizeof seen[0])) seen[known++] = {st.st_dev, st.st_ino};
                bytes += uint64_t(st.st_blocks) * 512u;
            });
            close(dir);
        }
        each_child(proc, pid, push);
    }
    return bytes;
}

namespace {

// The folders a walk holds open at once: the innermost ones it is in.
constexpr int kHeld = 16;
// What an entry counts for at least.
constexpr uint64_t kEntryBytes = 4096;

// The position in the open folder `dir` just past its entry for the folder `was`, which
// the walk came up from: -1 when `dir` no longer holds it (it was moved meanwhile).
off_t position_past(int dir, const struct stat& was) {
    alignas(8) char buf[4096];
    lseek(dir, 0, SEEK_SET);
    for (;;) {
        const ssize_t n = getdents64(dir, buf, sizeof buf);
        if (n <= 0) return -1;
        for (ssize_t at = 0; at < n;) {
            const auto* d = reinterpret_cast<const dirent64*>(buf + at);
            at += d->d_reclen;
            if (is_dot_or_dotdot(d->d_name) || (d->d_type != DT_DIR && d->d_type != DT_UNKNOWN)) continue;
            // By its status, not the entry's inode number: an overlay may give those apart.
            struct stat st;
            if (fstatat(dir, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == was.st_dev &&
                st.st_ino == was.st_ino)
                return off_t(d->d_off);
        }
    }
}

// Moves the folder `name` of `dir` to `root` under a name not taken there, as
// ".deep-<n>": false when it could not be moved.
bool move_to_root(int dir, const char* name, int root, unsigned* next) {
    for (int tries = 0; tries < 1000; tries++) {
        small_path fresh;
        fresh.add(".deep-").add(static_cast<unsigned long long>((*next)++));
        if (renameat2(dir, name, root, fresh.text, RENAME_NOREPLACE) == 0) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

// One walk of the tree below `root`, depth first, never through a link. It holds open only
// the kHeld innermost folders it is in, so a tree of any depth costs it as many
// descriptors; an entry is reached through the descriptor of the folder it is in, so it
// costs the same at any depth; and the walk allocates nothing. Where it goes down, it
// keeps the position past that entry, to read on from there as it comes back.
//
// Measuring, a folder the walk let go of is opened again on the way back through the ".."
// of the one below, its position found again by the status of the one it came from. A
// program may move folders as they are walked: the walk then counts what it finds where it
// goes, and stops where it cannot find its way back.
//
// Removing, it never goes back through "..": moved meanwhile, a folder above would be
// another's, and what the walk removes there would not be the job's. A folder as deep as
// the walk holds is moved up to the root instead, under a fresh name, and removed from
// there as the root is read again. A folder in which anything was removed is read again
// from its start before the walk leaves it: entries removed as it was read may hide others
// from that reading (a folder's position counts entries on some file systems). A reading
// that removes nothing ends it, so what cannot be removed stops no walk.
uint64_t walk(int root, bool remove, uint64_t stop) {
    struct level {
        int fd;
        off_t resume;  // where to read on once back from the folder below
        bool removed;  // something was removed in or below it since its reading began
        bool any;      // something was removed in or below it since the walk came in
    };
    level held[kHeld];
    auto at = [&](int depth) -> level& { return held[depth % kHeld]; };
    // Levels below the root: the one the walk is in, and the shallowest it still holds.
    int depth = 0, shallowest = 0;
    const int top = openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return 0;
    at(0) = {top, 0, false, false};
    uint64_t bytes = 0;
    unsigned moved = 0;
    bool done = false;
    alignas(8) char buf[4096];
    while (!done) {
        level& here = at(depth);
        const ssize_t n = getdents64(here.fd, buf, sizeof buf);
        if (n <= 0) {
            if (remove && here.removed) {
                here.removed = false;
                lseek(here.fd, 0, SEEK_SET);
                continue;
            }
            if (depth == 0) break;
            const int below = here.fd;
            const bool removed_below = here.any;
            depth--;
            if (depth >= shallowest) {
                close(below);
                level& up = at(depth);
                lseek(up.fd, up.resume, SEEK_SET);
                if (removed_below) up.removed = up.any = true;
                continue;
            }
            // Measuring only: a removing walk lets go of no level.
            struct stat was;
            const int up = fstat(below, &was) == 0 ? openat(below, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
            close(below);
            const off_t resume = up >= 0 ? position_past(up, was) : -1;
            if (resume < 0) {
                if (up >= 0) close(up);
                shallowest = depth + 1;  // nothing is held any more
                break;
            }
            lseek(up, resume, SEEK_SET);
            at(depth) = {up, resume, false, false};
            shallowest = depth;
            continue;
        }
        for (ssize_t off = 0; off < n;) {
            const auto* d = reinterpret_cast<const dirent64*>(buf + off);
            off += d->d_reclen;
            const char* name = d->d_name;
            if (is_dot_or_dotdot(name)) continue;
            struct stat st;
            if (fstatat(here.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            const bool folder = S_ISDIR(st.st_mode);
            if (remove) {
                if (unlinkat(here.fd, name, folder ? AT_REMOVEDIR : 0) == 0) {
                    here.removed = here.any = true;
                    continue;
                }
                if (folder && depth + 1 >= kHeld) {
                    if (move_to_root(here.fd, name, at(0).fd, &moved)) here.removed = here.any = at(0).removed = true;
                    continue;
                }
            } else {
                const uint64_t used = uint64_t(st.st_blocks) * 512u;
                bytes += used > kEntryBytes ? used : kEntryBytes;
                if (bytes >= stop) {
                    done = true;
                    break;
                }
            }
            if (!folder) continue;
            const int sub = openat(here.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) continue;
            here.resume = off_t(d->d_off);
            depth++;
            if (depth - shallowest >= kHeld) close(at(shallowest++).fd);
            at(depth) = {sub, 0, false, false};
            break;  // on in the folder below; the rest of this reading is read again on the way back
        }
    }
    for (int d = shallowest; d <= depth; d++) close(at(d).fd);
    return bytes;
}

}  // namespace

uint64_t tree_bytes(int root, uint64_t stop) { return walk(root, false, stop); }

void remove_tree(int root) { walk(root, true, 0); }

}  // namespace qvl_jobwatch
