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
// keeps everything written before the stop.
TEST(QxInitex, StopAtAStubKeepsTheLog) {
    qvtest::TempDir dir("qx-initex-stub");
    // A paragraph's end needs the line breaker.
    dir.write("stub.tex",
              "\\catcode`\\{=1 \\catcode`\\}=2 \\message{before the stop}\\font\\x=cmr10 \\x\n"
              "\\setbox0\\vbox{text}\n\\end\n");
    qvtest::RunOptions opt;
    opt.cwd = dir.path();
    auto res = qvtest::run({qvtest::program("qx-initex").string(), "stub.tex"}, opt);
    EXPECT_EQ(res.exit_code, 1);
    EXPECT_NE(res.err.find("not implemented: line_break"), std::string::npos) << res.err;
    const std::string log = qvtest::read_file(dir / "stub.log");
    EXPECT_NE(log.find("(stub.tex before the stop"), std::string::npos) << log;
}

}  // namespace
