// The guard program driven directly: what it is told on its input decides which real
// processes it ends when that input ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "forking_group.h"
#include "proc_helpers.h"
#include "qvsys/owned_group.h"
#include "qvtest/group_standin.h"
#include "qvtest/pid_reuse.h"
#include "qvtest/support.h"

using namespace std::chrono_literals;
using vornd_test::running;

namespace {

// `sleep 600` in a session (and group) of its own, as an unrelated program runs;
// killed and reaped at the end of the scope.
class Sleeper {
public:
    Sleeper() {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setsid();
            ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // A group target reaches the sleeper only once it leads its own group: until
        // then the guard would take the target for gone and forget it.
        for (int i = 0; pid_ > 0 && i < 500 && ::getpgid(pid_) != pid_; ++i) std::this_thread::sleep_for(10ms);
    }
    ~Sleeper() {
        if (pid_ <= 0) return;  // kill(-1) would reach every process
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

// The guard with a pipe for its input, in a group of its own as the daemon starts it.
class GuardProcess {
public:
    GuardProcess() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        const std::string program = qvtest::program("vornd-guard").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::dup2(fds[0], 0);
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[0]);
        if (pid_ < 0) throw std::runtime_error("fork");
        input_ = fds[1];
    }
    ~GuardProcess() {
        if (input_ >= 0) ::close(input_);
        if (pid_ <= 0) return;  // ended already (or never started): kill(-1) would reach every process
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    void write(const std::string& text) {
        ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Whether the guard has read and applied all it was given: nothing is left in its pipe
    // and it waits in poll for more (it reads only once poll returns, and polls again only
    // after applying what it read).
    bool waits_for_input() const {
        int left = -1;
        if (::ioctl(input_, FIONREAD, &left) != 0 || left != 0) return false;
        const std::string call = qvtest::proc_file_text("/proc/" + std::to_string(pid_) + "/syscall");
        return call.rfind(std::to_string(SYS_poll) + " ", 0) == 0;
    }
    // Ends the input, as the daemon's end does, and waits (bounded) for the guard to act
    // and exit; how it ended is kept in `how` (for a failure's message).
    bool end() {
        ::close(input_);
        input_ = -1;
        for (int i = 0; i < 1000; ++i) {
            int st;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                how = WIFEXITED(st) ? "exit status " + std::to_string(WEXITSTATUS(st))
                                    : "signal " + std::to_string(WTERMSIG(st));
                return WIFEXITED(st) && WEXITSTATUS(st) == 0;
            }
            std::this_thread::sleep_for(10ms);
        }
        how = "still running";
        return false;
    }
    std::string how;

private:
    pid_t pid_ = -1;
    int input_ = -1;
};

std::string replaced_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

// Each case is written in parts ("|" parts the writes; $G is the sleeper's group as a
// target, $P its process id); then the input ends. Forgets are applied in the order they
// come, before the end is acted on, whatever the writes split.
TEST(Guard, EndsWhatIsListedAndLeavesWhatWasForgotten) {
    struct Case {
        const char* input;
        bool ended;
    };
    const Case cases[] = {
        {"add $G\n", true},
        {"add $P\n", true},
        {"add $G\nforget $G\n", false},
        {"add $P\nforget $P\n", false},
        {"add $G\n|forg|et $G\n", false},
        {"forget $G\nadd $G\n", true},
        {"add $G\nadd $P\nforget $G\n", true},
        // Lines that are not ours change nothing, and the next line is read again.
        {"add $G\nforget  $G\nforget $G7\nforget +$G\nforget $G \nforget\nremove $G\n", true},
        {"add $G\nforget $G\nadd\nadd x$G\n", false},
        {"nonsense\nadd $G\n", true},
        {"add $G\nforget $P0000000000000000\n", true},
        // A line far longer than any of ours is skipped up to its line feed, however
        // it is split.
        {"add $G\nforget $G", true},
        {"$LONG|$LONG\nadd $G\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        Sleeper sleeper;
        ASSERT_GT(sleeper.pid(), 0);
        GuardProcess guard;
        std::string text = replaced_all(c.input, "$G", std::to_string(-sleeper.pid()));
        text = replaced_all(text, "$P", std::to_string(sleeper.pid()));
        text = replaced_all(text, "$LONG", std::string(100000, 'x'));
        for (std::size_t at = 0;;) {
            const std::size_t bar = text.find('|', at);
            guard.write(text.substr(at, bar - at));
            if (bar == std::string::npos) break;
            std::this_thread::sleep_for(20ms);  // so the guard reads each part on its own
            at = bar + 1;
        }
        ASSERT_TRUE(guard.end()) << guard.how;
        // SIGKILL takes effect a moment after it is sent: an ended sleeper is waited for.
        if (c.ended)
            EXPECT_TRUE(vornd_test::wait_until([&] { return !running(sleeper.pid()); }));
        else
            EXPECT_TRUE(running(sleeper.pid()));
    }
}

// A group named "group G D" is held only once the guard proves it for itself: D a child
// of the guard's parent (here this test, as the daemon is), G led by a child of D's, or,
// its leader gone, holding children of D's. It is ended with the rest once the input
// ends, unless forgotten; and never by its number: a group whose processes were all
// killed and reaped, its number since taken by an unrelated group, is not reached.
TEST(Guard, EndsAGroupItProvedAndNothingThatTookItsNumber) {
    QVTEST_IN_OWN_PID_NAMESPACE();
    enum class Before { Nothing, KeeperKilled, KeeperKilledAfter, NumberTaken };
    const struct {
        const char* name;
        const char* input;  // $K the keeper (the group's number), $D the driver, $E the engine
        Before before;
        bool ended;
    } rows[] = {
        {"led by a child of the driver's", "group $K $D\n", Before::Nothing, true},
        {"forgotten", "group $K $D\nforget -$K\n", Before::Nothing, false},
        {"another parent named", "group $K $E\n", Before::Nothing, false},
        {"a process that leads no group", "group $E $D\n", Before::Nothing, false},
        {"a driver not the daemon's child", "group $K $T\n", Before::Nothing, false},
        {"not a line of ours", "group $K\ngroup $K $D $D\ngroup -$K $D\n", Before::Nothing, false},
        {"its keeper killed before it was named", "group $K $D\n", Before::KeeperKilled, true},
        {"its keeper killed after it was named", "group $K $D\n", Before::KeeperKilledAfter, true},
        {"its number taken by another group", "group $K $D\n", Before::NumberTaken, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const bool ran = qvtest::until_set_up([&](qvtest::Attempt& at) {
            qvtest::StandInGroup g;
            ASSERT_TRUE(g.started());
            // Told ended by the processes themselves: once the driver reaps the engine, its
            // number may be another's (a case below gives the keeper's to another group at
            // once), and would show that one running.
            const qvtest::Watched engine(g.engine), keeper(g.keeper);
            ASSERT_TRUE(engine.taken() && keeper.taken());
            GuardProcess guard;
            std::string text = replaced_all(row.input, "$K", std::to_string(g.keeper));
            text = replaced_all(text, "$D", std::to_string(g.driver));
            text = replaced_all(text, "$E", std::to_string(g.engine));
            text = replaced_all(text, "$T", std::to_string(::getpid()));
            if (row.before == Before::NumberTaken && !qvtest::approach_pid(g.keeper)) return at.not_near(g.keeper);
            if (row.before == Before::KeeperKilled) {
                ASSERT_TRUE(g.kill_keeper());
            }
            guard.write(text);
            pid_t stranger = -1;
            if (row.before == Before::KeeperKilledAfter || row.before == Before::NumberTaken) {
                ASSERT_TRUE(vornd_test::wait_until([&] { return guard.waits_for_input(); }));
            }
            if (row.before == Before::KeeperKilledAfter) {
                ASSERT_TRUE(g.kill_keeper());
            }
            std::optional<qvtest::GroupAt> stranger_at;
            if (row.before == Before::NumberTaken) {
                ASSERT_TRUE(g.kill_group());
                stranger = stranger_at.emplace(g.keeper).pid();
                if (stranger < 0) return at.taken_first(g.keeper);
                ASSERT_TRUE(vornd_test::wait_until([&] { return qvtest::group_started(stranger); }));
            }
            ASSERT_TRUE(guard.end()) << guard.how;
            if (row.before == Before::NumberTaken) {
                // The guard has exited: whatever it sent has landed.
                const auto members = qv::list_group(stranger);
                EXPECT_EQ(members.size(), 2u) << "a process of the group at the number was killed";
                for (const auto& m : members) EXPECT_NE(m.state, 'T') << "process " << m.pid << " stopped";
            } else if (row.ended) {
                EXPECT_TRUE(engine.ended(10s));
            } else {
                EXPECT_FALSE(engine.ended());
                if (row.before == Before::Nothing) {
                    EXPECT_FALSE(keeper.ended());
                }
            }
        });
        if (!ran) return;
    }
}

// A group whose processes fork as the guard kills it, as the engine forks its snapshots,
// and that nothing but SIGKILL ends: the guard's one SIGKILL reaches the fork in progress
// too, so nothing of the group runs on once the guard has exited; whether the kernel
// signals the group through its leader's pidfd or, before Linux 6.9 (played by the
// old-kernel stand-in), the guard holds it member by member.
TEST(Guard, EndsAGroupThatForksAsItIsKilled) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        vornd_test::ForkingGroup g(vornd_test::ForkingGroup::Parent::ADriver,
                                   vornd_test::ForkingGroup::Runners::AChainDeafToSigterm);
        ASSERT_TRUE(g.started());
        const int before = g.forks_made();
        ASSERT_TRUE(vornd_test::wait_until([&] { return g.forks_made() >= before + 10; })) << "the runners do not fork";
        GuardProcess guard;
        guard.write("group " + std::to_string(g.keeper) + " " + std::to_string(g.driver) + "\n");
        ASSERT_TRUE(vornd_test::wait_until([&] { return guard.waits_for_input(); }));
        ASSERT_TRUE(guard.end()) << guard.how;
        // The guard has exited: its SIGKILL has landed. A survivor forks on, and a listing
        // of the group may miss it as it does; the kernel's own probe of the group does not
        // (signal 0; its number is the group's while any of it is left, zombies included,
        // which the driver reaps).
        EXPECT_TRUE(vornd_test::wait_until([&] { return ::kill(-g.keeper, 0) != 0 && errno == ESRCH; }))
            << "a process of the group runs on";
    }
}
