// Stopping a process group whose processes fork as they are stopped, as the preview
// engine forks its snapshots: the child of a fork is the one that runs on.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "forking_group.h"
#include "killswitch.h"
#include "proc_helpers.h"

using namespace vornd::auth;

namespace {

using vornd_test::ForkingGroup;

// Every way the daemon stops a group: by the number of a group its own child leads (the
// driver's), and through the proof of one it adopted (the engine's), as the kernel allows:
// the kernel's stop to the group the leader's pidfd names, or, before Linux 6.9, a stop by
// the number while a stake holds it for the group; each reaches a fork in progress.
TEST(StopGroup, EveryProcessButTheSparedOneStaysStoppedHoweverManyForkAsTheyAreStopped) {
    const struct {
        const char* name;
        bool adopted;
        qv::OwnedGroup::Signalling how;
    } ways[] = {
        {"by its number", false, qv::OwnedGroup::Signalling::Detect},
        {"adopted, as the kernel allows", true, qv::OwnedGroup::Signalling::Detect},
        {"adopted, held member by member", true, qv::OwnedGroup::Signalling::ByMember},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        ForkingGroup g;
        ASSERT_TRUE(g.started());
        const auto held = way.adopted ? qv::OwnedGroup::adopt(g.keeper, ::getpid(), way.how) : nullptr;
        if (way.adopted) {
            ASSERT_TRUE(held);
            // Played by the old-kernel stand-in, the kernel has no process-group scope.
            if (std::getenv("VORN_FAKE_OLD_KERNEL")) {
                EXPECT_TRUE(held->by_member());
            }
        }
        // Stopped and let go on a few times: each stop meets the runners in the middle of forking.
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            const int before = g.forks_made();
            ASSERT_TRUE(vornd_test::wait_until([&] { return g.forks_made() >= before + 10; }))
                << "the runners do not fork";
            ASSERT_LT(g.forks_made(), ForkingGroup::kForkCap - 50) << "the runners forked their last before the stop";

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
            const int stopped_at = g.forks_made();
            ::usleep(20000);
            EXPECT_EQ(g.forks_made(), stopped_at) << "a runner forked on after the stop";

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
