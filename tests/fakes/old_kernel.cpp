// old-kernel PROGRAM [ARG...]: runs PROGRAM (an absolute path) as on a kernel before 6.9,
// which has no process-group scope for pidfd_send_signal: a seccomp filter has the kernel
// refuse that call with EINVAL whenever its flags (the fourth argument) hold
// PIDFD_SIGNAL_PROCESS_GROUP (1 << 2), as such a kernel refuses every flag it does not
// know. PROGRAM's children inherit the filter; every other call goes through. PROGRAM gets
// VORN_FAKE_OLD_KERNEL=1, so that a test can tell that the filter is what it runs under.
#include <sys/syscall.h>

#include <cstdlib>

#include "seccomp_exec.h"

namespace {

// The low half of the fourth argument: this machine is little-endian.
constexpr std::size_t kFlagsLow = offsetof(struct seccomp_data, args) + 3 * sizeof(__u64);
constexpr unsigned kProcessGroupScope = 1u << 2;

}  // namespace

int main(int, char** argv) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the flags are read as the low half of an argument");
    ::setenv("VORN_FAKE_OLD_KERNEL", "1", 1);
    return exec_under_filter("old-kernel",
                             {
                                 BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
                                 BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_send_signal, 0, 3),
                                 BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFlagsLow),
                                 BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kProcessGroupScope, 0, 1),
                                 BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
                                 BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                             },
                             argv);
}
