// no-process-groups PROGRAM [ARG...]: runs PROGRAM (an absolute path) under a seccomp
// filter that has the kernel refuse every setpgid with EPERM, as a sandbox that keeps its
// processes in one group does; PROGRAM's children inherit the filter. Every other call
// goes through.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture number for this machine"
#endif

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: no-process-groups PROGRAM [ARG...]\n", stderr);
        return 2;
    }
    struct sock_filter filter[] = {
        // A call of another architecture's numbering is refused outright.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_setpgid, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
        std::fprintf(stderr, "no-process-groups: cannot install the filter: %s\n", std::strerror(errno));
        return 127;
    }
    execv(argv[1], argv + 1);
    std::fprintf(stderr, "no-process-groups: cannot run %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
