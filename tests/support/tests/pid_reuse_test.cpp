// A test that starts processes at chosen numbers runs in a pid namespace of its own: the id
// counter it sets there is not the one the tests beside it take their numbers from, and what
// it starts there ends with it.
#include "qvtest/pid_reuse.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "qvtest/support.h"

namespace {

pid_t pid_max() {
    std::ifstream in("/proc/sys/kernel/pid_max");
    pid_t n = 32768;
    in >> n;
    return n;
}

// The number the counter of this process's namespace gives next, taken by a child that
// ends at once.
pid_t next_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    if (child > 0) ::waitpid(child, nullptr, 0);
    return child;
}

// How many numbers the counter handed out from `from` to `to`, coming round at pid_max.
pid_t handed_out(pid_t from, pid_t to) { return to >= from ? to - from : pid_max() - from + to; }

constexpr const char* kFarNumber = "QVTEST_FAR_NUMBER";
constexpr const char* kLeftWriting = "QVTEST_LEFT_WRITING";

}  // namespace

// Outside, a number far from where this namespace's counter stands; in the test's own
// namespace a sleeper is started at it, the counter set for it; outside, the counter went on
// from where it stood, by what ran meanwhile, and not from that number.
TEST(PidNamespace, ACounterATestSetsIsItsNamespacesAlone) {
    if (!qvtest::in_own_pid_namespace()) {
        const pid_t before = next_pid();
        ASSERT_GT(before, 0);
        const pid_t far = 300 + (before - 300 + pid_max() / 2) % (pid_max() - 300);
        const qvtest::ScopedEnv number(kFarNumber, std::to_string(far));
        if (!qvtest::rerun_in_own_pid_namespace())
            QVTEST_SKIP_NEEDS_ROOT("no pid namespace of its own could be made for the test");
        const pid_t after = next_pid();
        EXPECT_LT(handed_out(before, after), pid_max() / 4)
            << "the counter stood at " << before << ", went to " << after << ", near " << far;
        return;
    }
    const char* far_text = std::getenv(kFarNumber);
    ASSERT_TRUE(far_text);
    const pid_t far = std::atoi(far_text);
    // The second process of its namespace, its first being the one that reaps orphans.
    EXPECT_EQ(::getpid(), 2);
    ASSERT_TRUE(qvtest::approach_pid(far));
    const pid_t sleeper = qvtest::start_sleeper_at(far);
    EXPECT_EQ(sleeper, far);
    // Its /proc is the namespace's: the sleeper shows under that number.
    EXPECT_TRUE(qvtest::proc_file_text("/proc/" + std::to_string(far) + "/comm") == "sleep\n");
    if (sleeper > 0) {
        ::kill(sleeper, SIGKILL);
        ::waitpid(sleeper, nullptr, 0);
    }
}

// A program the test starts in its namespace and leaves running, here one that holds a
// fifo's writing end, has ended by the time the test's result is in: the fifo's reader here
// sees the end.
TEST(PidNamespace, WhatATestStartsThereEndsWithIt) {
    if (!qvtest::in_own_pid_namespace()) {
        const qvtest::TempDir dir("qvtest-left");
        const qvtest::fs::path fifo = dir / "fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        const qvtest::ScopedEnv writing(kLeftWriting, fifo.string());
        const bool ran = qvtest::rerun_in_own_pid_namespace();
        char c;
        const ssize_t got = ::read(reader, &c, 1);
        const int error = errno;
        ::close(reader);
        if (!ran) QVTEST_SKIP_NEEDS_ROOT("no pid namespace of its own could be made for the test");
        EXPECT_EQ(got, 0) << (got < 0 && error == EAGAIN ? "a writer is left" : "the fifo was written to");
        return;
    }
    const char* fifo = std::getenv(kLeftWriting);
    ASSERT_TRUE(fifo);
    const pid_t left = ::fork();
    if (left == 0) {
        if (::open(fifo, O_WRONLY) < 0) ::_exit(1);
        ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(left, 0);
    // It runs `sleep` once the fifo is open.
    const std::string comm = "/proc/" + std::to_string(left) + "/comm";
    for (int i = 0; i < 2000 && qvtest::proc_file_text(comm) != "sleep\n"; ++i) ::usleep(5000);
    ASSERT_EQ(qvtest::proc_file_text(comm), "sleep\n") << "the writer did not start";
}
