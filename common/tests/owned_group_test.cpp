// A process group held by its proof, on real processes: a stand-in driver whose keeper
// leads the group and whose engine runs in it. Each case runs both ways a group is
// signalled: through its leader's pidfd with the process-group scope (where the kernel
// has it), and member by member (what a kernel before 6.9 gets).
#include "qvsys/owned_group.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qvtest/group_standin.h"
#include "qvtest/pid_reuse.h"
#include "qvtest/seccomp_filter.h"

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

// A child of this process's, killed and reaped at the end of the scope (none for 0).
struct KilledAndReaped {
    pid_t pid;
    ~KilledAndReaped() {
        if (pid <= 0) return;  // kill(0) would reach this process's group
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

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
    QVTEST_IN_OWN_PID_NAMESPACE();
    for (const Way& way : kWays) {
        SCOPED_TRACE(way.name);
        const bool ran = qvtest::until_set_up([&](qvtest::Attempt& at) {
            StandInGroup g;
            ASSERT_TRUE(g.started());
            const auto held = OwnedGroup::adopt(g.keeper, g.driver, way.how);
            ASSERT_TRUE(held);
            if (!qvtest::approach_pid(g.keeper)) return at.not_near(g.keeper);
            ASSERT_TRUE(g.kill_group());
            const qvtest::GroupAt stranger_at(g.keeper);
            const pid_t stranger = stranger_at.pid();
            if (stranger < 0) return at.taken_first(g.keeper);
            ASSERT_TRUE(within([&] { return qvtest::group_started(stranger); }));

            EXPECT_FALSE(held->signal(SIGSTOP));
            EXPECT_FALSE(held->signal_leader(SIGCONT));
            EXPECT_FALSE(held->signal(SIGKILL));
            EXPECT_TRUE(held->gone());
            EXPECT_FALSE(held->alive());
            EXPECT_TRUE(held->members().empty());
            // Both processes of the stranger's group run on, neither stopped (a stop would
            // show by now: a sleeping process stops at once).
            const auto members = qv::list_group(stranger);
            ASSERT_EQ(members.size(), 2u);
            for (const auto& m : members) EXPECT_NE(m.state, 'T') << "process " << m.pid;
        });
        if (!ran) return;
    }
}

// What is read of a process listed in a group counts as a member's only when it was that
// group's process from before the read until after it: a number given to another process
// before the read is told by its stat (its pidfd answers), one given during the read to a
// process that even joined the group by its pidfd alone (the stat says the group).
TEST(OwnedGroup, AReadCountsAsAMembersOnlyWhileTheNumberWasThatMembers) {
    QVTEST_IN_OWN_PID_NAMESPACE();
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
        const bool ran = qvtest::until_set_up([&](qvtest::Attempt& at) {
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
            if (row.taken != Taken::Not && newcomer <= 0)
                return at.not_set_up("no newcomer could take " + std::to_string(listed));
            const KilledAndReaped reap{newcomer};
            EXPECT_TRUE(read);
            EXPECT_EQ(member, row.member);
            if (row.taken == Taken::DuringTheReadIntoTheGroup) {
                const auto st = qv::read_proc_stat(newcomer);
                ASSERT_TRUE(st);
                EXPECT_EQ(st->group, g.keeper) << "the stat alone would say a member";
            }
        });
        if (!ran) return;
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
    const KilledAndReaped reap{late};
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

namespace {

// The signals that the lines `fields` ("SigPnd", "ShdPnd", "SigBlk" ...) of process `pid`'s
// /proc status name, as one mask (bit sig - 1 for signal sig); 0 where it cannot be read.
unsigned long long status_signals(pid_t pid, std::initializer_list<std::string_view> fields) {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE* f = std::fopen(path, "re");
    if (!f) return 0;
    unsigned long long mask = 0;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        const std::string_view text(line);
        for (std::string_view field : fields)
            if (text.starts_with(field) && text.substr(field.size()).starts_with(":"))
                mask |= std::strtoull(line + field.size() + 1, nullptr, 16);
    }
    std::fclose(f);
    return mask;
}

bool has_signal(unsigned long long mask, int sig) { return (mask >> (sig - 1)) & 1; }

// Whether `sig` is pending for process `pid`, for it alone or for all its threads: a signal
// it blocks stays there, so that whether one reached it shows the moment the sending returns.
bool pending(pid_t pid, int sig) { return has_signal(status_signals(pid, {"SigPnd", "ShdPnd"}), sig); }

// The descriptors process `pid` holds, by number (one entry naming the folder where it
// cannot be read).
std::vector<std::string> descriptors_of(pid_t pid) {
    std::vector<std::string> fds;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') fds.emplace_back(e->d_name);
        ::closedir(d);
    } else {
        fds.emplace_back("(" + dir + " unreadable)");
    }
    return fds;
}

// The look at the stake just before it joins the group, for the scope of one case.
struct StakeJoinHook {
    explicit StakeJoinHook(qv::detail::StakeJoinHook hook) { qv::detail::set_stake_join_hook(std::move(hook)); }
    ~StakeJoinHook() { qv::detail::set_stake_join_hook({}); }
    StakeJoinHook(const StakeJoinHook&) = delete;
    StakeJoinHook& operator=(const StakeJoinHook&) = delete;
};

// SIGUSR1 blocked in this thread for the scope, and so in what it starts meanwhile.
struct Usr1Blocked {
    sigset_t before{};
    Usr1Blocked() {
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        ::pthread_sigmask(SIG_BLOCK, &usr1, &before);
    }
    ~Usr1Blocked() { ::pthread_sigmask(SIG_SETMASK, &before, nullptr); }
};

// A group in a session of its own, led by this process's child; on each byte written to it
// the leader forks one more process into the group and tells its id. Both block SIGUSR1, so
// that one sent to either stays pending. Closing the leader's input ends the group: the
// leader kills and reaps what it forked, then ends, and is reaped here.
class SessionGroup {
public:
    SessionGroup() {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        const pid_t parent = ::getpid();
        Usr1Blocked usr1;
        leader_ = ::fork();
        if (leader_ == 0) {
            ::close(in[1]);
            ::close(out[0]);
            lead(parent, in[0], out[1]);
        }
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        pid_t told = 0;
        if (leader_ < 0 || ::read(output_, &told, sizeof told) != static_cast<ssize_t>(sizeof told) || told != leader_)
            leader_ = -1;
    }
    ~SessionGroup() {
        if (input_ >= 0) ::close(input_);
        if (output_ >= 0) ::close(output_);
        if (leader_ > 0) ::waitpid(leader_, nullptr, 0);
    }
    SessionGroup(const SessionGroup&) = delete;
    SessionGroup& operator=(const SessionGroup&) = delete;

    // The group's number, once its leader leads it; -1 where it could not be set up.
    pid_t leader() const { return leader_; }

    // The id of one more process forked into the group, -1 where none was.
    pid_t fork_member() {
        pid_t pid = -1;
        if (::write(input_, "+", 1) != 1 || ::read(output_, &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid))
            return -1;
        return pid;
    }

private:
    [[noreturn]] static void lead(pid_t parent, int in, int out) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent || ::setsid() < 0) ::_exit(1);
        pid_t me = ::getpid();
        (void)!::write(out, &me, sizeof me);
        pid_t forked[8] = {};
        int n = 0;
        for (char c; n < 8 && ::read(in, &c, 1) == 1;) {
            const pid_t child = ::fork();
            if (child == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                for (;;) ::pause();
            }
            forked[n++] = child;
            (void)!::write(out, &child, sizeof child);
        }
        for (int i = 0; i < n; ++i) {
            if (forked[i] <= 0) continue;
            ::kill(forked[i], SIGKILL);
            ::waitpid(forked[i], nullptr, 0);
        }
        ::_exit(0);
    }

    pid_t leader_ = -1;
    int input_ = -1, output_ = -1;
};

}  // namespace

// The whole group killed and reaped as the stake is about to join it, and its number taken
// by an unrelated group of this session: the stake joins that group, no held member is
// proven after the join, and nothing is sent by the number.
TEST(OwnedGroup, MemberByMemberNothingIsSentWhenTheGroupEndsAndItsNumberIsTakenAsTheStakeJoins) {
    QVTEST_IN_OWN_PID_NAMESPACE();
    qvtest::until_set_up([&](qvtest::Attempt& at) {
        StandInGroup g;
        ASSERT_TRUE(g.started());
        const auto held = OwnedGroup::adopt(g.keeper, g.driver, OwnedGroup::Signalling::ByMember);
        ASSERT_TRUE(held);
        if (!qvtest::approach_pid(g.keeper)) return at.not_near(g.keeper);
        pid_t stranger = -1;
        bool sent = false;
        {
            const StakeJoinHook hook([&](pid_t) {
                if (!g.kill_group()) return;
                // A group of its own at the number, in this session, blocking what it is sent.
                const Usr1Blocked usr1;
                stranger = qvtest::start_sleeper_at(g.keeper, g.keeper);
            });
            sent = held->signal(SIGUSR1);
        }
        if (stranger < 0) return at.taken_first(g.keeper);
        const KilledAndReaped reap{stranger};
        const auto st = qv::read_proc_stat(stranger);
        ASSERT_TRUE(st);
        ASSERT_EQ(st->group, g.keeper) << "the stranger does not lead a group at the number";
        EXPECT_FALSE(pending(stranger, SIGUSR1)) << "the stranger's group was signalled by the number";
        EXPECT_FALSE(sent);
        EXPECT_TRUE(held->gone());
    });
}

// A group in another session, which no stake of this process can join: each held member is
// signalled through its pidfd, and nothing by the number, so a process forked into the group
// after the listing (as the stake is about to join) is not reached while the leader is.
TEST(OwnedGroup, MemberByMemberAGroupNoStakeCanJoinIsSignalledOnlyThroughItsHeldMembers) {
    SessionGroup s;
    ASSERT_GT(s.leader(), 0) << "the group could not be set up";
    const auto held = OwnedGroup::adopt(s.leader(), ::getpid(), OwnedGroup::Signalling::ByMember);
    ASSERT_TRUE(held);
    pid_t late = -1;
    bool sent = false;
    {
        const StakeJoinHook hook([&](pid_t) { late = s.fork_member(); });
        sent = held->signal(SIGUSR1);
    }
    ASSERT_GT(late, 0);
    const auto st = qv::read_proc_stat(late);
    ASSERT_TRUE(st);
    ASSERT_EQ(st->group, s.leader());
    EXPECT_TRUE(sent);
    EXPECT_TRUE(pending(s.leader(), SIGUSR1)) << "the held leader was not signalled";
    EXPECT_FALSE(pending(late, SIGUSR1)) << "the group was signalled by its number with no stake in it";
}

namespace {

// What the holder of the case below (this process's child) tells of its stake, met just
// before it joins the group and stopped there as the group's stop would stop it.
struct StakeSeen {
    pid_t stake = 0;
    bool stopped = false;
    bool seen_by_any_wait = false;  // reported by a wait for any child of the holder's
};

// The holder: adopts the group, signals it, and at the stake's join stops the stake, tells
// what it saw through `out` and waits to be killed, holding `held_open`.
[[noreturn]] void hold_and_be_killed(pid_t group, pid_t parent, int out) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    const auto held = OwnedGroup::adopt(group, parent, OwnedGroup::Signalling::ByMember);
    if (!held) ::_exit(2);
    qv::detail::set_stake_join_hook([out](pid_t stake) {
        StakeSeen seen;
        seen.stake = stake;
        ::kill(stake, SIGSTOP);
        int st = 0;
        seen.stopped = ::waitpid(stake, &st, WUNTRACED | __WALL) == stake && WIFSTOPPED(st);
        seen.seen_by_any_wait = ::waitpid(-1, nullptr, WNOHANG | WUNTRACED) != -1 || errno != ECHILD;
        (void)!::write(out, &seen, sizeof seen);
        for (;;) ::pause();
    });
    held->signal(SIGSTOP);
    ::_exit(3);
}

// Whether `fd` turns readable (or ends) within 10 s.
bool readable_within_10s(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 10'000) == 1;
}

}  // namespace

// The stake holds none of its holder's descriptors, even stopped in the group: a pipe's
// reader sees its end as soon as the holder, its writer's only holder, is killed. The stake
// ends with it, stopped as it is, and no wait for any of the holder's children reports it.
TEST(OwnedGroup, MemberByMemberTheStakeHoldsNoDescriptorOfItsHoldersAndEndsWithIt) {
    SessionGroup s;
    ASSERT_GT(s.leader(), 0) << "the group could not be set up";
    int kept[2], told[2];
    ASSERT_EQ(::pipe2(kept, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
    // The stake, orphaned as its holder ends, is reaped here rather than left to pid 1.
    int was_subreaper = 0;
    ::prctl(PR_GET_CHILD_SUBREAPER, &was_subreaper);
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct Restore {
        int was;
        ~Restore() { ::prctl(PR_SET_CHILD_SUBREAPER, was); }
    } restore{was_subreaper};
    const pid_t parent = ::getpid();
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::close(kept[0]);
        ::close(told[0]);
        hold_and_be_killed(s.leader(), parent, told[1]);
    }
    ASSERT_GT(holder, 0);
    ::close(kept[1]);
    ::close(told[1]);
    StakeSeen seen;
    const bool got = ::read(told[0], &seen, sizeof seen) == static_cast<ssize_t>(sizeof seen);
    ::close(told[0]);
    const int stake_fd = got ? qv::pidfd_open(seen.stake) : -1;
    const std::vector<std::string> fds = got ? descriptors_of(seen.stake) : std::vector<std::string>{};
    ::kill(holder, SIGKILL);
    int st = 0;
    ASSERT_EQ(::waitpid(holder, &st, 0), holder);
    ASSERT_TRUE(got) << "the holder ended with status " << st;
    ASSERT_GE(stake_fd, 0);
    EXPECT_TRUE(seen.stopped);
    EXPECT_FALSE(seen.seen_by_any_wait);
    EXPECT_TRUE(fds.empty()) << "the stake holds " << fds.size() << " descriptors, " << fds.front() << " first";
    EXPECT_TRUE(readable_within_10s(kept[0]));
    char c;
    EXPECT_EQ(::read(kept[0], &c, 1), 0) << "the holder's writer is still open";
    ::close(kept[0]);
    // Orphaned here, it ended with its holder and is reaped.
    const bool ended = readable_within_10s(stake_fd);
    EXPECT_TRUE(ended) << "the stake outlived its holder";
    if (!ended) qv::pidfd_signal(stake_fd, SIGKILL);
    ::close(stake_fd);
    siginfo_t info{};
    EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(seen.stake), &info, WEXITED | __WALL), 0);
    EXPECT_EQ(info.si_status, SIGKILL);
}

namespace {

// Where a handler of this process's ran in another process (a stake shares this process's
// memory, and so its handlers): how often, and in which.
std::atomic<int> handled_elsewhere{0};
std::atomic<pid_t> handled_in{0};
pid_t handler_owner = 0;

void note_where_handled(int) {
    const pid_t me = ::getpid();
    if (me == handler_owner) return;
    handled_in = me;
    ++handled_elsewhere;
}

// `handler` set for `sig` for the scope, and `sig` let through this thread's mask.
struct Handled {
    int sig;
    struct sigaction before {};
    sigset_t mask_before{};
    Handled(int s, void (*handler)(int)) : sig(s) {
        struct sigaction sa {};
        sa.sa_handler = handler;
        ::sigemptyset(&sa.sa_mask);
        ::sigaction(sig, &sa, &before);
        sigset_t one;
        ::sigemptyset(&one);
        ::sigaddset(&one, sig);
        ::pthread_sigmask(SIG_UNBLOCK, &one, &mask_before);
    }
    ~Handled() {
        ::pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
        ::sigaction(sig, &before, nullptr);
    }
    Handled(const Handled&) = delete;
    Handled& operator=(const Handled&) = delete;
};

}  // namespace

// The stake blocks every signal there is, whatever its holder blocks or handles: a handler of
// the holder's would run in the stake, on its small stack, with the thread storage of the
// holder's thread, and a signal whose default ends a process would end the stake in the
// group. Each signal sent to the stake as it is about to join the group stays pending in it,
// the C library's own two real-time signals among them, which its sigfillset leaves out.
TEST(OwnedGroup, MemberByMemberTheStakeBlocksEverySignalWhateverItsHolderHandles) {
    const struct {
        const char* name;
        int sig;
    } rows[] = {
        {"one its holder handles", SIGUSR1},
        {"one its holder leaves at its default, which ends a process", SIGTERM},
        {"the C library's thread cancellation", __SIGRTMIN},
        {"the C library's set-id broadcast to its threads", __SIGRTMIN + 1},
        {"the last real-time signal", __SIGRTMAX},
    };
    SessionGroup s;
    ASSERT_GT(s.leader(), 0) << "the group could not be set up";
    const auto held = OwnedGroup::adopt(s.leader(), ::getpid(), OwnedGroup::Signalling::ByMember);
    ASSERT_TRUE(held);
    handler_owner = ::getpid();
    handled_elsewhere = 0;
    const Handled usr1(SIGUSR1, note_where_handled);
    pid_t stake = 0;
    unsigned long long blocked = 0, pending_then = 0;
    {
        const StakeJoinHook hook([&](pid_t pid) {
            stake = pid;
            for (const auto& row : rows) ::kill(pid, row.sig);
            blocked = status_signals(pid, {"SigBlk"});
            pending_then = status_signals(pid, {"SigPnd", "ShdPnd"});
        });
        held->signal(SIGUSR1);
    }
    ASSERT_GT(stake, 0) << "no stake was made";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(has_signal(blocked, row.sig)) << "signal " << row.sig << " not blocked in the stake";
        EXPECT_TRUE(has_signal(pending_then, row.sig)) << "signal " << row.sig << " did not stay pending";
    }
    EXPECT_EQ(handled_elsewhere.load(), 0) << "the holder's handler ran in process " << handled_in.load();
}

namespace {

// What the holder of the case below (this process's child) saw of its stake as it stopped
// the group.
struct StakeMet {
    bool ready = false;    // a stake said it was ready and was about to join the group
    int descriptors = -1;  // how many descriptors that stake held then
    bool sent = false;     // the stop reached the group
};

// The holder, child of `parent`: with close_range refused with `refused_with` (none for 0),
// adopts the group that a child of `leaders_parent` leads, stops it and tells what it saw
// through `out`.
[[noreturn]] void stop_with_close_range_refused(pid_t group, pid_t leaders_parent, pid_t parent, int refused_with,
                                                int out) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    if (refused_with != 0 &&
        !qvtest::install_seccomp_filter({
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(refused_with) & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        }))
        ::_exit(2);
    const auto held = OwnedGroup::adopt(group, leaders_parent, OwnedGroup::Signalling::ByMember);
    if (!held) ::_exit(2);
    StakeMet met;
    qv::detail::set_stake_join_hook([&](pid_t stake) {
        met.ready = true;
        met.descriptors = static_cast<int>(descriptors_of(stake).size());
    });
    met.sent = held->signal(SIGSTOP);
    (void)!::write(out, &met, sizeof met);
    ::_exit(0);
}

}  // namespace

// A stake that cannot leave its holder's descriptor table, where close_range is refused (by
// a sandbox's filter) or missing (a kernel before 5.9), ends without saying it is ready: it
// would hold every descriptor of its holder's while it sits in the group, stopped maybe. The
// group is then stopped through its held members. Played by a filter in the holder, this
// process's child.
TEST(OwnedGroup, MemberByMemberAStakeThatCannotLeaveItsHoldersDescriptorsJoinsNoGroup) {
    const struct {
        const char* name;
        int refused_with;  // close_range's error, 0 where it works
        bool stake_ready;
    } rows[] = {
        {"close_range there", 0, true},
        {"close_range refused by a filter", EPERM, false},
        {"a kernel before 5.9, which has no close_range", ENOSYS, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        StandInGroup g;
        ASSERT_TRUE(g.started());
        int told[2];
        ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
        const pid_t parent = ::getpid();
        const pid_t holder = ::fork();
        if (holder == 0) {
            ::close(told[0]);
            stop_with_close_range_refused(g.keeper, g.driver, parent, row.refused_with, told[1]);
        }
        ASSERT_GT(holder, 0);
        ::close(told[1]);
        StakeMet met;
        const bool got = ::read(told[0], &met, sizeof met) == static_cast<ssize_t>(sizeof met);
        ::close(told[0]);
        int st = 0;
        ASSERT_EQ(::waitpid(holder, &st, 0), holder);
        ASSERT_TRUE(got) << "the holder ended with status " << st;
        EXPECT_EQ(met.ready, row.stake_ready);
        if (met.ready) {
            EXPECT_EQ(met.descriptors, 0) << "the stake said it was ready holding its holder's descriptors";
        }
        EXPECT_TRUE(met.sent);
        EXPECT_TRUE(within([&] { return state_of(g.keeper) == 'T' && state_of(g.engine) == 'T'; }))
            << "the group was not stopped";
    }
}
