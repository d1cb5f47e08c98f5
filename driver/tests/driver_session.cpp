/*
 * Runs the driver as a child process on pipes and steers it from a test, either by scripted input
 * or by ending it at a chosen moment and timing what survives. Both ways start through
 * start_driver, then poll standard output in short waits, add what arrives to the result and test
 * their condition again on the whole text so far. run_session and kill_driver_when only translate
 * their arguments for run_script and end_driver_when. Two text helpers encode bytes for a command
 * and rebuild a stream from the collected output.
 */
#include "driver_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "qvtest/support.h"

extern char** environ;

namespace drivertest {

namespace fs = std::filesystem;

fs::path driver_with_fake_engine(const fs::path& dir) {
    fs::create_directories(dir / "bin");
    fs::copy_file(qvtest::program("quarvelle-headless"), dir / "bin" / "quarvelle-headless",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(qvtest::program("fake-xetex"), dir / "bin" / "quarvelle-xetex", fs::copy_options::overwrite_existing);
    return dir / "bin" / "quarvelle-headless";
}

namespace {

// The driver started in cwd with standard input and output on pipes (returned in
// *input and *output) and standard error in cwd/.driver-stderr; -1 when it could not start.
pid_t start_driver(const fs::path& driver, const std::vector<std::string>& args, const fs::path& cwd, int* input,
                   int* output) {
    int in[2], out[2];
    // Close-on-exec keeps the test's own pipe ends out of the child. A driver that inherited the
    // write end of its own input would never see that input end. The dup2 actions below clear the
    // flag on descriptors 0 and 1.
    if (pipe2(in, O_CLOEXEC) != 0) return -1;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return -1;
    }
    fs::path errfile = cwd / ".driver-stderr";
    std::vector<std::string> argv_s = {driver.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // These pointers refer into argv_s, which must not change until the spawn is done.
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // File actions run in the order added: the error file is opened before the chdir, so a
    // relative cwd is resolved only once. The program is executed after both, so a relative driver
    // path would be looked up from cwd.
    posix_spawn_file_actions_addopen(&fa, 2, errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The child's ends must be closed here, or reading the output would never reach end of file.
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        return -1;
    }
    *input = in[1];
    *output = out[0];
    return pid;
}

}  // namespace

SessionResult run_script(const fs::path& driver, const std::vector<std::string>& args,
                         const std::vector<SessionStep>& steps, const fs::path& cwd, int timeout_s) {
    SessionResult r;
    int input = -1, output = -1;
    const pid_t pid = start_driver(driver, args, cwd, &input, &output);
    if (pid < 0) return r;
    const fs::path errfile = cwd / ".driver-stderr";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    bool closed_in = false;
    // Closes at most once, since a closed descriptor's number may already belong to another file.
    auto close_in = [&] {
        if (!closed_in) close(input);
        closed_in = true;
    };
    size_t step = 0;
    char buf[4096];
    // Each step waits for its text on standard output after what the steps before
    // it matched (so two steps awaiting the same text need two occurrences), then
    // sends its input; after the last, input ends.
    size_t seen_at = 0;
    for (;;) {
        // One chunk of output can satisfy several steps, so this goes on until a step has to wait.
        while (!closed_in && step < steps.size()) {
            const SessionStep& s = steps[step];
            // Asked again on each pass while the step waits, so later output can still turn a
            // waiting step into a skipped one.
            const bool skip = s.when && !s.when(r.out);
            // A skipped step or an empty await yields seen_at, which is never npos, so it proceeds
            // at once. Text of 3 characters found at 10 moves seen_at to 13, where the next search
            // begins.
            size_t at = s.await.empty() || skip ? seen_at : r.out.find(s.await, seen_at);
            if (at == std::string::npos) break;
            if (!skip) {
                seen_at = at + s.await.size();
                if (s.before) s.before();
                if (!s.send.empty() && write(input, s.send.data(), s.send.size()) < 0) {
                }
            }
            step++;
            if (step == steps.size()) {
                r.saw_until = true;
                close_in();
            }
        }
        if (steps.empty()) close_in();
        // The timeout only ends the input. No further step runs, but output is still read until
        // the driver closes it.
        if (!closed_in && std::chrono::steady_clock::now() > deadline) close_in();
        pollfd p{output, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = read(output, buf, sizeof buf);
        if (n <= 0) break;
        r.out.append(buf, static_cast<size_t>(n));
    }
    // The output may end while steps are still waiting; a driver reading its input would then keep
    // waitpid from returning.
    close_in();
    close(output);
    int status = 0;
    waitpid(pid, &status, 0);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = qvtest::read_file(errfile);
    return r;
}

std::vector<int> processes_in(const fs::path& dir) {
    std::vector<int> pids;
    DIR* proc = opendir("/proc");
    if (!proc) return pids;
    while (dirent* d = readdir(proc)) {
        // Names that are not numbers, such as "self", give 0 and are passed over.
        int pid = std::atoi(d->d_name);
        if (pid <= 0) continue;
        std::error_code ec;
        fs::path cwd = fs::read_symlink(fs::path("/proc") / d->d_name / "cwd", ec);
        // A process that has gone or may not be inspected gives an error and is left out. The link
        // holds a resolved path and the comparison is textual, so dir must be absolute and free of
        // symlinks.
        if (!ec && cwd.string().rfind(dir.string(), 0) == 0) pids.push_back(pid);
    }
    closedir(proc);
    return pids;
}

KillResult end_driver_when(const fs::path& driver, const std::vector<std::string>& args, const fs::path& cwd,
                           const std::function<bool(const std::string&, const std::vector<int>&)>& ready, DriverEnd end,
                           int timeout_s) {
    KillResult r;
    int input = -1, output = -1;
    const pid_t pid = start_driver(driver, args, cwd, &input, &output);
    if (pid < 0) return r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    char buf[4096];
    // The predicate is asked before the clock, so it runs at least once even with a timeout of 0.
    // The short poll lets it notice new processes while the driver prints nothing.
    while (!(r.ready = ready(r.out, processes_in(cwd))) && std::chrono::steady_clock::now() < deadline) {
        pollfd p{output, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        ssize_t n = read(output, buf, sizeof buf);
        if (n <= 0) break;
        r.out.append(buf, static_cast<size_t>(n));
    }
    // Only the driver is told: its other processes must notice on their own.
    r.processes_at_kill = static_cast<int>(processes_in(cwd).size());
    const auto told = std::chrono::steady_clock::now();
    if (end.signal)
        kill(pid, end.signal);
    else
        close(input);
    // Its output keeps being read, so a driver on its way out never blocks on a full pipe.
    for (;;) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            r.exit_ms = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - told).count());
            break;
        }
        // exit_ms keeps its -1 here, which tells a forced end from a measured one.
        if (std::chrono::steady_clock::now() - told > std::chrono::seconds(10)) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            break;
        }
        pollfd p{output, POLLIN, 0};
        // What is read here is dropped; the result's out stops at the moment the driver was told.
        if (poll(&p, 1, 5) > 0 && read(output, buf, sizeof buf) > 0) continue;
    }
    const auto gone = std::chrono::steady_clock::now();
    // Held open until now so that the signal alone ends the driver; without a signal it was closed
    // above.
    if (end.signal) close(input);
    close(output);
    for (;;) {
        // Taken before the scan of /proc, so the scan's own time is not counted.
        const auto waited = std::chrono::steady_clock::now() - gone;
        if (processes_in(cwd).empty()) {
            r.outlived_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
            break;
        }
        if (waited > std::chrono::seconds(5)) break;
        usleep(5000);
    }
    return r;
}

KillResult kill_driver_when(const fs::path& driver, const std::vector<std::string>& args, const fs::path& cwd,
                            const std::function<bool(const std::string&)>& ready, int timeout_s) {
    return end_driver_when(
        driver, args, cwd, [&](const std::string& out, const std::vector<int>&) { return ready(out); },
        DriverEnd{SIGKILL}, timeout_s);
}

SessionResult run_session(const fs::path& driver, const std::vector<std::string>& args, const std::string& input,
                          const fs::path& cwd, const std::string& until, int timeout_s) {
    // The first step awaits nothing and sends the input at once; the second sends nothing and only
    // holds standard input open until its text appears.
    std::vector<SessionStep> steps = {{"", input}};
    if (!until.empty()) steps.push_back({until, ""});
    return run_script(driver, args, steps, cwd, timeout_s);
}

std::string base64(const std::string& bytes) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // The cast to uint8_t keeps bytes above 127 from being sign-extended. The single byte "M"
        // (0x4D) gives v = 0x4D0000, digits 19 and 16, and so "TQ==".
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size()) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) v |= uint8_t(bytes[i + 2]);
        out += digits[v >> 18];
        out += digits[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? digits[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? digits[v & 63] : '=';
    }
    return out;
}

std::string appended(const std::string& out, const std::string& stream) {
    std::string bytes;
    const std::string head = "(append " + stream + " ";
    for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
        size_t p = at + head.size();
        // stoul stops at the space after the number and throws when there is no number.
        size_t offset = std::stoul(out.substr(p));
        p = out.find('"', p) + 1;
        std::string text;
        for (; p < out.size() && out[p] != '"'; ++p) {
            if (out[p] != '\\') {
                text += out[p];
                continue;
            }
            char e = out[++p];
            text += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
        }
        // Cuts off what lies past the offset, or pads with zero bytes up to it: "abc" at 0
        // followed by "X" at 1 gives "aX".
        bytes.resize(offset);
        bytes += text;
    }
    return bytes;
}

}  // namespace drivertest
