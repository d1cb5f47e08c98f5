#include <gtest/gtest.h>

#include "qvtest/support.h"

using namespace qvtest;

// The three programs are built, start, and end on their own with the status they promise;
// a crash (a signal), a hang or a wrong status fails.
TEST(Programs, AllThreeAreBuiltAndRun) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit_code;  // -2: any status, but an exit, not a signal
        const char* in_output;
    } cases[] = {
        // Answers which page formats it writes, then exits.
        {"quarvelle-headless", {"--raster-formats"}, 0, "png raw"},
        // End of input at once: the session ends cleanly.
        {"vornd", {}, 0, ""},
        // Without a document it cannot run; it must still exit, not crash.
        {"quarvelle-xetex", {}, -2, ""},
    };
    qvtest::TempDir cache;
    for (const Case& c : cases) {
        auto p = program(c.name);
        ASSERT_TRUE(fs::exists(p)) << p;
        std::vector<std::string> argv = {p.string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // quarvelle-xetex makes its format ready before it looks for a document: in a
        // cache of the test's own. vornd makes its state folder, and leaves it as it ends:
        // one of the test's own too, where it is removed with the rest.
        auto r = run(argv, {.timeout = std::chrono::seconds(60),
                            .env = {{"VORN_STATE_DIR", (cache / "state").string()},
                                    {"XDG_CACHE_HOME", (cache / "cache").string()}}});
        EXPECT_FALSE(r.timed_out) << c.name;
        EXPECT_EQ(r.signal, 0) << c.name << " ended by a signal\n" << r.err;
        if (c.exit_code == -2)
            EXPECT_GE(r.exit_code, 0) << c.name;
        else
            EXPECT_EQ(r.exit_code, c.exit_code) << c.name << "\n" << r.err;
        EXPECT_NE(r.out.find(c.in_output), std::string::npos) << c.name << ": " << r.out;
    }
}
