// vornd-guard: ends what the daemon started once the daemon is gone.
//
// The daemon starts one guard, with the first child it starts, and keeps the write end
// of a pipe whose read end is the guard's standard input. For every child it starts it
// writes the target kill() takes for that child (a 32-bit number in the daemon's byte
// order): minus the process group for a child that leads a group of its own, so its
// children and theirs are reached too, or the process id of one that does not.
//
// The end of that input means the daemon is gone, killed outright or exited: the kernel
// closes its end either way, and no other process holds it (close-on-exec). Every target
// still there is then sent SIGTERM and SIGCONT (a process the runaway stop halted acts on
// SIGTERM only once continued), and SIGKILL after a short grace; then the guard exits.
// The daemon's own children also get SIGTERM from the kernel as their parent dies, but
// that reaches neither their children nor a halted process, hence the guard.
//
// While the daemon lives, targets that are gone are forgotten about once a second: a
// process id comes round again only after the whole id space has been used, long after.
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Long enough for the preview driver to end its engines on SIGTERM (tens of
// milliseconds), short enough that nothing is left a second after the daemon.
constexpr int kGraceMs = 500;
constexpr int kPruneMs = 1000;

uint64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

bool gone(pid_t target) { return kill(target, 0) != 0 && errno == ESRCH; }

void forget_gone(std::vector<pid_t>& targets) {
    targets.erase(std::remove_if(targets.begin(), targets.end(), gone), targets.end());
}

void end_all(std::vector<pid_t>& targets) {
    forget_gone(targets);
    for (pid_t t : targets) {
        kill(t, SIGTERM);
        kill(t, SIGCONT);
    }
    // A target whose processes are all zombies (their new parent does not reap them)
    // still answers kill(); it is waited for to the end of the grace, and SIGKILL does
    // it no harm.
    const uint64_t until = now_ms() + kGraceMs;
    while (!targets.empty() && now_ms() < until) {
        const timespec pause = {0, 10 * 1000000};
        nanosleep(&pause, nullptr);
        forget_gone(targets);
    }
    for (pid_t t : targets) kill(t, SIGKILL);
}

}  // namespace

int main() {
    // The guard leads a group of its own, away from a terminal's signals; it ends only
    // when its input does (or by SIGKILL).
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGPIPE, SIGQUIT}) signal(sig, SIG_IGN);
    std::vector<pid_t> targets;
    unsigned char buf[4096];
    size_t have = 0;
    uint64_t next_prune = now_ms() + kPruneMs;
    for (;;) {
        pollfd p = {0, POLLIN, 0};
        const int ready = poll(&p, 1, kPruneMs);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0) {
            const ssize_t n = read(0, buf + have, sizeof buf - have);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;
            have += size_t(n);
            const size_t whole = have - have % sizeof(int32_t);
            for (size_t i = 0; i < whole; i += sizeof(int32_t)) {
                int32_t t;
                std::memcpy(&t, buf + i, sizeof t);
                // Never everything (-1), our own group (0) or init.
                if (t == 0 || t == -1 || t == 1 || t == INT32_MIN) continue;
                if (std::find(targets.begin(), targets.end(), t) == targets.end()) targets.push_back(t);
            }
            std::memmove(buf, buf + whole, have - whole);
            have -= whole;
        }
        if (now_ms() >= next_prune) {
            forget_gone(targets);
            next_prune = now_ms() + kPruneMs;
        }
    }
    end_all(targets);
    return 0;
}
