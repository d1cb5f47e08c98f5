#include "pid_reuse.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "qvsys/owned_group.h"
#include "support.h"

extern char** environ;

namespace qvtest {

namespace {

// The first id handed out after the counter wraps (the kernel keeps lower ids for
// daemons started at boot).
constexpr pid_t kFirstAfterWrap = 300;
// How close below `pid` the counter is brought.
constexpr pid_t kApproach = 64;

pid_t pid_max() {
    std::ifstream in("/proc/sys/kernel/pid_max");
    pid_t n = 32768;
    in >> n;
    return n;
}

// How many ids are handed out after `last` until `pid` is reached.
pid_t distance(pid_t last, pid_t pid) { return pid > last ? pid - last : (pid_max() - last) + (pid - kFirstAfterWrap); }

// Starts a child that becomes `setsid` (or joins group `join` of this session) and then
// runs the program argv[0] with the argument vector after it when it got `pid`, and
// otherwise exits at once (reaped here). vfork: the walk runs through thousands of ids,
// and the child runs only system calls before exec or _exit.
pid_t start_candidate(pid_t pid, const char* const* argv, pid_t join = 0) {
    const pid_t child = ::vfork();
    if (child == 0) {
        if (::getpid() == pid) {
            if (join <= 0)
                ::setsid();
            else if (::setpgid(0, join) != 0)
                ::_exit(127);
            ::execv(argv[0], const_cast<char* const*>(argv + 1));
        }
        ::_exit(0);
    }
    if (child > 0 && child != pid) ::waitpid(child, nullptr, 0);
    return child;
}

// Set only in a pid namespace of the test's own: anywhere else it would hand other tests'
// freed numbers out again.
bool set_last_pid(pid_t last) {
    if (!in_own_pid_namespace()) return false;
    const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string text = std::to_string(last);
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

constexpr const char* kSleeper[] = {"/bin/sleep", "sleep", "600", nullptr};
constexpr const char* kShellJob[] = {"/bin/sh", "sh", "-c", "sleep 600 & exec sleep 600", nullptr};

pid_t start_at(pid_t pid, const char* const* argv, pid_t join = 0) {
    // Set directly, another start may come between the setting and ours and take `pid`: on
    // a busy machine most often a short-lived program, whose end frees it again. Tried
    // again until then, for a while.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const bool direct = set_last_pid(pid - 1);
        const pid_t got = start_candidate(pid, argv, join);
        if (got == pid) return got;
        if (got < 0) return -1;
        // Walking, the counter has passed `pid` once the next id lies further than the
        // approach.
        if (direct ? std::chrono::steady_clock::now() >= until : distance(got, pid) > kApproach) return -1;
        if (direct && (::kill(pid, 0) == 0 || errno == EPERM)) ::usleep(1000);
    }
}

// The variable that names, to the run of a test in a pid namespace of its own, that
// namespace ("pid:[<inode>]", as /proc/self/ns/pid reads).
constexpr char kOwnNamespaceVar[] = "QVTEST_PID_NAMESPACE";
constexpr std::string_view kOwnNamespace = "QVTEST_PID_NAMESPACE=";

std::string pid_namespace_of_self() {
    char buf[64];
    const ssize_t n = ::readlink("/proc/self/ns/pid", buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// What the run of a test in a namespace of its own is started with, made before the fork:
// between the fork and the exec only system calls are made (the test's process may run
// threads, whose locks a forked child would find taken).
struct Rerun {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string named;  // kOwnNamespace and room for the namespace's name, filled in the child
    std::vector<char*> argv, envp;

    Rerun(const std::string& test, const std::string& report) {
        args = {"/proc/self/exe", "--gtest_filter=" + test, "--gtest_repeat=1", "--gtest_also_run_disabled_tests",
                "--gtest_output=json:" + report};
        for (char** e = environ; *e; ++e) {
            const std::string_view v(*e);
            // One test is run, whole: no shard of it, nor another namespace's name.
            if (v.starts_with("GTEST_TOTAL_SHARDS=") || v.starts_with("GTEST_SHARD_INDEX=") ||
                v.starts_with("GTEST_SHARD_STATUS_FILE=") || v.starts_with(kOwnNamespace))
                continue;
            env.emplace_back(v);
        }
        named = std::string(kOwnNamespace) + std::string(64, '\0');
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(named.data());
        envp.push_back(nullptr);
    }
    // Fills in the name of the namespace the caller's next child is the first of.
    bool name_namespace() {
        char* at = named.data() + kOwnNamespace.size();
        const ssize_t n = ::readlink("/proc/self/ns/pid_for_children", at, named.size() - kOwnNamespace.size() - 1);
        return n > 0;
    }
};

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// The first process of the namespace: mounts its /proc, starts the test as the second, reaps
// whatever ends until the test has, and ends with the test's status (the kernel then kills
// what the test left running). `starter` is its parent's pidfd, `ready` told once the test
// has started.
[[noreturn]] void be_init(Rerun& rerun, int starter, int ready) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Its parent ended before the parent-death signal was set: nobody would wait for it. (A
    // pidfd of a process outside the namespace turns readable as it ends, but takes no
    // signal from inside.)
    pollfd ended = {starter, POLLIN, 0};
    if (::poll(&ended, 1, 0) != 0) ::_exit(127);
    ::close(starter);
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) ::_exit(127);
    const pid_t test = ::fork();
    if (test == 0) {
        // Started as ctest starts a test: with its standard streams alone.
        ::syscall(SYS_close_range, 3, ~0u, CLOSE_RANGE_CLOEXEC);
        ::execve("/proc/self/exe", rerun.argv.data(), rerun.envp.data());
        ::_exit(127);
    }
    if (test < 0) ::_exit(127);
    (void)!::write(ready, "!", 1);
    ::close(ready);
    for (;;) {
        int status = 0;
        const pid_t ended = ::wait(&status);
        if (ended == test) ::_exit(exit_code_of(status));
        if (ended < 0 && errno != EINTR) ::_exit(127);
    }
}

// The test's process's child: makes the namespace (with a mount namespace for its /proc,
// kept from the machine's mounts), and waits for its first process.
[[noreturn]] void make_namespace(Rerun& rerun, pid_t parent, int ready) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(127);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(127);
    if (!rerun.name_namespace()) ::_exit(127);
    const int self = qv::pidfd_open(::getpid());
    if (self < 0) ::_exit(127);
    const pid_t init = ::fork();
    if (init == 0) be_init(rerun, self, ready);
    ::close(ready);
    int status = 0;
    while (init > 0 && ::waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(init > 0 ? exit_code_of(status) : 127);
}

// The run's verdict on its one test, from its report; what it failed with in `failures`.
enum class Verdict { Passed, Failed, Skipped, NotRun };
Verdict verdict_of(const fs::path& report, std::string& failures) {
    const auto text = read_file_if_any(report);
    if (!text) return Verdict::NotRun;
    const auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded()) return Verdict::NotRun;
    for (const auto& suite : doc.value("testsuites", nlohmann::json::array()))
        for (const auto& test : suite.value("testsuite", nlohmann::json::array())) {
            for (const auto& f : test.value("failures", nlohmann::json::array()))
                failures += f.value("failure", std::string()) + "\n";
            if (!failures.empty()) return Verdict::Failed;
            return test.value("result", std::string()) == "SKIPPED" ? Verdict::Skipped : Verdict::Passed;
        }
    return Verdict::NotRun;
}

}  // namespace

bool in_own_pid_namespace() {
    static const bool own = [] {
        const char* named = std::getenv(kOwnNamespaceVar);
        return named && *named && pid_namespace_of_self() == named;
    }();
    return own;
}

bool rerun_in_own_pid_namespace() {
    if (in_own_pid_namespace()) return false;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!test) return false;
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    const TempDir dir("qvtest-pidns");
    const fs::path report = dir / "report.json";
    Rerun rerun(name, report.string());
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return false;
    const pid_t parent = ::getpid();
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        make_namespace(rerun, parent, ready[1]);
    }
    ::close(ready[1]);
    char c = 0;
    ssize_t told;
    while ((told = ::read(ready[0], &c, 1)) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    int status = 0;
    while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // No namespace could be made: the test runs here.
    if (child < 0 || told != 1) return false;
    std::string failures;
    const Verdict verdict = verdict_of(report, failures);
    const int code = exit_code_of(status);
    switch (verdict) {
        case Verdict::Passed:
            if (code != 0) ADD_FAILURE() << "its run in a pid namespace of its own passed, then ended with " << code;
            break;
        case Verdict::Skipped:
            [&] { GTEST_SKIP() << "skipped in a pid namespace of its own (its output above says why)"; }();
            break;
        case Verdict::Failed:
            ADD_FAILURE() << "failed in a pid namespace of its own:\n" << failures;
            break;
        case Verdict::NotRun:
            ADD_FAILURE() << "its run in a pid namespace of its own ended with " << code << " and no report of it";
            break;
    }
    return true;
}

bool until_set_up(const std::function<void(Attempt&)>& attempt, std::chrono::seconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    const auto failures = [] {
        const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
        int n = 0;
        for (int i = 0; i < result->total_part_count(); ++i) n += result->GetTestPartResult(i).failed();
        return n;
    };
    const int failed_before = failures();
    for (int attempts = 1;; ++attempts) {
        Attempt at;
        attempt(at);
        if (failures() != failed_before || at.set_up()) return !::testing::Test::HasFatalFailure();
        if (std::chrono::steady_clock::now() < until) continue;
        const std::string why = "the case could not be set up: " + at.why() + " (" + std::to_string(attempts) +
                                " attempts in " + std::to_string(within.count()) + " s)";
        if (under_ci()) {
            [&] { FAIL() << why << " (CI=true: the tests run as root, each in a pid namespace of its own)"; }();
        } else {
            [&] { GTEST_SKIP() << why; }();
        }
        return false;
    }
}

bool approach_pid(pid_t pid) {
    if (set_last_pid(pid - 1)) return true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        const pid_t got = start_candidate(-1, kSleeper);
        if (got < 0) return false;
        const pid_t left = distance(got, pid);
        if (left <= kApproach) return true;
    }
    return false;
}

pid_t start_sleeper_at(pid_t pid, pid_t join) { return start_at(pid, kSleeper, join); }

GroupAt::GroupAt(pid_t pid) : pid_(start_at(pid, kShellJob)) {}

GroupAt::~GroupAt() {
    if (pid_ <= 1) return;  // kill(-1) would reach every process
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

bool group_started(pid_t group) {
    const auto members = qv::list_group(group);
    if (members.size() != 2) return false;
    // The shell has become the leader's sleep: both run `sleep`.
    for (const auto& m : members) {
        std::ifstream comm("/proc/" + std::to_string(m.pid) + "/comm");
        std::string name;
        if (!std::getline(comm, name) || name != "sleep") return false;
    }
    return true;
}

Reaped::Reaped(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids)
        if (const int fd = qv::pidfd_open(pid); fd >= 0) pidfds_.push_back(fd);
}

Reaped::~Reaped() {
    for (int fd : pidfds_) ::close(fd);
}

bool Reaped::all() const {
    for (int fd : pidfds_)
        if (qv::pidfd_answers(fd)) return false;
    return true;
}

Watched::Watched(pid_t pid) : pidfd_(qv::pidfd_open(pid)) {}

Watched::~Watched() {
    if (pidfd_ >= 0) ::close(pidfd_);
}

bool Watched::ended(std::chrono::milliseconds within) const {
    if (pidfd_ < 0) return false;
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
        pollfd p = {pidfd_, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        const int n = ::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

}  // namespace qvtest
