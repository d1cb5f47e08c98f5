// vornd-guard: ends what the daemon started once the daemon is gone.
//
// The daemon starts a guard with its first child and keeps the write end of a pipe
// whose read end is the guard's standard input. On it the daemon writes one line per
// change to its list of children, in the order the changes happen:
//
//   add T\n      a child started;
//   forget T\n   that child has ended and is about to be reaped.
//
// T is the child's kill() target in decimal: minus the process group for a child that
// leads a group of its own, so its children and theirs are reached too, or the process
// id of one that does not. A forget comes while the child's zombie still holds its
// number (and its group's), so no other process can have taken it yet: once reaped, the
// number may come round at once where pids wrap quickly. A line that is not one of the
// two (or names 0, -1, 1 or the lowest number) is skipped; so is a line longer than
// kMaxLine bytes, up to its line feed.
//
// The end of that input means the daemon is gone, killed outright or exited: the kernel
// closes its end either way, and no other process holds it (close-on-exec). Every line
// written before is read before the end, so each forget is applied first. Every target
// still listed is then sent SIGTERM and SIGCONT (a process the runaway stop halted acts
// on SIGTERM only once continued), and SIGKILL after a short grace; then the guard exits.
// The daemon's own children also get SIGTERM from the kernel as their parent dies, but
// that reaches neither their children nor a halted process, hence the guard.
//
// While the daemon lives, targets that are gone are also dropped once a second, a second
// net for a forget that never came. A guard that dies while the daemon lives is replaced
// by the daemon, which hands the new one its whole list as add lines.
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Long enough for the preview driver to end its engines on SIGTERM (tens of
// milliseconds), short enough that nothing is left a second after the daemon.
constexpr int kGraceMs = 500;
constexpr int kPruneMs = 1000;
// "forget -2147483647" is 18 bytes: anything much longer is not ours.
constexpr std::size_t kMaxLine = 64;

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

// Applies one line (without its line feed) to the list.
void apply(std::string_view line, std::vector<pid_t>& targets) {
    bool add;
    if (line.substr(0, 4) == "add ") {
        add = true;
        line.remove_prefix(4);
    } else if (line.substr(0, 7) == "forget ") {
        add = false;
        line.remove_prefix(7);
    } else {
        return;
    }
    int32_t t;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), t);
    if (ec != std::errc() || end != line.data() + line.size()) return;
    // Never everything (-1), our own group (0) or init.
    if (t == 0 || t == -1 || t == 1 || t == INT32_MIN) return;
    const auto at = std::find(targets.begin(), targets.end(), t);
    if (add && at == targets.end()) targets.push_back(t);
    if (!add && at != targets.end()) targets.erase(at);
}

}  // namespace

int main() {
    // The guard leads a group of its own, away from a terminal's signals; it ends only
    // when its input does (or by SIGKILL).
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGPIPE, SIGQUIT}) signal(sig, SIG_IGN);
    std::vector<pid_t> targets;
    std::string pending;    // the start of a line whose line feed has not come yet
    bool skipping = false;  // inside a line too long to be ours
    char buf[4096];
    uint64_t next_prune = now_ms() + kPruneMs;
    for (;;) {
        pollfd p = {0, POLLIN, 0};
        const int ready = poll(&p, 1, kPruneMs);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0) {
            const ssize_t n = read(0, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;
            std::string_view in(buf, size_t(n));
            while (!in.empty()) {
                const size_t nl = in.find('\n');
                const std::string_view part = in.substr(0, nl);
                if (!skipping) pending.append(part);
                if (pending.size() > kMaxLine) {
                    pending.clear();
                    skipping = true;
                }
                if (nl == std::string_view::npos) break;
                if (!skipping) apply(pending, targets);
                pending.clear();
                skipping = false;
                in.remove_prefix(nl + 1);
            }
        }
        if (now_ms() >= next_prune) {
            forget_gone(targets);
            next_prune = now_ms() + kPruneMs;
        }
    }
    end_all(targets);
    return 0;
}
