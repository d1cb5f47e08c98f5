/*
 * Copies a program's standard error to a log descriptor and builds lines from the pieces its own
 * process wrote. The order of calls is open, child_end for the spawn, started, drain whenever fd
 * is readable, then finish. Before started names the process, pieces are copied but form no lines.
 */
#include "errrelay.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vornd::auth {

Result<StderrRelay> StderrRelay::open() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return Error::os(errno);
    StderrRelay relay;
    relay.reader_.reset(fds[0]);
    relay.child_.reset(fds[1]);
    // Asked before the program can write, so that every piece carries its writer.
    const int on = 1;
    if (::setsockopt(fds[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return Error::os(errno);
    relay.buf_.resize(64 << 10);
    return relay;
}

void StderrRelay::started(pid_t program) {
    program_ = program;
    // While this copy stays open the stream has a writer left, and the reader would never see its
    // end.
    child_.reset();
}

void StderrRelay::drain(int sink, const LineSink& own_line) {
    // The budget is checked before each read, so a call may pass it by up to one buffer.
    for (std::size_t relayed = 0; reader_ && relayed < kDrainBudget;) {
        iovec iov{buf_.data(), buf_.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(reader_.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // End of stream and hard errors both close the reader; fd() then gives -1 and later drains
        // do nothing.
        if (n <= 0) {
            reader_.reset();
            return;
        }
        const std::string_view piece(buf_.data(), static_cast<std::size_t>(n));
        for (std::size_t off = 0; off < piece.size();) {
            const ssize_t w = ::write(sink, piece.data() + off, piece.size() - off);
            if (w < 0 && errno == EINTR) continue;
            // A full disk refuses the copy; the relay goes on for the program's own lines.
            if (w <= 0) break;
            off += static_cast<std::size_t>(w);
        }
        relayed += piece.size();
        pid_t writer = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                ucred cred;
                std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                writer = cred.pid;
            }
        if (writer == program_ && program_ != 0) take(piece, own_line);
    }
}

void StderrRelay::take(std::string_view piece, const LineSink& own_line) {
    while (!piece.empty()) {
        const auto nl = piece.find('\n');
        const std::string_view part = piece.substr(0, nl);
        // With 1000 bytes held, 30 more would pass 1024: the text is dropped, and the rest is
        // skipped up to the newline.
        if (!overlong_ && line_.size() + part.size() <= kMaxLine)
            line_.append(part);
        else {
            overlong_ = true;
            line_.clear();
        }
        if (nl == std::string_view::npos) return;
        if (own_line) own_line(line_, !overlong_);
        line_.clear();
        overlong_ = false;
        piece.remove_prefix(nl + 1);
    }
}

void StderrRelay::finish(const LineSink& own_line) {
    // An overlong line has no text left, so its flag must be tested too.
    if ((overlong_ || !line_.empty()) && own_line) own_line(line_, !overlong_);
    line_.clear();
    overlong_ = false;
}

}  // namespace vornd::auth
