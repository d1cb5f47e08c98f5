// A process group held by its proof, on real processes: a stand-in driver whose keeper
// leads the group and whose engine runs in it. Each case runs both ways a group is
// signalled: through its leader's pidfd with the process-group scope (where the kernel
// has it), and member by member (what a kernel before 6.9 gets).
#include "qvsys/owned_group.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "qvtest/group_standin.h"
#include "qvtest/pid_reuse.h"

namespace {

using namespace std::chrono_literals;
using qv::OwnedGroup;
using qvtest::StandInGroup;

char state_of(pid_t pid) {
    const auto st = qv::read_proc_stat(pid);
    return st ? st->state : 0;
}

// Polls `pred` every 5 ms for up to 10 s.
template <class Pred>
bool within(Pred pred) {
    for (int i = 0; i < 2000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

struct Way {
    const char* name;
    OwnedGroup::Signalling how;
};
constexpr Way kWays[] = {{"through the leader", OwnedGroup::Signalling::Detect},
                         {"member by member", OwnedGroup::Signalling::ByMember}};

// The group is taken only when the process of its number leads it and is a child of the
// parent named; another parent, a process that leads no group, or a number nobody has, is
// not taken.
TEST(OwnedGroup, IsTakenOnlyWhenItsLeaderIsAChildOfTheParentNamed) {
    StandInGroup g;
    ASSERT_TRUE(g.started());
    const struct {
        const char* name;
        pid_t group, parent;
        bool taken;
    } rows[] = {
        {"led by a child of the parent named", g.keeper, g.driver, true},
        {"another parent named", g.keeper, ::getpid(), false},
        {"a process that leads no group", g.engine, g.driver, false},
        {"a number nobody has", 4194305, g.driver, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (const Way& way : kWays) {
            SCOPED_TRACE(way.name);
            const auto held = OwnedGroup::adopt(row.group, row.parent, way.how);
            EXPECT_EQ(held != nullptr, row.taken);
            if (held) {
                EXPECT_EQ(held->members().size(), 2u);
            }
        }
    }
}

// The keeper killed and reaped (the driver reaps it), the engine runs on in the group: it
// is still stopped, continued and killed through the group held, and the group is gone
// once the engine is.
TEST(OwnedGroup, ReachesItsEngineOnceItsKeeperWasReaped) {
    for (const Way& way : kWays) {
        SCOPED_TRACE(way.name);
        StandInGroup g;
        ASSERT_TRUE(g.started());
        const auto held = OwnedGroup::adopt(g.keeper, g.driver, way.how);
        ASSERT_TRUE(held);
        ASSERT_TRUE(g.kill_keeper());
        EXPECT_FALSE(held->signal_leader(0));
        ASSERT_TRUE(held->signal(SIGSTOP));
        EXPECT_TRUE(within([&] { return state_of(g.engine) == 'T'; }));
        ASSERT_TRUE(held->signal(SIGCONT));
        EXPECT_TRUE(within([&] { return state_of(g.engine) == 'S'; }));
        ASSERT_EQ(held->members().size(), 1u);
        EXPECT_TRUE(held->alive());
        EXPECT_FALSE(held->gone());
        ASSERT_TRUE(held->signal(SIGKILL));
        EXPECT_TRUE(within([&] { return held->gone(); }));
        EXPECT_FALSE(held->alive());
        EXPECT_TRUE(held->members().empty());
        EXPECT_FALSE(held->signal(SIGKILL));
    }
}

// Where the keeper is gone already as the group is named (a guard that takes over the
// group), the group is taken through the driver's children in it.
TEST(OwnedGroup, IsTakenThroughTheParentsChildrenInItOnceItsLeaderIsGone) {
    StandInGroup g;
    ASSERT_TRUE(g.started());
    ASSERT_TRUE(g.kill_keeper());
    EXPECT_FALSE(OwnedGroup::adopt(g.keeper, g.driver));
    EXPECT_FALSE(OwnedGroup::adopt_through_children(g.keeper, ::getpid()));
    const auto held = OwnedGroup::adopt_through_children(g.keeper, g.driver);
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->by_member());
    ASSERT_TRUE(held->signal(SIGKILL));
    EXPECT_TRUE(within([&] { return held->gone(); }));
}

// The whole group killed from outside and reaped, its number taken by an unrelated group
// of two (a shell job): the group held reaches nothing, stop or kill, and counts as gone.
TEST(OwnedGroup, ReachesNothingOnceGoneWhoeverTookItsNumber) {
    for (const Way& way : kWays) {
        SCOPED_TRACE(way.name);
        StandInGroup g;
        ASSERT_TRUE(g.started());
        const auto held = OwnedGroup::adopt(g.keeper, g.driver, way.how);
        ASSERT_TRUE(held);
        if (!qvtest::approach_pid(g.keeper)) GTEST_SKIP() << "the id counter could not be brought near " << g.keeper;
        ASSERT_TRUE(g.kill_group());
        const qvtest::GroupAt stranger_at(g.keeper);
        const pid_t stranger = stranger_at.pid();
        if (stranger < 0) GTEST_SKIP() << "another process took " << g.keeper << " first";
        ASSERT_TRUE(within([&] { return qvtest::group_started(stranger); }));

        EXPECT_FALSE(held->signal(SIGSTOP));
        EXPECT_FALSE(held->signal_leader(SIGCONT));
        EXPECT_FALSE(held->signal(SIGKILL));
        EXPECT_TRUE(held->gone());
        EXPECT_FALSE(held->alive());
        EXPECT_TRUE(held->members().empty());
        // Both processes of the stranger's group run on, neither stopped (a stop would show
        // by now: a sleeping process stops at once).
        const auto members = qv::list_group(stranger);
        ASSERT_EQ(members.size(), 2u);
        for (const auto& m : members) EXPECT_NE(m.state, 'T') << "process " << m.pid;
    }
}

// What is read of a process listed in a group counts as a member's only when it was that
// group's process from before the read until after it: a number given to another process
// before the read is told by its stat (its pidfd answers), one given during the read to a
// process that even joined the group by its pidfd alone (the stat says the group).
TEST(OwnedGroup, AReadCountsAsAMembersOnlyWhileTheNumberWasThatMembers) {
    enum class Taken { Not, BeforeTheRead, DuringTheReadIntoTheGroup };
    const struct {
        const char* name;
        Taken taken;
        bool member;
    } rows[] = {
        {"the engine, as it runs on", Taken::Not, true},
        {"its number taken by a stranger before the read", Taken::BeforeTheRead, false},
        {"its number taken during the read by one that joins the group", Taken::DuringTheReadIntoTheGroup, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        StandInGroup g;
        ASSERT_TRUE(g.started());
        const pid_t listed = g.engine;
        pid_t newcomer = 0;
        // The engine ends, the driver reaps it, and a newcomer takes its number.
        auto take_number = [&](pid_t join) {
            if (!qvtest::approach_pid(listed)) return;
            const qvtest::Reaped reaped({listed});
            ::kill(listed, SIGKILL);
            if (!within([&] { return reaped.all(); })) return;
            newcomer = qvtest::start_sleeper_at(listed, join);
        };
        if (row.taken == Taken::BeforeTheRead) take_number(0);
        bool read = false;
        const bool member = qv::read_as_member(listed, g.keeper, [&] {
            if (row.taken == Taken::DuringTheReadIntoTheGroup) take_number(g.keeper);
            read = true;
        });
        if (row.taken != Taken::Not && newcomer <= 0) GTEST_SKIP() << "no newcomer could take " << listed;
        EXPECT_TRUE(read);
        EXPECT_EQ(member, row.member);
        if (row.taken == Taken::DuringTheReadIntoTheGroup) {
            const auto st = qv::read_proc_stat(newcomer);
            ASSERT_TRUE(st);
            EXPECT_EQ(st->group, g.keeper) << "the stat alone would say a member";
        }
        if (newcomer > 0) {
            ::kill(newcomer, SIGKILL);
            ::waitpid(newcomer, nullptr, 0);
        }
    }
}

// Member by member, a process that joins the group after its adoption is taken at the next
// look, so that it is still reached once the keeper is gone.
TEST(OwnedGroup, MemberByMemberTakesWhatJoinsTheGroupLater) {
    StandInGroup g;
    ASSERT_TRUE(g.started());
    const auto held = OwnedGroup::adopt(g.keeper, g.driver, OwnedGroup::Signalling::ByMember);
    ASSERT_TRUE(held);
    // A process of the engine's joins: a child of this process put in the group.
    const pid_t late = ::fork();
    if (late == 0) {
        ::setpgid(0, g.keeper);
        ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(late, 0);
    ::setpgid(late, g.keeper);
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{late};
    ASSERT_TRUE(within([&] { return qv::list_group(g.keeper).size() == 3; }));
    held->refresh();
    ASSERT_TRUE(g.kill_keeper());
    ASSERT_TRUE(held->signal(SIGSTOP));
    EXPECT_TRUE(within([&] { return state_of(late) == 'T' && state_of(g.engine) == 'T'; }));
    held->signal(SIGCONT);
}

}  // namespace

namespace {

// In a session of its own, a group whose leader's parent is gone (its processes are then
// children of a process outside the session, or of one another), as the engine's group is
// once its driver died: the kernel sends such a group SIGHUP and SIGCONT as soon as the
// last process that tied it to its session ends while one of it is stopped. Stopped member
// by member, it stays stopped; the exit status of the holder (this process's child, in that
// session) says how it went: 0 stopped, 1 not stopped, 2 not set up.
int stop_a_group_untied_from_its_session() {
    if (::setsid() < 0) return 2;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return 2;
    const pid_t parent = ::fork();
    if (parent == 0) {
        const pid_t leader = ::fork();
        if (leader == 0) {
            ::setpgid(0, 0);
            ::execl("/bin/sh", "sh", "-c", "sleep 600 & exec sleep 600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::setpgid(leader, leader);
        (void)!::write(p[1], &leader, sizeof leader);
        for (;;) ::pause();
    }
    ::close(p[1]);
    pid_t leader = 0;
    if (parent < 0 || ::read(p[0], &leader, sizeof leader) != static_cast<ssize_t>(sizeof leader)) return 2;
    const auto held = OwnedGroup::adopt(leader, parent, OwnedGroup::Signalling::ByMember);
    int status = 2;
    if (held && within([&] { return qvtest::group_started(leader); })) {
        held->refresh();
        // The parent gone and reaped, the group's processes are tied to the session no more.
        ::kill(parent, SIGKILL);
        ::waitpid(parent, nullptr, 0);
        status = 1;
        const auto stopped = [&] {
            const auto now = held->members();
            return now.size() == 2 && now[0].state == 'T' && now[1].state == 'T';
        };
        // Stopped, then stopped again once they show stopped (the kernel's SIGHUP and SIGCONT
        // go only to a group with a process stopped already): their SIGCONT would have come
        // before the stake was reaped, within the signal.
        if (held->members().size() == 2 && held->signal(SIGSTOP) && within(stopped) && held->signal(SIGSTOP) &&
            stopped())
            status = 0;
        held->signal(SIGKILL);
        within([&] { return held->gone(); });
    } else {
        ::kill(parent, SIGKILL);
        ::waitpid(parent, nullptr, 0);
    }
    return status;
}

}  // namespace

// Member by member the group is stopped by its number while a stake holds it; the stake
// leaves the group before it ends, which would otherwise undo the stop of a group that
// nothing else ties to its session.
TEST(OwnedGroup, MemberByMemberAStopHoldsInAGroupNothingElseTiesToItsSession) {
    const pid_t holder = ::fork();
    if (holder == 0) ::_exit(stop_a_group_untied_from_its_session());
    ASSERT_GT(holder, 0);
    int st = 0;
    ASSERT_EQ(::waitpid(holder, &st, 0), holder);
    ASSERT_TRUE(WIFEXITED(st));
    ASSERT_NE(WEXITSTATUS(st), 2) << "the group could not be set up";
    EXPECT_EQ(WEXITSTATUS(st), 0) << "the group was not held stopped";
}
