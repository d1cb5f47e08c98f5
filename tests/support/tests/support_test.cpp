/*
 * Checks the shared test helpers by using them for real: folders on disk, variables of this
 * process, shell children and failures caught before they reach the running test. Helpers that
 * clean up on destruction are put in an inner block, and the check after it looks at what they
 * left. Those that report a verdict are run with the report intercepted or read as a message, so
 * an expected failure does not fail the test that provokes it.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "qvtest/support.h"

using namespace qvtest;

TEST(TempDir, WritesNestedFilesAndRemovesEverything) {
    // Copied out of the TempDir so that the path can still be looked up once the folder's owner is
    // gone.
    fs::path kept;
    {
        TempDir d;
        kept = d.path();
        auto p = d.write("a/b/c.txt", "hello\n");
        EXPECT_EQ(read_file(p), "hello\n");
        fs::create_directories(d / "ro");
        // Still without write permission when the block ends, so removal is also tried with such a
        // folder inside.
        fs::permissions(d / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    }
    EXPECT_FALSE(fs::exists(kept));
}

TEST(ScopedEnv, SetsAndRestores) {
    ::setenv("QVTEST_X", "old", 1);
    {
        ScopedEnv e("QVTEST_X", "new");
        EXPECT_STREQ(std::getenv("QVTEST_X"), "new");
        // Overrides of one variable nest: this one is destroyed first and puts back "new", then
        // the outer one puts back "old".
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
    // `cat` ends only once its stdin is closed, so the 6 bytes of input come whole before the
    // 300000 of filler.
    EXPECT_EQ(r.out.size(), 6u + 300000u);
    EXPECT_EQ(r.err.size(), 300000u);
}

TEST(Run, DeadlineKillsTheWholeGroup) {
    // The background sleep inherits the shell's output streams; killing the shell alone would
    // leave them open for up to 30 seconds.
    auto r = run({"sh", "-c", "sleep 30 & sleep 30"}, {.timeout = std::chrono::milliseconds(200)});
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.ok());
}

TEST(Run, EnvironmentOverridesAndWorkingDirectory) {
    TempDir d;
    // `${HOME-unset}` gives its fallback only for a variable that is absent, so an empty HOME
    // would not pass as a removed one.
    auto r = run({"sh", "-c", "printf '%s|%s|' \"$QVTEST_A\" \"${HOME-unset}\"; pwd"},
                 {.cwd = d.path(), .env = {{"QVTEST_A", "1"}, {"HOME", std::nullopt}}});
    ASSERT_TRUE(r.ok()) << r.err;
    // Compared in canonical form, since the temporary folder may be reached through a symbolic
    // link.
    EXPECT_EQ(r.out, "1|unset|" + fs::canonical(d.path()).string() + "\n");
}

TEST(Run, UnknownProgramThrows) {
    EXPECT_THROW(run({"qvtest-no-such-program"}), std::runtime_error);
}

TEST(MissingDependency, SkipsNamingItAndFailsUnderCi) {
    // What CI has for a test is said as CI has it: programs from the install step, root
    // from running as root.
    struct Case {
        const char* ci;
        bool root;  // the test needs root rather than a program
        testing::TestPartResult::Type type;
        const char* says;
    };
    for (const Case& c :
         {Case{"false", false, testing::TestPartResult::kSkip, "missing: the probe's font 42: the test did not run"},
          Case{nullptr, false, testing::TestPartResult::kSkip, "missing: the probe's font 42: the test did not run"},
          Case{"true", false, testing::TestPartResult::kFatalFailure,
               "missing: the probe's font 42 (CI=true: the install step provides it)"},
          Case{nullptr, true, testing::TestPartResult::kSkip, "needs root: the probe's mount 42: the test did not run"},
          Case{"true", true, testing::TestPartResult::kFatalFailure,
               "needs root: the probe's mount 42 (CI=true: the tests need root under CI)"}}) {
        // Set for every row, as the suite may itself be running with CI set.
        ScopedEnv ci("CI", c.ci ? std::optional<std::string>(c.ci) : std::nullopt);
        testing::TestPartResultArray results;
        bool went_on = false;
        {
            // Holds the skip or fatal failure in `results`; its scope closes before the
            // expectations below, which must reach the real reporter.
            testing::ScopedFakeTestPartResultReporter fake(
                testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
            // The macros end in a plain `return`, which here leaves only the lambda: `went_on`
            // stays false and the loop continues.
            [&] {
                if (c.root) {
                    QVTEST_SKIP_NEEDS_ROOT("the probe's mount " << 42);
                } else {
                    QVTEST_SKIP_MISSING("the probe's font " << 42);
                }
                went_on = true;
            }();
        }
        EXPECT_FALSE(went_on) << "the test went on after its dependency was found missing";
        ASSERT_EQ(results.size(), 1) << (c.ci ? c.ci : "unset");
        EXPECT_EQ(results.GetTestPartResult(0).type(), c.type);
        EXPECT_NE(std::string(results.GetTestPartResult(0).message()).find(c.says), std::string::npos)
            << results.GetTestPartResult(0).message();
    }
}

TEST(SameText, NamesTheFirstDifferingLinesAndCountsThemWithoutTheWholeTexts) {
    EXPECT_PRED_FORMAT2(SameText, std::string("a\nb\n"), std::string("a\nb\n"));

    std::string ours, theirs;
    for (int i = 0; i < 200000; ++i) {
        const std::string line = "line " + std::to_string(i) + " of a long log\n";
        ours += line;
        theirs += i % 1000 == 7 ? "changed\n" : line;
    }
    const std::string message = SameText("ours", "theirs", ours, theirs).message();
    EXPECT_NE(message.find("ours and theirs differ: 200000 and 200000 lines, 200 line positions differ"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("line 7 (the last equal one): line 6 of a long log"), std::string::npos) << message;
    EXPECT_NE(message.find("line 8:\n    ours: line 7 of a long log\n    theirs: changed"), std::string::npos)
        << message;
    // Of the 200 differing lines five are shown, which leaves 195.
    EXPECT_NE(message.find("... and 195 more"), std::string::npos) << message;
    EXPECT_LT(message.size(), 2000u);

    // A longer text, a cut line and a missing final newline.
    struct Case {
        std::string ours, theirs, says;
    };
    // The cut line keeps 200 of its 1000 bytes; the last pair has equal lines yet still counts as
    // different.
    for (const Case& c : {Case{"a\nb\nc\n", "a\nb\n",
                               "3 and 2 lines, 1 line position differ\n  line 2 (the last "
                               "equal one): b\n  line 3:\n    o: c\n    t: (no line)"},
                          Case{std::string(1000, 'x'), "y", "xxx... (800 more bytes)"},
                          Case{"a\n", "a", "(only in the final newline)"}}) {
        const std::string m = SameText("o", "t", c.ours, c.theirs).message();
        EXPECT_NE(m.find(c.says), std::string::npos) << m;
    }
}
