// A seccomp filter that plays a kernel or a sandbox for the calling thread and whatever it
// starts from then on: the stand-ins in tests/fakes run a program under one, and a test
// installs one in a child of its own where only that child is to meet it.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cstddef>
#include <vector>

namespace qvtest {

#if defined(__x86_64__)
constexpr unsigned kSeccompArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kSeccompArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture number for this machine"
#endif

// Installs `rules`, which come after the architecture check (a call of another
// architecture's numbering is refused outright) and end with a return of their own. It
// cannot be taken back, and children inherit it. False, with errno set, where the kernel
// refused it.
inline bool install_seccomp_filter(const std::vector<sock_filter>& rules) {
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kSeccompArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    };
    filter.insert(filter.end(), rules.begin(), rules.end());
    struct sock_fprog prog = {static_cast<unsigned short>(filter.size()), filter.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

}  // namespace qvtest
