// A document that writes past the preview's bound on what a run writes to its files,
// with the real programs: however long the writing takes, the fast compile waiting for it
// is told so.
#include <gtest/gtest.h>

#include "e2e_project.h"

namespace {

using namespace e2e;

// Page 1, then 80 MB in short lines (a number each) and no other page: the preview stops
// at the bound after seconds of writing only, and the compile waiting for the edit is
// answered limit:file_size with page 1, not fast:timeout. The authoritative side, which
// this is not about, has its passes cut after a second.
TEST(WrittenBound, ACompileWaitingOnARunThatOnlyWritesIsToldTheBound) {
    Project p("written-bound", {{"VORN_PASS_TIMEOUT_SECS", "1"}});
    ASSERT_EQ(p.open().value("ok", false), true);
    ASSERT_EQ(p.stage({{"main.tex", "\\documentclass{article}\n\\begin{document}\nWarm.\n\\end{document}\n"}})
                  .value("ok", false),
              true);
    json warm = p.first_compile();
    ASSERT_EQ(warm.value("fast_status", ""), "ok") << warm.dump() << "\n" << p.host().stderr_text();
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

}  // namespace
