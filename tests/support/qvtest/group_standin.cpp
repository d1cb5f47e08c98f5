#include "group_standin.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

namespace qvtest {

namespace {

// In a forked child of a process that may run threads: system calls only.
[[noreturn]] void sleep_in_group(pid_t group) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setpgid(0, group);
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
}

// Polls `done` every 5 ms for up to 10 s.
bool within_10s(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

StandInGroup::StandInGroup() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    driver = ::fork();
    if (driver == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const pid_t k = ::fork();
        if (k == 0) sleep_in_group(0);
        ::setpgid(k, k);
        const pid_t e = k > 0 ? ::fork() : -1;
        if (e == 0) sleep_in_group(k);
        if (e > 0) ::setpgid(e, k);
        const pid_t both[2] = {k, e};
        (void)!::write(p[1], both, sizeof both);
        for (;;)
            if (::waitpid(-1, nullptr, 0) < 0 && errno == ECHILD) ::pause();
    }
    ::close(p[1]);
    pid_t both[2] = {0, 0};
    const bool told = driver > 0 && ::read(p[0], both, sizeof both) == static_cast<ssize_t>(sizeof both);
    ::close(p[0]);
    if (!told || both[0] <= 0 || both[1] <= 0) return;
    keeper = both[0];
    engine = both[1];
    // Both run `sleep` in the keeper's group.
    if (!within_10s([&] { return group_started(keeper); })) {
        keeper = engine = 0;
        return;
    }
    keeper_reaped_.emplace(std::vector<pid_t>{keeper});
    engine_reaped_.emplace(std::vector<pid_t>{engine});
}

StandInGroup::~StandInGroup() {
    // The keeper and the engine die with the driver (their parent-death signal): never
    // signalled by number here, which a test may have handed to another process.
    if (driver > 0) {
        ::kill(driver, SIGKILL);
        ::waitpid(driver, nullptr, 0);
    }
}

bool StandInGroup::kill_keeper() {
    ::kill(keeper, SIGKILL);
    return within_10s([&] { return keeper_reaped_->all(); });
}

bool StandInGroup::kill_group() {
    ::kill(-keeper, SIGKILL);
    return within_10s([&] { return keeper_reaped_->all() && engine_reaped_->all(); });
}

}  // namespace qvtest
