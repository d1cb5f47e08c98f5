// A child of the test's process in which write(2) takes nothing and gives no error: it
// answers 0 for every descriptor but the one the child reports on, as no local volume does
// and the system's word allows. A writer that takes a write's count on trust meets it
// there, played by a seccomp filter; one that asks again for ever is ended by the child's
// bound on CPU time (SIGXCPU), which a child that does not spin never comes near, instead
// of holding the test. The same child with another filter plays a close(2) that fails, as
// a network volume's may for a write it took unflushed.
#pragma once

#include <functional>
#include <string>

#include "error.h"

namespace vornd_test {

struct StalledRun {
    bool reported = false;  // `body` returned, and what it said came back whole
    std::string refused;    // why the child's writes could not be made to stall
    std::string text;       // what `body` said, or how the child ended
};

// Runs `body` in such a child and gives back what it said.
StalledRun with_stalled_writes(const std::function<std::string()>& body);
// Runs `body` in a child whose every close(2) of a descriptor it opens answers EIO (and
// closes nothing: the child ends soon after), and gives back what it said.
StalledRun with_failing_closes(const std::function<std::string()>& body);

// An error as a body tells it and a row compares it: "errno N: " and its chain, N 0 where
// it kept no errno.
std::string errno_told(const vornd::Error& e);

}  // namespace vornd_test
