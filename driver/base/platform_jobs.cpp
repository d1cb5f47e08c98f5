// Background jobs under a keeper process, running programs, kpsewhich,
// run-time libraries.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform.h"
#include "platform_internal.h"
#include "platform_jobwatch.h"
#include "qvsys/find_program.h"
#include "qvsys/null_device.h"
#include "qvsys/spawn_attrs.h"

enum : int { JOB_OUTPUT_MAX = 4095, JOB_FOLDER_MAX = 4096 };

// A job is a keeper process that leads a process group of its own and runs the program
// in it. The driver holds one end of a socket pair, the keeper the other: once the driver
// closes its end (it let go of the job) or dies, the keeper ends the job, and it tells the
// driver through it why it ended a job it was not asked to end.
//
// What a job runs ends with the job, however it ends. The keeper is a child subreaper:
// whatever the program starts and leaves, in the job's group or out of it (a background
// child, one that called setsid), comes back to the keeper as its parent ends, so the
// keeper ends its own children, by their pid, until it has none left, and only then exits,
// whether the program ended well, wrote too much or was let go of. Should the keeper itself
// be killed, the program ends with it (its parent-death signal) and the driver ends what is
// left in the job's group: by the group's number, which is the keeper's pid, and only while
// the keeper's unreaped zombie holds that number, before it reaps the keeper. Once the
// keeper is reaped, nothing signals that number again: it may be another's.
//
// Each job has a folder of its own in the driver's temporary folder, the program's TMPDIR,
// TMP and TEMP (and its working folder when asked): what the job writes is bounded while it
// runs, the keeper ending the job once its folder and the files its processes hold open
// after deleting them take more than the bound, and the folder goes when the job is freed,
// however the job ended.
struct qvl_job {
    pid_t pid;
    int out_fd;
    int watch_fd;
    bool done;
    bool wrote_too_much;
    int status;
    char folder[JOB_FOLDER_MAX];
    char output[JOB_OUTPUT_MAX + 1];
    size_t output_len;
};

namespace {

int keeper_pause_ms = 0;

// What one job may write while it runs. Real conversions need far less (every EPS file
// TeX Live ships converts with under 1 MB there, a PK font at 1000 pt takes METAFONT a few
// MB), while PostScript that draws uncompressed images in a loop makes Ghostscript write
// about 100 MB per second of processor time, without end, and PostScript that writes into
// a scratch file it deleted at once writes several hundred MB per second.
constexpr uint64_t kDefaultWriteBound = uint64_t(128) << 20;
uint64_t write_bound = kDefaultWriteBound;
// The longest the keeper waits between two looks at what its job holds: at that rate a
// job writing 100 MB per second passes the bound by a few MB at most before it is ended.
// A job nearing the bound faster is looked at sooner, as often as every millisecond, so
// that it cannot pass the bound by much more between two looks. No single file grows past
// the bound in between: the program's file size limit stops it there.
constexpr uint64_t kWatchNs = 20 * 1000000ull;
constexpr uint64_t kWatchMinNs = 1000000ull;
// The walk of the job's folder costs the keeper processor time in proportion to the
// entries it holds (a folder of a few files, some microseconds; one of thousands, some
// milliseconds; it stops at the bound, so some 32,000 entries at the most): once it has
// cost some time, the next waits for eight times as long, so that the walks take an
// eighth of a processor at most, however many entries a job makes. Between walks the
// keeper goes by the last one for the folder, and looks at every look at what is held
// open with no name, which costs no more than a few reads per process.
constexpr uint64_t kWalkShare = 8;
// How long the keeper goes on ending what its job left, at the most (a process the kernel
// holds in a wait it does not leave for a signal may outlast it), and how long it waits
// between two rounds: a process that keeps forking is ended as fast as it forks (once
// signalled it forks no more), well within that. A keeper a busy machine leaves without
// processor time gives up only once it has made some rounds too.
constexpr uint64_t kEndingNs = 2000 * 1000000ull;
constexpr int kEndingRounds = 20;
constexpr uint64_t kEndingRoundNs = 100000;
// The processor time each process of a job may use, a backstop should the keeper be
// killed and the driver end with it: the program ends with its keeper (the parent-death
// signal), but what it started runs on in the job's group, which nothing else ends. Far
// above the driver's own bounds on a job (10 s of processor time for a conversion, two
// minutes for a PK font).
constexpr int kDefaultCpuBackstopS = 300;
int cpu_backstop_s = kDefaultCpuBackstopS;
// The keeper's word to the driver, just before it ends its job for the bound.
constexpr char kWroteTooMuch = 'W';
// How long the driver waits for a keeper it let go of to end its job, before it ends the
// keeper's group itself (a keeper stopped, or starved by a machine far busier than builds
// make it).
constexpr int kLetGoMs = 5000;

// The keepers of the jobs not yet freed: the driver ends what is left in a keeper's group
// before it reaps the keeper (see qvl_platform::before_reap). The driver is single-threaded.
std::unordered_set<pid_t> keepers;

int decode_status(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

void spawn_attrs(posix_spawnattr_t* attr) {
    posix_spawnattr_init(attr);
    posix_spawnattr_setflags(attr, qv::reset_child_signals(attr));
}

uint64_t clock_ns(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

void sleep_ns(uint64_t ns) {
    struct timespec ts = {time_t(ns / 1000000000ull), long(ns % 1000000000ull)};
    nanosleep(&ts, nullptr);
}

// Lowers a limit of the calling process to `soft` (and its hard limit to `hard`), never
// raising one.
void lower_limit(int resource, rlim_t soft, rlim_t hard) {
    struct rlimit now;
    if (getrlimit(resource, &now) != 0) return;
    if (now.rlim_max != RLIM_INFINITY && now.rlim_max < hard) hard = now.rlim_max;
    if (soft > hard) soft = hard;
    const struct rlimit lowered = {soft, hard};
    setrlimit(resource, &lowered);
}

struct keeper_setup {
    const char* program;
    char* const* argv;
    char* const* envp;
    bool in_folder;
    uint64_t write_bound;
    int cpu_s;
};

// Descriptors of the keeper (and of its child until it execs).
enum : int { KEEPER_WATCH_FD = 3, KEEPER_OUT_FD = 4, KEEPER_FOLDER_FD = 5 };

// The job's program, in the keeper's child: never returns.
[[noreturn]] void start_program(const keeper_setup& s, pid_t keeper) {
    qv::reset_signals_in_forked_child();
    // The program ends with its keeper, however the keeper ends, killed included; one
    // whose keeper ended before the request took effect does not start.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != keeper) _exit(127);
    // No file it writes grows past the bound between two looks of the keeper; nothing it
    // starts uses the processor without end; and a program ended by either limit writes
    // no core file.
    lower_limit(RLIMIT_FSIZE, rlim_t(s.write_bound), rlim_t(s.write_bound));
    lower_limit(RLIMIT_CPU, rlim_t(s.cpu_s), rlim_t(s.cpu_s) + 1);
    lower_limit(RLIMIT_CORE, 0, 0);
    if (s.in_folder && fchdir(KEEPER_FOLDER_FD) != 0) _exit(127);
    if (dup2(KEEPER_OUT_FD, 1) < 0) _exit(127);
    for (int fd : {KEEPER_WATCH_FD, KEEPER_OUT_FD, KEEPER_FOLDER_FD}) close(fd);
    execve(s.program, s.argv, s.envp);
    _exit(127);
}

// Ends every process below the keeper, its own children by their pid (the keeper is their
// parent and has not reaped them, so no other process can have that pid), and reaps them,
// round after round: what each leaves comes back to the keeper as it ends. Until the keeper
// has no child left, kEndingNs and kEndingRounds at most.
void end_descendants(int proc) {
    const pid_t self = getpid();
    const uint64_t give_up = clock_ns(CLOCK_MONOTONIC) + kEndingNs;
    for (int round = 1;; round++) {
        qvl_jobwatch::each_child(proc, self, [](pid_t child) { kill(child, SIGKILL); });
        pid_t r;
        while ((r = waitpid(-1, nullptr, WNOHANG)) > 0) {
        }
        if (r < 0 && errno == ECHILD) return;
        if (round >= kEndingRounds && clock_ns(CLOCK_MONOTONIC) >= give_up) return;
        sleep_ns(kEndingRoundNs);
    }
}

// Ends the job (all it runs), telling the driver first when it is for the bound, and exits
// with `status`.
[[noreturn]] void end_job(int proc, bool wrote_too_much, int status) {
    if (wrote_too_much) {
        const char word = kWroteTooMuch;
        (void)!send(KEEPER_WATCH_FD, &word, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    end_descendants(proc);
    _exit(status);
}

// What the keeper knows of what its job holds: its folder as last walked, when the walk
// is due again, the last look's total, and how fast the job may grow (bytes per ns).
struct holdings {
    uint64_t folder = 0;
    uint64_t walk_due = 0;
    uint64_t total = 0;
    uint64_t looked = 0;
    double growth = 0;
};

// What the job holds now: its folder (walked afresh when the walk is due, or with `walk`)
// and the files its processes hold open with no name left.
uint64_t look(holdings& h, int proc, uint64_t bound, bool walk) {
    const uint64_t now = clock_ns(CLOCK_MONOTONIC);
    const uint64_t unnamed = qvl_jobwatch::unlinked_bytes_below(proc, getpid());
    if (walk || now >= h.walk_due) {
        const uint64_t spent = clock_ns(CLOCK_THREAD_CPUTIME_ID);
        h.folder = qvl_jobwatch::tree_bytes(KEEPER_FOLDER_FD, bound > unnamed ? bound - unnamed : 0);
        h.walk_due = clock_ns(CLOCK_MONOTONIC) + (clock_ns(CLOCK_THREAD_CPUTIME_ID) - spent) * kWalkShare;
    }
    h.total = h.folder + unnamed;
    h.looked = now;
    return h.total;
}

// How long until the next look: kWatchNs, or half the time the job, growing as fast as
// it may, takes to reach the bound, when that is sooner (a millisecond at the least). How
// fast it may grow is how fast it grew since the last look, or faster as it grew before: a program that writes fast may
// pause for a moment (Ghostscript between two scratch files), and the rate it wrote at
// before is forgotten only over kGrowthMemoryNs.
constexpr uint64_t kGrowthMemoryNs = 500 * 1000000ull;
uint64_t next_look_in(const holdings& before, holdings& now, uint64_t bound) {
    const uint64_t elapsed = now.looked > before.looked ? now.looked - before.looked : 0;
    const double grew =
        now.total > before.total && elapsed > 0 ? double(now.total - before.total) / double(elapsed) : 0;
    const double kept =
        elapsed >= kGrowthMemoryNs ? 0 : before.growth * double(kGrowthMemoryNs - elapsed) / double(kGrowthMemoryNs);
    now.growth = grew > kept ? grew : kept;
    if (now.growth <= 0 || now.total >= bound) return kWatchNs;
    const double until_bound = double(bound - now.total) / now.growth / 2;
    if (until_bound >= double(kWatchNs)) return kWatchNs;
    return until_bound <= double(kWatchMinNs) ? kWatchMinNs : uint64_t(until_bound);
}

// The keeper: runs in the forked child, never returns. `null_fd` is /dev/null, opened by
// the driver: its standard streams, and the program's input and error.
[[noreturn]] void job_keeper(const keeper_setup& s, int watch, int out_wr, int folder, int null_fd) {
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD}) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The job needs a group of its own: what a killed keeper left, the driver ends by the
    // group's number, which left in the driver's group would end the driver. A keeper
    // that cannot make its own group starts nothing and reports a failed start.
    if (setpgid(0, 0) != 0) _exit(126);
    // What the program leaves comes back to the keeper, which ends it.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) _exit(126);
    // Move the descriptors to 3, 4 and 5 without clobbering each other.
    const int w = fcntl(watch, F_DUPFD, 10), o = fcntl(out_wr, F_DUPFD, 10), f = fcntl(folder, F_DUPFD, 10);
    if (w < 0 || o < 0 || f < 0 || dup2(null_fd, 0) < 0 || dup2(null_fd, 1) < 0 || dup2(null_fd, 2) < 0 ||
        dup2(w, KEEPER_WATCH_FD) < 0 || dup2(o, KEEPER_OUT_FD) < 0 || dup2(f, KEEPER_FOLDER_FD) < 0)
        _exit(126);
    long limit = sysconf(_SC_OPEN_MAX);
    if (limit < 256 || limit > 65536) limit = 65536;
    for (int fd = KEEPER_FOLDER_FD + 1; fd < limit; fd++) close(fd);

    const pid_t keeper = getpid();
    const pid_t worker = fork();
    if (worker == 0) start_program(s, keeper);
    close(KEEPER_OUT_FD);
    if (worker < 0) _exit(127);
    const int proc = qvl_jobwatch::open_proc();
    // The program's end wakes the keeper at once; without a pidfd it is seen at the next look.
    const int worker_fd = qvl_pidfd_open(worker);
    holdings last;
    uint64_t wait_ns = kWatchNs;
    for (;;) {
        // What has ended is reaped: the program, with its status, and what came back.
        int st = 0;
        bool ended = false;
        for (pid_t r; (r = waitpid(-1, &st, WNOHANG)) > 0;) {
            if (r != worker) continue;
            ended = true;
            break;
        }
        if (ended) {
            // A program that ended as it reached the bound (or was stopped by its file size
            // limit, whatever its job holds) wrote too much all the same. What its job
            // holds is measured before the rest of it is ended: an unnamed file goes as
            // the last process holding it ends.
            holdings h;
            const bool too_much =
                (WIFSIGNALED(st) && WTERMSIG(st) == SIGXFSZ) || look(h, proc, s.write_bound, true) >= s.write_bound;
            end_job(proc, too_much, WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : 126);
        }
        holdings now = last;
        if (look(now, proc, s.write_bound, false) >= s.write_bound) end_job(proc, true, 128 + SIGKILL);
        wait_ns = next_look_in(last, now, s.write_bound);
        last = now;
        struct pollfd p[2] = {{KEEPER_WATCH_FD, POLLIN, 0}, {worker_fd, POLLIN, 0}};
        const struct timespec ts = {time_t(wait_ns / 1000000000ull), long(wait_ns % 1000000000ull)};
        if (ppoll(p, worker_fd >= 0 ? 2 : 1, &ts, nullptr) > 0 && (p[0].revents & (POLLIN | POLLERR | POLLHUP))) {
            // The driver let go of the job, or died: the keeper ends the job and itself.
            // It never steps out of the job's group, not even to live on: in any other
            // group (the driver's) a sweep of that group, such as the daemon's as it ends
            // the driver, could end it before it ends the job, and nothing but the keeper
            // knows the job's group.
            if (keeper_pause_ms > 0) sleep_ns(uint64_t(keeper_pause_ms) * 1000000ull);
            end_job(proc, false, 128 + SIGKILL);
        }
    }
}

void drain(qvl_job* job) {
    char buf[1024];
    while (job->out_fd >= 0) {
        ssize_t n = read(job->out_fd, buf, sizeof buf);
        if (n > 0) {
            size_t room = JOB_OUTPUT_MAX - job->output_len;
            size_t take = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
            std::memcpy(job->output + job->output_len, buf, take);
            job->output_len += take;
            job->output[job->output_len] = '\0';
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            return;
        } else {
            close(job->out_fd);
            job->out_fd = -1;
        }
    }
}

// Ends what is left in the group of a keeper that has ended, and waits until none of it
// runs (two seconds at most), before the keeper is reaped: the keeper's zombie holds the
// group's number until then (no process can be given that pid, so no other group that
// number), so whatever the number reaches is the job's. Its own processes the keeper ended
// as it exited; a killed keeper's program ended with it, but what the program started
// runs on.
void end_group_held(pid_t group) {
    const uint64_t give_up = qvl_monotonic_ns() + 2000ull * 1000000ull;
    const int proc = qvl_jobwatch::open_proc();
    for (;;) {
        kill(-group, SIGKILL);
        bool running = false;
        if (proc >= 0) {
            qvl_jobwatch::each_process(proc, [&](pid_t pid, const qvl_jobwatch::proc_stat& st) {
                if (st.group == group && pid != group && st.state != 'Z') running = true;
            });
        }
        if (!running || qvl_monotonic_ns() >= give_up) break;
        sleep_ns(1000000);
    }
    if (proc >= 0) close(proc);
}

void check_keeper(qvl_job* job) {
    if (job->done) return;
    int raw;
    const int r = qvl_platform::try_reap(job->pid, &raw);  // what is left of its group ended first
    if (r == 1) {
        job->done = true;
        job->status = decode_status(raw);
        qvl_platform::untrack_child(job->pid);
        char word = 0;
        job->wrote_too_much =
            job->watch_fd >= 0 && recv(job->watch_fd, &word, 1, MSG_DONTWAIT) == 1 && word == kWroteTooMuch;
    } else if (r < 0) {
        job->done = true;
        job->status = -1;
    }
}

// Removes the job's folder and all it holds.
void remove_folder(const char* folder) {
    if (!folder[0]) return;
    const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        qvl_jobwatch::remove_tree(fd);
        close(fd);
    }
    rmdir(folder);
}

// Makes the job's folder in the driver's temporary folder: the folder's path in `out`.
bool make_folder(char* out, size_t size) {
    const char* base = std::getenv("TMPDIR");
    if (!base || base[0] != '/') base = "/tmp";
    const int n = std::snprintf(out, size, "%s/quarvelle-job-%ld-XXXXXX", base, long(getpid()));
    if (n < 0 || size_t(n) >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    return mkdtemp(out) != nullptr;
}

// /dev/null for the program `argv0`'s standard input and error, or -1 (errno set) having
// said on standard error that it cannot be opened: the program is not started then.
// Opened by the driver, not by the child that starts it: a child's failure to open it would
// come back as that of a program that could not start.
int null_device_for(const char* argv0) {
    const int fd = qv::open_null_device();
    if (fd >= 0) return fd;
    const int err = errno;
    std::fprintf(stderr, "[process] %s: %s; it is not started\n", qv::null_device_refusal(argv0, 0).c_str(),
                 std::strerror(err));
    errno = err;
    return -1;
}

qvl_job* start_job(char* const argv[], char* const env[], bool in_folder) {
    char program[4096];
    if (!qvl_find_program(argv[0], program, sizeof program)) {
        errno = ENOENT;
        return nullptr;
    }
    const int null_fd = null_device_for(argv[0]);
    if (null_fd < 0) return nullptr;
    auto* job = static_cast<qvl_job*>(std::calloc(1, sizeof(qvl_job)));
    if (!job) {
        close(null_fd);
        errno = ENOMEM;
        return nullptr;
    }
    job->out_fd = job->watch_fd = -1;
    int out[2] = {-1, -1}, watch[2] = {-1, -1}, folder = -1;
    auto fail = [&] {
        const int e = errno;
        for (int fd : {out[0], out[1], watch[0], watch[1], folder, null_fd})
            if (fd >= 0) close(fd);
        remove_folder(job->folder);
        std::free(job);
        errno = e;
        return nullptr;
    };
    if (!make_folder(job->folder, sizeof job->folder)) {
        job->folder[0] = '\0';
        return fail();
    }
    folder = open(job->folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0 || pipe2(out, O_CLOEXEC) != 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, watch) != 0)
        return fail();
    std::vector<std::string> settings;
    for (char* const* e = env; e && *e; e++) settings.emplace_back(*e);
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) settings.push_back(std::string(name) + "=" + job->folder);
    std::vector<std::string> envs = qvl_platform::merged_environment(settings);
    std::vector<char*> envp = qvl_platform::as_argv(envs);
    const keeper_setup setup = {program, argv, envp.data(), in_folder, write_bound, cpu_backstop_s};

    fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) job_keeper(setup, watch[1], out[1], folder, null_fd);
    if (pid < 0) return fail();
    close(out[1]);
    close(watch[1]);
    close(folder);
    close(null_fd);
    setpgid(pid, pid);
    qvl_platform::track_child(pid);
    keepers.insert(pid);
    job->pid = pid;
    job->out_fd = out[0];
    job->watch_fd = watch[0];
    return job;
}

}  // namespace

void qvl_platform::set_job_limits_for_tests(uint64_t write_bytes, int cpu_seconds) {
    write_bound = write_bytes > 0 ? write_bytes : kDefaultWriteBound;
    cpu_backstop_s = cpu_seconds > 0 ? cpu_seconds : kDefaultCpuBackstopS;
}

void qvl_platform::set_keeper_pause_for_tests(int ms) { keeper_pause_ms = ms; }

void qvl_platform::before_reap(pid_t pid) {
    if (!keepers.count(pid)) return;
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) end_group_held(pid);
}

bool qvl_find_program(const char* name, char* out, size_t out_size) {
    auto found = qv::find_program(name ? std::string_view(name) : std::string_view());
    if (!found || found->size() + 1 > out_size) return false;
    std::memcpy(out, found->c_str(), found->size() + 1);
    return true;
}

qvl_job* qvl_job_start(char* const argv[], char* const env[]) { return start_job(argv, env, false); }

qvl_job* qvl_job_start_in_folder(char* const argv[], char* const env[]) { return start_job(argv, env, true); }

bool qvl_job_wait(qvl_job* job, int timeout_ms, int* status) {
    if (timeout_ms < 0) timeout_ms = 0;
    uint64_t start = qvl_monotonic_ns();
    for (;;) {
        drain(job);
        check_keeper(job);
        if (job->done) break;
        if (qvl_monotonic_ns() - start >= static_cast<uint64_t>(timeout_ms) * 1000000ull) return false;
        if (job->out_fd >= 0) {
            struct pollfd p = {job->out_fd, POLLIN, 0};
            poll(&p, 1, 10);
        } else {
            struct timespec ts = {0, 10000000};
            nanosleep(&ts, nullptr);
        }
    }
    drain(job);
    if (status) *status = job->status;
    return true;
}

const char* qvl_job_output(const qvl_job* job) { return job->output; }

pid_t qvl_job_pid(const qvl_job* job) { return job->pid; }

const char* qvl_job_folder(const qvl_job* job) { return job->folder; }

bool qvl_job_wrote_too_much(const qvl_job* job) { return job->wrote_too_much; }

uint64_t qvl_job_write_bound() { return write_bound; }

uint64_t qvl_job_cpu_ns(const qvl_job* job) {
    unsigned long long ticks = 0;
    const int proc = qvl_jobwatch::open_proc();
    if (proc < 0) return 0;
    // The keeper's own time is its watching, not the job's work; what it reaped (the
    // job's processes that came back to it) is.
    qvl_jobwatch::each_process(proc, [&](pid_t pid, const qvl_jobwatch::proc_stat& st) {
        if (st.group == job->pid) ticks += (pid == job->pid ? 0 : st.own_ticks) + st.waited_ticks;
    });
    close(proc);
    static const long per_second = sysconf(_SC_CLK_TCK);
    return per_second > 0 ? uint64_t(ticks) * (1000000000ull / uint64_t(per_second)) : 0;
}

void qvl_job_free(qvl_job* job) {
    if (!job) return;
    if (!job->done) {
        // Let go of: the keeper ends all the job runs, then itself.
        close(job->watch_fd);
        job->watch_fd = -1;
        qvl_job_wait(job, kLetGoMs, nullptr);
        if (!job->done) {
            // Not reaped yet, the keeper holds the group's number: the whole group is ended
            // by it, the keeper with it.
            kill(-job->pid, SIGKILL);
            siginfo_t info;
            while (waitid(P_PID, id_t(job->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
            }
            check_keeper(job);
        }
    }
    // Once the keeper is reaped, nothing of the job runs to write into the folder.
    qvl_platform::untrack_child(job->pid);
    keepers.erase(job->pid);
    if (job->out_fd >= 0) close(job->out_fd);
    if (job->watch_fd >= 0) close(job->watch_fd);
    remove_folder(job->folder);
    std::free(job);
}

int qvl_run_wait(char* const argv[]) {
    char program[4096];
    if (!qvl_find_program(argv[0], program, sizeof program)) return 127;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    qv::spawn_closes_from(&fa, 3);
    posix_spawnattr_t attr;
    spawn_attrs(&attr);
    std::fflush(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, program, &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return 127;
    int raw;
    for (;;) {
        pid_t r = waitpid(pid, &raw, 0);
        if (r == pid) return decode_status(raw);
        if (r < 0 && errno != EINTR) return -1;
    }
}

bool qvl_kpsewhich(const char* progname, const char* format, const char* name, char* out) {
    out[0] = '\0';
    char program[4096];
    if (!qvl_find_program("kpsewhich", program, sizeof program)) return false;
    std::string a_prog = std::string("--progname=") + progname;
    std::string a_format = std::string("--format=") + format;
    char* argv[] = {const_cast<char*>("kpsewhich"), a_prog.data(), a_format.data(), const_cast<char*>("--"),
                    const_cast<char*>(name), nullptr};
    const int null_fd = null_device_for(argv[0]);
    if (null_fd < 0) return false;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        close(null_fd);
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, null_fd, 2);
    posix_spawn_file_actions_adddup2(&fa, null_fd, 0);
    qv::spawn_closes_from(&fa, 3);
    posix_spawnattr_t attr;
    spawn_attrs(&attr);
    std::fflush(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, program, &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(p[1]);
    close(null_fd);
    if (rc != 0) {
        close(p[0]);
        return false;
    }
    qvl_platform::track_child(pid);
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n > 0) {
            if (text.size() < 4096) text.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    close(p[0]);
    int raw;
    while (qvl_platform::try_reap(pid, &raw) == 0) {
        if (waitpid(pid, &raw, 0) == pid || errno != EINTR) break;
    }
    qvl_platform::untrack_child(pid);
    size_t cut = text.find_first_of("\r\n");
    if (cut != std::string::npos) text.resize(cut);
    if (text.size() > 4095) text.resize(4095);
    std::memcpy(out, text.c_str(), text.size() + 1);
    return !text.empty();
}

bool qvl_exe_path(char* buffer) {
    char raw[4096];
    ssize_t n = readlink("/proc/self/exe", raw, sizeof raw - 1);
    if (n <= 0) return false;
    raw[n] = '\0';
    return realpath(raw, buffer) != nullptr;
}

#if defined(__SANITIZE_ADDRESS__)
#define QVL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QVL_ASAN 1
#endif
#endif

void* qvl_dlopen(const char* path) {
#ifdef QVL_ASAN
    return dlmopen(LM_ID_NEWLM, path, RTLD_LOCAL | RTLD_NOW);
#else
    return dlopen(path, RTLD_LOCAL | RTLD_NOW | RTLD_DEEPBIND);
#endif
}

bool qvl_process_gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }
void* qvl_dlsym(void* library, const char* name) { return dlsym(library, name); }
const char* qvl_dlerror() { return dlerror(); }
const char* qvl_temp_dir() { return "/tmp"; }
