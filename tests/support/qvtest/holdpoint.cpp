#include "qvtest/holdpoint.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace qvtest {

HoldPoint::HoldPoint(const std::string& prefix) : dir_(prefix) {
    for (const char* name : {"held", "go"})
        if (::mkfifo((dir_ / name).c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
}

bool HoldPoint::wait_held(std::chrono::milliseconds bound) {
    // Opened without waiting for a writer: a fifo no writer has opened yet reads as
    // nothing to read, not as its end, so the poll waits for the program's line.
    const int fd = ::open((dir_ / "held").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const auto until = std::chrono::steady_clock::now() + bound;
    bool held = false;
    while (!held) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char c;
        held = ::read(fd, &c, 1) == 1;
    }
    ::close(fd);
    return held;
}

void HoldPoint::release() {
    const int fd = ::open((dir_ / "go").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    (void)!::write(fd, "go\n", 3);
    ::close(fd);
}

}  // namespace qvtest
