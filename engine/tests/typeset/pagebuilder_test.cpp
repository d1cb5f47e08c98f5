// The page builder and \vsplit on whole documents run by qx-initex, for what the
// reference suite cannot compare with xetex: mark classes whose number has a 6-bit
// digit of 16 or more (xetex's fire-up and \vsplit pass over them), and page costs.
#include <gtest/gtest.h>

#include <string>

#include "qvtest/support.h"

namespace {

// Runs a document (catcodes for braces and \scrollmode given) and returns its log.
std::string run_document(const std::string& body) {
    qvtest::TempDir dir("qx-pagebuilder");
    dir.write("doc.tex", "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\#=6 \\scrollmode\n" + body + "\n\\end\n");
    qvtest::RunOptions opt;
    opt.cwd = dir.path();
    auto res = qvtest::run({qvtest::program("qx-initex").string(), "doc.tex"}, opt);
    EXPECT_EQ(res.err.find("not implemented:"), std::string::npos) << res.err;
    return qvtest::read_file(dir / "doc.log");
}

// Every class from 1 to 32767 passes its bot mark on to the next page's top and first
// marks, and \vsplit forgets the split marks of every class before it looks.
TEST(PageBuilder, EveryMarkClassTakesPartInFireUpAndVsplit) {
    const std::string log = run_document(
        "\\vsize=50pt\n"
        "\\output={\\message{[\\topmarks16/\\firstmarks1000/\\topmarks32767/\\topmarks1]}"
        "\\setbox0\\box255 \\deadcycles=0 }\n"
        "\\hbox{}\\marks16{a}\\marks1000{b}\\marks32767{c}\\marks1{d}\\penalty-10000\n"
        "\\hbox{}\\penalty-10000\n"
        "\\setbox2\\vbox{\\hbox{}\\marks16{s}\\marks32767{t}\\hbox{}\\penalty-10000\\hbox{}\\hbox{}}\n"
        "\\setbox3\\vsplit2 to 1pt\n"
        "\\message{[\\splitfirstmarks16/\\splitbotmarks32767]}\n"
        "\\setbox3\\vsplit2 to 100pt\n"
        "\\message{[\\splitfirstmarks16/\\splitbotmarks32767]}\n");
    EXPECT_NE(log.find("[/b//] [a/b/c/d]"), std::string::npos) << log;
    const size_t split = log.find("[s/t]");
    ASSERT_NE(split, std::string::npos) << log;
    EXPECT_NE(log.find("[/]", split), std::string::npos) << log;
}

// Page costs (values as xetex gives them): equal costs take the later break; a forced
// break ends the page at once; an insertion split at its end makes every later break
// cost the most, so the page fires up at the next break.
TEST(PageBuilder, BreaksFollowThePageCostRules) {
    const std::string log = run_document(
        "\\vsize=30pt \\topskip=10pt \\baselineskip=10pt \\maxdepth=0pt\n"
        "\\output={\\message{[\\the\\outputpenalty:\\the\\count1:\\the\\insertpenalties]}"
        "\\global\\advance\\count1 by 1 \\setbox0\\box255 \\deadcycles=0 }\n"
        "\\def\\l{\\hbox to 10pt{}}\n"
        "\\l\\penalty1 \\l\\penalty1 \\l\\penalty1 \\l\\penalty-10000\n"
        "\\l\\penalty-20000\n"
        "\\count5=1000 \\dimen5=100pt \\skip5=0pt\n"
        "\\l\\insert5{\\hbox{}\\vskip 100pt}\\penalty0\\l\\penalty0\\l\\penalty-10000\n"
        "\\showbox5\n");
    // Three lines fill 30pt exactly at each of the first three penalties (cost 1): the
    // third wins the tie.
    EXPECT_NE(log.find("[1:0:0] [-10000:1:0] [-20000:2:0] [-10000:3:0]"), std::string::npos) << log;
}

// An \output that never ships is stopped after \maxdeadcycles firings.
TEST(PageBuilder, OutputLoopIsReportedAtMaxDeadCycles) {
    qvtest::TempDir dir("qx-pagebuilder");
    dir.write("loop.tex",
              "\\catcode`\\{=1 \\catcode`\\}=2 \\scrollmode \\maxdeadcycles=2\n"
              "\\output={\\global\\setbox1\\box255 }\n"
              "\\hbox{}\\penalty-10000 \\hbox{}\\penalty-10000 \\hbox{}\\penalty-10000\n\\end\n");
    qvtest::RunOptions opt;
    opt.cwd = dir.path();
    auto res = qvtest::run({qvtest::program("qx-initex").string(), "loop.tex"}, opt);
    const std::string log = qvtest::read_file(dir / "loop.log");
    EXPECT_NE(log.find("! Output loop---2 consecutive dead cycles."), std::string::npos) << log;
    EXPECT_NE(log.find("increase \\maxdeadcycles if you want me to be more patient!"), std::string::npos) << log;
}

}  // namespace
