// The tool runner's default cadence: a watchdog is first asked after 400 polls of 5 ms.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "killswitch.h"
#include "qvtest/support.h"
#include "toolrun.h"

using namespace vornd;
using namespace std::chrono_literals;

// Runs a script that sleeps 30 s under the runner's default timing, with a watchdog that asks for
// a stop at its first call, and checks that this alone ended the run.
TEST(ToolRunSlow, WatchdogAtItsFirstCallStopsAfterAbout400Polls) {
    qvtest::TempDir dir("vorn-toolrun-slow");
    auto prog = dir.write("slow", "#!/bin/sh\nsleep 30\n");
    ::chmod(prog.c_str(), 0755);
    auth::KillSwitch ks;
    int calls = 0;
    auto r = auth::run_tool_inner(prog, {}, dir.path(), {}, 60s, ks, dir / "log.txt",
                                  [&]() -> std::optional<std::string> {
                                      ++calls;
                                      return std::string("stop");
                                  });
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(r->tripped, "stop");
    EXPECT_FALSE(r->timed_out);
    EXPECT_FALSE(r->exit_code);
    EXPECT_GE(r->ms, 2000u);  // 400 polls, 5 ms apart
    // Well below the 30 s sleep and the 60 s timeout, so neither can pass for the watchdog's stop.
    EXPECT_LT(r->ms, 5000u);
}
