#include "driver_session.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "qvtest/support.h"

extern char** environ;

namespace drivertest {

namespace fs = std::filesystem;

std::string whole_file(FILE* f) {
    std::fflush(f);
    std::string s;
    std::rewind(f);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
}

fs::path driver_with_fake_engine(const fs::path& dir) {
    fs::create_directories(dir / "bin");
    fs::copy_file(qvtest::program("quarvelle-headless"), dir / "bin" / "quarvelle-headless",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(qvtest::program("fake-xetex"), dir / "bin" / "quarvelle-xetex", fs::copy_options::overwrite_existing);
    return dir / "bin" / "quarvelle-headless";
}

SessionResult run_script(const fs::path& driver, const std::vector<std::string>& args,
                         const std::vector<SessionStep>& steps, const fs::path& cwd, int timeout_s) {
    SessionResult r;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return r;
    fs::path errfile = cwd / ".driver-stderr";
    std::vector<std::string> argv_s = {driver.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        return r;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    bool closed_in = false;
    auto close_in = [&] {
        if (!closed_in) close(in[1]);
        closed_in = true;
    };
    size_t step = 0;
    char buf[4096];
    for (;;) {
        // Each step waits for its text on standard output (after what the step
        // before it saw), then sends its input; after the last, input ends.
        size_t seen_at = 0;
        while (!closed_in && step < steps.size()) {
            const SessionStep& s = steps[step];
            const bool skip = s.when && !s.when(r.out);
            size_t at = s.await.empty() || skip ? seen_at : r.out.find(s.await, seen_at);
            if (at == std::string::npos) break;
            if (!skip) {
                seen_at = at + s.await.size();
                if (s.before) s.before();
                if (!s.send.empty() && write(in[1], s.send.data(), s.send.size()) < 0) {
                }
            }
            step++;
            if (step == steps.size()) {
                r.saw_until = true;
                close_in();
            }
        }
        if (steps.empty()) close_in();
        if (!closed_in && std::chrono::steady_clock::now() > deadline) close_in();
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        r.out.append(buf, static_cast<size_t>(n));
    }
    close_in();
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = qvtest::read_file(errfile);
    return r;
}

SessionResult run_session(const fs::path& driver, const std::vector<std::string>& args, const std::string& input,
                          const fs::path& cwd, const std::string& until, int timeout_s) {
    std::vector<SessionStep> steps = {{"", input}};
    if (!until.empty()) steps.push_back({until, ""});
    return run_script(driver, args, steps, cwd, timeout_s);
}

}  // namespace drivertest
