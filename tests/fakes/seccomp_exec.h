// The common part of the stand-ins that play a kernel or a sandbox: run a program under a
// seccomp filter that its children inherit.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
constexpr unsigned kSeccompArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kSeccompArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture number for this machine"
#endif

// Runs PROGRAM ARG... (argv[1] on, PROGRAM an absolute path) under `rules`, which come
// after the architecture check and end with a return of their own; returns only on a
// failure, with 127 (2 for a missing PROGRAM), having said why on standard error.
inline int exec_under_filter(const char* name, const std::vector<sock_filter>& rules, char** argv) {
    if (!argv[1]) {
        std::fprintf(stderr, "usage: %s PROGRAM [ARG...]\n", name);
        return 2;
    }
    std::vector<sock_filter> filter = {
        // A call of another architecture's numbering is refused outright.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kSeccompArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    };
    filter.insert(filter.end(), rules.begin(), rules.end());
    struct sock_fprog prog = {static_cast<unsigned short>(filter.size()), filter.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
        std::fprintf(stderr, "%s: cannot install the filter: %s\n", name, std::strerror(errno));
        return 127;
    }
    execv(argv[1], argv + 1);
    std::fprintf(stderr, "%s: cannot run %s: %s\n", name, argv[1], std::strerror(errno));
    return 127;
}
