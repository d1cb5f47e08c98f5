// Processes, the engine channel, standard input, the clock and signals.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "platform.h"
#include "platform_internal.h"
#include "qvsys/spawn_attrs.h"

extern char** environ;

struct qvl_proc {
    pid_t pid;
};

namespace {

// The driver is single-threaded: plain globals.
std::vector<pid_t> dropped;
std::unordered_set<pid_t> tracked;
std::unordered_map<pid_t, int> cached_status;

int stdin_saved_flags = -1;
// What the command loop has read of standard input: a command's byte, and its end.
bool stdin_carried_bytes = false;
bool stdin_end_read = false;

// The data segment an engine process may have (its heap and private mappings; more than
// ten times what a large document needs), so that one runaway document cannot take the
// machine's memory: past it the engine's allocations fail. Its snapshots inherit it.
// Sanitizer builds reserve far more address space for their own bookkeeping.
constexpr rlim_t kEngineDataLimit = rlim_t{4} << 30;

void limit_engine_memory(pid_t pid) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    (void)pid;
#else
    const struct rlimit limit = {kEngineDataLimit, kEngineDataLimit};
    if (prlimit(pid, RLIMIT_DATA, &limit, nullptr) != 0)
        std::fprintf(stderr, "[process] no memory limit on the engine (pid %d): %s\n", static_cast<int>(pid),
                     std::strerror(errno));
#endif
}

// The engine's process group: its keeper's process id (0 without one) and the write end
// of the pipe the keeper watches, held by the driver alone.
pid_t engine_group = 0;
int engine_group_watch = -1;

// The engine group's keeper: runs in the forked child, never returns. It only holds the
// group's number and waits; once the driver lets go of the group or dies (the pipe's
// write end closes either way) it ends the whole group, itself with it: a stop sent to
// the group cannot keep an engine process alive past the driver, and a snapshot forked
// as the group is ended is ended with it.
[[noreturn]] void engine_group_keeper(int watch_rd) {
    qv::reset_signals_in_forked_child();
    if (setpgid(0, 0) != 0) _exit(126);
    // Nothing of the driver's stays open here: a pipe of the daemon's held by the keeper
    // would hide the driver's end from it. Its standard streams are closed, not put on
    // /dev/null: it reads, writes and opens nothing, and it must keep the group where no
    // /dev/null can be opened too (an empty /dev), where it once ended at once, leaving the
    // engines in a group nothing ends with the driver.
    int w = fcntl(watch_rd, F_DUPFD, 10);
    if (w < 0 || dup2(w, 3) < 0) _exit(126);
    long limit = sysconf(_SC_OPEN_MAX);
    if (limit < 256 || limit > 65536) limit = 65536;
    for (int fd = 0; fd < limit; fd++)
        if (fd != 3) close(fd);
    for (;;) {
        struct pollfd p = {3, POLLIN, 0};
        if (poll(&p, 1, -1) < 0 && errno == EINTR) continue;
        kill(0, SIGKILL);
        _exit(125);
    }
}

}  // namespace

bool qvl_engine_group_start() {
    if (engine_group > 0) return true;
    int watch[2];
    if (pipe2(watch, O_CLOEXEC) != 0) return false;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) engine_group_keeper(watch[0]);
    const int fork_errno = errno;
    close(watch[0]);
    if (pid < 0) {
        close(watch[1]);
        errno = fork_errno;
        return false;
    }
    // Set from both sides, so that the group exists whichever runs first.
    setpgid(pid, pid);
    if (getpgid(pid) != pid) {
        const int e = errno;
        kill(pid, SIGKILL);
        close(watch[1]);
        errno = e ? e : EPERM;
        return false;
    }
    engine_group = pid;
    engine_group_watch = watch[1];
    return true;
}

pid_t qvl_engine_group() { return engine_group; }

void qvl_engine_group_end() {
    if (engine_group_watch >= 0) close(engine_group_watch);
    engine_group_watch = -1;
    engine_group = 0;
}

namespace qvl_platform {

void track_child(pid_t pid) { tracked.insert(pid); }

void untrack_child(pid_t pid) {
    tracked.erase(pid);
    cached_status.erase(pid);
}

int try_reap(pid_t pid, int* raw_status) {
    auto it = cached_status.find(pid);
    if (it != cached_status.end()) {
        *raw_status = it->second;
        return 1;
    }
    before_reap(pid);
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            cached_status[pid] = st;  // a second ask must not lose it
            *raw_status = st;
            return 1;
        }
        if (r == 0) return 0;
        if (errno == EINTR) continue;
        return -1;
    }
}

std::vector<std::string> merged_environment(const std::vector<std::string>& settings) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; e++) {
        const char* eq = std::strchr(*e, '=');
        size_t name_len = eq ? static_cast<size_t>(eq - *e) : std::strlen(*e);
        bool overridden = false;
        for (const auto& s : settings)
            if (s.size() > name_len && s.compare(0, name_len, *e, name_len) == 0 && s[name_len] == '=') overridden = true;
        if (!overridden) env.emplace_back(*e);
    }
    for (const auto& s : settings) env.push_back(s);
    return env;
}

std::vector<char*> as_argv(std::vector<std::string>& strings) {
    std::vector<char*> v;
    for (auto& s : strings) v.push_back(s.data());
    v.push_back(nullptr);
    return v;
}

}  // namespace qvl_platform

qvl_proc* qvl_spawn_with_channel(char* const argv[], const char* env_name, int* fd, int* failure) {
    *failure = 0;
    char program[4096];
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        *failure = QVL_SPAWN_CHANNEL_FAILED;
        return nullptr;
    }
    if (!qvl_find_program(argv[0], program, sizeof program)) {
        close(sv[0]);
        close(sv[1]);
        errno = ENOENT;
        *failure = QVL_SPAWN_START_FAILED;
        return nullptr;
    }
    // The child's end is its descriptor 3, the first past its standard streams: the only
    // one it is given, it leaves nothing else of ours below the rest it closes.
    constexpr int kChildChannelFd = 3;
    std::vector<std::string> env = qvl_platform::merged_environment(
        {std::string(env_name) + "=" + std::to_string(kChildChannelFd), "OBJC_DISABLE_INITIALIZE_FORK_SAFETY=YES"});
    std::vector<char*> envp = qvl_platform::as_argv(env);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    // The child's end stays open across exec (a dup2, onto itself too, clears
    // close-on-exec); everything the child prints goes to our standard error.
    posix_spawn_file_actions_adddup2(&fa, sv[1], kChildChannelFd);
    posix_spawn_file_actions_adddup2(&fa, 2, 1);
    qv::spawn_closes_from(&fa, kChildChannelFd + 1);
    short flags = qv::reset_child_signals(&attr);
    if (engine_group > 0) {
        posix_spawnattr_setpgroup(&attr, engine_group);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);
    std::fflush(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program, &fa, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        close(sv[0]);
        close(sv[1]);
        errno = rc;
        *failure = QVL_SPAWN_START_FAILED;
        return nullptr;
    }
    qvl_platform::track_child(pid);
    limit_engine_memory(pid);
    if (close(sv[1]) != 0) {
        *failure = QVL_SPAWN_CHANNEL_FAILED;
        close(sv[0]);
        dropped.push_back(pid);
        return nullptr;
    }
    auto* proc = static_cast<qvl_proc*>(std::malloc(sizeof(qvl_proc)));
    if (!proc) std::abort();
    proc->pid = pid;
    *fd = sv[0];
    return proc;
}

pid_t qvl_proc_pid(const qvl_proc* proc) { return proc->pid; }

int qvl_proc_kill(qvl_proc* proc) { return kill(proc->pid, SIGTERM); }

bool qvl_proc_alive(qvl_proc* proc) {
    if (cached_status.count(proc->pid)) return false;
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int r;
    do r = waitid(P_PID, static_cast<id_t>(proc->pid), &info, WEXITED | WNOWAIT | WNOHANG);
    while (r != 0 && errno == EINTR);
    return r == 0 && info.si_pid == 0;
}

void qvl_proc_free(qvl_proc* proc) {
    if (!proc) return;
    dropped.push_back(proc->pid);
    std::free(proc);
}

void qvl_collect_dropped() {
    size_t keep = 0;
    for (size_t i = 0; i < dropped.size(); i++) {
        pid_t pid = dropped[i];
        int st;
        // Reaped now or earlier, or not our child any more: it leaves the list.
        bool gone = qvl_platform::try_reap(pid, &st) != 0;
        if (gone)
            qvl_platform::untrack_child(pid);
        else
            dropped[keep++] = pid;
    }
    dropped.resize(keep);
}

int qvl_dropped_count() { return static_cast<int>(dropped.size()); }

ssize_t qvl_chan_recv(int fd, void* buffer, size_t n, int* passed_fd) {
    *passed_fd = -1;
    union {
        char buf[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } control;
    std::memset(&control, 0, sizeof control);
    struct iovec iov = {buffer, n};
    struct msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof control.buf;
    ssize_t r;
    do r = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    while (r < 0 && errno == EINTR);
    if (r < 0) return r;
    struct cmsghdr* c = msg.msg_controllen >= sizeof(struct cmsghdr) ? CMSG_FIRSTHDR(&msg) : nullptr;
    if (c) {
        bool one_fd = c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int));
        int got = -1;
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(sizeof(int)))
            std::memcpy(&got, CMSG_DATA(c), sizeof got);
        if (one_fd && !(msg.msg_flags & MSG_CTRUNC) && !CMSG_NXTHDR(&msg, c)) {
            *passed_fd = got;
        } else {
            if (got >= 0) close(got);
            *passed_fd = -2;
        }
    } else if (msg.msg_flags & MSG_CTRUNC) {
        *passed_fd = -2;
    }
    return r;
}

ssize_t qvl_chan_send_fd(int fd, const void* data, size_t n, int passed_fd) {
    union {
        char buf[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } control;
    std::memset(&control, 0, sizeof control);
    struct iovec iov = {const_cast<void*>(data), n};
    struct msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (passed_fd >= 0) {
        msg.msg_control = control.buf;
        msg.msg_controllen = sizeof control.buf;
        struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &passed_fd, sizeof passed_fd);
    }
    ssize_t r;
    do r = sendmsg(fd, &msg, MSG_NOSIGNAL);
    while (r < 0 && errno == EINTR);
    return r;
}

ssize_t qvl_chan_send(int fd, const void* data, size_t n) { return qvl_chan_send_fd(fd, data, n, -1); }

int qvl_chan_close(int fd) { return close(fd); }

namespace {
int poll_one(int fd, int timeout_ms, short* revents) {
    struct pollfd p = {fd, POLLRDNORM, 0};
    int r;
    do r = poll(&p, 1, timeout_ms);
    while (r < 0 && errno == EINTR);
    *revents = p.revents;
    return r;
}
}  // namespace

int qvl_wait_readable(int fd, int timeout_ms) {
    short ev;
    int r = poll_one(fd, timeout_ms, &ev);
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

int qvl_pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int qvl_pidfd_signal(int pidfd, int sig) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

int qvl_pidfd_wait_exit(int pidfd, int timeout_ms) {
    struct pollfd p = {pidfd, POLLIN, 0};
    int r;
    do r = poll(&p, 1, timeout_ms);
    while (r < 0 && errno == EINTR);
    if (r < 0 || (p.revents & (POLLERR | POLLNVAL))) return -1;
    return r > 0 ? 1 : 0;
}

void qvl_stdin_restore() {
    if (stdin_saved_flags >= 0) fcntl(0, F_SETFL, stdin_saved_flags);
}

void qvl_stdin_init() {
    int flags = fcntl(0, F_GETFL);
    if (flags < 0) return;
    if (stdin_saved_flags < 0) {
        stdin_saved_flags = flags;
        std::atexit(qvl_stdin_restore);
    }
    fcntl(0, F_SETFL, flags | O_NONBLOCK);
}

ssize_t qvl_stdin_read(void* buffer, size_t n) {
    const ssize_t got = read(0, buffer, n);
    if (got > 0) stdin_carried_bytes = true;
    if (got == 0 && n > 0) stdin_end_read = true;
    return got;
}

bool qvl_stdin_wait(int timeout_ms) {
    struct pollfd p = {0, POLLRDNORM, 0};
    int r = poll(&p, 1, timeout_ms);
    return r == 1 && (p.revents & (POLLRDNORM | POLLIN | POLLHUP | POLLERR)) != 0;
}

int qvl_stdin_or_fd_wait(int fd, int timeout_ms) {
    struct pollfd p[2] = {{0, POLLRDNORM, 0}, {fd, POLLIN, 0}};
    if (poll(p, 2, timeout_ms) <= 0) return 0;
    int ready = (p[0].revents & (POLLRDNORM | POLLIN | POLLHUP | POLLERR)) ? QVL_WAIT_STDIN : 0;
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) ready |= QVL_WAIT_FD;
    return ready;
}

bool qvl_stdin_hung_up() {
    // Only standard input the driver reads its commands from counts.
    if (stdin_saved_flags < 0) return false;
    struct pollfd p = {0, POLLRDNORM, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

bool qvl_input_ended() {
    if (stdin_end_read && !stdin_carried_bytes) return false;
    return qvl_stdin_hung_up();
}

uint64_t qvl_monotonic_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

namespace {

volatile std::sig_atomic_t terminate_seen = 0;
void (*volatile terminate_handler)(int) = nullptr;

void on_terminate_signal(int sig) {
    terminate_seen = 1;
    if (auto* handler = terminate_handler) handler(sig);
}

}  // namespace

bool qvl_terminate_requested() { return terminate_seen != 0; }

void qvl_on_terminate(void (*handler)(int)) {
    terminate_handler = handler;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_terminate_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int qvl_reap_children() {
    int reaped = 0;
    // Until no exited child is left, however many there are: a thinned stack
    // or a long rollback drops many snapshots at once.
    for (;;) {
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        // Peek first: a tracked child's status is kept for its owner.
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            break;
        }
        pid_t pid = info.si_pid;
        if (pid == 0) break;
        if (tracked.count(pid)) {
            if (cached_status.count(pid)) break;  // cannot happen: cached ones are reaped
            int st;
            qvl_platform::try_reap(pid, &st);
        } else {
            int st;
            waitpid(pid, &st, WNOHANG);
        }
        reaped++;
    }
    return reaped;
}

bool qvl_reap_children_until_none(int timeout_ms) {
    const uint64_t deadline = qvl_monotonic_ns() + uint64_t(timeout_ms) * 1'000'000u;
    for (;;) {
        qvl_reap_children();
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD) return true;
        if (qvl_monotonic_ns() >= deadline) return false;
        poll(nullptr, 0, 2);
    }
}

pid_t qvl_getpid() { return getpid(); }

void qvl_process_init(int, char**) {
    // Orphaned snapshot processes of the engine come back to us to be reaped.
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}
