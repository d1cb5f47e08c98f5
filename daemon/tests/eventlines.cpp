/*
 * Makes a close-on-exec pipe and cuts the bytes of a descriptor into lines under a deadline. Bytes
 * go from poll and read into pending_, where next() takes one line off the front; what follows the
 * newline stays for the next call. rest() repeats next() until it gives nothing.
 */
#include "eventlines.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <stdexcept>

namespace vorndtest {

Pipe::Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read.reset(fds[0]);
    write.reset(fds[1]);
}

std::optional<std::string> LineReader::next(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        if (auto nl = pending_.find('\n'); nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        // Asked only once pending_ holds no newline, so lines read before the end still come out.
        // A last piece without a newline is never returned.
        if (ended_) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char buf[1 << 16];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ended_ = true;
            continue;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

std::vector<std::string> LineReader::rest(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    std::vector<std::string> out;
    for (;;) {
        // One deadline covers all lines: each next() gets only the time left.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        auto line = next(left);
        if (!line) break;
        out.push_back(std::move(*line));
    }
    return out;
}

}  // namespace vorndtest
