// The preview driver knows a job's process group by its number, its keeper's pid. Once the
// driver has reaped the keeper, and nothing of the job is left in the group, that number
// is free: a process of the user may be given it and lead a group of that number. Nothing
// the driver does with the job after that reaches that process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"
#include "qvtest/pid_reuse.h"
#include "qvtest/support.h"

namespace {

using namespace std::chrono_literals;

// A process's state and group, from its stat line: state 0 once it is gone.
struct ProcState {
    char state = 0;
    int group = 0;
};

ProcState state_of(int pid) {
    const std::string stat = qvtest::proc_file_text(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
    const auto name_end = stat.rfind(')');
    ProcState s;
    int parent = 0;
    if (name_end == std::string::npos ||
        std::sscanf(stat.c_str() + name_end + 1, " %c %d %d", &s.state, &parent, &s.group) != 3)
        return {};
    return s;
}

// The processes whose group is `group`, zombies included.
int in_group(int group) {
    int n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const int pid = std::atoi(it->path().filename().c_str());
        if (pid > 0 && state_of(pid).group == group) n++;
    }
    return n;
}

// Whether `done` was seen within `bound`. Seen once is enough: the group's number, freed,
// may be another's group the next moment (another process started at that number).
bool within(std::chrono::milliseconds bound, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(2ms);
    }
}

struct Case {
    const char* name;
    const char* script;
    bool kill_keeper;  // the keeper is killed (as an administrator or the OOM killer would)
};

// One attempt at a case, not set up when the counter could not be brought near the number
// or another process took it before the test could.
void attempt(const Case& c, qvtest::Attempt& at) {
    qvtest::TempDir tmp("qv-jobs");
    qvtest::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    std::string args[] = {"sh", "-c", c.script};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data(), nullptr};
    qvl_job* job = qvl_job_start(argv, nullptr);
    ASSERT_NE(job, nullptr);
    const pid_t group = qvl_job_pid(job);
    struct Free {
        qvl_job* job;
        ~Free() { qvl_job_free(job); }
    } free_job{job};
    // Brought near while the number is still taken, the counter reaches it soon after it
    // is freed.
    if (!qvtest::approach_pid(group)) return at.not_near(group);
    if (c.kill_keeper) {
        ASSERT_TRUE(within(60s, [&] { return in_group(group) == 3; })) << "the programs never started";
        ASSERT_EQ(::kill(group, SIGKILL), 0);
    } else {
        qvtest::write_file(std::filesystem::path(qvl_job_folder(job)) / "go", "");
    }
    int status = -1;
    ASSERT_TRUE(qvl_job_wait(job, 60000, &status));
    EXPECT_EQ(status, c.kill_keeper ? 128 + SIGKILL : 0);
    // The number is free once the last of the group has been reaped (by whichever process
    // the orphans came back to).
    ASSERT_TRUE(within(30s, [&] { return in_group(group) == 0; })) << "the job's group outlived its keeper";
    const pid_t sleeper = qvtest::start_sleeper_at(group);
    if (sleeper < 0) return at.taken_first(group);
    ASSERT_EQ(sleeper, group);
    struct End {
        pid_t pid;
        ~End() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } end{sleeper};
    // All the driver does with a job that has ended.
    EXPECT_TRUE(qvl_job_wait(job, 0, &status));
    (void)qvl_job_cpu_ns(job);
    qvl_reap_children();
    qvl_job_free(job);
    free_job.job = nullptr;
    const char state = state_of(sleeper).state;
    EXPECT_TRUE(state == 'S' || state == 'R')
        << "the process now at " << group << " was ended or stopped: " << (state ? std::string(1, state) : "gone");
    EXPECT_EQ(::waitpid(sleeper, nullptr, WNOHANG), 0);
}

TEST(JobGroupNumber, AProcessGivenTheNumberOfAReapedKeepersGroupIsLeftAlone) {
    QVTEST_IN_OWN_PID_NAMESPACE();
    // Either way the program leaves a process waiting in the job's group, which the
    // keeper, or the driver for a killed keeper, ends. The program that ends well waits
    // until the test has made ready for its end.
    const Case cases[] = {
        {"the keeper killed", "sleep 600 & exec sleep 600", true},
        {"the program ended well", "sleep 600 & while [ ! -e \"$TMPDIR/go\" ]; do sleep 0.01; done", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!qvtest::until_set_up([&](qvtest::Attempt& at) { attempt(c, at); })) return;
    }
}

}  // namespace
