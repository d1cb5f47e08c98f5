// vornd-guard: ends what the daemon started once the daemon is gone.
//
// The daemon starts a guard with its first child and keeps the write end of a pipe
// whose read end is the guard's standard input. On it the daemon writes one line per
// change to its list of children, in the order the changes happen:
//
//   add T\n      a child started;
//   forget T\n   that child has ended and is about to be reaped;
//   group G D\n  a process group G to end too, though no child of the daemon's leads it:
//                its leader is a child of D, one of the daemon's children (the preview
//                engine's group, led by a keeper of the driver D); "forget -G" drops it.
//
// T is the child's kill() target in decimal: minus the process group for a child that
// leads a group of its own, so its children and theirs are reached too, or the process
// id of one that does not. A forget comes while the child's zombie still holds its
// number (and its group's), so no other process can have taken it yet: once reaped, the
// number may come round at once where pids wrap quickly.
//
// A group's number has no such zombie of the daemon's to hold it: once its leader and
// members are gone (the driver reaps them), the number may be another program's. So the
// guard acts on a group only through its own proof (qvsys/owned_group.h), taken as the
// line comes: D must be a child of the guard's parent, the daemon (a pidfd of D opened
// before D's stat is read and answering after the group is proven), and G's leader a child
// of D; or, where the leader is gone already (a guard that takes over a group whose keeper
// was killed), the processes of G that are children of D. A group not proven is not held.
// It is signalled only through that proof, never by its number, and once it is gone it
// is dropped.
//
// A line that is not one of these (or names 0, -1, 1 or the lowest number) is skipped; so
// is a line longer than kMaxLine bytes, up to its line feed.
//
// The end of that input means the daemon is gone, killed outright or exited: the kernel
// closes its end either way, and no other process holds it (close-on-exec). Every line
// written before is read before the end, so each forget is applied first. Every target
// and group still listed is then sent SIGTERM and SIGCONT (a process the runaway stop
// halted acts on SIGTERM only once continued), and SIGKILL after a short grace; then the
// guard exits. The daemon's own children also get SIGTERM from the kernel as their parent
// dies, but that reaches neither their children nor a halted process, hence the guard.
//
// While the daemon lives, targets and groups that are gone are also dropped once a
// second, a second net for a forget that never came. A guard that dies while the daemon
// lives is replaced by the daemon, which hands the new one its whole list as add and
// group lines (groups it found gone left out).
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qvsys/owned_group.h"

namespace {

// Long enough for the preview driver to end its engines on SIGTERM (tens of
// milliseconds), short enough that nothing is left a second after the daemon.
constexpr int kGraceMs = 500;
constexpr int kPruneMs = 1000;
// "group -2147483647 -2147483647" is 29 bytes: anything much longer is not ours.
constexpr std::size_t kMaxLine = 64;

uint64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

// What the guard is to end: the daemon's children by kill() target, and the groups it
// holds by their proof.
struct List {
    std::vector<pid_t> targets;
    std::vector<std::shared_ptr<qv::OwnedGroup>> groups;

    bool empty() const { return targets.empty() && groups.empty(); }

    void forget_gone() {
        std::erase_if(targets, [](pid_t t) { return kill(t, 0) != 0 && errno == ESRCH; });
        std::erase_if(groups, [](const auto& g) { return g->gone(); });
    }

    void signal(int sig) {
        for (pid_t t : targets) kill(t, sig);
        for (const auto& g : groups) g->signal(sig);
    }
};

// The guard's parent as it starts: the daemon, whose children alone vouch for a group.
const pid_t daemon_pid = getppid();

// Group `group` as the daemon names it, led by a child of its child `driver` (or, its
// leader gone, held through the children of `driver` in it); null when not proven.
std::shared_ptr<qv::OwnedGroup> prove_group(pid_t group, pid_t driver) {
    const int driver_fd = qv::pidfd_open(driver);
    if (driver_fd < 0) return nullptr;
    std::shared_ptr<qv::OwnedGroup> held;
    const auto st = qv::read_proc_stat(driver);
    if (st && st->parent == daemon_pid) {
        held = qv::OwnedGroup::adopt(group, driver);
        if (!held) held = qv::OwnedGroup::adopt_through_children(group, driver);
        // Still unreaped: the driver the stats named was the daemon's child read above.
        if (!qv::pidfd_answers(driver_fd)) held.reset();
    }
    close(driver_fd);
    return held;
}

void end_all(List& list) {
    list.forget_gone();
    list.signal(SIGTERM);
    list.signal(SIGCONT);
    // A target whose processes are all zombies (their new parent does not reap them)
    // still answers kill(); it is waited for to the end of the grace, and SIGKILL does
    // it no harm. A group whose processes have all ended is done with.
    const uint64_t until = now_ms() + kGraceMs;
    while (!list.empty() && now_ms() < until) {
        const timespec pause = {0, 10 * 1000000};
        nanosleep(&pause, nullptr);
        list.forget_gone();
        std::erase_if(list.groups, [](const auto& g) { return !g->alive(); });
    }
    list.signal(SIGKILL);
}

// A number of a line, when it is one of ours: never everything (-1), our own group (0) or
// init.
bool number(std::string_view text, int32_t& n) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    return ec == std::errc() && end == text.data() + text.size() && n != 0 && n != -1 && n != 1 && n != INT32_MIN;
}

// Applies one line (without its line feed) to the list.
void apply_line(std::string_view line, List& list) {
    int32_t t;
    if (line.substr(0, 6) == "group ") {
        line.remove_prefix(6);
        const size_t space = line.find(' ');
        int32_t driver;
        if (space == std::string_view::npos || !number(line.substr(0, space), t) ||
            !number(line.substr(space + 1), driver) || t <= 1 || driver <= 1)
            return;
        for (const auto& g : list.groups)
            if (g->id() == t) return;
        if (auto held = prove_group(t, driver)) list.groups.push_back(std::move(held));
        return;
    }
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
    if (!number(line, t)) return;
    const auto at = std::find(list.targets.begin(), list.targets.end(), t);
    if (add && at == list.targets.end()) list.targets.push_back(t);
    if (!add && at != list.targets.end()) list.targets.erase(at);
    if (!add) std::erase_if(list.groups, [&](const auto& g) { return -g->id() == t; });
}

}  // namespace

int main() {
    // The guard leads a group of its own, away from a terminal's signals; it ends only
    // when its input does (or by SIGKILL).
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGPIPE, SIGQUIT}) signal(sig, SIG_IGN);
    List list;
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
                if (!skipping) apply_line(pending, list);
                pending.clear();
                skipping = false;
                in.remove_prefix(nl + 1);
            }
        }
        if (now_ms() >= next_prune) {
            // Groups held member by member take the members that joined meanwhile.
            for (const auto& g : list.groups) g->refresh();
            list.forget_gone();
            next_prune = now_ms() + kPruneMs;
        }
    }
    end_all(list);
    return 0;
}
