#include "backlog.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cstring>

namespace vornd {

std::shared_ptr<Backlog> Backlog::make(std::size_t mark) { return std::shared_ptr<Backlog>(new Backlog(mark)); }

Backlog::Backlog(std::size_t mark) : mark_(mark), resume_(mark / 2) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        // Without a way to be woken the reader must never wait: the session goes on, unbounded.
        spdlog::error("no pipe for the host backlog's wake-ups ({}): the host's input is read whether or not it reads",
                      std::strerror(errno));
        return;
    }
    wake_read_.reset(fds[0]);
    wake_write_.reset(fds[1]);
}

Backlog::Hold Backlog::take(std::size_t bytes, For what) {
    held_.fetch_add(bytes);
    if (what == For::Event) {
        // A waiter that asked is told when the events alone come to hold it; as for the
        // give-back below, it sees the count or is woken.
        const std::size_t before = unread_.fetch_add(bytes);
        if (before <= resume_ && before + bytes > resume_ && waiting_.load()) wake();
    }
    return std::make_shared<const Taken>(shared_from_this(), bytes, what);
}

void Backlog::give_back(std::size_t bytes, For what) {
    if (what == For::Event) unread_.fetch_sub(bytes);
    // The waiter sets its flag before it looks at the count, and this looks at the flag
    // after the count fell: one of the two sees the other (both are sequentially
    // consistent), so a waiter either sees the room or is woken.
    const std::size_t before = held_.fetch_sub(bytes);
    if (before > resume_ && before - bytes <= resume_ && waiting_.load()) wake();
}

void Backlog::wake() {
    if (!wake_write_) return;
    const char byte = 1;
    // A full pipe already holds a wake-up that has not been taken: this one is not needed.
    while (::write(wake_write_.get(), &byte, 1) < 0 && errno == EINTR) {
    }
}

void Backlog::release() {
    if (released_.exchange(true)) return;
    wake();
}

Backlog::Wake Backlog::wait_for_room(int watch_fd, const std::function<void()>& host_behind) {
    if (!wake_read_) return Wake::Room;
    struct Waiting {
        std::atomic<bool>& flag;
        ~Waiting() { flag.store(false); }
    } waiting{waiting_};
    if (held_.load() <= mark_) return Wake::Room;
    bool told = !host_behind;
    for (;;) {
        waiting_.store(true);
        if (released_.load()) return Wake::Released;
        if (held_.load() <= resume_) return Wake::Room;
        if (!told && unread_.load() > resume_) {
            told = true;
            host_behind();
        }
        short watched = 0;  // hang-ups and errors are reported whatever is asked for
#ifdef POLLRDHUP
        watched = POLLRDHUP;  // a socket whose peer shut down its writing end
#endif
        pollfd p[2] = {{wake_read_.get(), POLLIN, 0}, {watch_fd, watched, 0}};
        if (::poll(p, watch_fd >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            // A wait that cannot be made must not stop the session: this line goes on.
            static std::atomic<bool> told{false};
            if (!told.exchange(true))
                spdlog::error("waiting for the host to read failed ({}): its input is read on", std::strerror(errno));
            return Wake::Room;
        }
        if (watch_fd >= 0 && p[1].revents != 0) return Wake::InputEnded;
        char drained[64];
        while (::read(wake_read_.get(), drained, sizeof drained) > 0) {
        }
    }
}

}  // namespace vornd
