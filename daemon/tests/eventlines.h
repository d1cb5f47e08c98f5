// Reading an event stream from a descriptor in tests, with a deadline.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fd.h"

namespace vorndtest {

// A pipe, both ends close-on-exec.
struct Pipe {
    vornd::UniqueFd read, write;
    Pipe();
};

class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // The next line, nothing at the deadline or at the end.
    std::optional<std::string> next(std::chrono::milliseconds within = std::chrono::seconds(5));
    // Every line until the end of the stream (or the deadline).
    std::vector<std::string> rest(std::chrono::milliseconds within = std::chrono::seconds(5));

private:
    int fd_;
    std::string pending_;
    bool ended_ = false;
};

}  // namespace vorndtest
