// no-process-groups PROGRAM [ARG...]: runs PROGRAM (an absolute path) under a seccomp
// filter that has the kernel refuse every setpgid with EPERM, as a sandbox that keeps its
// processes in one group does; PROGRAM's children inherit the filter. Every other call
// goes through.
#include <sys/syscall.h>

#include "seccomp_exec.h"

int main(int, char** argv) {
    return exec_under_filter("no-process-groups",
                             {
                                 BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
                                 BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_setpgid, 0, 1),
                                 BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
                                 BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                             },
                             argv);
}
