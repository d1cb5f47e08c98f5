// empty-dev PROGRAM [ARG...]: runs PROGRAM (an absolute path) in a mount namespace of its
// own whose /dev is an empty tmpfs, as in a bare chroot or a minimal container: no
// /dev/null, no /dev/urandom, no terminal. PROGRAM's children share the namespace, which
// ends with the last of them; the machine's /dev is untouched. Only root (CAP_SYS_ADMIN)
// may make one. It opens no descriptor of its own, so a standard descriptor its starter
// closed is still closed when PROGRAM starts; returns only on a failure, with 127 (2 for
// a missing PROGRAM), having said why on standard error.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

int refused(const char* what) {
    std::fprintf(stderr, "empty-dev: %s: %s\n", what, std::strerror(errno));
    return 127;
}

}  // namespace

int main(int, char** argv) {
    if (!argv[1]) {
        std::fprintf(stderr, "usage: empty-dev PROGRAM [ARG...]\n");
        return 2;
    }
    if (::unshare(CLONE_NEWNS) != 0) return refused("unshare(CLONE_NEWNS)");
    // Private, so the mount never reaches the machine's own namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return refused("making / private");
    if (::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "size=64k,mode=755") != 0)
        return refused("mounting a tmpfs on /dev");
    ::execv(argv[1], argv + 1);
    std::fprintf(stderr, "empty-dev: cannot run %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
