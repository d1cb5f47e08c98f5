// Starting processes and threads, the kill switch and the group reaper, against real
// child processes (/bin/sh scripts) and a manual clock for the retry timings.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "clock.h"
#include "killswitch.h"
#include "log_capture.h"
#include "proc_helpers.h"
#include "qvtest/group_standin.h"
#include "qvtest/support.h"
#include "reap.h"
#include "spawn.h"

using namespace vornd;
using namespace std::chrono_literals;
using vornd_test::running;
namespace fs = std::filesystem;

namespace {

spawn::Command sh(const std::string& script) {
    spawn::Command c("/bin/sh");
    c.arg("-c").arg(script);
    return c;
}

}  // namespace

TEST(Spawn, ReadsStdoutAndStderrConcurrently) {
    // 1 MiB on stderr before anything on stdout: reading one pipe after the other would
    // leave the child blocked on a full stderr pipe.
    auto cmd = sh("head -c 1048576 /dev/zero >&2; printf out; echo \"$VORN_T_A|${VORN_T_B-unset}|$PWD\"");
    qvtest::TempDir dir;
    cmd.env("VORN_T_A", "a").env("VORN_T_B", "b").env_remove("VORN_T_B").current_dir(dir.path());
    cmd.std_out(spawn::Stdio::piped()).std_err(spawn::Stdio::piped()).std_in(spawn::Stdio::null());
    auto child = spawn::command(cmd);
    ASSERT_TRUE(child) << child.error().report();
    auto out = spawn::wait_with_output(*child);
    ASSERT_TRUE(out) << out.error().report();
    EXPECT_EQ(out->err.size(), 1048576u);
    EXPECT_EQ(out->out, "outa|unset|" + std::filesystem::canonical(dir.path()).string() + "\n");
    EXPECT_TRUE(out->status.success());
}

TEST(Spawn, OwnProcessGroupAndDefaultSignals) {
    // The test process ignores SIGINT and blocks SIGTERM; the child must have neither.
    struct sigaction ign{}, old{};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ign, &old);
    sigset_t block, oldmask;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &block, &oldmask);

    auto cmd = sh("echo $$ $(ps -o pgid= -p $$); kill -INT $$; echo survived");
    cmd.process_group(0).std_out(spawn::Stdio::piped());
    auto child = spawn::command(cmd);
    ::sigaction(SIGINT, &old, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &oldmask, nullptr);
    ASSERT_TRUE(child);
    auto out = spawn::wait_with_output(*child);
    ASSERT_TRUE(out);
    std::istringstream in(out->out);
    long pid = 0, pgid = 0;
    in >> pid >> pgid;
    EXPECT_EQ(pid, child->id());
    EXPECT_EQ(pgid, child->id());
    EXPECT_EQ(out->out.find("survived"), std::string::npos);
    EXPECT_EQ(out->status.signal(), SIGINT);
    EXPECT_FALSE(out->status.code());
}

// Children ask to die with their parent, and the kernel takes the forking thread for
// the parent: a child started from a worker thread that has ended since must run on.
TEST(Spawn, AChildOutlivesTheThreadThatStartedIt) {
    std::optional<spawn::Child> child;
    std::thread([&] {
        auto c = spawn::command(sh("exec sleep 30"));
        ASSERT_TRUE(c) << c.error().report();
        child.emplace(std::move(c).value());
    }).join();
    ASSERT_TRUE(child);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(running(child->id()));
    ASSERT_TRUE(child->kill(SIGKILL));
    auto st = child->wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal(), SIGKILL);
}

TEST(Spawn, ExitStatusIsCachedOnceReaped) {
    auto child = spawn::command(sh("exit 3"));
    ASSERT_TRUE(child);
    auto a = child->wait();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->code(), 3);
    auto b = child->wait();  // the system no longer knows the child; the cache does
    ASSERT_TRUE(b);
    EXPECT_EQ(b->code(), 3);
    auto c = child->try_wait();
    ASSERT_TRUE(c && *c);
    EXPECT_EQ((*c)->code(), 3);
    EXPECT_TRUE(child->kill());  // a reaped child is never signalled again
}

bool listed(pid_t target) {
    const auto targets = spawn::detail::guarded_targets();
    return std::find(targets.begin(), targets.end(), target) != targets.end();
}

// A child goes on the guard's list as it starts (its group when it leads one, a child
// joining another's group not at all) and off it by the wait that reaps it, whichever
// wait that is; a wait that finds it running leaves it there.
TEST(SpawnGuard, AChildIsListedUntilTheWaitThatReapsIt) {
    auto leader = spawn::command(sh("exec sleep 30").process_group(0));
    ASSERT_TRUE(leader) << leader.error().report();
    const pid_t group = leader->id();
    struct Case {
        const char* name;
        std::optional<pid_t> pgroup;
        std::function<bool(spawn::Child&)> reap;  // false when the wait failed
    };
    const Case cases[] = {
        {"own group, polled", 0,
         [](spawn::Child& c) {
             for (int i = 0; i < 500; ++i) {
                 auto st = c.try_wait();
                 if (!st) return false;
                 if (*st) return true;
                 std::this_thread::sleep_for(10ms);
             }
             return false;
         }},
        {"own group, waited", 0, [](spawn::Child& c) { return bool(c.wait()); }},
        {"no group of its own, output read", std::nullopt,
         [](spawn::Child& c) { return bool(spawn::wait_with_output(c)); }},
        {"joins a group", group, [](spawn::Child& c) { return bool(c.wait()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cmd = sh("read line");  // ends when its input does
        cmd.std_in(spawn::Stdio::piped());
        if (c.pgroup) cmd.process_group(*c.pgroup);
        auto child = spawn::command(cmd);
        ASSERT_TRUE(child) << child.error().report();
        const pid_t target = c.pgroup == 0 ? -child->id() : child->id();
        EXPECT_EQ(listed(target), c.pgroup != group);
        auto polled = child->try_wait();
        ASSERT_TRUE(polled && !*polled);
        EXPECT_EQ(listed(target), c.pgroup != group) << "still running, still listed";
        child->stdin_pipe().reset();
        ASSERT_TRUE(c.reap(*child));
        EXPECT_FALSE(listed(target));
    }
    EXPECT_TRUE(listed(-group));
    ASSERT_TRUE(leader->kill(SIGKILL));
    ASSERT_TRUE(leader->wait());
    EXPECT_FALSE(listed(-group));
}

// The guard is told to forget a child while the child's zombie still holds its number
// (and its group's), by every wait that reaps it: once reaped, the number may come round
// for another program at once, and a guard still listing it would end that one.
TEST(SpawnGuard, AForgetIsSentWhileTheZombieHoldsTheNumber) {
    struct Forget {
        pid_t target;
        bool zombie_held;  // the child (|target|) was still ours to reap
    };
    static std::vector<Forget> forgets;
    spawn::detail::set_forget_hook([](pid_t target) {
        siginfo_t info{};
        const pid_t pid = target < 0 ? -target : target;
        const bool held =
            ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid == pid;
        forgets.push_back({target, held});
    });
    struct Case {
        const char* name;
        bool own_group;
        std::function<bool(spawn::Child&)> reap;  // false when the wait failed
    };
    const Case cases[] = {
        {"polled", true,
         [](spawn::Child& c) {
             return qvtest::eventually([&] {
                        auto st = c.try_wait();
                        return !st || *st;
                    }) &&
                    c.cached_status();
         }},
        {"waited", true, [](spawn::Child& c) { return bool(c.wait()); }},
        {"output read", false, [](spawn::Child& c) { return bool(spawn::wait_with_output(c)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cmd = sh("exit 3");
        if (c.own_group) cmd.process_group(0);
        auto child = spawn::command(cmd);
        ASSERT_TRUE(child) << child.error().report();
        const pid_t target = c.own_group ? -child->id() : child->id();
        forgets.clear();
        ASSERT_TRUE(c.reap(*child));
        ASSERT_EQ(forgets.size(), 1u);
        EXPECT_EQ(forgets[0].target, target);
        EXPECT_TRUE(forgets[0].zombie_held) << "the forget came after the reap";
    }
    spawn::detail::set_forget_hook(nullptr);
}

// A child asked to sweep its group: what it left running there is dead by the time any
// wait that finds it ended returns, and already when the guard is told to forget it, and
// its zombie holds the group's number all the while.
TEST(SpawnGuard, TheGroupIsSweptAsItsLeaderIsFoundEndedBeforeTheGuardForgetsIt) {
    struct Forget {
        bool member_running;
        bool zombie_held;
    };
    static std::vector<Forget> forgets;
    static pid_t member = 0;
    spawn::detail::set_forget_hook([](pid_t target) {
        siginfo_t info{};
        const bool held = ::waitid(P_PID, static_cast<id_t>(-target), &info, WEXITED | WNOWAIT | WNOHANG) == 0 &&
                          info.si_pid == -target;
        forgets.push_back({running(member), held});
    });
    struct Case {
        const char* name;
        std::function<bool(spawn::Child&)> reap;  // false when the wait failed
    };
    const Case cases[] = {
        {"polled",
         [](spawn::Child& c) {
             return qvtest::eventually([&] {
                        auto st = c.try_wait();
                        return !st || *st;
                    }) &&
                    c.cached_status();
         }},
        {"waited", [](spawn::Child& c) { return bool(c.wait()); }},
    };
    qvtest::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path pidfile = dir / (std::string(c.name) + ".pid");
        // A member that writes on, and a leader that ends when its input does.
        auto cmd =
            sh("(while :; do echo x; done) >/dev/null & echo $! > '" + pidfile.string() + "'; read line; exit 0");
        cmd.std_in(spawn::Stdio::piped()).process_group(0);
        auto child = spawn::command(cmd);
        ASSERT_TRUE(child) << child.error().report();
        child->sweep_group_when_ended(2s);
        member = vornd_test::wait_for_pidfile(pidfile);
        ASSERT_GT(member, 0);
        ASSERT_TRUE(running(member));
        forgets.clear();
        child->stdin_pipe().reset();
        ASSERT_TRUE(c.reap(*child));
        EXPECT_EQ(child->cached_status()->code(), 0);
        EXPECT_FALSE(running(member));
        ASSERT_EQ(forgets.size(), 1u);
        EXPECT_FALSE(forgets[0].member_running) << "the guard forgot the group before it was swept";
        EXPECT_TRUE(forgets[0].zombie_held);
        if (running(member)) ::kill(member, SIGKILL);
    }
    spawn::detail::set_forget_hook(nullptr);
}

// A guard killed while the daemon lives is reaped and replaced at once, not at the next
// start, and the daemon's list (which the new guard is handed) keeps every child.
TEST(SpawnGuard, AKilledGuardIsReplacedAtOnce) {
    ::signal(SIGPIPE, SIG_IGN);  // as the daemon does: a dead guard's pipe is an EPIPE
    auto child = spawn::command(sh("exec sleep 30").process_group(0));
    ASSERT_TRUE(child) << child.error().report();
    const pid_t old_guard = spawn::detail::guard_process();
    ASSERT_GT(old_guard, 0);
    ASSERT_EQ(::kill(old_guard, SIGKILL), 0);
    pid_t new_guard = 0;
    EXPECT_TRUE(qvtest::eventually([&] {
        new_guard = spawn::detail::guard_process();
        return new_guard > 0 && new_guard != old_guard &&
               qvtest::read_file("/proc/" + std::to_string(new_guard) + "/cmdline").find("vornd-guard") !=
                   std::string::npos;
    }));
    EXPECT_TRUE(qvtest::eventually([&] { return ::access(("/proc/" + std::to_string(old_guard)).c_str(), F_OK) != 0; }))
        << "the killed guard is reaped";
    EXPECT_TRUE(listed(-child->id()));
    ASSERT_TRUE(child->kill(SIGKILL));
    ASSERT_TRUE(child->wait());
}

// A group the daemon adopted stays on its list while any process of it is left, and
// leaves the list at the next change once it is gone, whatever took its number since: a
// guard that takes over is never handed it.
TEST(SpawnGuard, AnAdoptedGroupLeavesTheListOnceItIsGone) {
    qvtest::StandInGroup g;
    ASSERT_TRUE(g.started());
    auto held = qv::OwnedGroup::adopt(g.keeper, g.driver);
    ASSERT_TRUE(held);
    spawn::guard_group(held, g.driver);
    auto groups = [] { return spawn::detail::guarded_groups(); };
    auto a_change = [] {
        auto child = spawn::command(sh("exit 0"));
        ASSERT_TRUE(child) << child.error().report();
        ASSERT_TRUE(child->wait());
    };
    EXPECT_EQ(groups(), std::vector<pid_t>{g.keeper});
    ASSERT_TRUE(g.kill_keeper());
    ASSERT_NO_FATAL_FAILURE(a_change());
    EXPECT_EQ(groups(), std::vector<pid_t>{g.keeper}) << "its engine still runs";
    ASSERT_TRUE(g.kill_group());
    ASSERT_NO_FATAL_FAILURE(a_change());
    EXPECT_EQ(groups(), std::vector<pid_t>{});
}

TEST(Spawn, MissingProgramFailsAtOnceWithItsError) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = spawn::command(spawn::Command("/nonexistent/vorn-tool"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code(), ENOENT);
    // At once: from the exec error the child reports, not after a wait. The bound is
    // loose because a loaded sanitizer run takes over 100 ms to fork at all.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    auto bare = spawn::command(spawn::Command("vorn-no-such-program-anywhere"));
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().os_code(), ENOENT);
}

TEST(Spawn, KeptDescriptorStaysOpenInTheProgram) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto cmd = sh("echo kept >&" + std::to_string(fds[1]));
    cmd.keep_open(fds[1]);
    auto child = spawn::command(cmd);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait());
    ::close(fds[1]);
    char buf[16] = {};
    EXPECT_EQ(::read(fds[0], buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "kept\n");
    ::close(fds[0]);
}

// A program gets its standard streams and the descriptors kept open for it, no other: not
// one the daemon inherited without close-on-exec (an editor's file, a test runner's log),
// which would reach every program and count as what a run holds. The daemon's own
// descriptor keeps its flags.
TEST(Spawn, AProgramGetsOnlyTheDescriptorsKeptOpenForIt) {
    const struct Row {
        const char* name;
        bool close_on_exec;
        bool kept;
    } rows[] = {
        {"inherited without close-on-exec", false, false},
        {"inherited without close-on-exec, kept open", false, true},
        {"close-on-exec, kept open", true, true},
        {"close-on-exec", true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int fds[2];
        ASSERT_EQ(::pipe2(fds, row.close_on_exec ? O_CLOEXEC : 0), 0);
        const UniqueFd read_end(fds[0]), write_end(fds[1]);
        const std::string fd = std::to_string(write_end.get());
        auto cmd = sh("if [ -e /proc/$$/fd/" + fd + " ]; then echo held; else echo not held; fi");
        if (row.kept) cmd.keep_open(write_end.get());
        auto out = spawn::retry(5s, cmd);
        ASSERT_TRUE(out) << out.error().report();
        EXPECT_EQ(out->out, row.kept ? "held\n" : "not held\n");
        EXPECT_EQ(::fcntl(write_end.get(), F_GETFD) & FD_CLOEXEC, row.close_on_exec ? FD_CLOEXEC : 0);
    }
}

TEST(SpawnRetry, CommandRetryTimings) {
    struct Case {
        const char* name;
        std::vector<int> errors;  // errno of each failing attempt before success; -1 = forever
        int forever_errno;
        bool succeeds;
        std::chrono::milliseconds elapsed;
        int attempts;
    } cases[] = {
        {"would-block twice then success", {EAGAIN, EAGAIN}, 0, true, 15ms, 3},
        {"busy for 50 ms", std::vector<int>(50, ETXTBSY), 0, true, 50ms, 51},
        {"busy forever", {}, ETXTBSY, false, 200ms, 201},
        {"would-block forever", {}, EAGAIN, false, 1915ms, 15},
        {"other error", {}, ENOENT, false, 0ms, 1},
    };
    for (const auto& c : cases) {
        ManualClock clock;
        auto start = clock.now();
        int attempts = 0;
        auto r = spawn::command_with(
            [&]() -> Result<spawn::Child> {
                int i = attempts++;
                if (c.forever_errno) return Error::os(c.forever_errno);
                if (i < static_cast<int>(c.errors.size())) return Error::os(c.errors[i]);
                return spawn::Child(-1, {}, {}, {});
            },
            clock);
        EXPECT_EQ(r.ok(), c.succeeds) << c.name;
        EXPECT_EQ(clock.now() - start, c.elapsed) << c.name;
        EXPECT_EQ(attempts, c.attempts) << c.name;
        if (!c.succeeds && c.forever_errno) {
            EXPECT_EQ(r.error().os_code(), c.forever_errno) << c.name;
        }
    }
}

TEST(SpawnRetry, RunToCompletionKeepsNonZeroExitAndRetriesOnlyWouldBlock) {
    auto out = spawn::retry(2s, sh("echo o; echo e >&2; exit 4"));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status.code(), 4);
    EXPECT_EQ(out->out, "o\n");
    EXPECT_EQ(out->err, "e\n");

    ManualClock clock;
    int attempts = 0;
    auto r = spawn::retry_with(
        2s,
        [&]() -> Result<spawn::Output> {
            ++attempts;
            return Error::os(ETXTBSY);
        },
        clock);
    EXPECT_FALSE(r);
    EXPECT_EQ(attempts, 1);
}

TEST(SpawnThread, NamedThreadReturnsItsResult) {
    auto h = spawn::try_thread("vornd-raster-probe", [] {
        std::ifstream comm("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/comm");
        std::string os_name;
        std::getline(comm, os_name);
        return os_name + "|" + spawn::current_thread_name();
    });
    ASSERT_TRUE(h);
    EXPECT_EQ(h->join(), "vornd-raster-pr|vornd-raster-probe");
    EXPECT_EQ(spawn::os_thread_name("short"), "short");
}

TEST(SpawnThread, WouldBlockRetriesThenFailureReleasesTheBodyUnrun) {
    auto& starter = spawn::detail::thread_starter();
    auto saved = starter;
    int refusals = 2;
    starter = [&](std::function<void()> fn) {
        if (refusals-- > 0) throw std::system_error(EAGAIN, std::generic_category());
        return std::thread(std::move(fn));
    };
    ManualClock clock;
    auto t0 = clock.now();
    auto h = spawn::try_thread("vornd-stream", [] { return 7; }, clock);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->join(), 7);
    EXPECT_EQ(clock.now() - t0, 15ms);

    // Never able to start: the body is never run and what it holds is released.
    starter = [](std::function<void()>) -> std::thread { throw std::system_error(EAGAIN, std::generic_category()); };
    auto held = std::make_shared<int>(1);
    bool ran = false;
    auto r = spawn::try_thread("vornd-stream", [held, &ran] { ran = true; }, clock);
    EXPECT_FALSE(r);
    EXPECT_EQ(held.use_count(), 1);
    try {
        spawn::thread("vornd-auth", [] {}, clock);
        ADD_FAILURE() << "spawn::thread returned";
    } catch (const spawn::FatalError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("limit:processes: could not start thread \"vornd-auth\" within 2s: ", 0), 0u)
            << e.what();
    }
    starter = saved;
    EXPECT_FALSE(ran);
}

TEST(KillSwitch, RegisterUnregisterAndTrip) {
    auth::KillSwitch ks;
    EXPECT_EQ(ks.kill_and_wait(1s), std::optional<Clock::duration>(Clock::duration::zero()) );
    EXPECT_TRUE(ks.tripped());

    auth::KillSwitch fresh;
    EXPECT_TRUE(fresh.register_group(424242));
    EXPECT_TRUE(fresh.register_group(424243));
    EXPECT_TRUE(fresh.register_group(424242));
    fresh.unregister_group(424242);
    EXPECT_EQ(fresh.registered_groups(), std::vector<pid_t>{424243});

    // A group registered on a tripped switch is killed at once and not recorded.
    auto cmd = sh("sleep 30");
    cmd.process_group(0);
    auto child = spawn::command(cmd);
    ASSERT_TRUE(child);
    EXPECT_FALSE(ks.register_group(child->id()));
    auto st = child->wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal(), SIGKILL);
    EXPECT_TRUE(ks.registered_groups().empty());
}

TEST(Reap, KillsTheGroupIncludingGrandchildrenThenRunsTheAction) {
    qvtest::TempDir dir;
    auto pidfile = dir / "grandchild.pid";
    auto cmd = sh("sleep 30 & echo $! > '" + pidfile.string() + "'; wait");
    cmd.process_group(0);
    auto child = spawn::command(cmd);
    ASSERT_TRUE(child);
    ASSERT_TRUE(qvtest::eventually([&] {
        std::error_code ec;
        return std::filesystem::file_size(pidfile, ec) > 2 && !ec;
    }));
    pid_t grandchild = std::stoi(qvtest::read_file(pidfile));
    ASSERT_TRUE(running(grandchild));
    pid_t pgid = child->id();

    auto before = reap::IN_FLIGHT.load();
    std::atomic<bool> done{false};
    std::atomic<bool> group_gone_at_action{false};
    reap::process_group(std::move(*child), pgid, [&] {
        group_gone_at_action = !auth::group_alive(pgid);
        done = true;
    });
    ASSERT_TRUE(qvtest::eventually([&] { return done.load(); }));
    EXPECT_TRUE(group_gone_at_action);
    EXPECT_FALSE(running(grandchild));
    EXPECT_TRUE(qvtest::eventually([&] { return reap::IN_FLIGHT.load() == before; }));
}

TEST(Reap, WithoutAThreadTheWorkRunsInline) {
    auto cmd = sh("sleep 30");
    cmd.process_group(0);
    auto child = spawn::command(cmd);
    ASSERT_TRUE(child);
    pid_t pgid = child->id();
    auto before = reap::IN_FLIGHT.load();
    bool after_ran = false;
    vornd_test::LogCapture log;
    reap::process_group_with(
        std::move(*child), pgid, [&] { after_ran = true; },
        [](std::function<void()>) -> Status { return Error::os(EAGAIN); }, 1s);
    EXPECT_TRUE(log.contains("warning no reaper thread for pgid " + std::to_string(pgid) + " (" + errno_text(EAGAIN) +
                             "); reaping inline"))
        << (log.lines().empty() ? "" : log.lines().front());
    // Inline: everything has happened when the call returns.
    EXPECT_TRUE(after_ran);
    EXPECT_FALSE(auth::group_alive(pgid));
    EXPECT_EQ(reap::IN_FLIGHT.load(), before);

    // A group that is already gone: nothing fails, the action still runs.
    bool again = false;
    reap::process_group_with(
        std::nullopt, pgid, [&] { again = true; },
        [](std::function<void()>) -> Status { return Error::os(EAGAIN); }, 1s);
    EXPECT_TRUE(again);
    EXPECT_EQ(reap::IN_FLIGHT.load(), before);
}

// The reaper empties the group before the caller's completion action runs: a member still
// in it as the reaper gets to work, after the group's first SIGKILL, is dead by the time
// the action runs. In the daemon that is a member the first SIGKILL has not ended yet; here
// it is one that joined the group after it, which that signal never reached, while the
// leader's zombie held the group's number.
TEST(Reap, AMemberStillInTheGroupWhenTheReaperRunsIsDeadBeforeTheAction) {
    auto cmd = sh("exec sleep 30");
    cmd.process_group(0);
    auto child = spawn::command(cmd);
    ASSERT_TRUE(child) << child.error().report();
    const pid_t pgid = child->id();
    const auto before = reap::IN_FLIGHT.load();
    std::function<void()> deferred;
    std::optional<spawn::Child> member;
    bool member_ran_at_action = true, group_alive_at_action = true;
    reap::process_group_with(
        std::move(*child), pgid,
        [&] {
            member_ran_at_action = running(member->id());
            group_alive_at_action = auth::group_alive(pgid);
        },
        [&](std::function<void()> body) -> Status {
            deferred = std::move(body);
            return {};
        },
        5s);
    auto join = sh("exec sleep 30");
    join.process_group(pgid);
    auto joined = spawn::command(join);
    ASSERT_TRUE(joined) << joined.error().report();
    member.emplace(std::move(*joined));
    ASSERT_TRUE(running(member->id()));
    deferred();
    EXPECT_FALSE(member_ran_at_action) << "the action ran while a member of the group was running";
    EXPECT_FALSE(group_alive_at_action);
    EXPECT_EQ(reap::IN_FLIGHT.load(), before);
    if (running(member->id())) (void)member->kill();
    (void)member->wait();
}

// What the completion action holds (the preview driver's temporary folder) goes with the
// reap before it counts as done: the close waits for the reaps in flight, then empties the
// folder that held it, and must not race a reaper still removing it.
TEST(Reap, WhatTheActionHoldsGoesBeforeTheReapCountsAsDone) {
    auto cmd = sh("sleep 30");
    cmd.process_group(0);
    auto child = spawn::command(cmd);
    ASSERT_TRUE(child);
    const pid_t pgid = child->id();
    const auto before = reap::IN_FLIGHT.load();
    std::optional<std::uint64_t> in_flight_as_dropped;
    std::shared_ptr<int> held(new int(0), [&](int* p) {
        in_flight_as_dropped = reap::IN_FLIGHT.load();
        delete p;
    });
    std::function<void()> deferred;
    bool after_ran = false;
    reap::process_group_with(
        std::move(*child), pgid, [&, held] { after_ran = *held == 0; },
        [&](std::function<void()> body) -> Status {
            deferred = std::move(body);
            return {};
        },
        1s);
    held.reset();
    EXPECT_FALSE(in_flight_as_dropped) << "the pending reaper must hold its action";
    deferred();
    EXPECT_TRUE(after_ran);
    EXPECT_EQ(in_flight_as_dropped, before + 1) << "dropped once the reap counted as done";
    EXPECT_EQ(reap::IN_FLIGHT.load(), before);
}

// A detached reaper may still be sweeping when its starter has let go of the clock
// (at process exit the static system clock is destroyed under it): the reaper reads
// only a clock it holds itself. The sanitizer build turns a borrowed one into a failure.
TEST(Reap, TheReaperKeepsTheClockAliveAfterItsStarterDropsIt) {
    auto cmd = sh("sleep 30");
    cmd.process_group(0);
    auto child = spawn::command(cmd);
    ASSERT_TRUE(child);
    pid_t pgid = child->id();
    auto before = reap::IN_FLIGHT.load();
    auto clock = std::make_shared<ManualClock>();
    std::weak_ptr<const Clock> watched = clock;
    std::function<void()> deferred;
    bool after_ran = false;
    reap::process_group_with(
        std::move(*child), pgid, [&] { after_ran = true; },
        [&](std::function<void()> body) -> Status {
            deferred = std::move(body);
            return {};
        },
        1s, clock);
    clock.reset();
    EXPECT_FALSE(watched.expired()) << "the pending reaper must own its clock";
    deferred();
    EXPECT_TRUE(after_ran);
    EXPECT_FALSE(auth::group_alive(pgid));
    EXPECT_EQ(reap::IN_FLIGHT.load(), before);
    deferred = nullptr;
    EXPECT_TRUE(watched.expired()) << "the finished reaper lets its clock go";
}
