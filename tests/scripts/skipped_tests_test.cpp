// What a run says of its skipped tests: scripts/test lists every one with its reason, those
// an old-kernel:<binary> entry runs among the others, and ctest counts such an entry as
// skipped when its binary exited 0 and a test in it skipped (the entry cmake/qv.cmake makes).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "script_tree.h"

namespace {

namespace fs = std::filesystem;
using scripttest::Apt;
using scripttest::ScriptTree;

// One entry of ctest's LastTest.log, holding what the test printed.
std::string logged(int at, int of, const std::string& name, const std::string& output, const char* verdict) {
    const std::string n = std::to_string(at) + "/" + std::to_string(of);
    return n + " Testing: " + name + "\n" + n + " Test: " + name + "\nCommand: \"/b/bin/tests\"\nDirectory: /b\n\"" +
           name +
           "\" start time: Dec 25 09:58 UTC\nOutput:\n----------------------------------------------------------\n" +
           output +
           "<end of output>\nTest time =   0.01 sec\n----------------------------------------------------------\n" +
           "Test " + verdict + ".\n\"" + name + "\" end time: Dec 25 09:58 UTC\n\"" + name +
           "\" time elapsed: 00:00:00\n----------------------------------------------------------\n\n";
}

// What GoogleTest prints of one test that skipped.
std::string skipped(const std::string& test, const std::string& reason) {
    return "[ RUN      ] " + test + "\n/src/x_test.cpp:12: Skipped\n" + reason + "\n\n[  SKIPPED ] " + test +
           " (0 ms)\n";
}

TEST(TestScript, EverySkippedTestIsListedWithItsReasonThoseOfAnOldKernelEntryToo) {
    const std::string one = "[==========] Running 1 test from 1 test suite.\n" +
                            skipped("FullDisk.AJobShortOfRoom", "needs root: a tmpfs (unshare(CLONE_NEWNS): refused)") +
                            "[==========] 1 test from 1 test suite ran. (0 ms total)\n[  PASSED  ] 0 tests.\n"
                            "[  SKIPPED ] 1 test, listed below:\n[  SKIPPED ] FullDisk.AJobShortOfRoom\n";
    const std::string passed = "[ RUN      ] Guard.EndsTheList\n[       OK ] Guard.EndsTheList (3 ms)\n";
    const std::string several =
        "[==========] Running 3 tests from 2 test suites.\n" +
        skipped("Guard.HoldsAGroup", "needs root: a loop device") + passed +
        skipped("StopGroup.OfAnotherUser", "no other user on this machine") +
        "[==========] 3 tests from 2 test suites ran. (9 ms total)\n[  PASSED  ] 1 test.\n"
        "[  SKIPPED ] 2 tests, listed below:\n[  SKIPPED ] Guard.HoldsAGroup\n[  SKIPPED ] StopGroup.OfAnotherUser\n";
    ScriptTree t;
    t.put_pdfium();
    t.let_builds_pass();
    t.put("build/default/Testing/Temporary/LastTest.log",
          "Start testing: Dec 25 09:58 UTC\n----------------------------------------------------------\n" +
              logged(1, 3, "FullDisk.AJobShortOfRoom", one, "Skipped") +
              logged(2, 3, "Guard.EndsTheList", passed, "Passed") +
              logged(3, 3, "old-kernel:daemon_tests", several, "Skipped") + "End testing: Dec 25 09:58 UTC\n");
    t.standin("bin/ctest",
              "echo '1/3 Test #1: FullDisk.AJobShortOfRoom .........***Skipped   0.01 sec'\n"
              "echo '2/3 Test #2: Guard.EndsTheList ................   Passed    0.01 sec'\n"
              "echo '3/3 Test #3: old-kernel:daemon_tests ..........***Skipped   0.01 sec'\n"
              "echo '100% tests passed, 0 tests failed out of 3'\n");
    const qvtest::RunResult r = t.run("test", Apt::Fails);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string listed =
        "skipped tests and why:\n"
        "  FullDisk.AJobShortOfRoom: needs root: a tmpfs (unshare(CLONE_NEWNS): refused)\n"
        "  Guard.HoldsAGroup (in old-kernel:daemon_tests): needs root: a loop device\n"
        "  StopGroup.OfAnotherUser (in old-kernel:daemon_tests): no other user on this machine\n";
    EXPECT_NE(r.out.find(listed), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("summary: 1 passed, 0 failed, 2 skipped\n"), std::string::npos) << r.out;
}

// GoogleTest's summary as a run ends: the passed tests counted, then the skipped listed, then
// the failed.
std::string summary(int passed, const std::vector<std::string>& skips, const std::vector<std::string>& failures) {
    auto count = [](std::size_t n) { return std::to_string(n) + (n == 1 ? " test" : " tests"); };
    std::string out = "[==========] " + count(passed + skips.size() + failures.size()) +
                      " from 1 test suite ran. (5 ms total)\n[  PASSED  ] " + count(passed) + ".\n";
    if (!skips.empty()) out += "[  SKIPPED ] " + count(skips.size()) + ", listed below:\n";
    for (const auto& s : skips) out += "[  SKIPPED ] " + s + "\n";
    if (!failures.empty()) out += "[  FAILED  ] " + count(failures.size()) + ", listed below:\n";
    for (const auto& f : failures) out += "[  FAILED  ] " + f + "\n";
    if (!failures.empty()) out += "\n " + std::to_string(failures.size()) + " FAILED TEST\n";
    return out;
}

// What ctest's LastTest.log holds of the output of the entry `name`.
std::string output_logged(const std::string& log, const std::string& name) {
    const std::string begins = "Output:\n----------------------------------------------------------\n";
    const std::size_t entry = log.find(" Test: " + name + "\n");
    if (entry == std::string::npos) return "(no entry " + name + " in ctest's log)";
    const std::size_t at = log.find(begins, entry);
    const std::size_t end = log.find("<end of output>\n", at);
    if (at == std::string::npos || end == std::string::npos) return "(no output of " + name + " in ctest's log)";
    return log.substr(at + begins.size(), end - at - begins.size());
}

// Old-kernel entries made by cmake/qv.cmake, each running a stand-in test binary that prints
// a run's end and ends as given, through the gtest-verdict built here and a stand-in
// old-kernel that runs it as it is; the verdict is ctest's own, and what the binary printed
// reaches ctest's log as it was.
TEST(OldKernelEntry, CountsAsSkippedWhenATestSkippedAndNoneFailed) {
    const auto cmake = qvtest::find_on_path("cmake");
    const auto ctest = qvtest::find_on_path("ctest");
    const auto ninja = qvtest::find_on_path("ninja");
    if (!cmake || !ctest || !ninja) QVTEST_SKIP_MISSING("cmake, ctest and ninja on PATH");
    const std::string one_skipped = summary(2, {"Guard.HoldsAGroup"}, {});
    struct Case {
        const char* name;  // the stand-in binary's, and its entry's after "old-kernel:"
        std::string output;
        const char* end;      // how the stand-in ends, in sh
        const char* verdict;  // as ctest prints it
        bool said_why = false;  // gtest-verdict's own line follows the output, saying why it failed
    } cases[] = {
        {"all-passed", summary(3, {}, {}), "exit 0", "   Passed"},
        {"one-skipped", one_skipped, "exit 0", "***Skipped"},
        {"two-skipped", summary(0, {"Guard.HoldsAGroup", "Guard.EndsIt"}, {}), "exit 0", "***Skipped"},
        {"one-skipped-one-failed", summary(1, {"Guard.HoldsAGroup"}, {"Guard.EndsIt"}), "exit 1", "***Failed"},
        // A sanitizer's report after gtest's end, and its exit status.
        {"skipped-then-a-report", one_skipped + "==4242==ERROR: LeakSanitizer: detected memory leaks\n", "exit 23",
         "***Failed"},
        // A failure gtest does not list: an exit from a destructor, a check after its end.
        {"skipped-then-exit-1", one_skipped, "exit 1", "***Failed"},
        // The launcher's own failure.
        {"skipped-then-exit-127", one_skipped, "exit 127", "***Failed"},
        // The status the entry counts as skipped, of the binary's own: not a skip.
        {"skipped-then-the-skip-status", one_skipped, "exit 77", "***Failed", true},
        {"passed-then-the-skip-status", summary(3, {}, {}), "exit 77", "***Failed", true},
        // ctest counts a signal's end among the failed.
        {"skipped-then-killed", one_skipped, "kill -KILL $$", "***Exception"},
        // Run twice (--gtest_repeat): the last run's summary is the one that counts.
        {"skipped-in-the-first-run-only", one_skipped + summary(3, {}, {}), "exit 0", "   Passed"},
        {"skipped-in-the-last-run-only", summary(3, {}, {}) + one_skipped, "exit 0", "***Skipped"},
    };
    const qvtest::TempDir dir("qv-old-kernel-entry");
    std::string lists =
        "add_executable(old-kernel IMPORTED)\nset_target_properties(old-kernel PROPERTIES "
        "IMPORTED_LOCATION \"" +
        (dir / "old-kernel").string() +
        "\")\nadd_executable(gtest-verdict IMPORTED)\nset_target_properties(gtest-verdict PROPERTIES "
        "IMPORTED_LOCATION \"" +
        qvtest::program("gtest-verdict").string() + "\")\n";
    fs::permissions(dir.write("old-kernel", "#!/bin/sh\nexec \"$@\"\n"), fs::perms::owner_all);
    for (const Case& c : cases) {
        dir.write(std::string(c.name) + ".out", c.output);
        const fs::path binary = dir.write(c.name, "#!/bin/sh\ncat \"$0.out\"\n" + std::string(c.end) + "\n");
        fs::permissions(binary, fs::perms::owner_all);
        lists += "add_executable(" + std::string(c.name) + " IMPORTED)\nset_target_properties(" + c.name +
                 " PROPERTIES IMPORTED_LOCATION \"" + binary.string() + "\")\nqv_old_kernel_test(" + c.name +
                 " unit \"*\")\n";
    }
    dir.write("src/CMakeLists.txt",
              "cmake_minimum_required(VERSION 3.20)\nproject(entries NONE)\nenable_testing()\n"
              "include(\"" +
                  (qvtest::source_dir() / "cmake" / "qv.cmake").string() + "\")\n" + lists);
    const qvtest::RunResult configured =
        qvtest::run({cmake->string(), "-G", "Ninja", "-S", (dir / "src").string(), "-B", (dir / "build").string()});
    ASSERT_EQ(configured.exit_code, 0) << configured.out << configured.err;
    const qvtest::RunResult ran = qvtest::run({ctest->string(), "--test-dir", (dir / "build").string()});
    const std::string log = qvtest::read_file(dir / "build" / "Testing" / "Temporary" / "LastTest.log");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string entry = "old-kernel:" + std::string(c.name);
        const std::size_t at = ran.out.find(entry + " ");
        ASSERT_NE(at, std::string::npos) << ran.out;
        const std::string line = ran.out.substr(at, ran.out.find('\n', at) - at);
        EXPECT_NE(line.find(c.verdict), std::string::npos) << line;
        const std::string why = "gtest-verdict: " + (dir / "old-kernel").string() +
                                " exited with 77, the status that says skipped: counted as failed\n";
        EXPECT_EQ(output_logged(log, entry), c.output + (c.said_why ? why : ""));
    }
}

}  // namespace
