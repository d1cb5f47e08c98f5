// A document that writes past the preview's bound on what a run writes to its files,
// with the real programs: however long the writing takes, the fast compile waiting for it
// is told so. Printing to the log and the terminal is no such work: it has no bound.
#include <gtest/gtest.h>

#include "e2e_project.h"

namespace {

using namespace e2e;

// Opens the project with a one-line document and compiles until the preview answers, so
// that the compile a test looks at finds the preview started (a cold one is silent for
// reasons of its own).
void open_started(Project& p) {
    ASSERT_EQ(p.open().value("ok", false), true);
    ASSERT_EQ(p.stage({{"main.tex", "\\documentclass{article}\n\\begin{document}\nWarm.\n\\end{document}\n"}})
                  .value("ok", false),
              true);
    json warm = p.first_compile();
    ASSERT_EQ(warm.value("fast_status", ""), "ok") << warm.dump() << "\n" << p.host().stderr_text();
}

// Page 1, then 80 MB in short lines (a number each) and no other page: the preview stops
// at the bound after seconds of writing only, and the compile waiting for the edit is
// answered limit:file_size with page 1, not fast:timeout. The authoritative side, which
// this file is not about, has its passes cut after a second.
TEST(WrittenBound, ACompileWaitingOnARunThatOnlyWritesIsToldTheBound) {
    Project p("written-bound", {{"VORN_PASS_TIMEOUT_SECS", "1"}});
    ASSERT_NO_FATAL_FAILURE(open_started(p));
    ASSERT_EQ(
        p.stage({{"main.tex",
                  "\\documentclass{article}\n\\newwrite\\wr \\newcount\\n\n\\begin{document}\nPage one.\\newpage\n"
                  "\\immediate\\openout\\wr=\\jobname.dat\n"
                  "\\loop\\immediate\\write\\wr{\\the\\n}\\advance\\n1 \\ifnum\\n<10000000 \\repeat\n"
                  "\\immediate\\closeout\\wr\nPage two.\n\\end{document}\n"}})
            .value("ok", false),
        true);
    json fast = p.compile("fast");
    EXPECT_EQ(fast.value("fast_status", ""), "degraded") << fast.dump();
    EXPECT_EQ(fast.value("fallback_reason", ""), "limit:file_size") << fast.dump();
    EXPECT_EQ(fast.value("n_pages", 0), 1) << fast.dump();
    EXPECT_EQ(fast.contains("halt") ? fast["halt"].value("cause", "") : "", "file_size") << fast.dump();
    std::printf("[ note     ] answered after %lld ms\n", static_cast<long long>(fast.value("fast_ms", 0)));
    json status = p.op({{"op", "status"}}, 30s);
    ASSERT_EQ(status.value("ok", false), true) << status.dump();
    EXPECT_EQ(status["reasons"].value("limit:file_size", 0), 1) << status.dump();
    EXPECT_EQ(p.close(), 0) << p.host().stderr_text();
}

// Page 1, then a loop that prints without end and writes no file: the compile waiting for
// the edit is answered fast:timeout 5 s after the preview's last report, not kept waiting
// to the 120 s cap by the printing.
TEST(WrittenBound, ACompileWaitingOnARunThatOnlyPrintsTimesOut) {
    Project p("printing-loop", {{"VORN_PASS_TIMEOUT_SECS", "1"}});
    ASSERT_NO_FATAL_FAILURE(open_started(p));
    ASSERT_EQ(p.stage({{"main.tex",
                        "\\documentclass{article}\n\\begin{document}\nPage one.\\newpage\n"
                        "\\loop\\message{A line of the log and the terminal.}\\iftrue\\repeat\n\\end{document}\n"}})
                  .value("ok", false),
              true);
    // Not waited for to the cap: a preview that took the printing as work answers then.
    json fast = p.compile("fast", 60s);
    EXPECT_EQ(fast.value("fast_status", ""), "degraded") << fast.dump();
    EXPECT_EQ(fast.value("fallback_reason", ""), "fast:timeout") << fast.dump();
    std::printf("[ note     ] answered after %lld ms\n", static_cast<long long>(fast.value("fast_ms", 0)));
    EXPECT_EQ(p.close(), 0) << p.host().stderr_text();
}

}  // namespace
