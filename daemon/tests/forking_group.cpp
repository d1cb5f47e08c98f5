#include "forking_group.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "proc_helpers.h"

namespace vornd_test {

namespace {

long now_us() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000L + t.tv_nsec / 1000;
}

// A snapshot of the group: works for a moment, forks, and its child runs on while the
// parent waits. Only async-signal-safe calls: the test process may have threads.
[[noreturn]] void snapshot(ForkingGroup::Shared* shared) {
    for (;;) {
        for (const long until = now_us() + 200; now_us() < until;) {
        }
        if (shared->forks.load() >= ForkingGroup::kForkCap) continue;
        const pid_t child = ::fork();
        if (child == 0) {
            shared->forks.fetch_add(1);
            continue;
        }
        if (child > 0)
            for (;;) ::pause();
    }
}

// A link of the chain: waits a moment, forks and ends, its child runs on, for about a
// second (kForkCap forks; then it waits without end).
[[noreturn]] void chain(ForkingGroup::Shared* shared) {
    for (;;) {
        const timespec moment = {0, 1500 * 1000};
        ::nanosleep(&moment, nullptr);
        if (shared->quit.load()) ::_exit(0);
        if (shared->forks.load() >= ForkingGroup::kForkCap) continue;
        const pid_t child = ::fork();
        if (child == 0) {
            shared->forks.fetch_add(1);
            continue;
        }
        if (child > 0) ::_exit(0);
    }
}

// The keeper: leads the group, reaps what ends below it, starts the first runner; killed
// with its parent and killing its group then.
[[noreturn]] void keep(ForkingGroup::Shared* shared, ForkingGroup::Runners runners, pid_t parent) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ::signal(SIGUSR1, [](int) { ::kill(0, SIGKILL); });
    ::prctl(PR_SET_PDEATHSIG, SIGUSR1);
    if (::getppid() != parent) ::kill(0, SIGKILL);
    if (runners == ForkingGroup::Runners::AChainDeafToSigterm) ::signal(SIGTERM, SIG_IGN);
    if (::fork() == 0) {
        if (runners == ForkingGroup::Runners::AChainDeafToSigterm) chain(shared);
        snapshot(shared);
    }
    for (;;)
        if (::waitpid(-1, nullptr, 0) < 0 && errno == ECHILD) ::usleep(1000);
}

// SIGKILLs process `pid` of a listing of group `group` (whose number the caller holds) only
// through a pidfd opened before its stat says the group: listed by number, it may have been
// reaped since and its number be another's at once (as a case that starts processes at chosen
// numbers makes it).
void kill_member(pid_t pid, pid_t group) {
    const int fd = qv::pidfd_open(pid);
    if (fd < 0) return;
    const auto st = qv::read_proc_stat(pid);
    if (st && st->group == group && qv::pidfd_answers(fd)) qv::pidfd_signal(fd, SIGKILL);
    ::close(fd);
}

}  // namespace

ForkingGroup::ForkingGroup(Parent parent, Runners runners) {
    void* memory = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    shared = new (memory) Shared;
    if (parent == Parent::ThisProcess) {
        const pid_t self = ::getpid();
        keeper = ::fork();
        if (keeper == 0) keep(shared, runners, self);
        if (keeper > 0) ::setpgid(keeper, keeper);
        return;
    }
    // The stand-in driver tells the keeper's id through a pipe, then reaps what comes back
    // to it (a subreaper, as the driver is) until it is killed.
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    const pid_t self = ::getpid();
    driver = ::fork();
    if (driver == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != self) ::_exit(0);
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        const pid_t d = ::getpid();
        const pid_t k = ::fork();
        if (k == 0) keep(shared, runners, d);
        if (k > 0) ::setpgid(k, k);
        (void)!::write(p[1], &k, sizeof k);
        for (;;)
            if (::waitpid(-1, nullptr, 0) < 0 && errno == ECHILD) ::pause();
    }
    ::close(p[1]);
    pid_t k = 0;
    if (driver > 0 && ::read(p[0], &k, sizeof k) == static_cast<ssize_t>(sizeof k) && k > 0) keeper = k;
    ::close(p[0]);
    // Leading its group before it is named.
    if (keeper > 0 && !wait_until([&] { return ::getpgid(keeper) == keeper; })) keeper = 0;
}

ForkingGroup::~ForkingGroup() {
    if (shared) shared->quit.store(true);
    if (driver > 0) {
        // The keeper kills its group as the driver dies; whatever ran on without it (a test
        // that failed) ends by itself (a chain) or is killed through the group's proof, taken
        // while the driver still vouches for its keeper. Never by the ids a listing of the
        // number finds: once the group is reaped, the number may be another's at once (a test
        // beside that starts processes at chosen numbers), and the kill would reach that one.
        const auto group = keeper > 0 ? qv::OwnedGroup::adopt(keeper, driver) : nullptr;
        ::kill(driver, SIGKILL);
        ::waitpid(driver, nullptr, 0);
        if (group)
            wait_until([&] {
                group->signal(SIGKILL);
                return !group->alive();
            });
    } else if (keeper > 0) {
        // The runners first, so that the keeper reaps them, then the keeper. Held still by a
        // stop to the whole group, the runners fork no more, but a child of a fork that was
        // under way comes stopped after the listing that killed its parent.
        ::kill(-keeper, SIGSTOP);
        ::kill(keeper, SIGCONT);
        wait_until([&] {
            const auto left = members();
            for (const qv::GroupMember& m : left) kill_member(m.pid, keeper);
            return left.empty();
        });
        ::kill(-keeper, SIGKILL);
        ::waitpid(keeper, nullptr, 0);
    }
    if (shared) ::munmap(shared, sizeof(Shared));
}

std::vector<qv::GroupMember> ForkingGroup::members() const {
    std::vector<qv::GroupMember> out;
    for (const qv::GroupMember& m : qv::list_group(keeper))
        if (m.pid != keeper && m.state != 'Z' && m.state != 'X') out.push_back(m);
    return out;
}

}  // namespace vornd_test
