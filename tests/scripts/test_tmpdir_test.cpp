// scripts/test runs the tests with a TMPDIR of the run's own and tells what they left
// there, run as a copy in a temporary tree with stand-ins (script_tree.h).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "script_tree.h"

namespace {

namespace fs = std::filesystem;
using scripttest::Apt;
using scripttest::ScriptTree;

// A passing run that leaves a file is a failure, and the folder stays for a look; a
// failed run keeps its status and the folder (a fuzz loop's input shows why); a run
// that leaves nothing removes its folder.
TEST(TestScript, WhatTheTestsLeaveInTheirTmpdirIsToldAndFailsAPassingRun) {
    struct Case {
        const char* name;
        const char* leave;  // the file the tests leave; "" for none
        int ctest_status;
        int status;       // scripts/test's
        const char* err;  // in its standard error; "" for nothing of it
    } cases[] = {
        {"clean and passing", "", 0, 0, ""},
        {"passing, a file left", "outside.aux", 0, 1, "scripts/test: the tests passed but left files behind\n"},
        {"failing, its input kept", "qv-fuzz-dvi-12.input", 8, 8, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ScriptTree t;
        t.put_pdfium();
        t.let_builds_pass();
        // The stand-in notes which TMPDIR the tests got.
        t.standin("bin/ctest",
                  "echo \"tmpdir $TMPDIR\" >>\"$CALLS\"\n"
                  "[ -z \"$LEAVE\" ] || : >\"$TMPDIR/$LEAVE\"\n"
                  "exit \"$CTEST_STATUS\"\n");
        const qvtest::TempDir tmp("qv-scripts-tmp");
        t.set_env("TMPDIR", tmp.path().string());
        t.set_env("LEAVE", k.leave);
        t.set_env("CTEST_STATUS", std::to_string(k.ctest_status));
        const qvtest::RunResult r = t.run("test", Apt::Fails);
        EXPECT_EQ(r.exit_code, k.status) << r.out << r.err;

        // A folder of the run's own in the TMPDIR scripts/test was given.
        const std::string calls = t.calls();
        const std::string told = "tmpdir " + tmp.path().string() + "/vorn-tests.";
        EXPECT_NE(calls.find(told), std::string::npos) << calls;
        std::vector<fs::path> made;
        for (const auto& e : fs::directory_iterator(tmp.path())) made.push_back(e.path());
        if (*k.leave == '\0') {
            EXPECT_TRUE(made.empty()) << made.front();
            EXPECT_EQ(r.out.find("left in the tests' TMPDIR"), std::string::npos) << r.out;
        } else {
            ASSERT_EQ(made.size(), 1u);
            EXPECT_EQ(made[0].filename().string().rfind("vorn-tests.", 0), 0u) << made[0];
            EXPECT_TRUE(fs::exists(made[0] / k.leave));
            EXPECT_NE(r.out.find("left in the tests' TMPDIR (" + made[0].string() + "):\n  " + k.leave + "\n"),
                      std::string::npos)
                << r.out;
        }
        if (*k.err) {
            EXPECT_NE(r.err.find(k.err), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err.find("left files behind"), std::string::npos) << r.err;
        }
    }
}

}  // namespace
