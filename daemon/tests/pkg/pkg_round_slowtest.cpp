// The bound on install rounds of one job: a document that needs a new package after every
// round gets 50 rounds and its 51st compile's result, never a 51st round.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "pkg/tree_fixture.h"

namespace vornd::pkg {
namespace {

struct Bound : fixture::Jobs {
    static std::string name(int i) { return "vornr" + std::to_string(100 + i); }
    std::vector<std::string> packages() const override {
        std::vector<std::string> out = {"base"};
        for (int i = 1; i <= 51; ++i) out.push_back("+" + name(i));
        return out;
    }
};

TEST_F(Bound, FiftyRoundsThenTheCompileResultAsItIs) {
    log_of = [](int n) { return missing(name(n) + ".sty"); };
    vornd_test::LogCapture logs;
    auto o = job();
    ASSERT_TRUE(o);
    EXPECT_FALSE(o.value().ok);
    EXPECT_EQ(compiles, 51);
    EXPECT_EQ(installs(), 50);
    EXPECT_EQ(phases.back(), "pkg:rerun:50");
    bool bound = false;
    for (const auto& w : logs.lines("warning"))
        bound = bound || w.starts_with("missing inputs remain after 50 install rounds (safety bound 50)");
    EXPECT_TRUE(bound);
}

}  // namespace
}  // namespace vornd::pkg
