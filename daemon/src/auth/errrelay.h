// A program's standard error read through a socket that names the writer of every piece,
// so that what the program's own process writes is told from what the programs it starts
// write on the same stream (they inherit it, and a document can make them print what it
// likes). On a Unix stream socket whose reader asks for credentials the kernel attaches
// the writing process to every piece and never joins the pieces of two writers in one
// read, so no child can write a line that passes for the program's.
//
// The relay copies every piece, in the order read, to a sink (the tool log) and hands each
// line of the program's own process, in order and without its newline, to a callback. Its
// memory is bounded: one read buffer and one line of at most kMaxLine bytes; a longer line
// of the program's reaches the callback without its text (it still is the program's
// latest line), and a drain stops after kDrainBudget bytes so that children that outlive
// the program cannot hold the runner.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "fd.h"

namespace vornd::auth {

class StderrRelay {
public:
    // `line` is the text of a line of at most kMaxLine bytes (`whole`), else empty.
    using LineSink = std::function<void(std::string_view line, bool whole)>;
    static constexpr std::size_t kMaxLine = 1024;
    static constexpr std::size_t kDrainBudget = 4 << 20;

    static Result<StderrRelay> open();

    // The end the program gets as its standard error.
    int child_end() const { return child_.get(); }
    // Once the program runs: lets our copy of its end go and names its process.
    void started(pid_t program);
    // What to poll for readable pieces; -1 once every writer has closed the stream.
    int fd() const { return reader_.get(); }
    // Relays what waits now, without blocking.
    void drain(int sink, const LineSink& own_line);
    // After the last drain: a last line of the program's that had no newline.
    void finish(const LineSink& own_line);

private:
    void take(std::string_view piece, const LineSink& own_line);

    UniqueFd reader_;
    UniqueFd child_;
    pid_t program_ = 0;
    std::vector<char> buf_;
    std::string line_;
    bool overlong_ = false;
};

}  // namespace vornd::auth
