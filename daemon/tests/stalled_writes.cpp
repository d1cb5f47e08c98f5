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
#include <vector>

#include "fd.h"
#include "pathx.h"
#include "qvtest/seccomp_filter.h"

namespace vornd_test {

namespace {

// Far more than any body needs that does not spin, and counted in CPU time, not on the
// clock: a machine whose every core is busy does not bring it nearer.
constexpr rlim_t kCpuSeconds = 10;

constexpr int kRefused = 2;

// The filter's rules, given the descriptor the child reports on and the lowest one it had
// free as the filter was made (the first the body opens).
using Rules = std::vector<sock_filter> (*)(int report, int first_free);

[[noreturn]] void run_child(int report, pid_t parent, Rules rules, const std::function<std::string()>& body) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    // A child ended by its CPU bound leaves no core behind.
    const rlimit no_core{0, 0}, cpu{kCpuSeconds, kCpuSeconds + 1};
    if (::setrlimit(RLIMIT_CORE, &no_core) != 0 || ::setrlimit(RLIMIT_CPU, &cpu) != 0) {
        (void)vornd::pathx::write_all(report, std::string("setrlimit: ") + std::strerror(errno));
        ::_exit(kRefused);
    }
    const int first_free = ::fcntl(report, F_DUPFD_CLOEXEC, 0);
    if (first_free < 0 || ::close(first_free) != 0 || !qvtest::install_seccomp_filter(rules(report, first_free))) {
        (void)vornd::pathx::write_all(report, std::string("a seccomp filter: ") + std::strerror(errno));
        ::_exit(kRefused);
    }
    ::_exit(vornd::pathx::write_all(report, body()) == 0 ? 0 : 3);
}

std::vector<sock_filter> stalled_writes(int report, int) {
    return {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_write, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(report), 1, 0),
        // An "error" of 0 is a call that returns 0 and does nothing.
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
}

std::vector<sock_filter> failing_closes(int, int first_free) {
    return {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close, 0, 3),
        // The descriptor's number, in the argument's low half (an int, on a little-endian machine).
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, static_cast<unsigned>(first_free), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
}

// Runs `body` in a child under the filter `rules` make, and gives back what it said; `spun`
// tells how a child ended by its CPU bound got there.
StalledRun in_filtered_child(Rules rules, const std::function<std::string()>& body, const char* spun) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return {false, {}, std::string("pipe: ") + std::strerror(errno)};
    vornd::UniqueFd from_child(ends[0]), to_parent(ends[1]);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) return {false, {}, std::string("fork: ") + std::strerror(errno)};
    if (child == 0) run_child(to_parent.get(), parent, rules, body);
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
                    sigabbrev_np(WTERMSIG(status)) + "): " + spun};
    if (WIFSIGNALED(status))
        return {false, {}, std::string("the child was ended by ") + sigabbrev_np(WTERMSIG(status))};
    return {false, {}, "the child exited with " + std::to_string(WEXITSTATUS(status))};
}

}  // namespace

StalledRun with_stalled_writes(const std::function<std::string()>& body) {
    return in_filtered_child(stalled_writes, body, "it asked again for ever after a write that took nothing");
}

StalledRun with_failing_closes(const std::function<std::string()>& body) {
    return in_filtered_child(failing_closes, body, "it spun");
}

std::string errno_told(const vornd::Error& e) {
    return "errno " + std::to_string(e.os_code().value_or(0)) + ": " + e.chain_text();
}

}  // namespace vornd_test
