// Stopping a process group whose processes fork as they are stopped, as the preview
// engine forks its snapshots: the child of a fork is the one that runs on.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>

#include "killswitch.h"
#include "proc_helpers.h"

using namespace vornd::auth;

namespace {

constexpr int kForkCap = 400;

long now_us() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000L + t.tv_nsec / 1000;
}

// A runner of the group: works for a moment, forks, and its child runs on while the parent
// waits, as a snapshot does; after kForkCap forks in all the last one works without end.
// Only async-signal-safe calls: the test process may have threads.
[[noreturn]] void run_on(std::atomic<int>* forks) {
    for (;;) {
        for (const long until = now_us() + 200; now_us() < until;) {
        }
        if (forks->load() >= kForkCap) continue;
        const pid_t child = ::fork();
        if (child == 0) {
            forks->fetch_add(1);
            continue;
        }
        if (child > 0)
            for (;;) ::pause();
    }
}

// The group: a keeper that leads it (the process spared, as the driver is) and reaps what
// ends below it, and its runners.
struct ForkingGroup {
    std::atomic<int>* forks = nullptr;
    pid_t keeper = -1;

    ForkingGroup() {
        void* shared =
            ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) return;
        forks = new (shared) std::atomic<int>(0);
        keeper = ::fork();
        if (keeper != 0) {
            if (keeper > 0) ::setpgid(keeper, keeper);
            return;
        }
        ::setpgid(0, 0);
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        // A test process that is killed takes the group with it.
        ::signal(SIGUSR1, [](int) { ::kill(0, SIGKILL); });
        ::prctl(PR_SET_PDEATHSIG, SIGUSR1);
        if (::getppid() == 1) ::kill(0, SIGKILL);
        if (::fork() == 0) run_on(forks);
        for (;;)
            if (::waitpid(-1, nullptr, 0) < 0 && errno == ECHILD) ::usleep(1000);
    }
    ~ForkingGroup() {
        if (keeper > 0) {
            // The runners first, so that the keeper reaps them, then the keeper. Held still
            // by a stop to the whole group, the runners fork no more, but a child of a fork
            // that was under way comes stopped after the listing that killed its parent.
            ::kill(-keeper, SIGSTOP);
            ::kill(keeper, SIGCONT);
            vornd_test::wait_until([&] {
                const auto left = members();
                for (const GroupMember& m : left) ::kill(m.pid, SIGKILL);
                return left.empty();
            });
            ::kill(-keeper, SIGKILL);
            ::waitpid(keeper, nullptr, 0);
        }
        if (forks) ::munmap(forks, sizeof(std::atomic<int>));
    }

    // The group's processes but the keeper that have not ended.
    std::vector<GroupMember> members() const {
        std::vector<GroupMember> out;
        for (const GroupMember& m : group_members(keeper))
            if (m.pid != keeper && m.state != 'Z' && m.state != 'X') out.push_back(m);
        return out;
    }
};

// Both ways the daemon stops a group: by the number of a group its own child leads (the
// driver's), and through the proof of one it adopted (the engine's: the kernel's stop to
// the group the leader's pidfd names reaches a fork in progress as kill(-number) does).
TEST(StopGroup, EveryProcessButTheSparedOneStaysStoppedHoweverManyForkAsTheyAreStopped) {
    for (const bool adopted : {false, true}) {
        SCOPED_TRACE(adopted ? "a group adopted" : "by its number");
        ForkingGroup g;
        ASSERT_GT(g.keeper, 0);
        const auto held = adopted ? qv::OwnedGroup::adopt(g.keeper, ::getpid()) : nullptr;
        if (adopted) {
            ASSERT_TRUE(held);
            if (held->by_member()) GTEST_SKIP() << "the kernel signals no group through a pidfd (before 6.9)";
        }
        // Stopped and let go on a few times: each stop meets the runners in the middle of forking.
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            const int before = g.forks->load();
            ASSERT_TRUE(vornd_test::wait_until([&] { return g.forks->load() >= before + 10; }))
                << "the runners do not fork";
            ASSERT_LT(g.forks->load(), kForkCap - 50) << "the runners forked their last before the stop";

            const std::size_t n = held ? stop_group_but_leader(*held) : stop_group_but(g.keeper, g.keeper);

            // Each shows stopped once it next runs.
            std::vector<GroupMember> members;
            EXPECT_TRUE(vornd_test::wait_until([&] {
                members = g.members();
                return std::all_of(members.begin(), members.end(), [](const GroupMember& m) { return m.state == 'T'; });
            })) << "a process of the group runs on";
            for (const GroupMember& m : members) EXPECT_EQ(m.state, 'T') << "process " << m.pid;
            EXPECT_LE(n, members.size());
            EXPECT_GT(n, 0u);
            const auto all = group_members(g.keeper);
            const auto keeper =
                std::find_if(all.begin(), all.end(), [&](const GroupMember& m) { return m.pid == g.keeper; });
            ASSERT_NE(keeper, all.end());
            EXPECT_NE(keeper->state, 'T') << "the spared process is stopped";
            const int stopped_at = g.forks->load();
            ::usleep(20000);
            EXPECT_EQ(g.forks->load(), stopped_at) << "a runner forked on after the stop";

            // One SIGCONT to the group lets every one of them go on.
            if (held)
                held->signal(SIGCONT);
            else
                kill_group(g.keeper, SIGCONT);
            EXPECT_TRUE(vornd_test::wait_until([&] {
                const auto now = g.members();
                return std::none_of(now.begin(), now.end(), [](const GroupMember& m) { return m.state == 'T'; });
            }));
        }
    }
}

}  // namespace
