/*
 * Starts a program with posix_spawn on three pipes and follows it through a pidfd. The constructor
 * builds the pipes, spawns, keeps the parent's ends and takes the pidfd, which reaping and the
 * destructor's kill then depend on. An unset status means the child has not been reaped, so the
 * destructor kills and reaps only then.
 */
#include "piped_child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "qvsys/spawn_attrs.h"
#include "qvtest/spawning.h"

namespace e2e {

PipedChild::PipedChild(const std::vector<std::string>& argv, int closed, const std::filesystem::path& cwd,
                       const std::map<std::string, std::optional<std::string>>& env) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const int given[] = {in_pipe[0], out_pipe[1], err_pipe[1]};
    // dup2 clears close-on-exec on the copy, so the child keeps these through exec; with `closed`
    // 1 it gets pipes on 0 and 2 and nothing on 1.
    for (int n = 0; n <= 2; ++n)
        if (n == closed)
            posix_spawn_file_actions_addclose(&fa, n);
        else
            posix_spawn_file_actions_adddup2(&fa, given[n], n);
    qv::spawn_closes_from(&fa, 3);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawnattr_t attr;
    qvtest::init_child_spawnattr(&attr);
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    std::vector<std::string> merged = qvtest::merged_environment(env);
    std::vector<char*> cenv;
    for (auto& e : merged) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid, cargv[0], &fa, &attr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // While the parent held the child's ends, reading `out` or `err` would never reach end of
    // file.
    for (int fd : given) ::close(fd);
    in = in_pipe[1];
    out = out_pipe[0];
    err = err_pipe[0];
    if (rc != 0) {
        // A constructor that throws gets no destructor call, so the ends are closed here.
        for (int* fd : {&in, &out, &err}) drop(*fd);
        throw std::runtime_error("posix_spawn " + argv[0] + " failed");
    }
    if (closed == 0) drop(in);
    if (closed == 1) drop(out);
    if (closed == 2) drop(err);
    for (int fd : {out, err})
        if (fd >= 0) ::fcntl(fd, F_SETFL, O_NONBLOCK);
    // Not reaped before the pidfd is taken: the number is still the child's.
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        for (int* fd : {&in, &out, &err}) drop(*fd);
        throw std::runtime_error("pidfd_open failed");
    }
}

PipedChild::~PipedChild() {
    if (!status) {
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        reap(true);
    }
    for (int* fd : {&in, &out, &err, &pidfd}) drop(*fd);
}

// With WNOHANG, waitid succeeds and leaves si_pid 0 while the child still runs; status then stays
// unset.
void PipedChild::reap(bool wait) {
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | (wait ? 0 : WNOHANG)) != 0 || info.si_pid == 0)
        return;
    status = info.si_code == CLD_EXITED ? info.si_status : -1;
}

// Resetting to -1 makes a second drop harmless, even if the number has been reused.
void PipedChild::drop(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace e2e
