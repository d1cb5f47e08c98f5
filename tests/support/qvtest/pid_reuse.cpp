#include "pid_reuse.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>

#include "qvsys/owned_group.h"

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

bool set_last_pid(pid_t last) {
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

}  // namespace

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
