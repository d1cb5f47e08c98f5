// Starting the outside programs the providers rely on (kpsewhich, tectonic): an argument
// vector, a program found only through absolute PATH entries, no shell in between.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace qv::providers {

// The absolute path of a program, by the one lookup rule of common/qvsys/find_program.h.
std::optional<std::string> find_program(const char* name);

// One child process. Its standard input is /dev/null, its standard error is ours, and its
// standard output is either a pipe we read or /dev/null.
class ProviderChild {
public:
    enum class Output { Pipe, Discard };
    // NoNullDevice: /dev/null cannot be opened (an empty /dev), so the program was not
    // started, whether it is there or not. Every failure leaves errno set.
    enum class Start { Started, NotFound, NoNullDevice, Failed };

    ProviderChild() = default;
    ~ProviderChild();
    ProviderChild(const ProviderChild&) = delete;
    ProviderChild& operator=(const ProviderChild&) = delete;

    Start start(const std::vector<std::string>& argv, Output output);
    // Why the last start failed, as one line: the system's error ("No such file or
    // directory" for a program not found), or "cannot open /dev/null for kpsewhich's
    // standard input: " and the system's error.
    const std::string& failure() const { return failure_; }
    // Reads up to `size` bytes of the child's output: the count, 0 at its end, -1 on error.
    ssize_t read(void* buffer, size_t size);
    // Reads the rest of the output into `out`; false on a read error.
    bool read_all(std::string& out);
    // Closes our end of the pipe and waits: the wait status, or -1 when waiting failed.
    int wait();

private:
    Start failed(Start how, int err);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string failure_;
};

// A wait status as one number: the exit code, or 128 + the signal number.
int wait_status_code(int status);

}  // namespace qv::providers
