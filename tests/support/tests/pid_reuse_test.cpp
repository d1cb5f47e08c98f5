// A test that starts processes at chosen numbers runs in a pid namespace of its own: the id
// counter it sets there is not the one the tests beside it take their numbers from, and what
// it starts there ends with it.
#include "qvtest/pid_reuse.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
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

// Why no pid namespace can be made here, tried as rerun_in_own_pid_namespace makes one, by a
// child that ends at once; empty when one can.
std::string no_pid_namespace() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(::unshare(CLONE_NEWPID | CLONE_NEWNS) == 0 ? 0 : errno);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return std::string("fork: ") + std::strerror(errno);
    if (!WIFEXITED(status)) return "the child that tried was killed";
    if (WEXITSTATUS(status) != 0) return std::string("unshare(CLONE_NEWPID): ") + std::strerror(WEXITSTATUS(status));
    return {};
}

// The one test a GoogleTest JSON report holds: its result and the text of its failures.
struct Reported {
    std::string result;  // "COMPLETED" or "SKIPPED"; empty when there is no such test
    std::string failures;
};
Reported reported(const std::string& json) {
    const auto doc = nlohmann::json::parse(json, nullptr, false);
    Reported r;
    if (doc.is_discarded()) return r;
    for (const auto& suite : doc.value("testsuites", nlohmann::json::array()))
        for (const auto& test : suite.value("testsuite", nlohmann::json::array())) {
            r.result = test.value("result", std::string());
            for (const auto& f : test.value("failures", nlohmann::json::array()))
                r.failures += f.value("failure", std::string()) + "\n";
        }
    return r;
}

// How many times `part` stands in `text`.
int occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

const char* own_namespace() { return qvtest::in_own_pid_namespace() ? "true" : "false"; }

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

// The probes of the test below, run only when it asks: each is rerun in a pid namespace of
// its own and ends there as its name says, saying where it ran.
TEST(PidNamespaceProbe, DISABLED_Fails) {
    QVTEST_IN_OWN_PID_NAMESPACE();
    ADD_FAILURE() << "failed where qvtest::in_own_pid_namespace() is " << own_namespace();
}
TEST(PidNamespaceProbe, DISABLED_Skips) {
    QVTEST_IN_OWN_PID_NAMESPACE();
    GTEST_SKIP() << "skipped where qvtest::in_own_pid_namespace() is " << own_namespace();
}
TEST(PidNamespaceProbe, DISABLED_Passes) {
    QVTEST_IN_OWN_PID_NAMESPACE();
    EXPECT_TRUE(qvtest::in_own_pid_namespace());
}

// A test rerun in a pid namespace of its own takes the verdict of its run there: a failure
// there fails it, with the failure's text; a skip skips it; a pass passes it. Each probe runs
// alone in a run of this binary, as ctest runs a test, judged by that run's exit status and
// report. What the probe says there names where it ran, so that a verdict the test reached
// by running outside is not taken for the one it took from its namespace.
TEST(PidNamespace, ATestTakesTheVerdictOfItsRunThere) {
    if (const std::string why = no_pid_namespace(); !why.empty())
        QVTEST_SKIP_NEEDS_ROOT("no pid namespace can be made for a probe (" << why << ")");
    const struct {
        const char* probe;
        int exit_code;
        const char* result;   // in the report
        const char* failure;  // in the report's failures, which are none without it
        const char* printed;  // in what the run printed
    } rows[] = {
        {"DISABLED_Fails", 1, "COMPLETED", "failed where qvtest::in_own_pid_namespace() is true",
         "failed in a pid namespace of its own:"},
        {"DISABLED_Skips", 0, "SKIPPED", nullptr, "skipped where qvtest::in_own_pid_namespace() is true"},
        {"DISABLED_Passes", 0, "COMPLETED", nullptr, "[       OK ] PidNamespaceProbe.DISABLED_Passes"},
    };
    const auto self = qvtest::fs::read_symlink("/proc/self/exe");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.probe);
        const qvtest::TempDir dir("qvtest-probe");
        const std::string test = std::string("PidNamespaceProbe.") + row.probe;
        const qvtest::RunResult run =
            qvtest::run({self.string(), "--gtest_filter=" + test, "--gtest_also_run_disabled_tests",
                         "--gtest_output=json:" + (dir / "report.json").string()});
        EXPECT_EQ(run.exit_code, row.exit_code) << run.out << run.err;
        // Run twice: here, and again in its namespace.
        EXPECT_EQ(occurrences(run.out, "[ RUN      ] " + test + "\n"), 2) << run.out;
        EXPECT_THAT(run.out, testing::HasSubstr(row.printed));
        const Reported r = reported(qvtest::read_file_if_any(dir / "report.json").value_or(""));
        EXPECT_EQ(r.result, row.result);
        if (row.failure)
            EXPECT_THAT(r.failures, testing::HasSubstr(row.failure));
        else
            EXPECT_EQ(r.failures, "");
    }
}

// A case that needs a number is tried anew until it is set up; one never set up is a skip
// that says why, and under CI a failure: CI must not pass a test that never ran its case.
TEST(UntilSetUp, TriesAnewThenSkipsSayingWhyAndFailsUnderCi) {
    using Type = testing::TestPartResult::Type;
    const struct {
        const char* name;
        const char* ci;
        int set_up_at;  // the attempt that sets the case up, 0 for none
        bool went_on;
        int attempts;
        std::optional<Type> says;
    } rows[] = {
        {"set up at once", "true", 1, true, 1, std::nullopt},
        {"set up at the third attempt", "true", 3, true, 3, std::nullopt},
        {"never set up", nullptr, 0, false, 1, Type::kSkip},
        {"never set up, under CI", "true", 0, false, 1, Type::kFatalFailure},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const qvtest::ScopedEnv ci("CI", row.ci ? std::optional<std::string>(row.ci) : std::nullopt);
        testing::TestPartResultArray results;
        int attempts = 0;
        bool went_on = false;
        {
            testing::ScopedFakeTestPartResultReporter fake(
                testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
            // Given no time beyond its first attempt, a case not set up at once is reported.
            const auto within = std::chrono::seconds(row.set_up_at > 1 ? 60 : 0);
            went_on = qvtest::until_set_up(
                [&](qvtest::Attempt& at) {
                    if (++attempts != row.set_up_at) at.taken_first(4242);
                },
                within);
        }
        EXPECT_EQ(went_on, row.went_on);
        EXPECT_EQ(attempts, row.attempts);
        ASSERT_EQ(results.size(), row.says ? 1 : 0);
        if (!row.says) continue;
        EXPECT_EQ(results.GetTestPartResult(0).type(), *row.says);
        const std::string message = results.GetTestPartResult(0).message();
        EXPECT_NE(message.find("the case could not be set up: another process took 4242 first (1 attempts in 0 s)"),
                  std::string::npos)
            << message;
    }
}
