#include <gtest/gtest.h>

#include <cstdlib>

#include "qvtest/support.h"

using namespace qvtest;

TEST(TempDir, WritesNestedFilesAndRemovesEverything) {
    fs::path kept;
    {
        TempDir d;
        kept = d.path();
        auto p = d.write("a/b/c.txt", "hello\n");
        EXPECT_EQ(read_file(p), "hello\n");
        fs::create_directories(d / "ro");
        fs::permissions(d / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    }
    EXPECT_FALSE(fs::exists(kept));
}

TEST(ScopedEnv, SetsAndRestores) {
    ::setenv("QVTEST_X", "old", 1);
    {
        ScopedEnv e("QVTEST_X", "new");
        EXPECT_STREQ(std::getenv("QVTEST_X"), "new");
        ScopedEnv gone("QVTEST_X", std::nullopt);
        EXPECT_EQ(std::getenv("QVTEST_X"), nullptr);
    }
    EXPECT_STREQ(std::getenv("QVTEST_X"), "old");
    ::unsetenv("QVTEST_X");
}

TEST(Run, CapturesBothStreamsStdinAndExitCode) {
    // Large outputs on both streams at once would deadlock a reader that drains one after the other.
    auto r = run({"sh", "-c", "cat; head -c 300000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2; exit 3"},
                 {.stdin_data = "input\n"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out.substr(0, 6), "input\n");
    EXPECT_EQ(r.out.size(), 6u + 300000u);
    EXPECT_EQ(r.err.size(), 300000u);
}

TEST(Run, DeadlineKillsTheWholeGroup) {
    auto r = run({"sh", "-c", "sleep 30 & sleep 30"}, {.timeout = std::chrono::milliseconds(200)});
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.ok());
}

TEST(Run, EnvironmentOverridesAndWorkingDirectory) {
    TempDir d;
    auto r = run({"sh", "-c", "printf '%s|%s|' \"$QVTEST_A\" \"${HOME-unset}\"; pwd"},
                 {.cwd = d.path(), .env = {{"QVTEST_A", "1"}, {"HOME", std::nullopt}}});
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(r.out, "1|unset|" + fs::canonical(d.path()).string() + "\n");
}

TEST(Run, UnknownProgramThrows) {
    EXPECT_THROW(run({"qvtest-no-such-program"}), std::runtime_error);
}
