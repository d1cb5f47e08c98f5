// Forward and inverse search through the driver program, with the fake engine
// writing its SyncTeX output: a target set before its file has been read is
// answered once the page holding it arrives, with no second command; a target
// past the end of its file is dropped at the file's end record. (Inverse
// search needs typeset pages before the click: its cases are in
// controller/synctex_search_test.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "driver_session.h"
#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;

std::string lines_starting(const std::string& text, const std::string& prefix) {
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) out += line + "\n";
    return out;
}

class SynctexSession : public ::testing::Test {
protected:
    void SetUp() override {
        QVTEST_REQUIRE_PROGRAM("kpsewhich");
        driver = drivertest::driver_with_fake_engine(dir / "tools");
        dir.write("doc.tex", "text one two three\npage\ninput part.tex\ntext after the input\n");
        dir.write("part.tex", "text alpha beta gamma\ntext delta epsilon zeta\n");
    }
    drivertest::SessionResult run(const std::string& commands, const std::string& until) {
        return drivertest::run_session(driver, {"doc.tex"}, commands, dir.path(), until);
    }
    qvtest::TempDir dir;
    fs::path driver;
};

TEST_F(SynctexSession, ATargetInAFileNotReadYetIsAnsweredWhenItsPageArrives) {
    auto r = run("(synctex-forward \"part.tex\" 2)\n", "(typeset-done");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The inputs were announced as their records arrived, then the target on
    // page 1 (from 0): the second line of the page, its first word's end.
    EXPECT_EQ(lines_starting(r.out, "(input-file"), "(input-file 1 \"doc.tex\")\n(input-file 2 \"part.tex\")\n");
    std::string targets = lines_starting(r.out, "(synctex-target");
    EXPECT_EQ(targets.rfind("(synctex-target 1 ", 0), 0u) << r.out;
    EXPECT_EQ(std::count(targets.begin(), targets.end(), '\n'), 1) << r.out;
    EXPECT_LT(r.out.find("(input-file 2"), r.out.find("(synctex-target"));
    EXPECT_NE(r.err.find("[synctex] Closed input: 2\n"), std::string::npos) << r.err;
}

TEST_F(SynctexSession, ATargetPastTheEndOfItsFileIsDroppedAtTheFilesEnd) {
    // Line 9 of a two-line file: its last line answers as the nearest, and
    // the target is gone once the file has ended and its page is complete.
    auto r = run("(synctex-forward \"part.tex\" 9)\n", "(typeset-done");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string targets = lines_starting(r.out, "(synctex-target");
    EXPECT_EQ(targets.rfind("(synctex-target 1 ", 0), 0u) << r.out;
    EXPECT_EQ(std::count(targets.begin(), targets.end(), '\n'), 1) << r.out;
    EXPECT_NE(r.err.find("[synctex] target part.tex:9 dropped: its file has been read\n"), std::string::npos)
        << r.err;
}

}  // namespace
