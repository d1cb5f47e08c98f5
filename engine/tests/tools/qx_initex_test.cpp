// The developer tool qx-initex is built beside the engine and keeps its interface.
#include <gtest/gtest.h>

#include <vector>

#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;

TEST(QxInitex, RefusesAnythingButOneFileName) {
    const auto tool = qvtest::program("qx-initex").string();
    struct Row {
        std::vector<std::string> argv;
    };
    const std::vector<Row> rows = {{{tool}}, {{tool, "a.tex", "b.tex"}}, {{tool, "--help"}}, {{tool, ""}}};
    for (const auto& r : rows) {
        auto res = qvtest::run(r.argv);
        EXPECT_EQ(res.exit_code, 2) << r.argv.size();
        EXPECT_NE(res.err.find("Usage: qx-initex [-texlive] [-quarvelle] [-fmt=FORMAT.fmt] FILE.tex"), std::string::npos) << res.err;
        EXPECT_TRUE(res.out.empty());
    }
}

// A run that only warned ends with status 0, as `xetex -ini` ends it; one with an
// error ends with 1.
TEST(QxInitex, ExitStatusFollowsXetexAfterWarningsAndErrors) {
    struct Row {
        const char* what;
        const char* body;
        int status;
    };
    const std::vector<Row> rows = {
        {"spotless", "\\setbox0\\hbox{x}", 0},
        {"overfull box", "\\setbox0\\hbox to 1pt{xxxx}", 0},
        {"missing character traced to the log",
         "\\font\\l=\"[lmroman10-regular.otf]\" \\l \\tracinglostchars1 \\setbox0\\hbox{\u4E2D}", 0},
        {"undefined control sequence", "\\undefined", 1},
    };
    const bool have_xetex = qvtest::find_on_path("xetex").has_value();
    // Only a guard against a hang: each run sets up the INITEX tables afresh, a few seconds
    // of work in the sanitizer build and several times that on a busy machine.
    const auto hang_guard = std::chrono::minutes(5);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        qvtest::TempDir dir;
        dir.write("w.tex", std::string("\\catcode`\\{=1 \\catcode`\\}=2 \\scrollmode\\font\\x=cmr10 \\x ") + row.body +
                               "\n\\end\n");
        auto ours =
            qvtest::run({qvtest::program("qx-initex").string(), "w.tex"}, {.timeout = hang_guard, .cwd = dir.path()});
        EXPECT_FALSE(ours.timed_out);
        EXPECT_EQ(ours.exit_code, row.status) << ours.out << ours.err;
        if (!have_xetex) continue;
        auto ref = qvtest::run({"xetex", "-ini", "-etex", "w.tex"}, {.timeout = hang_guard, .cwd = dir.path()});
        EXPECT_FALSE(ref.timed_out) << "xetex";
        EXPECT_EQ(ref.exit_code, row.status) << "xetex";
    }
    if (!have_xetex) QVTEST_SKIP_MISSING("xetex (TeX Live) is not on PATH: statuses checked against the table only");
}

// A format dumped where no room is left (/dev/full: every write fails with ENOSPC) ends
// the run with the system's reason and the file it was for, then the fatal stop; a disk
// out of room is no fault of the program, so no backtrace follows.
TEST(QxInitex, AFormatWithNoRoomLeftSaysSoWithoutABacktrace) {
    qvtest::TempDir dir;
    dir.write("w.tex", "\\catcode`\\{=1 \\catcode`\\}=2 \\def\\hello{Hello}\\dump\n");
    fs::create_symlink("/dev/full", dir / "w.fmt");
    auto r = qvtest::run({qvtest::program("qx-initex").string(), "w.tex"},
                         {.timeout = std::chrono::minutes(5), .cwd = dir.path()});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("Cannot write the format w.fmt (No space left on device).\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Fatal error, aborting: could not write "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("backtrace()"), std::string::npos) << r.err;
}

}  // namespace
