// A point where a stand-in program stops until the test lets it go, so that a test acts
// (kills the daemon, trips a job's kill switch, moves its clock) at that exact moment and
// never at a guess of time: a folder with two fifos. The program writes a line to
// "held" once it has come there and then reads a line from "go"
// (tests/fakes/xdvipdfmx-damaging, mode hold, does so).
#pragma once

#include <chrono>
#include <filesystem>

#include "qvtest/support.h"

namespace qvtest {

class HoldPoint {
public:
    explicit HoldPoint(const std::string& prefix = "hold");
    // Its folder, which the program is given.
    const fs::path& dir() const { return dir_.path(); }
    // Waits until the program is held there; false when it did not come within `bound`
    // (a failure bound only).
    bool wait_held(std::chrono::milliseconds bound);
    // Lets a held program go on; nothing when none waits (gone, or never came).
    void release();

private:
    TempDir dir_;
};

}  // namespace qvtest
