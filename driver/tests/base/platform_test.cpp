#include "platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform_internal.h"
#include "qvsys/owned_group.h"
#include "qvtest/small_volume.h"
#include "qvtest/support.h"

namespace {

// Set in a forked driver: every process group move of it and of the keepers it starts
// is refused, as a sandbox that denies process groups would refuse them.
bool refuse_group_moves = false;

// Shared with the forks of the test that arms it: whatever moves itself into a group
// other than its own is held there until the test has swept that group, so the sweep
// lands at the worst moment for it.
struct SweepAfterJoin {
    std::atomic<pid_t> joined{0};  // the group something stepped into; 0 until then
    std::atomic<bool> swept{false};
};
SweepAfterJoin* sweep_after_join = nullptr;

}  // namespace

// Every setpgid of this test binary, the job keeper's included, comes here and goes on
// to the kernel unless a test has armed one of the above.
extern "C" int setpgid(pid_t pid, pid_t pgid) noexcept {
    if (refuse_group_moves) {
        errno = EPERM;
        return -1;
    }
    const int rc = static_cast<int>(syscall(SYS_setpgid, pid, pgid));
    const bool self = pid == 0 || pid == getpid();
    if (rc == 0 && sweep_after_join && self && pgid != 0 && pgid != getpid()) {
        sweep_after_join->joined = pgid;
        // Bounded only so that a test that died first leaves nothing held for good.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!sweep_after_join->swept && std::chrono::steady_clock::now() < until) usleep(1000);
    }
    return rc;
}

namespace {

using namespace std::chrono_literals;

std::vector<char*> argv_of(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

std::string read_all_fd(int fd) {
    std::string s;
    char buf[256];
    for (;;) {
        int passed;
        ssize_t n = qvl_chan_recv(fd, buf, sizeof buf, &passed);
        if (n <= 0) break;
        s.append(buf, static_cast<size_t>(n));
    }
    return s;
}

TEST(PlatformProcesses, ChannelChildGetsItsDescriptorInItsOwnEnvironment) {
    unsetenv("QUARVELLE_FD");
    std::vector<std::string> args = {"sh", "-c", "echo to-stdout; printf '%s' \"$QUARVELLE_FD\" >&$QUARVELLE_FD"};
    auto argv = argv_of(args);
    int fd = -1, failure = -1;
    testing::internal::CaptureStderr();
    qvl_proc* proc = qvl_spawn_with_channel(argv.data(), "QUARVELLE_FD", &fd, &failure);
    ASSERT_NE(proc, nullptr);
    EXPECT_EQ(failure, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    std::string got = read_all_fd(fd);
    int status;
    ASSERT_EQ(waitpid(qvl_proc_pid(proc), &status, 0), qvl_proc_pid(proc));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("to-stdout"), std::string::npos);
    EXPECT_FALSE(got.empty());
    EXPECT_EQ(getenv("QUARVELLE_FD"), nullptr);  // not leaked into the driver
    qvl_chan_close(fd);
    qvl_proc_free(proc);
    qvl_collect_dropped();
    EXPECT_EQ(qvl_dropped_count(), 0);

    std::vector<std::string> missing = {"no-such-program-anywhere"};
    auto margv = argv_of(missing);
    EXPECT_EQ(qvl_spawn_with_channel(margv.data(), "QUARVELLE_FD", &fd, &failure), nullptr);
    EXPECT_EQ(failure, QVL_SPAWN_START_FAILED);
}

// A program the driver starts gets what it is meant to have and no other descriptor of the
// driver's, not one the driver inherited without close-on-exec (an editor's file, a test
// runner's log): the engine its channel, kpsewhich and a program run to its end nothing past
// their standard streams. Each stand-in says whether it holds the test's descriptor.
TEST(PlatformProcesses, AProgramGetsNoDescriptorTheDriverInherited) {
    int inherited[2];
    ASSERT_EQ(pipe(inherited), 0);
    qvtest::ScopedEnv fd_name("QV_T_INHERITED_FD", std::to_string(inherited[1]));
    const std::string holds = "if [ -e /proc/$$/fd/$QV_T_INHERITED_FD ]; then echo held; else echo free; fi";
    qvtest::TempDir dir;
    qvtest::write_file(dir.path() / "kpsewhich", "#!/bin/sh\n" + holds + "\n");
    ASSERT_EQ(chmod((dir.path() / "kpsewhich").c_str(), 0755), 0);
    qvtest::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");

    std::vector<std::string> engine = {"sh", "-c",
                                       "{ echo \"channel $QUARVELLE_FD\"; " + holds + "; } >&$QUARVELLE_FD"};
    auto argv = argv_of(engine);
    int fd = -1, failure = -1;
    qvl_proc* proc = qvl_spawn_with_channel(argv.data(), "QUARVELLE_FD", &fd, &failure);
    ASSERT_NE(proc, nullptr);
    EXPECT_EQ(read_all_fd(fd), "channel 3\nfree\n") << "the engine";
    int status;
    ASSERT_EQ(waitpid(qvl_proc_pid(proc), &status, 0), qvl_proc_pid(proc));
    qvl_chan_close(fd);
    qvl_proc_free(proc);
    qvl_collect_dropped();

    char out[4096];
    EXPECT_TRUE(qvl_kpsewhich("xetex", "tex", "article.cls", out));
    EXPECT_STREQ(out, "free") << "kpsewhich";

    std::vector<std::string> run = {"sh", "-c", "[ ! -e /proc/$$/fd/$QV_T_INHERITED_FD ]"};
    auto rargv = argv_of(run);
    EXPECT_EQ(qvl_run_wait(rargv.data()), 0) << "a program run to its end";
    close(inherited[0]);
    close(inherited[1]);
}

TEST(PlatformProcesses, DescriptorPassingAcceptsExactlyOne) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    char buf[16];
    int passed = 0;

    ASSERT_EQ(qvl_chan_send(sv[0], "a", 1), 1);
    EXPECT_EQ(qvl_chan_recv(sv[1], buf, sizeof buf, &passed), 1);
    EXPECT_EQ(passed, -1);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(qvl_chan_send_fd(sv[0], "b", 1, p[0]), 1);
    EXPECT_EQ(qvl_chan_recv(sv[1], buf, sizeof buf, &passed), 1);
    ASSERT_GE(passed, 0);
    EXPECT_NE(fcntl(passed, F_GETFD) & FD_CLOEXEC, 0);
    close(passed);

    // Two descriptors in one message: refused, and neither is left open here.
    union {
        char buf[CMSG_SPACE(2 * sizeof(int))];
        cmsghdr align;
    } control{};
    iovec iov = {const_cast<char*>("c"), 1};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof control.buf;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(2 * sizeof(int));
    int two[2] = {p[0], p[1]};
    std::memcpy(CMSG_DATA(c), two, sizeof two);
    ASSERT_EQ(sendmsg(sv[0], &msg, 0), 1);
    EXPECT_EQ(qvl_chan_recv(sv[1], buf, sizeof buf, &passed), 1);
    EXPECT_EQ(passed, -2);

    EXPECT_EQ(qvl_wait_readable(sv[1], 0), 0);
    close(sv[0]);
    EXPECT_EQ(qvl_wait_readable(sv[1], 0), 1);  // end of stream wakes the reader
    EXPECT_EQ(qvl_chan_recv(sv[1], buf, sizeof buf, &passed), 0);
    for (int fd : {sv[1], p[0], p[1]}) close(fd);
}

pid_t spawn_plain(const char* script) {
    std::vector<std::string> args = {"sh", "-c", script};
    auto argv = argv_of(args);
    int fd, failure;
    qvl_proc* proc = qvl_spawn_with_channel(argv.data(), "QUARVELLE_FD", &fd, &failure);
    if (!proc) return -1;
    close(fd);
    pid_t pid = qvl_proc_pid(proc);
    qvl_proc_free(proc);
    return pid;
}

TEST(PlatformProcesses, AliveNeverReapsAndCollectKeepsOrder) {
    std::vector<std::string> args = {"sh", "-c", "exit 3"};
    auto argv = argv_of(args);
    int fd, failure;
    qvl_proc* quick = qvl_spawn_with_channel(argv.data(), "QUARVELLE_FD", &fd, &failure);
    ASSERT_NE(quick, nullptr);
    close(fd);
    for (int i = 0; i < 200 && qvl_proc_alive(quick); i++) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(qvl_proc_alive(quick));
    EXPECT_FALSE(qvl_proc_alive(quick));  // still reapable: asking twice changes nothing

    int before = qvl_dropped_count();
    pid_t first = spawn_plain("sleep 5");
    qvl_proc_free(quick);
    pid_t last = spawn_plain("sleep 5");
    ASSERT_GT(first, 0);
    ASSERT_GT(last, 0);
    qvl_collect_dropped();
    EXPECT_EQ(qvl_dropped_count(), before + 2);
    kill(first, SIGKILL);
    kill(last, SIGKILL);
    for (int i = 0; i < 200 && qvl_dropped_count() > before; i++) {
        qvl_collect_dropped();
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(qvl_dropped_count(), before);
}

TEST(PlatformProcesses, ReaperLeavesJobStatusToItsOwner) {
    std::vector<std::string> args = {"sh", "-c", "exit 7"};
    auto argv = argv_of(args);
    qvl_job* job = qvl_job_start(argv.data(), nullptr);
    ASSERT_NE(job, nullptr);
    // Reap everything that exits for a while, as the main loop does.
    for (int i = 0; i < 100; i++) {
        qvl_reap_children();
        std::this_thread::sleep_for(5ms);
    }
    int status = -100;
    EXPECT_TRUE(qvl_job_wait(job, 2000, &status));
    EXPECT_EQ(status, 7);
    qvl_job_free(job);
}

// A snapshot's orphan comes back to the driver only once its parent has ended:
// the shutdown reap waits for it, so nothing is left to init, not even a zombie.
TEST(PlatformProcesses, ShutdownReapWaitsForOrphansThatComeBackLater) {
    qvl_process_init(0, nullptr);  // the driver is the subreaper of its engine's forks
    pid_t parent = fork();
    if (parent == 0) {
        if (fork() == 0) {
            usleep(200'000);
            _exit(0);
        }
        usleep(50'000);
        _exit(0);
    }
    ASSERT_GT(parent, 0);
    EXPECT_TRUE(qvl_reap_children_until_none(5000));
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    // A child that outlives the bound is reported, not waited for.
    pid_t stuck = fork();
    if (stuck == 0) {
        pause();
        _exit(0);
    }
    EXPECT_FALSE(qvl_reap_children_until_none(50));
    kill(stuck, SIGKILL);
    EXPECT_TRUE(qvl_reap_children_until_none(5000));
}

// A child that waits for a signal.
pid_t paused_child() {
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    return child;
}

TEST(PlatformProcesses, PidfdSignalsTheProcessItWasTakenFor) {
    const pid_t child = paused_child();
    int pidfd = qvl_pidfd_open(child);
    ASSERT_GE(pidfd, 0);
    EXPECT_NE(fcntl(pidfd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(qvl_pidfd_signal(pidfd, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // Once reaped, the descriptor refuses to signal whatever reuses the pid.
    EXPECT_NE(qvl_pidfd_signal(pidfd, SIGKILL), 0);
    close(pidfd);
}

TEST(PlatformProcesses, PidfdTellsWhenTheProcessHasEndedWithoutReapingIt) {
    const pid_t child = paused_child();
    int pidfd = qvl_pidfd_open(child);
    ASSERT_GE(pidfd, 0);
    EXPECT_EQ(qvl_pidfd_wait_exit(pidfd, 0), 0) << "still running";
    ASSERT_EQ(kill(child, SIGKILL), 0);
    EXPECT_EQ(qvl_pidfd_wait_exit(pidfd, 30'000), 1) << "ended (a zombie)";
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(info.si_pid, child) << "left for its parent to reap";
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_EQ(qvl_pidfd_wait_exit(pidfd, 0), 1) << "and still ended once reaped";
    close(pidfd);
}

TEST(PlatformJobs, EnvironmentOutputAndTimeouts) {
    qvtest::ScopedEnv keep("QVL_TEST_KEEP", std::string("kept"));
    std::vector<std::string> args = {"sh", "-c", "echo \"$PATH|$QVL_TEST_KEEP\"; /usr/bin/head -c 10000 /dev/zero | /usr/bin/tr '\\0' x"};
    auto argv = argv_of(args);
    std::string setting = "PATH=/x";
    char* env[] = {setting.data(), nullptr};
    qvl_job* job = qvl_job_start(argv.data(), env);
    ASSERT_NE(job, nullptr);
    int status = -1;
    ASSERT_TRUE(qvl_job_wait(job, 5000, &status));
    EXPECT_EQ(status, 0);
    std::string out = qvl_job_output(job);
    EXPECT_EQ(out.size(), 4095u);
    EXPECT_EQ(out.substr(0, 10), "/x|kept\nxx");
    qvl_job_free(job);

    std::vector<std::string> slow = {"sleep", "30"};
    auto sargv = argv_of(slow);
    job = qvl_job_start(sargv.data(), nullptr);
    ASSERT_NE(job, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(qvl_job_wait(job, 0, &status));
    qvl_job_free(job);  // ends the job's group, well before the program's 30 s (a loaded machine may take seconds)
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);

    std::vector<std::string> none = {"no-such-program-anywhere"};
    auto nargv = argv_of(none);
    errno = 0;
    EXPECT_EQ(qvl_job_start(nargv.data(), nullptr), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

// The processes of a process group that are not zombies.
std::vector<pid_t> live_in_group(pid_t group) {
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    while (dirent* e = readdir(d)) {
        const pid_t pid = std::atoi(e->d_name);
        std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (pid <= 0 || !std::getline(f, line)) continue;
        size_t rp = line.rfind(')');
        if (rp == std::string::npos) continue;
        char state;
        int ppid, pgrp;
        if (std::sscanf(line.c_str() + rp + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == group &&
            state != 'Z')
            out.push_back(pid);
    }
    closedir(d);
    return out;
}

int live_members(pid_t group) { return static_cast<int>(live_in_group(group).size()); }

// Whether the process `pid` runs (a zombie has ended) with `mark` in its environment: once
// it has ended, a process of a busy machine may be given its pid, but not that mark.
bool runs(pid_t pid, const std::string& mark) {
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream stat(dir + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const size_t rp = line.rfind(')');
    if (rp == std::string::npos || rp + 2 >= line.size() || line[rp + 2] == 'Z') return false;
    std::ifstream environ(dir + "/environ");
    for (std::string setting; std::getline(environ, setting, '\0');)
        if (setting == mark) return true;
    return false;
}

// The processes that run with `mark` in their environment.
std::vector<pid_t> marked(const std::string& mark) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const pid_t pid = std::atoi(it->path().filename().c_str());
        if (pid > 0 && runs(pid, mark)) out.push_back(pid);
    }
    return out;
}

// A mark for the processes of a job: a setting of the job's environment, which every process
// the job starts inherits, with the test's own folder in it.
std::string job_mark(const qvtest::TempDir& tmp) { return "QVTEST_JOB=" + tmp.path().string(); }

// A forked driver that has started `sleep 600` as a job and waits; with `own_group` the
// driver leads a process group of its own, as the daemon starts it. Whatever a test
// leaves of the two is ended with the object.
struct DriverWithAJob {
    // The job's folder lies in the driver's TMPDIR, which a killed driver leaves to its
    // caller (the daemon removes it at the reap): one of the test's own.
    qvtest::TempDir tmp{"qv-jobs"};
    qvtest::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
    pid_t driver = -1;
    pid_t keeper = -1;  // the job's group too

    explicit DriverWithAJob(bool own_group) {
        int p[2];
        if (pipe(p) != 0) return;
        driver = fork();
        if (driver == 0) {
            if (own_group) setpgid(0, 0);
            std::vector<std::string> args = {"sleep", "600"};
            auto argv = argv_of(args);
            qvl_job* job = qvl_job_start(argv.data(), nullptr);
            pid_t started = job ? qvl_job_pid(job) : -1;
            (void)!write(p[1], &started, sizeof started);
            pause();
            _exit(0);
        }
        if (own_group && driver > 0) setpgid(driver, driver);
        close(p[1]);
        if (driver > 0 && read(p[0], &keeper, sizeof keeper) != static_cast<ssize_t>(sizeof keeper)) keeper = -1;
        close(p[0]);
        for (int i = 0; keeper > 0 && i < 200 && live_members(keeper) < 2; i++) std::this_thread::sleep_for(5ms);
    }
    ~DriverWithAJob() {
        if (keeper > 0) kill(-keeper, SIGKILL);
        if (driver > 0) {
            kill(driver, SIGKILL);
            waitpid(driver, nullptr, 0);
        }
    }
    // Kills the driver, leaving it unreaped.
    void kill_driver() { kill(driver, SIGKILL); }
    void reap_driver() {
        waitpid(driver, nullptr, 0);
        driver = -1;
    }
};

TEST(PlatformJobs, JobEndsWhenTheDriverIsKilled) {
    DriverWithAJob d(false);
    ASSERT_GT(d.driver, 0);
    ASSERT_GT(d.keeper, 0);
    EXPECT_EQ(live_members(d.keeper), 2);  // keeper and program
    d.kill_driver();
    d.reap_driver();
    int i = 0;
    for (; i < 200 && live_members(d.keeper) > 0; i++) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(live_members(d.keeper), 0);
    EXPECT_LT(i * 5, 500);
}

// The daemon ends a driver by sweeping the driver's process group with SIGKILL until
// nothing of it runs, and its guard signals that group again as the daemon exits: a
// sweep may land just as a keeper, woken by the driver's death, ends its job's group,
// which nothing else knows. The keeper is held at that moment here while the sweeps go
// on, and the job must still end.
TEST(PlatformJobs, JobEndsWhenTheDriversGroupIsSweptAsTheKeeperEndsIt) {
    struct PauseOff {
        ~PauseOff() { qvl_platform::set_keeper_pause_for_tests(0); }
    } pause_off;
    qvl_platform::set_keeper_pause_for_tests(500);
    DriverWithAJob d(true);
    ASSERT_GT(d.driver, 0);
    ASSERT_GT(d.keeper, 0);
    ASSERT_EQ(live_members(d.keeper), 2);
    d.kill_driver();
    // The driver stays unreaped through the sweeps, so its group is there to be joined.
    for (int i = 0; i < 150; i++) {
        kill(-d.driver, SIGKILL);
        std::this_thread::sleep_for(10ms);
    }
    d.reap_driver();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (live_members(d.keeper) > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(live_members(d.keeper), 0) << "the job outlived its keeper";
}

// The daemon's sweep of the driver's group may land at any moment while a keeper ends
// its job. Here anything stepping into another group is held there until the driver's
// group has been swept: a keeper that joined the driver's group on its way to ending
// the job's would die there, and the job, known to it alone, would run on.
TEST(PlatformJobs, JobEndsWhenTheDriversGroupIsSweptTheMomentAnythingJoinsIt) {
    struct Armed {
        SweepAfterJoin* state = static_cast<SweepAfterJoin*>(
            mmap(nullptr, sizeof(SweepAfterJoin), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        Armed() {
            if (state != MAP_FAILED) sweep_after_join = new (state) SweepAfterJoin;
        }
        ~Armed() {
            sweep_after_join = nullptr;
            if (state != MAP_FAILED) munmap(state, sizeof(SweepAfterJoin));
        }
    } armed;
    ASSERT_NE(armed.state, MAP_FAILED);
    DriverWithAJob d(true);
    ASSERT_GT(d.driver, 0);
    ASSERT_GT(d.keeper, 0);
    ASSERT_EQ(live_members(d.keeper), 2);
    d.kill_driver();  // left unreaped, so its group is there to be joined
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (live_members(d.keeper) > 0 && std::chrono::steady_clock::now() < until) {
        if (armed.state->joined != 0 && !armed.state->swept) {
            kill(-d.driver, SIGKILL);
            armed.state->swept = true;
        }
        std::this_thread::sleep_for(1ms);
    }
    d.reap_driver();
    EXPECT_EQ(live_members(d.keeper), 0) << "the job outlived its keeper";
}

// A keeper that cannot lead a group of its own must not run the job in the driver's
// group, where ending the job would end the driver and whatever else shares its group.
TEST(PlatformJobs, AJobThatCannotHaveAGroupOfItsOwnFailsToStartAndSignalsNoOtherGroup) {
    // A killed driver leaves its jobs' folders in its TMPDIR: one of the test's own.
    qvtest::TempDir tmp("qv-jobs");
    qvtest::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    struct Report {
        pid_t bystander = -1;
        bool done = false;
        int status = -1;
    } report;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const pid_t driver = fork();
    if (driver == 0) {
        close(p[0]);
        setpgid(0, 0);
        Report r;
        r.bystander = fork();  // shares the driver's group; nothing may signal it
        if (r.bystander == 0) {
            close(p[1]);
            pause();
            _exit(0);
        }
        refuse_group_moves = true;
        std::vector<std::string> args = {"sleep", "600"};
        auto argv = argv_of(args);
        qvl_job* job = qvl_job_start(argv.data(), nullptr);
        if (job) r.done = qvl_job_wait(job, 10000, &r.status);
        (void)!write(p[1], &r, sizeof r);
        _exit(0);  // a driver that ends lets go of its job
    }
    ASSERT_GT(driver, 0);
    setpgid(driver, driver);
    struct EndGroup {
        pid_t group;
        const Report& report;
        ~EndGroup() {
            kill(-group, SIGKILL);
            if (report.bystander > 0) waitpid(report.bystander, nullptr, 0);  // ours only if we are its subreaper
        }
    } end_group{driver, report};
    close(p[1]);
    const ssize_t got = read(p[0], &report, sizeof report);
    close(p[0]);
    int raw = 0;
    ASSERT_EQ(waitpid(driver, &raw, 0), driver);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof report));
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << "the driver was ended";
    EXPECT_TRUE(report.done) << "the job ran on";
    EXPECT_EQ(report.status, 126) << "not reported as a failed start";
    // Whatever stayed in the driver's group once it let go has had its time to act.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (live_members(driver) > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(live_members(driver), 1) << "the bystander alone should be left in the driver's group";
}

// The jobs' limits shortened for a test, put back as it ends.
struct ShortJobLimits {
    ShortJobLimits(uint64_t write_bytes, int cpu_seconds) {
        qvl_platform::set_job_limits_for_tests(write_bytes, cpu_seconds);
    }
    ~ShortJobLimits() { qvl_platform::set_job_limits_for_tests(0, 0); }
};

// The entries of a folder, by name.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename().string());
    return out;
}

// A job's program writes in the job's folder (its TMPDIR, TMP and TEMP, and its working
// folder when asked) as much as the bound lets it: one that writes more, in one file or in
// many, in the folder or below it, is ended with its whole group and said to have written
// too much; one that writes less finishes as it would. Either way the folder goes with the
// job, whatever it holds.
TEST(PlatformJobs, WhatAJobWritesIsBoundedAndGoesWithTheJob) {
    qvtest::TempDir tmp("qv-jobs");
    qvtest::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    constexpr uint64_t kBound = 4 << 20;
    ShortJobLimits limits(kBound, 0);
    struct Case {
        const char* name;
        const char* script;
        bool in_folder;
        bool too_much;
    };
    const Case cases[] = {
        {"one file past the bound, then a wait", "head -c 100000000 /dev/zero > \"$TMPDIR/a\"; exec sleep 600", false,
         true},
        {"one file past the bound, then an exit", "head -c 100000000 /dev/zero > \"$TMPDIR/a\"", false, true},
        {"files without end, each under the bound",
         "i=0; while :; do head -c 1048576 /dev/zero > \"$TMP/f$i\"; i=$((i+1)); done", false, true},
        // Each takes no block, but an inode and a place in its folder.
        {"3,072 empty files: three times the bound at 4 KiB an entry",
         "i=0; while [ $i -lt 3072 ]; do : > \"$TMPDIR/e$i\"; i=$((i+1)); done; exec sleep 600", false, true},
        {"below a folder of its own", "mkdir \"$TEMP/d\"; while :; do head -c 65536 /dev/zero >> \"$TEMP/d/f\"; done",
         false, true},
        {"in its working folder", "i=0; while :; do head -c 1048576 /dev/zero > \"f$i\"; i=$((i+1)); done", true, true},
        {"below 45 folders",
         "d=\"$TMPDIR\"; i=0; while [ $i -lt 45 ]; do d=\"$d/d\"; i=$((i+1)); done; mkdir -p \"$d\"; "
         "for i in 1 2 3 4 5 6; do head -c 1048576 /dev/zero > \"$d/f$i\"; done; exec sleep 600",
         false, true},
        // Deleted at once, two files no walk sees: written into through descriptors the
        // program (here sleep, which took them over) holds open.
        {"in files it deleted and holds open",
         "exec 3>\"$TMPDIR/a\" 4>\"$TMPDIR/b\"; rm \"$TMPDIR/a\" \"$TMPDIR/b\"; "
         "head -c 3000000 /dev/zero >&3; head -c 3000000 /dev/zero >&4; exec sleep 600",
         false, true},
        // The same, held by a child of the program that left the job's process group.
        {"in files a child in a session of its own deleted and holds open",
         "setsid sh -c 'exec 3>\"$TMPDIR/a\" 4>\"$TMPDIR/b\"; rm \"$TMPDIR/a\" \"$TMPDIR/b\"; "
         "head -c 3000000 /dev/zero >&3; head -c 3000000 /dev/zero >&4; exec sleep 600' & exec sleep 600",
         false, true},
        {"under the bound", "head -c 1000000 /dev/zero > \"$TMPDIR/a\"; mkdir \"$TMPDIR/d\"; echo > \"$TMPDIR/d/b\"",
         false, false},
        {"under the bound, in its working folder", "head -c 1000000 /dev/zero > a; mkdir d; echo > d/b; pwd", true,
         false},
        {"under the bound, below 45 folders",
         "head -c 1000000 /dev/zero > a; d=d; i=0; while [ $i -lt 45 ]; do d=\"$d/d\"; i=$((i+1)); done; "
         "mkdir -p \"$d\"; echo > \"$d/b\"; pwd",
         true, false},
    };
    std::string mark = job_mark(tmp);
    char* env[] = {mark.data(), nullptr};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"sh", "-c", c.script};
        auto argv = argv_of(args);
        qvl_job* job = c.in_folder ? qvl_job_start_in_folder(argv.data(), env) : qvl_job_start(argv.data(), env);
        ASSERT_NE(job, nullptr);
        const std::string folder = qvl_job_folder(job);
        EXPECT_EQ(folder.rfind(tmp.path().string() + "/", 0), 0u) << folder;
        int status = -1;
        // A loaded machine may take a second for each process a script starts.
        ASSERT_TRUE(qvl_job_wait(job, 300000, &status)) << "not ended";
        EXPECT_EQ(qvl_job_wrote_too_much(job), c.too_much) << "status " << status;
        if (!c.too_much) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(names_in(folder), (std::vector<std::string>{"a", "d"}));
            if (c.in_folder) {
                EXPECT_EQ(std::string(qvl_job_output(job)), folder + "\n");
            }
        }
        qvl_job_free(job);
        EXPECT_EQ(marked(mark), std::vector<pid_t>{}) << "processes of the job left";
        EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{}) << "the job's folder is left";
    }
}

// A program that ends well may leave something running behind it: a background child, a
// grandchild that left the job's session, or one that keeps starting more. The job ends
// with its program all the same, nothing of it running once it is seen done, and its
// folder goes as it is freed. Each program prints the pid of what it left, which has a
// mark of the test's in its environment.
TEST(PlatformJobs, NothingAJobRunsOutlivesItsProgramEndingWell) {
    qvtest::TempDir tmp("qv-jobs");
    qvtest::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    std::string mark = job_mark(tmp);
    char* env[] = {mark.data(), nullptr};
    struct Case {
        const char* name;
        const char* script;
    };
    const Case cases[] = {
        {"a background child", "sleep 600 & echo $!"},
        {"a grandchild in a session of its own", "sh -c 'setsid sleep 600 & echo $!'; exit 0"},
        {"a background child writing in the job's folder",
         "(while :; do echo x >> \"$TMPDIR/log\"; sleep 0.01; done) & echo $!"},
        {"a background child starting more without end", "(while :; do (sleep 600 &); done) & echo $!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"sh", "-c", c.script};
        auto argv = argv_of(args);
        qvl_job* job = qvl_job_start(argv.data(), env);
        ASSERT_NE(job, nullptr);
        int status = -1;
        ASSERT_TRUE(qvl_job_wait(job, 60000, &status)) << "not ended";
        EXPECT_EQ(status, 0);
        const pid_t left = static_cast<pid_t>(std::atol(qvl_job_output(job)));
        ASSERT_GT(left, 0) << qvl_job_output(job);
        EXPECT_FALSE(runs(left, mark)) << "what the program left runs on after the job";
        EXPECT_EQ(marked(mark), std::vector<pid_t>{}) << "processes of the job left";
        qvl_job_free(job);
        EXPECT_EQ(marked(mark), std::vector<pid_t>{});
        EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{}) << "the job's folder is left";
    }
}

// A job the driver lets go of while it runs is ended by its keeper, all of it: here its
// program waits, and what the program started left the job's session, so that neither
// the program's parent-death signal nor the driver's end of what is left in the job's
// group reaches it. It runs no more once the job is freed.
TEST(PlatformJobs, AJobLetGoOfEndsWhatItStartedInASessionOfItsOwn) {
    qvtest::TempDir tmp("qv-jobs");
    qvtest::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    std::string mark = job_mark(tmp);
    char* env[] = {mark.data(), nullptr};
    struct End {
        const std::string& mark;
        ~End() {
            for (pid_t pid : marked(mark)) kill(pid, SIGKILL);
        }
    } end{mark};
    std::vector<std::string> args = {"sh", "-c", "setsid sleep 600 & exec sleep 600"};
    auto argv = argv_of(args);
    qvl_job* job = qvl_job_start(argv.data(), env);
    ASSERT_NE(job, nullptr);
    const pid_t keeper = qvl_job_pid(job);
    const auto until = std::chrono::steady_clock::now() + 60s;
    // The program in the job's group with its keeper, and what it started out of it.
    auto started = [&] {
        const auto all = marked(mark);
        return all.size() == 2 && live_in_group(keeper).size() == 2 &&
               std::count_if(all.begin(), all.end(), [&](pid_t p) { return getpgid(p) != keeper; }) == 1;
    };
    while (!started() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(started()) << "the programs never started";
    qvl_job_free(job);
    EXPECT_EQ(marked(mark), std::vector<pid_t>{}) << "what the job ran outlived it";
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{}) << "the job's folder is left";
}

// Each file a job's program writes stops at the bound, wherever it lies: here outside the
// job's folder, where no walk of the folder sees it, a single file the program writes
// without end.
TEST(PlatformJobs, NoFileAJobWritesGrowsPastTheBoundWhereverItLies) {
    qvtest::TempDir tmp("qv-jobs");
    qvtest::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    qvtest::TempDir elsewhere("qv-jobs-out");
    constexpr uint64_t kBound = 4 << 20;
    ShortJobLimits limits(kBound, 0);
    std::vector<std::string> args = {"sh", "-c", "exec head -c 100000000 /dev/zero > \"$0/big\"",
                                     elsewhere.path().string()};
    auto argv = argv_of(args);
    qvl_job* job = qvl_job_start(argv.data(), nullptr);
    ASSERT_NE(job, nullptr);
    int status = -1;
    ASSERT_TRUE(qvl_job_wait(job, 60000, &status)) << "not ended";
    EXPECT_EQ(status, 128 + SIGXFSZ);
    EXPECT_TRUE(qvl_job_wrote_too_much(job));
    qvl_job_free(job);
    EXPECT_EQ(std::filesystem::file_size(elsewhere.path() / "big"), kBound);
}

// A job's keeper may be killed (by an administrator, the OOM killer, a crash) while its
// program works: the program ends with it, and what the program started, which the
// keeper's group still holds, ends as the driver sees the keeper gone: here it waits, so
// nothing else would end it. Where the driver is gone too, only the processor-time limit
// of each process (shortened to 1 s here) ends what the program started, which spins.
TEST(PlatformJobs, WhatAJobRunsEndsWhenItsKeeperIsKilled) {
    qvtest::TempDir tmp("qv-jobs");
    qvtest::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    ShortJobLimits limits(0, 1);
    // The job's processes are known by a mark: once the keeper is gone, the group's number
    // may be another's.
    std::string mark = job_mark(tmp);
    char* env[] = {mark.data(), nullptr};
    // The program waits (nothing but its keeper's end ends it), and so does what it started.
    std::vector<std::string> waiting = {"sh", "-c", "sleep 600 & exec sleep 600"};
    // The program waits; the program it started spins.
    std::vector<std::string> args = {"sh", "-c", "sh -c 'while :; do :; done' & exec sleep 600"};
    // Whether `done` was seen within `bound`.
    auto wait_for = [](const std::function<bool()>& done, std::chrono::seconds bound) {
        const auto until = std::chrono::steady_clock::now() + bound;
        for (;;) {
            if (done()) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(2ms);
        }
    };

    {
        SCOPED_TRACE("the driver lives on");
        auto argv = argv_of(waiting);
        qvl_job* job = qvl_job_start(argv.data(), env);
        ASSERT_NE(job, nullptr);
        const pid_t keeper = qvl_job_pid(job);
        ASSERT_TRUE(wait_for([&] { return live_in_group(keeper).size() == 3; }, 60s)) << "the programs never started";
        ASSERT_EQ(kill(keeper, SIGKILL), 0);
        int status = -1;
        ASSERT_TRUE(qvl_job_wait(job, 60000, &status));
        EXPECT_EQ(status, 128 + SIGKILL);
        // Nothing else ends what waits: what is left after that is left for good. A loaded
        // machine may take seconds to end it.
        const auto seen = std::chrono::steady_clock::now();
        EXPECT_TRUE(wait_for([&] { return marked(mark).empty(); }, 30s))
            << marked(mark).size() << " process(es) of the job left 30 s after its keeper was seen killed";
        EXPECT_LT(std::chrono::steady_clock::now() - seen, 30s);
        qvl_job_free(job);
        EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{}) << "the job's folder is left";
    }
    {
        SCOPED_TRACE("the driver killed with the keeper");
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        const pid_t driver = fork();
        if (driver == 0) {
            close(p[0]);
            auto argv = argv_of(args);
            qvl_job* job = qvl_job_start(argv.data(), env);
            const pid_t started = job ? qvl_job_pid(job) : -1;
            (void)!write(p[1], &started, sizeof started);
            pause();
            _exit(0);
        }
        ASSERT_GT(driver, 0);
        close(p[1]);
        pid_t keeper = -1;
        const bool told = read(p[0], &keeper, sizeof keeper) == static_cast<ssize_t>(sizeof keeper);
        close(p[0]);
        struct End {
            pid_t driver;
            const std::string& mark;
            ~End() {
                for (pid_t pid : marked(mark)) kill(pid, SIGKILL);
                kill(driver, SIGKILL);
                waitpid(driver, nullptr, 0);
            }
        } end{driver, mark};
        ASSERT_TRUE(told && keeper > 0);
        ASSERT_TRUE(wait_for([&] { return live_in_group(keeper).size() == 3; }, 60s)) << "the programs never started";
        const std::vector<pid_t> started = live_in_group(keeper);
        kill(keeper, SIGKILL);
        kill(driver, SIGKILL);
        // The keeper and the program end; what the program started is left.
        EXPECT_TRUE(wait_for([&] { return marked(mark).size() <= 1; }, 3s)) << "the program outlived its keeper by 3 s";
        // What the program started spins until it has used its processor time, which a
        // busy machine may stretch: waited for as long as a loaded machine takes.
        EXPECT_TRUE(wait_for([&] { return marked(mark).empty(); }, 120s))
            << "what the program started outlived its processor-time limit";
        // Any of them that came back to this process (a subreaper) is reaped.
        for (pid_t pid : started) waitpid(pid, nullptr, WNOHANG);
    }
}

// Where /dev/null cannot be opened (an empty /dev, as in a bare chroot) neither a job's
// program nor kpsewhich gets one for its standard input and error, and neither is started:
// the driver says why, and the job leaves no folder. The keeper once opened it, and its job
// ended with status 126 with nothing said; kpsewhich's failed start went unsaid.
TEST(PlatformJobs, WithNoDevNullToOpenNoJobOrKpsewhichStartsAndTheDriverSaysWhy) {
    qvtest::TempDir bin;
    qvtest::TempDir tmp("qv-jobs");
    qvtest::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    const auto kpsewhich = bin.write("kpsewhich", "#!/bin/sh\necho /found/article.cls\n");
    ASSERT_EQ(chmod(kpsewhich.c_str(), 0755), 0);
    qvtest::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
    qvtest::SmallVolume dev;
    if (const auto refused = dev.mount_at("/dev", "size=64k,mode=755"); !refused.empty())
        QVTEST_SKIP_NEEDS_ROOT("an empty /dev (" << refused << ")");

    std::vector<std::string> args = {"true"};
    auto argv = argv_of(args);
    testing::internal::CaptureStderr();
    errno = 0;
    qvl_job* job = qvl_job_start(argv.data(), nullptr);
    const int err = errno;
    char out[4096];
    const bool found = qvl_kpsewhich("xetex", "tex", "article.cls", out);
    const std::string said = testing::internal::GetCapturedStderr();
    if (job) {
        int status = -1;
        qvl_job_wait(job, 10000, &status);
        ADD_FAILURE() << "the job started, and ended with status " << status;
        qvl_job_free(job);
    }
    EXPECT_EQ(err, ENOENT);
    EXPECT_FALSE(found) << out;
    EXPECT_EQ(
        said,
        "[process] cannot open /dev/null for true's standard input: No such file or directory; it is not started\n"
        "[process] cannot open /dev/null for kpsewhich's standard input: No such file or directory; it is not "
        "started\n");
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{});
}

TEST(PlatformPrograms, LookupUsesOnlyAbsolutePathEntries) {
    qvtest::TempDir dir;
    auto tool = dir.write("bin/qvtool", "#!/bin/sh\nexit 4\n");
    ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
    char out[4096];
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    {
        qvtest::ScopedEnv path("PATH", std::string("bin::.:/usr/bin:/bin"));
        EXPECT_FALSE(qvl_find_program("qvtool", out, sizeof out));
    }
    {
        qvtest::ScopedEnv path("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin");
        ASSERT_TRUE(qvl_find_program("qvtool", out, sizeof out));
        EXPECT_EQ(std::string(out), tool.string());
        std::vector<std::string> args = {"qvtool"};
        auto argv = argv_of(args);
        EXPECT_EQ(qvl_run_wait(argv.data()), 4);
    }
    EXPECT_TRUE(qvl_find_program("bin/qvtool", out, sizeof out));  // a name with '/' is taken as it is
    ASSERT_EQ(chdir(cwd), 0);
    std::vector<std::string> none = {"no-such-program-anywhere"};
    auto nargv = argv_of(none);
    EXPECT_EQ(qvl_run_wait(nargv.data()), 127);
}

TEST(PlatformPrograms, Kpsewhich) {
    QVTEST_REQUIRE_PROGRAM("kpsewhich");
    char out[4096];
    EXPECT_TRUE(qvl_kpsewhich("xetex", "tex", "article.cls", out));
    EXPECT_NE(std::string(out).find("/article.cls"), std::string::npos);
    EXPECT_FALSE(qvl_kpsewhich("xetex", "tex", "no-such-file-here.sty", out));
    EXPECT_STREQ(out, "");
    // A name that looks like an option is still a name.
    EXPECT_FALSE(qvl_kpsewhich("xetex", "tex", "--version", out));
    EXPECT_STREQ(out, "");
}

TEST(PlatformFiles, StdinFlagsAreRestored) {
    int saved = dup(0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    dup2(p[0], 0);
    int before = fcntl(0, F_GETFL);
    qvl_stdin_init();
    EXPECT_NE(fcntl(0, F_GETFL) & O_NONBLOCK, 0);
    char c;
    errno = 0;
    EXPECT_EQ(qvl_stdin_read(&c, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_FALSE(qvl_stdin_wait(0));
    close(p[1]);
    EXPECT_TRUE(qvl_stdin_wait(0));  // end of input wakes the waiter
    qvl_stdin_restore();
    EXPECT_EQ(fcntl(0, F_GETFL), before);
    dup2(saved, 0);
    close(saved);
    close(p[0]);
}

// The main loop's idle wait while the engine runs: the engine's request (or its
// hang-up) ends it as input does, and the answer says which of them is ready.
TEST(PlatformFiles, StdinOrEngineWait) {
    int saved = dup(0);
    int in[2], engine[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(engine), 0);
    dup2(in[0], 0);
    EXPECT_EQ(qvl_stdin_or_fd_wait(engine[0], 0), 0);
    ASSERT_EQ(write(engine[1], "READ", 4), 4);
    // Ends at once with a request waiting (a generous limit: only a missed wake-up
    // would take the whole minute).
    const uint64_t start = qvl_monotonic_ns();
    EXPECT_EQ(qvl_stdin_or_fd_wait(engine[0], 60000), QVL_WAIT_FD);
    EXPECT_LT(qvl_monotonic_ns() - start, 30000000000ull);
    ASSERT_EQ(write(in[1], "x", 1), 1);
    EXPECT_EQ(qvl_stdin_or_fd_wait(engine[0], 0), QVL_WAIT_STDIN | QVL_WAIT_FD);
    char c[4];
    ASSERT_EQ(read(engine[0], c, 4), 4);
    EXPECT_EQ(qvl_stdin_or_fd_wait(engine[0], 0), QVL_WAIT_STDIN);
    close(engine[1]);  // an engine process that ended: its hang-up ends the wait too
    EXPECT_EQ(qvl_stdin_or_fd_wait(engine[0], 0), QVL_WAIT_STDIN | QVL_WAIT_FD);
    dup2(saved, 0);
    close(saved);
    for (int fd : {in[0], in[1], engine[0]}) close(fd);
}

TEST(PlatformFiles, StatusAndDirectories) {
    qvtest::TempDir dir;
    auto f = dir.write("a.txt", "hello");
    qvl_stat_t a, b;
    ASSERT_EQ(qvl_stat(f.c_str(), &a), 0);
    EXPECT_TRUE(qvl_stat_is_reg(&a));
    EXPECT_TRUE(qvl_stat_present(&a));
    uint64_t id[7];
    qvl_stat_identity(&a, id);
    EXPECT_EQ(id[2], 5u);
    ASSERT_EQ(qvl_stat(f.c_str(), &b), 0);
    EXPECT_TRUE(qvl_stat_same(&a, &b));
    qvtest::write_file(f, "hello!");
    ASSERT_EQ(qvl_stat(f.c_str(), &b), 0);
    EXPECT_FALSE(qvl_stat_same(&a, &b));
    qvl_stat_clear(&b);
    EXPECT_FALSE(qvl_stat_present(&b));

    FILE* fp = qvl_fopen(f.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    EXPECT_NE(fcntl(fileno(fp), F_GETFD) & FD_CLOEXEC, 0);
    std::fclose(fp);

    std::vector<std::string> names;
    qvl_dir* d = qvl_opendir(dir.path().c_str());
    ASSERT_NE(d, nullptr);
    while (const char* n = qvl_readdir_name(d)) names.emplace_back(n);
    qvl_closedir(d);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a.txt"}));
    EXPECT_EQ(qvl_opendir((dir.path() / "missing").c_str()), nullptr);
}

}  // namespace

namespace {

struct ProcStat {
    char state = '?';
    pid_t parent = 0, group = 0;
};

// Every process /proc lists now, by id.
std::map<pid_t, ProcStat> all_processes() {
    std::map<pid_t, ProcStat> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        const long pid = std::strtol(e->d_name, nullptr, 10);
        if (pid <= 0) continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        std::getline(in, line);
        const size_t rp = line.rfind(')');
        ProcStat s;
        int ppid = 0, pgrp = 0;
        if (rp == std::string::npos || std::sscanf(line.c_str() + rp + 1, " %c %d %d", &s.state, &ppid, &pgrp) != 3)
            continue;
        s.parent = ppid;
        s.group = pgrp;
        out[static_cast<pid_t>(pid)] = s;
    }
    closedir(d);
    return out;
}

// The stopped processes below `ancestor` that are not in `group`.
std::vector<pid_t> stopped_outside(pid_t ancestor, pid_t group) {
    const auto all = all_processes();
    std::vector<pid_t> out;
    for (const auto& [pid, s] : all) {
        if (s.state != 'T' || s.group == group) continue;
        for (pid_t up = s.parent; up > 1;) {
            if (up == ancestor) {
                out.push_back(pid);
                break;
            }
            const auto it = all.find(up);
            up = it == all.end() ? 0 : it->second.parent;
        }
    }
    return out;
}

template <class Pred>
bool within(std::chrono::milliseconds limit, Pred pred) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace

// The daemon stops a run that goes on too long with one stop to the engine's process
// group, sparing the process that leads it. Here a forked driver leads a group of its own,
// as the daemon starts it, starts an engine (a stand-in that sleeps) and then starts
// programs without end, both ways the driver does: a program it waits for, and a job under
// a keeper that moves to a group of its own after the fork. The stops land while a program
// of the driver's runs and while the driver is in the middle of starting one: the driver
// must go on starting programs while the engine is held, and the continue to the engine's
// group must leave nothing of the driver's stopped.
TEST(PlatformEngineGroup, AStopOfTheEnginesGroupHoldsTheEngineAndNothingTheDriverRunsOrIsStarting) {
    // A killed driver leaves its jobs' folders in its TMPDIR: one of the test's own.
    qvtest::TempDir tmp("qv-jobs");
    qvtest::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    auto* starts = static_cast<std::atomic<long>*>(
        mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(starts, MAP_FAILED);
    new (starts) std::atomic<long>(0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const pid_t driver = fork();
    if (driver == 0) {
        close(p[0]);
        setpgid(0, 0);
        qvl_engine_group_start();
        std::vector<std::string> engine_args = {"sleep", "600"};
        auto engine_argv = argv_of(engine_args);
        int fd = -1, failure = 0;
        qvl_proc* engine = qvl_spawn_with_channel(engine_argv.data(), "QVTEST_FD", &fd, &failure);
        const pid_t engine_pid = engine ? qvl_proc_pid(engine) : -1;
        (void)!write(p[1], &engine_pid, sizeof engine_pid);
        close(p[1]);
        std::vector<std::string> args = {"true"};
        auto argv = argv_of(args);
        for (;;) {
            qvl_run_wait(argv.data());
            starts->fetch_add(1);
            if (qvl_job* job = qvl_job_start(argv.data(), nullptr)) {
                qvl_job_wait(job, 60000, nullptr);
                qvl_job_free(job);
            }
            starts->fetch_add(1);
            qvl_reap_children();
        }
    }
    ASSERT_GT(driver, 0);
    setpgid(driver, driver);
    close(p[1]);
    pid_t engine = -1;
    const bool told = read(p[0], &engine, sizeof engine) == static_cast<ssize_t>(sizeof engine);
    close(p[0]);
    const pid_t group = engine > 0 ? getpgid(engine) : -1;
    struct End {
        pid_t driver, group;
        std::atomic<long>* starts;
        ~End() {
            if (group > 1) kill(-group, SIGKILL);
            kill(-driver, SIGKILL);
            kill(-driver, SIGCONT);
            waitpid(driver, nullptr, 0);
            munmap(starts, sizeof(std::atomic<long>));
        }
    } end{driver, group, starts};
    ASSERT_TRUE(told && engine > 0) << "no engine started";
    ASSERT_GT(group, 1);

    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const long before = starts->load();
        ASSERT_TRUE(within(10000ms, [&] { return starts->load() >= before + 2; })) << "the driver starts nothing";
        // The daemon's stop: the whole group, then its leader let go on.
        kill(-group, SIGSTOP);
        kill(group, SIGCONT);
        ASSERT_TRUE(within(10000ms, [&] {
            const auto all = all_processes();
            const auto it = all.find(engine);
            return it != all.end() && it->second.state == 'T';
        })) << "the engine is not held";
        const long held = starts->load();
        EXPECT_TRUE(within(10000ms, [&] { return starts->load() >= held + 4; }))
            << "the driver waits on a program the stop holds: "
            << ::testing::PrintToString(stopped_outside(driver, group));
        kill(-group, SIGCONT);
        EXPECT_TRUE(within(10000ms, [&] { return stopped_outside(driver, group).empty(); }))
            << "a process of the driver's stays stopped past the continue: "
            << ::testing::PrintToString(stopped_outside(driver, group));
        if (HasFailure()) break;
    }
}

namespace {

// A forked driver that makes its engine's group and starts in it an engine that forks
// (`sh -c 'sleep 600 & exec sleep 600'`: the engine and a process of its own, as a snapshot
// is); or, `with_a_job`, that starts a job (`sleep 600` under its keeper) and after it
// another program that outlives the driver. Told a byte on its pipe, it lets go of the
// engine's group (as at its end) and lives on, reaping. Nothing but the keepers ends what
// it started as it ends: no daemon sweeps after it, no guard, and neither the engine nor
// what it forked asks for a parent-death signal. Whatever a test leaves is ended with it.
struct DriverWithAnEngine {
    qvtest::TempDir tmp{"qv-jobs"};
    qvtest::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
    pid_t driver = -1;
    pid_t engines = -1;    // the engine's group
    pid_t job = -1;        // the job's keeper and group
    pid_t outliving = -1;  // the program started after the job
    int let_go = -1;       // the write end of the driver's pipe

    // `engine`: the engine's shell command, which starts a child of its own.
    explicit DriverWithAnEngine(bool with_a_job, const char* engine = "sleep 600 & exec sleep 600") {
        int told[2], go[2];
        if (pipe(told) != 0 || pipe(go) != 0) return;
        driver = fork();
        if (driver == 0) {
            close(told[0]);
            close(go[1]);
            pid_t ids[3] = {-1, -1, -1};
            int fd = -1, failure = 0;
            if (!with_a_job && qvl_engine_group_start()) {
                std::vector<std::string> args = {"sh", "-c", engine};
                auto argv = argv_of(args);
                if (qvl_spawn_with_channel(argv.data(), "QVTEST_FD", &fd, &failure)) ids[0] = qvl_engine_group();
            }
            if (with_a_job) {
                std::vector<std::string> args = {"sleep", "600"};
                auto argv = argv_of(args);
                qvl_job* j = qvl_job_start(argv.data(), nullptr);
                ids[1] = j ? qvl_job_pid(j) : -1;
                if (qvl_proc* p = qvl_spawn_with_channel(argv.data(), "QVTEST_FD", &fd, &failure))
                    ids[2] = qvl_proc_pid(p);
            }
            (void)!write(told[1], ids, sizeof ids);
            char c;
            if (read(go[0], &c, 1) == 1) qvl_engine_group_end();
            for (;;) {
                qvl_reap_children();
                usleep(1000);
            }
        }
        close(told[1]);
        close(go[0]);
        let_go = go[1];
        pid_t ids[3] = {-1, -1, -1};
        if (driver > 0 && read(told[0], ids, sizeof ids) != static_cast<ssize_t>(sizeof ids)) ids[0] = -1;
        close(told[0]);
        engines = ids[0];
        job = ids[1];
        outliving = ids[2];
        // Held for the end, while the driver, which leads neither, is alive: a group's
        // number may be another program's by then.
        for (pid_t g : {engines, job})
            if (auto held = qv::OwnedGroup::adopt(g, driver)) left.push_back(std::move(held));
        outliving_fd = outliving > 0 ? qv::pidfd_open(outliving) : -1;
    }
    ~DriverWithAnEngine() {
        if (let_go >= 0) close(let_go);
        // What a failing case left running.
        for (const auto& g : left) g->signal(SIGKILL);
        if (outliving_fd >= 0) {
            qv::pidfd_signal(outliving_fd, SIGKILL);
            close(outliving_fd);
        }
        if (driver > 0) {
            kill(driver, SIGKILL);
            waitpid(driver, nullptr, 0);
        }
    }

private:
    std::vector<std::shared_ptr<qv::OwnedGroup>> left;
    int outliving_fd = -1;
};

}  // namespace

// The keeper of the engine's group ends the whole group once the driver ends or lets go
// of it, the engine's own children too: here nothing else could (no daemon, no guard, no
// parent-death signal in the engine). Its pipe is close-on-exec: an engine holding its
// write end would keep the keeper waiting for ever.
TEST(PlatformEngineGroup, TheKeeperEndsTheWholeGroupOnceTheDriverEndsOrLetsGoOfIt) {
    for (const bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "the driver killed" : "the driver lets go of the group");
        DriverWithAnEngine d(false);
        ASSERT_GT(d.driver, 0);
        ASSERT_GT(d.engines, 1) << "no engine in a group of its own";
        // The keeper, the engine and the engine's child.
        ASSERT_TRUE(within(10000ms, [&] { return live_members(d.engines) == 3; }));
        if (killed)
            kill(d.driver, SIGKILL);
        else
            ASSERT_EQ(write(d.let_go, "x", 1), 1);
        EXPECT_TRUE(within(3000ms, [&] { return live_members(d.engines) == 0; }))
            << live_members(d.engines) << " process(es) of the engine's group left 3 s after";
    }
}

// Where /dev/null cannot be opened (an empty /dev) the engine's group is kept all the same,
// and ended whole with the driver: its keeper opens nothing. It once opened /dev/null and
// ended at once for want of it, while the driver went on as if it held the group, whose
// engines then nothing ended with the driver.
TEST(PlatformEngineGroup, WithNoDevNullToOpenTheKeeperStillEndsTheWholeGroupWithTheDriver) {
    qvtest::SmallVolume dev;
    if (const auto refused = dev.mount_at("/dev", "size=64k,mode=755"); !refused.empty())
        QVTEST_SKIP_NEEDS_ROOT("an empty /dev (" << refused << ")");
    // A pipeline: the shell gives a program it starts in the background /dev/null as its input.
    DriverWithAnEngine d(false, "sleep 600 | sleep 600");
    ASSERT_GT(d.driver, 0);
    ASSERT_GT(d.engines, 1) << "no engine in a group of its own";
    // The keeper, the engine and the engine's two children.
    ASSERT_TRUE(within(10000ms, [&] { return live_members(d.engines) == 4; }))
        << live_members(d.engines) << " process(es) in the engine's group";
    kill(d.driver, SIGKILL);
    EXPECT_TRUE(within(3000ms, [&] { return live_members(d.engines) == 0; }))
        << live_members(d.engines) << " process(es) of the engine's group left 3 s after";
}

// A job's keeper sees the driver end however long another program the driver started
// after it lives on: the driver's end of the job's socket is close-on-exec, so that
// program does not hold it open.
TEST(PlatformJobs, JobEndsWithTheDriverWhileAProgramItStartedAfterLivesOn) {
    DriverWithAnEngine d(true);
    ASSERT_GT(d.driver, 0);
    ASSERT_GT(d.job, 1);
    ASSERT_GT(d.outliving, 1);
    ASSERT_TRUE(within(10000ms, [&] { return live_members(d.job) == 2; }));  // keeper and program
    kill(d.driver, SIGKILL);
    EXPECT_TRUE(within(3000ms, [&] { return live_members(d.job) == 0; }))
        << live_members(d.job) << " process(es) of the job left 3 s after the driver was killed";
    EXPECT_EQ(kill(d.outliving, 0), 0) << "the program started after the job ended with the driver";
}
