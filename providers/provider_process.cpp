/*
 * Runs a helper program as a child through posix_spawn and can hand back its standard output
 * through a pipe. start() looks the program up, wires descriptors 0 and 1, and records the pid and
 * the read end; read() and read_all() drain that end, and wait() closes it and reaps the child.
 * Output must be drained before wait(), because a child still writing to a closed pipe gets
 * SIGPIPE. The destructor reaps a child that was never waited for.
 */
#include "provider_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "qvsys/find_program.h"
#include "qvsys/null_device.h"
#include "qvsys/spawn_attrs.h"

extern char** environ;

namespace qv::providers {

std::optional<std::string> find_program(const char* name) {
    return qv::find_program(name ? std::string_view(name) : std::string_view());
}

ProviderChild::~ProviderChild() {
    if (pid_ > 0) wait();
    if (out_fd_ >= 0) close(out_fd_);
}

// errno is set last because strerror may change it.
ProviderChild::Start ProviderChild::failed(Start how, int err) {
    failure_ = std::strerror(err);
    errno = err;
    return how;
}

ProviderChild::Start ProviderChild::start(const std::vector<std::string>& argv, Output output) {
    if (argv.empty()) return failed(Start::Failed, EINVAL);
    auto program = find_program(argv[0].c_str());
    if (!program) return failed(Start::NotFound, ENOENT);
    // Opened here, not by the child: a /dev/null the child cannot open would come back as
    // the error of a failed exec, ENOENT, as of a program that is not there.
    const int null_fd = qv::open_null_device();
    if (null_fd < 0) {
        const int err = errno;
        failure_ = qv::null_device_refusal(argv[0], 0) + ": " + std::strerror(err);
        errno = err;
        return Start::NoNullDevice;
    }
    // With Discard both stay -1, so out_fd_ ends up -1 and read() reports the end at once.
    int fds[2] = {-1, -1};
    if (output == Output::Pipe && pipe2(fds, O_CLOEXEC) != 0) {
        const int err = errno;
        close(null_fd);
        return failed(Start::Failed, err);
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, null_fd, 0);
    // The copies made by dup2 lose close-on-exec, so 0 and 1 survive the exec while the pipe's own
    // descriptors do not.
    posix_spawn_file_actions_adddup2(&actions, output == Output::Pipe ? fds[1] : null_fd, 1);
    // Not the engine's channel, which it holds without close-on-exec for its snapshots.
    qv::spawn_closes_from(&actions, 3);
    posix_spawnattr_setflags(&attr, qv::reset_child_signals(&attr));

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program->c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(null_fd);
    // While we held a write end ourselves, read() would never see the end of the output.
    if (output == Output::Pipe) close(fds[1]);
    if (rc != 0) {
        if (fds[0] >= 0) close(fds[0]);
        return failed(rc == ENOENT ? Start::NotFound : Start::Failed, rc);
    }
    pid_ = pid;
    out_fd_ = fds[0];
    return Start::Started;
}

ssize_t ProviderChild::read(void* buffer, size_t size) {
    if (out_fd_ < 0) return 0;
    for (;;) {
        ssize_t n = ::read(out_fd_, buffer, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

bool ProviderChild::read_all(std::string& out) {
    char block[4096];
    for (;;) {
        ssize_t n = read(block, sizeof block);
        if (n == 0) return true;
        if (n < 0) return false;
        out.append(block, static_cast<size_t>(n));
    }
}

int ProviderChild::wait() {
    if (out_fd_ >= 0) {
        close(out_fd_);
        out_fd_ = -1;
    }
    if (pid_ <= 0) return -1;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    // Forgotten even after an error, so that neither a second wait() nor the destructor waits on a
    // pid the system may have reused.
    pid_ = -1;
    return r < 0 ? -1 : status;
}

int wait_status_code(int status) {
    if (status < 0) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child killed by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return status;
}

}  // namespace qv::providers
