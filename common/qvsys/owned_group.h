// A process group that a program adopted, stopped, continued and killed only while it is
// provably that group: never through its bare number once the process that leads it may
// be gone. The daemon holds the preview engine's group this way, and so does its guard,
// each proving the group for itself.
//
// Why a number is not enough: a group's number is free for another group once the last
// process in it has been reaped. The engine's group is led by a keeper of the preview
// driver's, which the driver reaps itself; when the keeper and the engines are all killed
// from outside (an administrator, the OOM killer), an unrelated program that leads a group
// of its own may take the number at once, and kill(-number) would then reach it.
//
// The proof, at adoption (adopt): a pidfd of the process whose id is the group's number is
// opened first; then its /proc stat must say that it leads that group and that its parent
// is the one the caller vouches for (the daemon: its own unreaped driver; the guard: a
// child of the daemon's); then the pidfd must still answer (signal 0), so that the stat read
// was that process's own and not a newcomer's at a reaped number. A group whose leader is
// not proven is not taken. Where the leader is gone already (the guard that takes over a
// group whose keeper was killed), adopt_through_children takes the group through its
// processes that are the vouched parent's children, each proven the same way, and holds it
// member by member (below), since only the leader's pidfd names the group itself.
//
// From then on every signal goes through the leader's pidfd with the process-group scope
// (PIDFD_SIGNAL_PROCESS_GROUP, Linux 6.9): the kernel reaches the processes of that very
// group, whether its leader still runs, is a zombie, or was reaped while its members live
// on, and nobody once the group is gone (ESRCH), whoever took the number since. Like
// kill(-number), it reaches the child of a fork in progress too.
//
// Kernels before 6.9 refuse that scope (EINVAL); there the group is held member by member,
// each through a pidfd of its own, and only processes proven to be members are held: a
// process listed in the group, its pidfd opened before its stat is read (it must say the
// group) and answering after, is taken only when a process already held (the leader first)
// still answers, and still says the group, after those reads; such an anchor kept the
// number taken the whole time, so the group read was this one. Held members that no longer
// answer (reaped) are let go; once none is left, nothing can prove the group again and it
// counts as gone. Members are taken at each use and whenever the holder calls refresh.
//
// A signal there is still sent to the whole group by kill(-number), which alone reaches the child
// of a fork in progress (a signal to each listed member misses a process forked after the listing,
// as the engine forks its snapshots), but only while the number is provably the group's, held by a
// stake of the holder's own. The number stays taken while any process of the group is unreaped, a
// zombie included; a held member may be reaped at any moment by its own parent, so none of them can
// vouch for the instant of the kill. The stake can: a child of the holder's thread, which nobody
// but the holder reaps, holding none of the holder's descriptors and ending with that thread
// (stake::Stake below: its cost does not grow with the holder's memory). It is put in the group by
// number (setpgid), and then a held member is proven still there (its stat saying the group, then
// its pidfd answering): that member was unreaped and in the group from its own proof until after
// the join, so the number was this group's throughout and the stake joined this very group. From
// then on the stake keeps the number this group's until the holder reaps it, so kill(-number), sent
// next, reaches this group and no other. Where no held member is proven after the join (all reaped,
// or the stake put in another's group at the number) nothing is sent and the group counts as gone;
// where the stake cannot join (a group in another session, no process to spare, no way to leave the
// holder's descriptors) each held member is signalled through its pidfd, which misses such a fork.
// The stake leaves the group before it is killed (a SIGKILL to the group ends it there): ending as
// the group's last tie to its session, it would have the kernel send SIGHUP and SIGCONT to the
// group. The rule relies on what holds for the engine's processes: none of them moves to another
// group.
//
// Thread-safe: the daemon's event loop, its reaper and its guard list share one.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qv {

// A process as its /proc stat shows it now: its state letter ('R', 'S', 'D', 'T' stopped,
// 'Z' ended and not yet reaped ...), its parent's id and its process group.
struct ProcStat {
    char state = '?';
    pid_t parent = 0;
    pid_t group = 0;
};

inline std::optional<ProcStat> read_proc_stat(pid_t pid) {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    buf[n] = '\0';
    // "pid (comm) state ppid pgrp ..."; comm may hold spaces and parentheses.
    const char* close_paren = std::strrchr(buf, ')');
    ProcStat st;
    long parent = 0, group = 0;
    if (!close_paren || std::sscanf(close_paren + 1, " %c %ld %ld", &st.state, &parent, &group) != 3)
        return std::nullopt;
    st.parent = static_cast<pid_t>(parent);
    st.group = static_cast<pid_t>(group);
    return st;
}

// A process of a group as one listing of /proc finds it.
struct GroupMember {
    pid_t pid = 0;
    char state = '?';
    pid_t parent = 0;
};

// The processes whose group is `group` now, by number alone: whose group that is, only a
// proof says (OwnedGroup). A process that ends while it is read is left out.
inline std::vector<GroupMember> list_group(pid_t group) {
    std::vector<GroupMember> out;
    if (group <= 1) return out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (const dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const auto pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
        if (const auto st = read_proc_stat(pid); st && st->group == group) out.push_back({pid, st->state, st->parent});
    }
    ::closedir(proc);
    return out;
}

inline int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

inline int pidfd_signal(int pidfd, int sig, unsigned flags = 0) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, flags));
}

// Whether the process of `pidfd` has not been reaped yet (a zombie answers too).
inline bool pidfd_answers(int pidfd) { return pidfd >= 0 && pidfd_signal(pidfd, 0) == 0; }

// Reads of process `pid` through `read` (its /proc entries: what `read` takes as it goes)
// and tells whether all it read was of a process of group `group`: a pidfd of `pid` is
// opened before `read` runs, and after it the stat must say the group and then the pidfd
// still answer, so that the number was that one process's from before the read until
// after the stat. Listed by number alone, a process may have been reaped since and its
// number given to another, whose entries `read` would then take for a member's. Whose
// group `group` is, the caller must know for itself (its leader unreaped, or proven as
// OwnedGroup proves it); a process that moves to another group and back meanwhile is not
// told apart (none of the engine's or a tool's does).
template <class Read>
bool read_as_member(pid_t pid, pid_t group, Read&& read) {
    if (pid <= 0 || group <= 1) return false;
    struct Pidfd {
        int fd;
        ~Pidfd() {
            if (fd >= 0) ::close(fd);
        }
    } const held{pidfd_open(pid)};
    if (held.fd < 0) return false;
    read();
    const auto st = read_proc_stat(pid);
    return st && st->group == group && pidfd_answers(held.fd);
}

// PIDFD_SIGNAL_PROCESS_GROUP: the signal goes to the group the pidfd's process leads.
inline constexpr unsigned kPidfdSignalProcessGroup = 1u << 2;

namespace detail {
// Called with the stake's id, started and holding nothing, just before it joins the group
// (empty: nothing, as outside tests): where a test makes the group end and its number be
// taken, or a process be forked into the group after its listing, at that very moment.
using StakeJoinHook = std::function<void(pid_t stake)>;
inline StakeJoinHook& stake_join_hook() {
    static StakeJoinHook hook;
    return hook;
}
inline void set_stake_join_hook(StakeJoinHook hook) { stake_join_hook() = std::move(hook); }
}  // namespace detail

// The stake of a signal before Linux 6.9 (see the top of this file): a child of the calling
// thread's that holds a group's number while it is in that group, and nothing else.
//
// Its cost must not grow with the holder's memory (the daemon signals a runaway group every
// few milliseconds while it sweeps it), so it is not forked: it is cloned into the holder's
// memory (CLONE_VM, no page table copied) and runs on a small stack of its own. Sharing the
// memory, it must not touch what the holder's thread keeps in its thread-local storage (the
// C library's errno among it), so it runs system calls alone, made by hand.
//
// It never holds a descriptor of the holder's: it starts on the holder's own table
// (CLONE_FILES: a descriptor the holder closes is closed for both) and leaves it for an
// empty one of its own (close_range with CLOSE_RANGE_UNSHARE copies none); it then ends
// with the thread that started it (a parent-death SIGKILL, set before it checks that its
// parent still runs). Only then does it say it is ready, and only then is it put in any
// group, where the group's stop may stop it: stopped or not, it holds nothing of the
// holder's and cannot outlive it. Where it cannot leave the table (close_range refused by a
// sandbox, or missing before Linux 5.9) it ends without saying so: the group is then
// signalled as where no stake can join it, each held member through its own pidfd.
//
// It blocks every signal that can be blocked, from its first instruction on (the mask is
// set for it around the clone): a handler of the holder's would run on its stack, with the
// holder's thread storage, and a signal whose default ends a process would end it in the
// group. That takes the kernel's own call: the C library's sigfillset leaves out, and its
// pthread_sigmask will not block, the two real-time signals it keeps for itself (thread
// cancellation and its set-id broadcast), and its handlers of those read the thread's own
// storage too. Held blocked in the holder's thread for the few instructions of the clone,
// they are only delayed.
//
// It sends no signal as it ends (a "clone" child): a wait for any child (the driver
// reaps its own that way) neither sees nor reaps it, only this wait for it by id does, so
// its number stays taken until the holder lets go of it. It leaves any group it was put
// in before it is killed (see the top of this file) and is reaped before this returns.
namespace stake {

// Run in the stake: no sanitizer's code either, which keeps its state per thread too.
#define QV_STAKE_CODE __attribute__((no_sanitize("address", "undefined")))

#if defined(__x86_64__)
QV_STAKE_CODE inline long raw_syscall(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
    long ret;
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    __asm__ volatile("syscall"
                     : "=a"(ret)
                     : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                     : "rcx", "r11", "memory");
    return ret;
}
#elif defined(__aarch64__)
QV_STAKE_CODE inline long raw_syscall(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
    register long x8 __asm__("x8") = nr;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    register long x4 __asm__("x4") = e;
    __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
    return x0;
}
#else
#error "the stake makes its system calls by hand: add them for this architecture"
#endif

// What the stake and its holder share: the word the holder waits on, and the stake's stack.
// The word holds the stake's id from its start (CLONE_PARENT_SETTID), kReady once the
// stake holds nothing and ends with its holder, 0 once it has ended (CLONE_CHILD_CLEARTID,
// which also wakes the holder).
struct Start {
    static constexpr int kReady = -1;
    int word = 0;
    pid_t holder = 0;
    alignas(64) unsigned char stack[16 * 1024];
};

QV_STAKE_CODE inline int stake_main(void* arg) {
    auto* start = static_cast<Start*>(arg);
    // Still on the holder's table: it holds all of the holder's descriptors.
    if (raw_syscall(SYS_close_range, 0, ~0u, CLOSE_RANGE_UNSHARE) != 0) return 0;
    raw_syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
    // Its holder ended before the parent-death signal was set: nobody would reap or end it.
    if (raw_syscall(SYS_getppid) != start->holder) return 0;
    __atomic_store_n(&start->word, Start::kReady, __ATOMIC_RELEASE);
    raw_syscall(SYS_futex, reinterpret_cast<long>(&start->word), FUTEX_WAKE, 1);
    for (;;) raw_syscall(SYS_ppoll, 0, 0, 0, 0, 0);
}

class Stake {
public:
    Stake() : start_(std::make_unique<Start>()) {
        start_->holder = ::getpid();
        // The kernel's signal set, every signal there is (SIGKILL and SIGSTOP it never blocks).
        const std::uint64_t all = ~std::uint64_t{0};
        std::uint64_t before = 0;
        ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &before, sizeof all);
        pid_ = ::clone(stake_main, start_->stack + sizeof start_->stack,
                       CLONE_VM | CLONE_FILES | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID, start_.get(), &start_->word,
                       nullptr, &start_->word);
        ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &before, nullptr, sizeof before);
        if (pid_ < 0) return;
        int now;
        while ((now = __atomic_load_n(&start_->word, __ATOMIC_ACQUIRE)) == pid_)
            ::syscall(SYS_futex, &start_->word, FUTEX_WAIT, now, nullptr);
        ready_ = now == Start::kReady;
    }

    // Out of whatever group it was put in, killed and reaped: its memory is the holder's.
    ~Stake() {
        if (pid_ < 0) return;
        ::setpgid(pid_, ::getpgrp());
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, __WALL) < 0 && errno == EINTR) {
        }
    }

    Stake(const Stake&) = delete;
    Stake& operator=(const Stake&) = delete;

    // Whether it runs, holding nothing and bound to its holder, ready to join a group.
    bool started() const { return ready_; }
    pid_t pid() const { return pid_; }

private:
    std::unique_ptr<Start> start_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

#undef QV_STAKE_CODE

}  // namespace stake

class OwnedGroup {
public:
    enum class Signalling {
        Detect,    // by the group's pidfd where the kernel takes that scope, else member by member
        ByMember,  // held member by member (what a kernel before 6.9 gets; tests choose it)
    };

    // Takes group `group` when the process whose id it is leads it, is a child of `parent`
    // and answers after that was read (see the top of this file); null otherwise.
    static std::shared_ptr<OwnedGroup> adopt(pid_t group, pid_t parent, Signalling how = Signalling::Detect) {
        if (group <= 1 || parent <= 1) return nullptr;
        Fd leader(pidfd_open(group));
        if (!leader.valid()) return nullptr;
        const auto st = read_proc_stat(group);
        if (!st || st->group != group || st->parent != parent || !pidfd_answers(leader.get())) return nullptr;
        const bool by_member = how == Signalling::ByMember ||
                               (pidfd_signal(leader.get(), 0, kPidfdSignalProcessGroup) != 0 && errno == EINVAL);
        std::shared_ptr<OwnedGroup> g(new OwnedGroup(group, std::move(leader), by_member));
        if (by_member) {
            std::lock_guard lk(g->mu_);
            g->take_members();
        }
        return g;
    }

    // Where the leader is gone: takes group `group` through its processes that are children
    // of `parent` (each proven as a member is), held member by member from then on, since
    // only the leader's pidfd reaches the group as a whole; null when there is none.
    static std::shared_ptr<OwnedGroup> adopt_through_children(pid_t group, pid_t parent) {
        if (group <= 1 || parent <= 1) return nullptr;
        std::map<pid_t, Fd> children;
        for (const GroupMember& m : list_group(group)) {
            if (m.parent != parent) continue;
            Fd fd(pidfd_open(m.pid));
            if (!fd.valid()) continue;
            const auto st = read_proc_stat(m.pid);
            if (st && st->group == group && st->parent == parent && pidfd_answers(fd.get()))
                children.emplace(m.pid, std::move(fd));
        }
        if (children.empty()) return nullptr;
        std::shared_ptr<OwnedGroup> g(new OwnedGroup(group, Fd(), true));
        std::lock_guard lk(g->mu_);
        g->held_ = std::move(children);
        g->take_members();
        return g;
    }

    OwnedGroup(const OwnedGroup&) = delete;
    OwnedGroup& operator=(const OwnedGroup&) = delete;

    pid_t id() const { return id_; }
    bool by_member() const { return by_member_; }

    // Sends `sig` to every process of the group; false when none was left to reach.
    bool signal(int sig) {
        if (!by_member_) return pidfd_signal(leader_.get(), sig, kPidfdSignalProcessGroup) == 0;
        std::lock_guard lk(mu_);
        take_members();
        if (held_.empty()) return false;
        if (const auto sent = signal_with_stake(sig)) return *sent;
        bool reached = false;
        for (const auto& [pid, fd] : held_)
            if (pidfd_signal(fd.get(), sig) == 0) reached = true;
        return reached;
    }

    // Sends `sig` to the leader alone, through its own pidfd (false once it is reaped, or
    // when the group was taken through other processes).
    bool signal_leader(int sig) { return pidfd_signal(leader_.get(), sig) == 0; }

    // The group's processes now, zombies included; empty once the group is gone.
    std::vector<GroupMember> members() {
        if (!by_member_) {
            auto listed = list_group(id_);
            // Read before the group is found still there: the number was this group's meanwhile.
            if (pidfd_signal(leader_.get(), 0, kPidfdSignalProcessGroup) != 0) listed.clear();
            return listed;
        }
        std::lock_guard lk(mu_);
        take_members();
        std::vector<GroupMember> out;
        for (const auto& [pid, fd] : held_) {
            const auto st = read_proc_stat(pid);
            if (st && st->group == id_ && pidfd_answers(fd.get())) out.push_back({pid, st->state, st->parent});
        }
        return out;
    }

    // Whether a process of the group has not ended (a zombie has).
    bool alive() {
        const auto now = members();
        for (const GroupMember& m : now)
            if (m.state != 'Z' && m.state != 'X') return true;
        return false;
    }

    // Whether no process of the group is left, not even a zombie: its number may be
    // another's from now on, and nothing of it is to be ended.
    bool gone() {
        if (!by_member_) return pidfd_signal(leader_.get(), 0, kPidfdSignalProcessGroup) != 0 && errno == ESRCH;
        std::lock_guard lk(mu_);
        take_members();
        return held_.empty();
    }

    // Member by member, takes the members that joined since the last look; nothing to do
    // for a group signalled through its leader's pidfd.
    void refresh() {
        if (!by_member_) return;
        std::lock_guard lk(mu_);
        take_members();
    }

private:
    class Fd {
    public:
        explicit Fd(int fd = -1) : fd_(fd) {}
        Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
        Fd& operator=(Fd&& o) noexcept {
            std::swap(fd_, o.fd_);
            return *this;
        }
        ~Fd() {
            if (fd_ >= 0) ::close(fd_);
        }
        int get() const { return fd_; }
        bool valid() const { return fd_ >= 0; }

    private:
        int fd_;
    };

    OwnedGroup(pid_t id, Fd leader, bool by_member) : id_(id), leader_(std::move(leader)), by_member_(by_member) {
        if (by_member_ && leader_.valid()) held_.emplace(id_, Fd(::fcntl(leader_.get(), F_DUPFD_CLOEXEC, 0)));
    }

    // Member by member: the group's listed processes, each proven as the top of this file
    // says, join the held ones while an anchor still proves the group; held ones reaped
    // since are let go. Called with mu_ held.
    void take_members() {
        std::map<pid_t, Fd> fresh;
        for (const GroupMember& m : list_group(id_)) {
            if (held_.count(m.pid)) continue;
            Fd fd(pidfd_open(m.pid));
            if (!fd.valid()) continue;
            const auto st = read_proc_stat(m.pid);
            if (st && st->group == id_ && pidfd_answers(fd.get())) fresh.emplace(m.pid, std::move(fd));
        }
        std::erase_if(held_, [](const auto& h) { return !pidfd_answers(h.second.get()); });
        if (!anchored()) {
            // Nothing held proves the group any more: it is gone for good.
            held_.clear();
            return;
        }
        for (auto& [pid, fd] : fresh) held_.emplace(pid, std::move(fd));
    }

    // Whether a held process is still in the group and unreaped now: its pidfd answering
    // after its stat said the group makes that stat its own. Called with mu_ held.
    bool anchored() const {
        for (const auto& [pid, fd] : held_) {
            const auto st = read_proc_stat(pid);
            if (st && st->group == id_ && pidfd_answers(fd.get())) return true;
        }
        return false;
    }

    // Member by member: sends `sig` to the group by its number while a stake holds that
    // number for this group (see the top of this file); whether it was sent, or nothing
    // where no stake could join the group. Called with mu_ held.
    std::optional<bool> signal_with_stake(int sig) {
        stake::Stake held_number;
        if (!held_number.started()) return std::nullopt;
        if (const auto& hook = detail::stake_join_hook()) hook(held_number.pid());
        const bool joined = ::setpgid(held_number.pid(), id_) == 0;
        std::optional<bool> sent;
        if (!anchored()) {
            // Nothing held proves the group any more: it is gone for good.
            held_.clear();
            sent = false;
        } else if (joined) {
            sent = ::kill(-id_, sig) == 0;
        }
        return sent;
    }

    const pid_t id_;
    const Fd leader_;
    const bool by_member_;
    std::mutex mu_;
    std::map<pid_t, Fd> held_;  // member by member: the proven members, the leader among them
};

}  // namespace qv
