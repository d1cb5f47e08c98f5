// Files, directories, paths and file status.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform.h"
#include "platform_internal.h"

// Wraps the system's file, path and directory calls, mostly handing back their result and errno
// untouched. A caller that writes into a folder opens it once with qvl_open_dir_nofollow and
// passes that descriptor to the *_in calls, which resolve names against it even if the folder's
// path changes meanwhile. Directory listing goes through a small heap handle that owns the DIR
// from qvl_opendir until qvl_closedir. The one piece of shared state is refused_write_error, which
// can make qvl_fopen_in return a stream that refuses its writes.
struct qvl_dir {
    DIR* dir;
};

namespace {

// Copied into each refusing stream as it is opened, so a later change leaves streams already open
// as they were.
int refused_write_error = 0;

// A stream over the file `fd` whose writes all fail with `err`; closing it closes fd.
FILE* refusing_stream(int fd, int err) {
    struct Refusing {
        int fd, err;
    };
    cookie_io_functions_t io = {};
    io.write = [](void* cookie, const char*, size_t) -> ssize_t {
        // stdio buffers output, so a short write may seem to succeed and this error show only at a
        // flush or at fclose.
        errno = static_cast<Refusing*>(cookie)->err;
        return -1;
    };
    io.close = [](void* cookie) {
        auto* file = static_cast<Refusing*>(cookie);
        const int rc = close(file->fd);
        delete file;
        return rc;
    };
    auto* file = new Refusing{fd, err};
    FILE* f = fopencookie(file, "wb", io);
    if (!f) {
        // The descriptor is consumed on failure too, so qvl_fopen_in must not close it again;
        // errno is saved because the cleanup may change it.
        const int open_err = errno;
        close(fd);
        delete file;
        errno = open_err;
    }
    return f;
}

}  // namespace

void qvl_platform::fail_file_writes_for_tests(int err) { refused_write_error = err; }

char* qvl_canon_path(const char* path, char* buffer) { return realpath(path, buffer); }
char* qvl_getcwd(char* buffer, size_t size) { return getcwd(buffer, size); }
int qvl_chdir(const char* path) { return chdir(path); }
const char* qvl_path_from_native(const char* path) { return path; }
const char* qvl_path_to_native(const char* path) { return path; }
const char* qvl_path_from_engine(const char* path) { return path; }

int qvl_stat(const char* path, qvl_stat_t* status) { return stat(path, status); }
bool qvl_stat_is_reg(const qvl_stat_t* status) { return S_ISREG(status->st_mode); }
// Inode 0 marks "no file". qvl_stat_clear resets that field alone, so the other fields may hold
// old values and mean nothing until this returns true.
bool qvl_stat_present(const qvl_stat_t* status) { return status->st_ino != 0; }
void qvl_stat_clear(qvl_stat_t* status) { status->st_ino = 0; }
int64_t qvl_stat_mtime_s(const qvl_stat_t* status) { return status->st_mtim.tv_sec; }
int64_t qvl_stat_ctime_s(const qvl_stat_t* status) { return status->st_ctim.tv_sec; }

// Access time is left out, so merely reading a file keeps its identity.
void qvl_stat_identity(const qvl_stat_t* s, uint64_t id[7]) {
    id[0] = s->st_dev;
    id[1] = s->st_ino;
    id[2] = static_cast<uint64_t>(s->st_size);
    id[3] = static_cast<uint64_t>(s->st_mtim.tv_sec);
    id[4] = static_cast<uint64_t>(s->st_ctim.tv_sec);
    id[5] = static_cast<uint64_t>(s->st_mtim.tv_nsec);
    id[6] = static_cast<uint64_t>(s->st_ctim.tv_nsec);
}

// Stricter than the identity above: a changed access time, mode or link count is enough to make
// two statuses differ.
bool qvl_stat_same(const qvl_stat_t* a, const qvl_stat_t* b) {
    auto ts_eq = [](const timespec& x, const timespec& y) { return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec; };
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino && a->st_mode == b->st_mode &&
           a->st_nlink == b->st_nlink && a->st_uid == b->st_uid && a->st_gid == b->st_gid &&
           a->st_rdev == b->st_rdev && a->st_size == b->st_size && a->st_blksize == b->st_blksize &&
           a->st_blocks == b->st_blocks && ts_eq(a->st_atim, b->st_atim) && ts_eq(a->st_mtim, b->st_mtim) &&
           ts_eq(a->st_ctim, b->st_ctim);
}

int qvl_access_read(const char* path) { return access(path, R_OK); }
int qvl_mkdir(const char* path, mode_t mode) { return mkdir(path, mode); }
int qvl_unlink(const char* path) { return unlink(path); }

int qvl_create_exclusive(const char* path) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // 0 means success to the caller, so a failure must never return it.
    if (fd < 0) return errno ? errno : EIO;
    close(fd);
    return 0;
}

bool qvl_lstat_is_reg(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

FILE* qvl_fopen(const char* path, const char* mode) {
    std::string m(mode);
    // "rb" becomes "rbe"; a mode that already has the flag is passed as it is.
    if (m.find('e') == std::string::npos) m += 'e';
    return std::fopen(path, m.c_str());
}

int qvl_replace_file(const char* from, const char* to) { return rename(from, to); }

int qvl_open_dir_nofollow(const char* path) { return open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

FILE* qvl_fopen_in(int dir, const char* name) {
    const int fd = openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    // By now the file has been created or emptied, just as when a real disk fills up after the
    // open.
    if (refused_write_error != 0) return refusing_stream(fd, refused_write_error);
    FILE* f = fdopen(fd, "wb");
    if (!f) {
        const int err = errno;
        close(fd);
        errno = err;
    }
    return f;
}

int qvl_replace_file_in(int dir, const char* from, const char* to) { return renameat(dir, from, dir, to); }
int qvl_unlink_in(int dir, const char* name) { return unlinkat(dir, name, 0); }
void qvl_close_fd(int fd) { close(fd); }

qvl_dir* qvl_opendir(const char* path) {
    DIR* d = opendir(path);  // close-on-exec by glibc
    if (!d) return nullptr;
    auto* h = static_cast<qvl_dir*>(std::malloc(sizeof(qvl_dir)));
    // Running out of memory aborts, so a null result means that opendir failed, with its errno.
    if (!h) std::abort();
    h->dir = d;
    return h;
}

// The name lives in the DIR's own storage: copy it before the next read or the close. Null stands
// for both the end and a read error, and "." and ".." are returned like other entries.
const char* qvl_readdir_name(qvl_dir* dir) {
    struct dirent* e = readdir(dir->dir);
    return e ? e->d_name : nullptr;
}

void qvl_closedir(qvl_dir* dir) {
    if (!dir) return;
    closedir(dir->dir);
    std::free(dir);
}
