// Fork snapshots taken when the driver answers a read with FORK.
//
// A process of a snapshot chain is running or frozen (then it ends):
//   running  it owns a connection to the driver and sends requests;
//   frozen   it has forked (qvl_snap_take) and waits for its child to end.
// running -> frozen: qvl_snap_take in the parent, once the driver has confirmed the
//   child's connection (CHLD answered DONE). frozen -> running: the child ends, for
//   whatever reason (usually the driver ends it to resume from here); the snapshot
//   then sends again the READ that was answered with FORK, on its own connection.
// frozen -> ended: the driver hangs up the snapshot's connection (it dropped the
//   snapshot, or it died): the snapshot exits at once, without its child.
// Invariants: exactly one process of a chain talks to the driver at a time; the
// child's connection is a new socket installed under the old descriptor number, so
// no other engine state needs to know; the generation moved on before the fork, so
// every input buffer is stale in both processes and the next read asks the driver.
#include "snap_fork.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qvcommon/channel_wire.h"
#include "xetex-globals.h"

namespace qx {

namespace w = qvwire;

namespace {

[[noreturn]] void fail(const char* message) {
    std::perror(message);
    std::fflush(stderr);
    std::abort();
}

void close_or_fail(int fd, const char* message) {
    if (::close(fd) != 0 && errno != EINTR) fail(message);
}

// "CHLD", time, child pid in one sendmsg, carrying the driver's end of the child's
// connection.
void announce_child(int channel, int32_t time, pid_t child, int driver_end) {
    unsigned char message[w::CHLD_SIZE];
    w::put_u32(message, w::TAG_CHLD);
    w::put_i32(message + 4, time);
    w::put_i32(message + 8, static_cast<int32_t>(child));
    iovec iov{message, sizeof message};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&mh);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cm), &driver_end, sizeof(int));
    ssize_t sent;
    do {
        sent = ::sendmsg(channel, &mh, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) fail("qvl_snap_take failure (main/snap_fork:57)");
    if (sent != static_cast<ssize_t>(w::CHLD_SIZE)) {
        std::fputs("qvl_snap_take failure (sent == 12) ", stderr);
        std::fflush(stderr);
        std::abort();
    }
}

// Reads answers straight from the descriptor until DONE. FLSH answers before it are
// skipped without moving the generation: the fork has already moved it.
void await_done(int channel) {
    for (;;) {
        unsigned char answer[4] = {};
        ssize_t got = 0;
        while (got < 4) {
            ssize_t r = ::recv(channel, answer + got, static_cast<size_t>(4 - got), 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += r;
        }
        uint32_t tag = w::get_u32(answer);
        if (got == 4 && tag == w::TAG_FLSH) continue;
        if (got == 4 && tag == w::TAG_DONE) return;
        std::fprintf(stderr,
                     "qvl_snap_take failure (recvd == 4 && answer[0] == 'D' && answer[1] == 'O' && answer[2] == 'N' "
                     "&& answer[3] == 'E') recvd: %d, answer: %c%c%c%c",
                     static_cast<int>(got), answer[0], answer[1], answer[2], answer[3]);
        std::fflush(stderr);
        std::abort();
    }
}

// Waits, frozen, until the child ends (true, the child reaped) or the driver hangs
// up this process's connection (false). With the driver gone every snapshot of a
// chain ends at once: waiting for the child alone would end the chain one process
// at a time, each only once its child has gone.
bool await_child(pid_t child, int channel) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (pidfd >= 0) {
        for (;;) {
            // Only a hang-up of the connection counts: an answer waiting on it (a FLSH)
            // is read once the snapshot runs again.
            pollfd watch[2] = {{pidfd, POLLIN, 0}, {channel, POLLRDHUP, 0}};
            if (::poll(watch, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (watch[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
                ::close(pidfd);
                return false;
            }
            if (watch[0].revents) break;
        }
        ::close(pidfd);
    }
    int status;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno == EINTR) continue;
        std::perror("waitpid");
        break;
    }
    return true;
}

}  // namespace

int qvl_fork(qvl_client* client) {
    qvl_next_generation(client);
    qvl_flush(client);
    int fd = qvl_channel_fd(client);
    if (fd < 0) {
        errno = EBADF;
        ppanic("fork_with_channel: fileno");
    }
    // Buffered stdio output would otherwise be written twice, once by each process.
    std::fflush(nullptr);
    int in_snapshot = qvl_snap_take(fd, xetex_tokens);
    // The child's channel is a new connection: bytes read ahead from the old one are
    // not its own. The snapshot keeps them: they belong to its connection.
    if (in_snapshot == 0) qvl_drop_read_ahead(client);
    return in_snapshot;
}

int qvl_snap_take(int fd, int32_t time) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) fail("qvl_snap_take failure (main/snap_fork:66)");
    int driver_end = ends[0];
    int child_end = ends[1];
    pid_t child = ::fork();
    if (child < 0) fail("qvl_snap_take failure (main/snap_fork:70)");
    if (child == 0) {
        // Close-on-exec like every other descriptor: a program the engine starts
        // must not hold the driver's connection open.
        if (::dup3(child_end, fd, O_CLOEXEC) < 0) fail("qvl_snap_take failure (main/snap_fork:75)");
        close_or_fail(driver_end, "qvl_snap_take failure (main/snap_fork:76)");
        close_or_fail(child_end, "qvl_snap_take failure (main/snap_fork:121)");
        return 0;
    }
    announce_child(fd, time, child, driver_end);
    await_done(fd);
    close_or_fail(driver_end, "qvl_snap_take failure (main/snap_fork:107)");
    // Only the child keeps its end of the new connection: when it dies the driver
    // reads the end at once, not only once this snapshot has woken up.
    close_or_fail(child_end, "qvl_snap_take failure (main/snap_fork:121)");
    if (!await_child(child, fd)) ::_exit(1);
    return 1;
}

}  // namespace qx
