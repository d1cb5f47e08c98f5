// The standard descriptors a starter left closed, filled by the program's first act: on
// /dev/null, or, where no /dev/null can be opened, on the read end of an ended pipe. Each
// case runs in a forked child, which closes the descriptors, calls the opener and tells
// what it then found through a pipe of its own.
#include "qvsys/std_streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "qvtest/support.h"

namespace {

// The descriptors above the standard three watched for one the opener took or left.
constexpr int kWatched = 64;

// What the child found once the opener returned.
struct Found {
    bool open[3] = {};            // open, and kept across an exec
    ssize_t read_in = -2;         // what a read of a closed descriptor 0 then gave
    bool writes_bounded[3] = {};  // each write to a closed 1 or 2 taken whole or refused at once
    bool others_as_before = false;
};

// How the child ended, and what it told, if it got that far.
struct Ended {
    bool told = false;
    Found found;
    int status = -1;  // exit status, -1 when a signal ended it
    int signal = 0;
};

// Writes of 64 KiB, 1 MiB in all: more than a pipe holds, so a descriptor that takes
// writes only while someone reads would block or answer EAGAIN on one of them. SIGPIPE is
// left to end the child, and a blocked write is ended by its alarm.
bool writes_bounded(int fd) {
    static char block[65536];
    for (int i = 0; i < 16; ++i) {
        const ssize_t n = ::write(fd, block, sizeof block);
        if (n == static_cast<ssize_t>(sizeof block)) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) continue;
        return false;
    }
    return true;
}

// In the child: only system calls, as the opener itself at a program's start.
[[noreturn]] void in_child(int report, const char* null_device, unsigned closed, bool one_descriptor_only) {
    ::signal(SIGPIPE, SIG_DFL);
    ::alarm(60);  // a bound against a hang only
    bool before[kWatched] = {};
    for (int n = 3; n < kWatched; ++n) before[n] = ::fcntl(n, F_GETFD) != -1;
    for (int n = 0; n <= 2; ++n)
        if (closed & (1u << n)) ::close(n);
    if (one_descriptor_only) {
        const rlimit one{1, 1};
        ::setrlimit(RLIMIT_NOFILE, &one);
    }
    if (null_device)
        qv::open_closed_standard_streams(null_device);
    else
        qv::open_closed_standard_streams();
    Found f;
    for (int n = 0; n <= 2; ++n) {
        const int flags = ::fcntl(n, F_GETFD);
        f.open[n] = flags != -1 && !(flags & FD_CLOEXEC);
    }
    if (closed & 1u) {
        char c;
        f.read_in = ::read(0, &c, 1);
    }
    for (int n = 1; n <= 2; ++n) f.writes_bounded[n] = !(closed & (1u << n)) || writes_bounded(n);
    f.others_as_before = true;
    for (int n = 3; n < kWatched; ++n) f.others_as_before &= before[n] == (::fcntl(n, F_GETFD) != -1);
    (void)!::write(report, &f, sizeof f);
    ::_exit(0);
}

Ended opened_in_a_child(const char* null_device, unsigned closed, bool one_descriptor_only = false) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    const pid_t pid = ::fork();
    if (pid == 0) in_child(report[1], null_device, closed, one_descriptor_only);
    ::close(report[1]);
    Ended e;
    std::size_t got = 0;
    auto* into = reinterpret_cast<char*>(&e.found);
    while (got < sizeof e.found) {
        const ssize_t n = ::read(report[0], into + got, sizeof e.found - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(report[0]);
    e.told = got == sizeof e.found;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid) {
        if (WIFEXITED(status)) e.status = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
    }
    return e;
}

// Each of 0, 1 and 2 closed, and all three: each is open again, the input reads as ended,
// an output takes or refuses a write without blocking and without SIGPIPE, and no other
// number was taken or left, with /dev/null and where there is none to open.
TEST(StdStreams, AClosedStandardDescriptorIsFilledWithOrWithoutADevNull) {
    const qvtest::TempDir dir("qv-std-streams");
    const std::string missing = (dir / "no-null").string();
    const struct {
        const char* name;
        const char* null_device;  // null for the default, /dev/null
    } devices[] = {{"/dev/null", nullptr}, {"no /dev/null to open", missing.c_str()}};
    const struct {
        const char* name;
        unsigned closed;  // bit n for descriptor n
    } closings[] = {{"input", 1u}, {"output", 2u}, {"error", 4u}, {"all three", 7u}};
    for (const auto& d : devices)
        for (const auto& c : closings) {
            SCOPED_TRACE(std::string(d.name) + ", " + c.name + " closed");
            const Ended e = opened_in_a_child(d.null_device, c.closed);
            ASSERT_TRUE(e.told) << "status " << e.status << ", signal " << e.signal;
            EXPECT_EQ(e.status, 0);
            for (int n = 0; n <= 2; ++n) EXPECT_TRUE(e.found.open[n]) << "descriptor " << n;
            if (c.closed & 1u) {
                EXPECT_EQ(e.found.read_in, 0);
            }
            for (int n = 1; n <= 2; ++n) EXPECT_TRUE(e.found.writes_bounded[n]) << "descriptor " << n;
            EXPECT_TRUE(e.found.others_as_before);
        }
}

// With no /dev/null and not even room for a pipe's two descriptors, the program ends at
// once rather than run with its input's number free for the first file it opens.
TEST(StdStreams, WithNothingToFillAClosedInputWithTheProgramEnds) {
    const qvtest::TempDir dir("qv-std-streams");
    const std::string missing = (dir / "no-null").string();
    const Ended e = opened_in_a_child(missing.c_str(), 1u, true);
    EXPECT_FALSE(e.told);
    EXPECT_EQ(e.status, EX_OSERR) << "signal " << e.signal;
}

}  // namespace
