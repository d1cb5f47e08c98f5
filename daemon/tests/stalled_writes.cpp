#include "stalled_writes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fd.h"
#include "pathx.h"
#include "qvtest/seccomp_filter.h"

namespace vornd_test {

namespace {

// Far more than any body needs that does not spin, and counted in CPU time, not on the
// clock: a machine whose every core is busy does not bring it nearer.
constexpr rlim_t kCpuSeconds = 10;

constexpr int kRefused = 2;

[[noreturn]] void run_child(int report, pid_t parent, const std::function<std::string()>& body) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    // A child ended by its CPU bound leaves no core behind.
    const rlimit no_core{0, 0}, cpu{kCpuSeconds, kCpuSeconds + 1};
    if (::setrlimit(RLIMIT_CORE, &no_core) != 0 || ::setrlimit(RLIMIT_CPU, &cpu) != 0) {
        (void)vornd::pathx::write_all(report, std::string("setrlimit: ") + std::strerror(errno));
        ::_exit(kRefused);
    }
    const bool stalled = qvtest::install_seccomp_filter({
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_write, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(report), 1, 0),
        // An "error" of 0 is a call that returns 0 and does nothing.
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    });
    if (!stalled) {
        (void)vornd::pathx::write_all(report, std::string("a seccomp filter: ") + std::strerror(errno));
        ::_exit(kRefused);
    }
    ::_exit(vornd::pathx::write_all(report, body()) == 0 ? 0 : 3);
}

}  // namespace

StalledRun with_stalled_writes(const std::function<std::string()>& body) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return {false, {}, std::string("pipe: ") + std::strerror(errno)};
    vornd::UniqueFd from_child(ends[0]), to_parent(ends[1]);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) return {false, {}, std::string("fork: ") + std::strerror(errno)};
    if (child == 0) run_child(to_parent.get(), parent, body);
    to_parent.reset();
    std::string said;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(from_child.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        said.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {true, {}, said};
    if (WIFEXITED(status) && WEXITSTATUS(status) == kRefused) return {false, said, {}};
    if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGXCPU || WTERMSIG(status) == SIGKILL))
        return {false,
                {},
                std::string("the child spent its ") + std::to_string(kCpuSeconds) + " s of CPU time (ended by " +
                    sigabbrev_np(WTERMSIG(status)) + "): it asked again for ever after a write that took nothing"};
    if (WIFSIGNALED(status))
        return {false, {}, std::string("the child was ended by ") + sigabbrev_np(WTERMSIG(status))};
    return {false, {}, "the child exited with " + std::to_string(WEXITSTATUS(status))};
}

std::string errno_told(const vornd::Error& e) {
    return "errno " + std::to_string(e.os_code().value_or(0)) + ": " + e.chain_text();
}

}  // namespace vornd_test
