// Background jobs under a keeper process, running programs, kpsewhich,
// run-time libraries.
#include <dirent.h>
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
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform.h"
#include "platform_internal.h"
#include "qvsys/find_program.h"
#include "qvsys/spawn_attrs.h"

enum : int { JOB_OUTPUT_MAX = 4095, JOB_FOLDER_MAX = 4096 };

// A job is a keeper process that leads a process group of its own and runs the program
// in it. The driver holds one end of a socket pair, the keeper the other: the keeper ends
// the whole group, itself with it, once the driver closes its end (it let go of the job)
// or dies, and tells the driver through it why it ended a job it was not asked to end.
//
// Each job has a folder of its own in the driver's temporary folder, the program's TMPDIR,
// TMP and TEMP (and its working folder when asked): what the program writes there is
// bounded while it runs, the keeper ending the group once the folder takes more than the
// bound, and it goes when the job is freed, however the job ended.
struct qvl_job {
    pid_t pid;
    int out_fd;
    int watch_fd;
    bool done;
    bool keeper_signalled;  // the keeper ended by a signal: its group may have members left
    bool wrote_too_much;
    int status;
    char folder[JOB_FOLDER_MAX];
    char output[JOB_OUTPUT_MAX + 1];
    size_t output_len;
};

namespace {

int keeper_pause_ms = 0;

// What one job may write in its folder while it runs. Real conversions need far less
// (every EPS file TeX Live ships converts with under 1 MB there, a PK font at 1000 pt
// takes METAFONT a few MB), while PostScript that draws uncompressed images in a loop
// makes Ghostscript write about 100 MB per second of processor time, without end.
constexpr uint64_t kDefaultWriteBound = uint64_t(128) << 20;
uint64_t write_bound = kDefaultWriteBound;
// How often the keeper measures the folder: at that rate a job passes the bound by a few
// MB at most before it is ended. No single file grows past the bound in between: the
// program's file size limit stops it there.
constexpr int kWatchMs = 20;
// The processor time each process of a job may use, a backstop should the keeper be
// killed and the driver end with it: the program ends with its keeper (the parent-death
// signal), but what it started runs on in the job's group, which nothing else ends. Far
// above the driver's own bounds on a job (10 s of processor time for a conversion, two
// minutes for a PK font).
constexpr int kDefaultCpuBackstopS = 300;
int cpu_backstop_s = kDefaultCpuBackstopS;
// The keeper's word to the driver, just before it ends its group for the bound.
constexpr char kWroteTooMuch = 'W';

int decode_status(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

void spawn_attrs(posix_spawnattr_t* attr) {
    posix_spawnattr_init(attr);
    posix_spawnattr_setflags(attr, qv::reset_child_signals(attr));
}

// Goes through the tree below the open folder `dir`, never through a link: adds what its
// entries take on the volume to *bytes and, with `remove`, removes them, the deepest
// first. Async-signal-safe, as the keeper measures with it: no allocation. Deeper than
// kMaxDepth nothing is counted or removed (no program a job runs nests its files so).
constexpr int kMaxDepth = 32;
void walk_tree(int dir, bool remove, uint64_t* bytes, int depth = 0) {
    alignas(8) char buf[4096];
    for (int pass = 0; pass < 8; pass++) {
        bool removed = false;
        lseek(dir, 0, SEEK_SET);
        for (;;) {
            const ssize_t n = getdents64(dir, buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* d = reinterpret_cast<const dirent64*>(buf + at);
                at += d->d_reclen;
                const char* name = d->d_name;
                if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
                struct stat st;
                if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                *bytes += uint64_t(st.st_blocks) * 512u;
                if (S_ISDIR(st.st_mode) && depth < kMaxDepth) {
                    const int sub = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                    if (sub >= 0) {
                        walk_tree(sub, remove, bytes, depth + 1);
                        close(sub);
                    }
                }
                if (remove && unlinkat(dir, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0) removed = true;
            }
        }
        // Entries removed while the folder was read may hide others from that reading.
        if (!removed) return;
        *bytes = 0;
    }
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

// Ends the keeper's group, the keeper with it, telling the driver first when it is for
// the bound.
[[noreturn]] void end_group(bool wrote_too_much) {
    if (wrote_too_much) {
        const char word = kWroteTooMuch;
        (void)!send(KEEPER_WATCH_FD, &word, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    kill(0, SIGKILL);
    _exit(125);
}

// The keeper: runs in the forked child, never returns.
[[noreturn]] void job_keeper(const keeper_setup& s, int watch, int out_wr, int folder) {
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD}) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The keeper ends the job by signalling its own group, so it needs one: left in
    // the driver's group, that signal would end the driver. One that cannot make its
    // own group starts nothing and reports a failed start.
    if (setpgid(0, 0) != 0) _exit(126);
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) _exit(126);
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
    // The program's end wakes the keeper at once; without a pidfd it is seen at the next look.
    const int worker_fd = qvl_pidfd_open(worker);
    // Whether the folder holds the bound: a file stopped by the size limit holds it exactly.
    auto too_much = [&] {
        uint64_t written = 0;
        walk_tree(KEEPER_FOLDER_FD, false, &written);
        return written >= s.write_bound;
    };
    for (;;) {
        int st;
        if (waitpid(worker, &st, WNOHANG) == worker) {
            // A program that ended as it reached the bound (or was stopped by its file size
            // limit, whatever its folder holds) wrote too much all the same.
            if ((WIFSIGNALED(st) && WTERMSIG(st) == SIGXFSZ) || too_much()) {
                const char word = kWroteTooMuch;
                (void)!send(KEEPER_WATCH_FD, &word, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            if (WIFEXITED(st)) _exit(WEXITSTATUS(st));
            if (WIFSIGNALED(st)) _exit(128 + WTERMSIG(st));
            _exit(126);
        }
        if (too_much()) end_group(true);
        struct pollfd p[2] = {{KEEPER_WATCH_FD, POLLIN, 0}, {worker_fd, POLLIN, 0}};
        if (poll(p, worker_fd >= 0 ? 2 : 1, kWatchMs) > 0 && (p[0].revents & (POLLIN | POLLERR | POLLHUP))) {
            // The driver let go of the job, or died: end the whole group, the keeper
            // with it. The keeper never steps out of the group, not even to live on:
            // in any other group (the driver's) a sweep of that group, such as the
            // daemon's as it ends the driver, could end it before it ends the job,
            // and nothing but the keeper knows the job's group.
            if (keeper_pause_ms > 0) {
                struct timespec ts = {keeper_pause_ms / 1000, (keeper_pause_ms % 1000) * 1000000L};
                nanosleep(&ts, nullptr);
            }
            end_group(false);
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

// A process's stat line as far as a job needs it: its state, its group, and the clock
// ticks of its own time and of the children it waited for. The name (the second field)
// may hold spaces and parentheses, so the fields are counted from the last ')'.
struct proc_stat {
    char state;
    pid_t group;
    unsigned long long ticks;
};

bool parse_stat(const char* stat, proc_stat* out) {
    const char* p = std::strrchr(stat, ')');
    if (!p) return false;
    // The fields after the name, from the third (the state): the fifth is the group,
    // the fourteenth to the seventeenth are utime, stime, cutime and cstime.
    unsigned long long sum = 0;
    p++;
    while (*p == ' ') p++;
    if (!*p) return false;
    out->state = *p++;
    for (int field = 4; field <= 17; field++) {
        while (*p == ' ') p++;
        if (!*p) return false;
        char* end = nullptr;
        const long long value = std::strtoll(p, &end, 10);
        if (field == 5) out->group = pid_t(value);
        if (field >= 14 && end != p && value > 0) sum += static_cast<unsigned long long>(value);
        p = end != p ? end : std::strchr(p, ' ');
        if (!p) return false;
    }
    out->ticks = sum;
    return true;
}

bool read_stat(int proc, const char* pid, proc_stat* out) {
    const std::string path = std::string(pid) + "/stat";
    const int fd = openat(proc, path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;  // ended meanwhile
    char text[1024];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    return parse_stat(text, out);
}

// Calls f(proc folder, pid text, stat) for every process of `group`.
template <typename F>
void for_each_in_group(pid_t group, F f) {
    DIR* proc = opendir("/proc");
    if (!proc) return;
    while (const dirent* e = readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        proc_stat st;
        if (read_stat(dirfd(proc), e->d_name, &st) && st.group == group) f(dirfd(proc), e->d_name, st);
    }
    closedir(proc);
}

// Ends whatever still runs in the group of a keeper that was killed: the program ended
// with it, but what the program started runs on. Each process is signalled through a
// descriptor taken for it and only while it is seen in the group, never by the group's
// number: once the group is empty and its keeper reaped, that number may be another's.
// Until no process of it runs, two seconds at most.
void end_group_left(pid_t group) {
    const uint64_t give_up = qvl_monotonic_ns() + 2000ull * 1000000ull;
    for (;;) {
        bool running = false;
        for_each_in_group(group, [&](int proc, const char* pid, const proc_stat& st) {
            if (st.state == 'Z') return;
            running = true;
            const int fd = qvl_pidfd_open(pid_t(std::atol(pid)));
            if (fd < 0) return;
            proc_stat again;
            if (read_stat(proc, pid, &again) && again.group == group) qvl_pidfd_signal(fd, SIGKILL);
            close(fd);
        });
        if (!running || qvl_monotonic_ns() >= give_up) return;
        struct timespec ts = {0, 1000000};
        nanosleep(&ts, nullptr);
    }
}

void check_keeper(qvl_job* job) {
    if (job->done) return;
    // A keeper seen ended and not yet reaped holds its number, the group's: what is left
    // of the group can be ended by that number before the keeper is reaped.
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (waitid(P_PID, id_t(job->pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == job->pid &&
        (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED))
        kill(-job->pid, SIGKILL);
    int raw;
    int r = qvl_platform::try_reap(job->pid, &raw);
    if (r == 1) {
        job->done = true;
        job->status = decode_status(raw);
        job->keeper_signalled = WIFSIGNALED(raw);
        qvl_platform::untrack_child(job->pid);
        char word = 0;
        job->wrote_too_much = recv(job->watch_fd, &word, 1, MSG_DONTWAIT) == 1 && word == kWroteTooMuch;
        if (job->keeper_signalled) end_group_left(job->pid);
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
        uint64_t bytes = 0;
        walk_tree(fd, true, &bytes);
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

qvl_job* start_job(char* const argv[], char* const env[], bool in_folder) {
    char program[4096];
    if (!qvl_find_program(argv[0], program, sizeof program)) {
        errno = ENOENT;
        return nullptr;
    }
    auto* job = static_cast<qvl_job*>(std::calloc(1, sizeof(qvl_job)));
    if (!job) {
        errno = ENOMEM;
        return nullptr;
    }
    job->out_fd = job->watch_fd = -1;
    int out[2] = {-1, -1}, watch[2] = {-1, -1}, folder = -1;
    auto fail = [&] {
        const int e = errno;
        for (int fd : {out[0], out[1], watch[0], watch[1], folder})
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
    if (pid == 0) job_keeper(setup, watch[1], out[1], folder);
    if (pid < 0) return fail();
    close(out[1]);
    close(watch[1]);
    close(folder);
    setpgid(pid, pid);
    qvl_platform::track_child(pid);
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
    for_each_in_group(job->pid, [&](int, const char*, const proc_stat& st) { ticks += st.ticks; });
    static const long per_second = sysconf(_SC_CLK_TCK);
    return per_second > 0 ? uint64_t(ticks) * (1000000000ull / uint64_t(per_second)) : 0;
}

void qvl_job_free(qvl_job* job) {
    if (!job) return;
    if (!job->done) {
        kill(-job->pid, SIGTERM);
        qvl_job_wait(job, 500, nullptr);
        if (!job->done) {
            kill(-job->pid, SIGKILL);
            int raw;
            while (waitpid(job->pid, &raw, 0) < 0 && errno == EINTR) {
            }
            // What the keeper's group held is ended by now, and writes nothing more into
            // the folder once it is gone.
            end_group_left(job->pid);
        }
    }
    qvl_platform::untrack_child(job->pid);
    if (job->out_fd >= 0) close(job->out_fd);
    if (job->watch_fd >= 0) close(job->watch_fd);
    remove_folder(job->folder);
    std::free(job);
}

int qvl_run_wait(char* const argv[]) {
    char program[4096];
    if (!qvl_find_program(argv[0], program, sizeof program)) return 127;
    posix_spawnattr_t attr;
    spawn_attrs(&attr);
    std::fflush(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, program, nullptr, &attr, argv, environ);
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
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    spawn_attrs(&attr);
    std::fflush(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, program, &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(p[1]);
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
