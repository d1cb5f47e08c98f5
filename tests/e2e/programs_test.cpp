#include <gtest/gtest.h>

#include "qvtest/support.h"

using namespace qvtest;

// The three programs are built and start.
TEST(Programs, AllThreeAreBuiltAndRun) {
    for (const char* name : {"quarvelle-xetex", "quarvelle-headless", "vornd"}) {
        auto p = program(name);
        ASSERT_TRUE(fs::exists(p)) << p;
        auto r = run({p.string()}, {.timeout = std::chrono::seconds(20), .env = {{"VORN_STATE_DIR", "/nonexistent"}}});
        EXPECT_FALSE(r.timed_out) << name;
    }
}
