// A document that writes past one of the preview's bounds on what a run writes, with the
// real programs: however long the writing takes, the fast compile waiting for it is told
// so, in words that say what the bound counts. Printing to the log and the terminal is no
// such work: it has no bound.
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

// Page 1, then a loop: the preview stops at the bound after seconds of writing, and the
// compile waiting for the edit is answered limit:file_size with the pages shipped before
// the stop, not fast:timeout. The authoritative side, which this is not about, has its
// passes cut after a second.
TEST(WrittenBound, ACompileWaitingOnARunPastABoundIsToldTheBound) {
    const struct Row {
        const char* name;
        const char* preamble;
        const char* loop;  // after page 1
        const char* message;
        int min_pages, max_pages;
        // The preview drawing large pages on a loaded machine can say nothing for the 5 s
        // after which a fast compile is answered fast:timeout: such a compile is asked
        // again, as the first of a session is. Writing alone counts as work, and is not.
        bool large_pages;
    } rows[] = {
        {"80 MB in short lines (a number each) and no other page: the bound on the document's own files",
         "\\newwrite\\wr \\newcount\\n\n",
         "\\immediate\\openout\\wr=\\jobname.dat\n"
         "\\loop\\immediate\\write\\wr{\\the\\n}\\advance\\n1 \\ifnum\\n<10000000 \\repeat\n"
         "\\immediate\\closeout\\wr\nPage two.\n",
         "the document wrote more than 64 MiB to its files in one preview run: the preview stopped there until the "
         "next edit",
         1, 1, false},
        {"pages of a 256 KB special each, without end: the bound on the pages and their SyncTeX records",
         "\\def\\s{0123456789abcdef}\\count255=0\n"
         "\\loop\\edef\\s{\\s\\s}\\advance\\count255 1 \\ifnum\\count255<14 \\repeat\n",
         "\\loop\\shipout\\hbox{\\special{\\s}}\\iftrue\\repeat\n",
         "the document's pages and their SyncTeX records took more than 128 MiB in one preview run: the preview "
         "stopped there until the next edit",
         300, 520, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Project p("written-bound", {{"VORN_PASS_TIMEOUT_SECS", "1"}});
        ASSERT_NO_FATAL_FAILURE(open_started(p));
        ASSERT_EQ(
            p.stage({{"main.tex", std::string("\\documentclass{article}\n") + row.preamble +
                                      "\\begin{document}\nPage one.\\newpage\n" + row.loop + "\\end{document}\n"}})
                .value("ok", false),
            true);
        json fast = row.large_pages ? p.first_compile() : p.compile("fast");
        EXPECT_EQ(fast.value("fast_status", ""), "degraded") << fast.dump();
        EXPECT_EQ(fast.value("fallback_reason", ""), "limit:file_size") << fast.dump();
        EXPECT_GE(fast.value("n_pages", 0), row.min_pages) << fast.dump();
        EXPECT_LE(fast.value("n_pages", 0), row.max_pages) << fast.dump();
        const json halt = fast.value("halt", json::object());
        EXPECT_EQ(halt.value("cause", ""), "file_size") << fast.dump();
        EXPECT_EQ(halt.value("message", ""), row.message) << fast.dump();
        std::printf("[ note     ] answered after %lld ms\n", static_cast<long long>(fast.value("fast_ms", 0)));
        json status = p.op({{"op", "status"}}, 30s);
        ASSERT_EQ(status.value("ok", false), true) << status.dump();
        EXPECT_EQ(status["reasons"].value("limit:file_size", 0), 1) << status.dump();
        EXPECT_EQ(p.close(), 0) << p.host().stderr_text();
    }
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
