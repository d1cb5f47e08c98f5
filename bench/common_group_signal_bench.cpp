// The cost of one signal to a process group held member by member (qv::OwnedGroup, what a
// kernel before Linux 6.9 gets: each signal goes by the group's number while a stake of the
// holder's holds it), as the holder's resident memory grows: a daemon that holds an engine's
// group signals it at every stop and every few milliseconds of a runaway's kill sweep.
//
// There is no TeX Live program to stand against; the reference is this same signal at a small
// resident size, and the stake as it was once made, by forking the whole holder (its page
// tables copied, so that its cost grew with the holder's memory), kept here as it was. Both
// ways run interleaved on one group (a child of this process that sleeps in a group of its
// own, sent SIGCONT), first at about 10 MiB resident, then with the rest of 350 MiB touched
// (really resident). Printed: min / median / max per signal of both ways at each size, their
// ratio, and each way's ratio of 350 MiB to 10 MiB. Target: the held group's signal at
// 350 MiB costs at most twice what it costs at 10 MiB.
// QV_BENCH_SIGNALS sets the signals per way and size (default 200).
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "proc_memory.h"
#include "qvsys/owned_group.h"

namespace {

using Clock = std::chrono::steady_clock;

// The stake forked from the whole holder, for each signal, as it was made before: its own
// listing and proof of the group, the fork, the join, the proof after it, the signal by the
// number, and the stake out of the group, killed and reaped.
bool signal_with_forked_stake(pid_t group, int sig) {
    const auto listed = qv::list_group(group);
    if (listed.empty()) return false;
    sigset_t all, before;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t holder = ::getpid();
    const pid_t stake = ::fork();
    if (stake == 0) {
        ::syscall(SYS_close_range, 0u, ~0u, 0u);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != holder) ::_exit(0);
        for (;;) ::pause();
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (stake < 0) qvbench::fail("cannot fork a stake");
    bool sent = false;
    if (::setpgid(stake, group) == 0) {
        const auto st = qv::read_proc_stat(group);
        if (st && st->group == group) sent = ::kill(-group, sig) == 0;
    }
    ::setpgid(stake, ::getpgrp());
    ::kill(stake, SIGKILL);
    ::waitpid(stake, nullptr, 0);
    return sent;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Costs {
    std::vector<double> clone_stake, fork_stake;
};

// `signals` signals each way, interleaved, to the group held.
Costs measure(qv::OwnedGroup& held, int signals) {
    Costs c;
    for (int i = 0; i < signals; ++i) {
        auto start = Clock::now();
        if (!held.signal(SIGCONT)) qvbench::fail("the held group was not signalled");
        c.clone_stake.push_back(seconds_since(start));
        start = Clock::now();
        if (!signal_with_forked_stake(held.id(), SIGCONT)) qvbench::fail("the forked stake's signal was not sent");
        c.fork_stake.push_back(seconds_since(start));
    }
    return c;
}

// Touches `mb` MiB more (status_mb reads MiB), kept for the rest of the run.
void grow_resident(double mb) {
    if (mb <= 0) return;
    const auto bytes = static_cast<std::size_t>(mb * 1024 * 1024);
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) qvbench::fail("cannot map " + std::to_string(mb) + " MiB");
    std::memset(p, 0x5a, bytes);
}

}  // namespace

int main() {
    const char* env = std::getenv("QV_BENCH_SIGNALS");
    const int signals = env ? std::atoi(env) : 200;
    if (signals <= 0) qvbench::fail("QV_BENCH_SIGNALS must be a positive count");

    const pid_t member = ::fork();
    if (member == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::setpgid(0, 0);
        for (;;) ::pause();
    }
    if (member < 0) qvbench::fail("cannot start the group");
    ::setpgid(member, member);
    const auto held = qv::OwnedGroup::adopt(member, ::getpid(), qv::OwnedGroup::Signalling::ByMember);
    if (!held) qvbench::fail("the group could not be held");

    Costs at[2];
    double resident[2] = {0, 0};
    const double targets[2] = {10, 350};
    for (int i = 0; i < 2; ++i) {
        grow_resident(targets[i] - qvbench::status_mb(::getpid(), "VmRSS"));
        resident[i] = qvbench::status_mb(::getpid(), "VmRSS");
        at[i] = measure(*held, signals);
    }
    for (int i = 0; i < 2; ++i) {
        char what[80];
        std::snprintf(what, sizeof what, "one signal at %.0f MiB resident", resident[i]);
        qvbench::report(what, "clone stake", at[i].clone_stake, "fork stake", at[i].fork_stake);
    }
    const auto median = [](const std::vector<double>& v) { return qvbench::spread(v).median; };
    std::printf("ratio 350 MiB / 10 MiB (median): clone stake %.3f, fork stake %.3f\n",
                median(at[1].clone_stake) / median(at[0].clone_stake),
                median(at[1].fork_stake) / median(at[0].fork_stake));

    ::kill(member, SIGKILL);
    ::waitpid(member, nullptr, 0);
    return 0;
}
