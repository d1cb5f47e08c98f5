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

}  // namespace
