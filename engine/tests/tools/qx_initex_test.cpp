// The developer tool qx-initex is built beside the engine and keeps its interface.
#include <gtest/gtest.h>

#include "qvtest/support.h"

namespace {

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

// A run that reaches a procedure not built yet stops there, naming it, and its log
// keeps everything written before the stop. Alignments are the stand-in reached
// here; once they are built there is no stand-in left on this path to stop at.
TEST(QxInitex, StopAtAStubKeepsTheLog) {
    qvtest::TempDir dir("qx-initex-stub");
    dir.write("stub.tex",
              "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\#=6 \\catcode`\\&=4 \\message{before the stop}\n"
              "\\halign{#\\cr x\\cr}\n\\end\n");
    qvtest::RunOptions opt;
    opt.cwd = dir.path();
    auto res = qvtest::run({qvtest::program("qx-initex").string(), "stub.tex"}, opt);
    if (res.err.find("not implemented:") == std::string::npos) GTEST_SKIP() << "alignments are built: no stand-in to stop at";
    EXPECT_EQ(res.exit_code, 1);
    EXPECT_NE(res.err.find("not implemented: init_align"), std::string::npos) << res.err;
    const std::string log = qvtest::read_file(dir / "stub.log");
    EXPECT_NE(log.find("(stub.tex before the stop"), std::string::npos) << log;
}

}  // namespace
