// Background jobs under a keeper process, running programs, kpsewhich,
// run-time libraries.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

enum : int { JOB_OUTPUT_MAX = 4095 };

struct qvl_job {
    pid_t pid;
    int out_fd;
    int watch_fd;
    bool done;
    int status;
    char output[JOB_OUTPUT_MAX + 1];
    size_t output_len;
};

namespace {

int keeper_pause_ms = 0;

int decode_status(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

void spawn_attrs(posix_spawnattr_t* attr) {
    posix_spawnattr_init(attr);
    posix_spawnattr_setflags(attr, qv::reset_child_signals(attr));
}

// The keeper: runs in the forked child, never returns.
[[noreturn]] void job_keeper(const char* program, char* const argv[], char* const envp[], int watch_rd, int out_wr) {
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
    // Move the pipes to 3 and 4 without clobbering each other.
    int w = fcntl(watch_rd, F_DUPFD, 10), o = fcntl(out_wr, F_DUPFD, 10);
    if (w < 0 || o < 0 || dup2(null_fd, 0) < 0 || dup2(null_fd, 1) < 0 || dup2(null_fd, 2) < 0 || dup2(w, 3) < 0 ||
        dup2(o, 4) < 0)
        _exit(126);
    long limit = sysconf(_SC_OPEN_MAX);
    if (limit < 256 || limit > 65536) limit = 65536;
    for (int fd = 5; fd < limit; fd++) close(fd);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, 4, 1);
    posix_spawn_file_actions_addclose(&fa, 3);
    posix_spawn_file_actions_addclose(&fa, 4);
    spawn_attrs(&attr);
    pid_t worker;
    int rc = posix_spawn(&worker, program, &fa, &attr, argv, envp);
    close(4);
    if (rc != 0) _exit(127);
    for (;;) {
        int st;
        pid_t r = waitpid(worker, &st, WNOHANG);
        if (r == worker) {
            if (WIFEXITED(st)) _exit(WEXITSTATUS(st));
            if (WIFSIGNALED(st)) _exit(128 + WTERMSIG(st));
            _exit(126);
        }
        struct pollfd p = {3, POLLIN, 0};
        if (poll(&p, 1, 100) > 0 && (p.revents & (POLLIN | POLLERR | POLLHUP))) {
            // The driver let go of the job, or died: end the whole group, the keeper
            // with it. The keeper never steps out of the group, not even to live on:
            // in any other group (the driver's) a sweep of that group, such as the
            // daemon's as it ends the driver, could end it before it ends the job,
            // and nothing but the keeper knows the job's group.
            if (keeper_pause_ms > 0) {
                struct timespec ts = {keeper_pause_ms / 1000, (keeper_pause_ms % 1000) * 1000000L};
                nanosleep(&ts, nullptr);
            }
            kill(0, SIGKILL);
            _exit(125);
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

void check_keeper(qvl_job* job) {
    if (job->done) return;
    int raw;
    int r = qvl_platform::try_reap(job->pid, &raw);
    if (r == 1) {
        job->done = true;
        job->status = decode_status(raw);
        qvl_platform::untrack_child(job->pid);
    } else if (r < 0) {
        job->done = true;
        job->status = -1;
    }
}

}  // namespace

void qvl_platform::set_keeper_pause_for_tests(int ms) { keeper_pause_ms = ms; }

bool qvl_find_program(const char* name, char* out, size_t out_size) {
    auto found = qv::find_program(name ? std::string_view(name) : std::string_view());
    if (!found || found->size() + 1 > out_size) return false;
    std::memcpy(out, found->c_str(), found->size() + 1);
    return true;
}

qvl_job* qvl_job_start(char* const argv[], char* const env[]) {
    char program[4096];
    if (!qvl_find_program(argv[0], program, sizeof program)) {
        errno = ENOENT;
        return nullptr;
    }
    std::vector<std::string> settings;
    for (char* const* e = env; e && *e; e++) settings.emplace_back(*e);
    std::vector<std::string> envs = qvl_platform::merged_environment(settings);
    std::vector<char*> envp = qvl_platform::as_argv(envs);

    int out[2], watch[2];
    if (pipe2(out, O_CLOEXEC) != 0) return nullptr;
    if (pipe2(watch, O_CLOEXEC) != 0) {
        int e = errno;
        close(out[0]);
        close(out[1]);
        errno = e;
        return nullptr;
    }
    fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
    auto* job = static_cast<qvl_job*>(std::calloc(1, sizeof(qvl_job)));
    if (!job) {
        for (int fd : {out[0], out[1], watch[0], watch[1]}) close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) job_keeper(program, argv, envp.data(), watch[0], out[1]);
    int fork_errno = errno;
    close(out[1]);
    close(watch[0]);
    if (pid < 0) {
        close(out[0]);
        close(watch[1]);
        std::free(job);
        errno = fork_errno;
        return nullptr;
    }
    setpgid(pid, pid);
    qvl_platform::track_child(pid);
    job->pid = pid;
    job->out_fd = out[0];
    job->watch_fd = watch[1];
    return job;
}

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

namespace {
// From the text of /proc/<pid>/stat: whether the process is in `group`, and then the
// clock ticks of its own time and of the children it waited for. The name (the second
// field) may hold spaces and parentheses, so the fields are counted from the last ')'.
bool group_ticks(const char* stat, pid_t group, unsigned long long* ticks) {
    const char* p = std::strrchr(stat, ')');
    if (!p) return false;
    // The fields after the name, from the third (the state): the fifth is the group,
    // the fourteenth to the seventeenth are utime, stime, cutime and cstime.
    unsigned long long sum = 0;
    p++;
    for (int field = 3; field <= 17; field++) {
        while (*p == ' ') p++;
        if (!*p) return false;
        char* end = nullptr;
        const long long value = std::strtoll(p, &end, 10);
        if (field == 5 && value != group) return false;
        if (field >= 14 && end != p && value > 0) sum += static_cast<unsigned long long>(value);
        p = end != p ? end : std::strchr(p, ' ');
        if (!p) return false;
    }
    *ticks = sum;
    return true;
}
}  // namespace

uint64_t qvl_job_cpu_ns(const qvl_job* job) {
    DIR* proc = opendir("/proc");
    if (!proc) return 0;
    unsigned long long ticks = 0;
    while (const dirent* e = readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        const std::string path = std::string(e->d_name) + "/stat";
        const int fd = openat(dirfd(proc), path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;  // ended meanwhile
        char text[1024];
        const ssize_t n = read(fd, text, sizeof text - 1);
        close(fd);
        if (n <= 0) continue;
        text[n] = '\0';
        unsigned long long own = 0;
        if (group_ticks(text, job->pid, &own)) ticks += own;
    }
    closedir(proc);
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
        }
    }
    qvl_platform::untrack_child(job->pid);
    if (job->out_fd >= 0) close(job->out_fd);
    if (job->watch_fd >= 0) close(job->watch_fd);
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
