// gtest-verdict PROGRAM [ARG...]: runs PROGRAM (an absolute path), a GoogleTest binary or a
// launcher that execs one, and tells ctest by its exit status whether the run skipped:
// kSkipped when PROGRAM exited 0 and GoogleTest's last summary lists skipped tests, so that
// an entry with kSkipped as its SKIP_RETURN_CODE counts as skipped only when some of its
// tests skipped and none failed. Otherwise it ends as PROGRAM did, save that PROGRAM's own
// exit with kSkipped is a plain failure: only this program's reading of the summary may say
// skipped. A skip pattern of ctest's own cannot do this: ctest takes a match as a skip
// whatever the exit status, so a run that printed the summary and then failed (an exit from
// a destructor, a launcher's own failure, a failure GoogleTest does not list) passed.
//
// ctest gives a test one pipe for both its output and its error; PROGRAM writes both into
// one pipe of this program's, which copies it to its output as it comes. What ctest keeps of
// the run (LastTest.log, where scripts/test finds each skipped test and its reason) is then
// what PROGRAM wrote, in the order it wrote it.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <string_view>

namespace {

// The entry's SKIP_RETURN_CODE: cmake/qv.cmake gives both the one number.
constexpr int kSkipped = QV_GTEST_SKIPPED;

// GoogleTest's summary, read a line at a time as the output passes: each run of the tests
// (one per --gtest_repeat) ends with the line that counts what ran, and then lists the
// skipped tests, if any, under a line that counts them. Only the last run's summary counts.
class Summary {
public:
    void read(std::string_view bytes) {
        for (const char c : bytes) {
            if (c == '\n') {
                end_line();
            } else if (line_.size() < kLongest) {
                line_ += c;
            } else {
                too_long_ = true;
            }
        }
    }
    // The output has ended: its last line may lack its newline.
    void end() {
        if (!line_.empty() || too_long_) end_line();
    }
    bool lists_skipped() const { return listed_; }

private:
    // Longer than either line GoogleTest ends a run with: such a line is neither.
    static constexpr std::size_t kLongest = 256;

    void end_line() {
        static const std::regex ran(R"(\[==========\] \d+ tests? from \d+ test suites? ran\..*)");
        static const std::regex skipped(R"(\[  SKIPPED \] \d+ tests?, listed below:)");
        if (!too_long_) {
            if (std::regex_match(line_, ran)) {
                ran_ = true;
                listed_ = false;
            } else if (ran_ && std::regex_match(line_, skipped)) {
                listed_ = true;
            }
        }
        line_.clear();
        too_long_ = false;
    }

    std::string line_;
    bool too_long_ = false;
    bool ran_ = false;
    bool listed_ = false;
};

// Writes all of `bytes` to `fd`: a write may take only part.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Ends this program by the signal that ended PROGRAM, so that ctest reports the run as
// ended by it, without a core of this program's beside PROGRAM's.
[[noreturn]] void end_by(int sig) {
    ::prctl(PR_SET_DUMPABLE, 0);
    ::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
    // Still here: the signal does not end a process by default. A shell's status then.
    ::_exit(128 + sig);
}

}  // namespace

int main(int, char** argv) {
    if (!argv[1]) {
        std::fprintf(stderr, "usage: gtest-verdict PROGRAM [ARG...]\n");
        return 2;
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "gtest-verdict: cannot make a pipe: %s\n", std::strerror(errno));
        return 127;
    }
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        // Ended with this program, as ctest would have ended it at a timeout.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        if (::dup2(out[1], 1) < 0 || ::dup2(out[1], 2) < 0) ::_exit(127);
        ::execv(argv[1], argv + 1);
        std::fprintf(stderr, "gtest-verdict: cannot run %s: %s\n", argv[1], std::strerror(errno));
        ::_exit(127);
    }
    if (child < 0) {
        std::fprintf(stderr, "gtest-verdict: cannot start %s: %s\n", argv[1], std::strerror(errno));
        return 127;
    }
    ::close(out[1]);
    Summary summary;
    int copy_error = 0;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && copy_error == 0) copy_error = errno;
        if (n <= 0) break;
        const std::string_view bytes(buf, static_cast<std::size_t>(n));
        summary.read(bytes);
        // Read on after a failed copy, so that PROGRAM is not held on a full pipe.
        if (copy_error == 0 && !write_all(1, bytes)) copy_error = errno;
    }
    summary.end();
    ::close(out[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "gtest-verdict: cannot wait for %s: %s\n", argv[1], std::strerror(errno));
            return 127;
        }
    }
    if (WIFSIGNALED(status)) end_by(WTERMSIG(status));
    const int code = WEXITSTATUS(status);
    if (copy_error != 0) {
        std::fprintf(stderr, "gtest-verdict: %s's output could not be passed on: %s\n", argv[1],
                     std::strerror(copy_error));
        return 1;
    }
    if (code == kSkipped) {
        std::fprintf(stderr, "gtest-verdict: %s exited with %d, the status that says skipped: counted as failed\n",
                     argv[1], kSkipped);
        return 1;
    }
    return code == 0 && summary.lists_skipped() ? kSkipped : code;
}
