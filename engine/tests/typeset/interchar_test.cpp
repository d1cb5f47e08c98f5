// Inter-character tokens where this engine's behaviour is its own: when the tokens of
// a word's start (class 4095 before a character's class) come after characters the
// word already holds, those characters stay in the word. TeX Live's xetex drops them:
// a word that starts with an ignored character (class 4096), or holds a character
// put in the boundary class itself, loses its first characters there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;

// The log of qx-initex on a document in Latin Modern with inter-character tokens
// on: a and b in class 1, i ignored, q in the boundary class; "<" before a word
// whose first counted character is of class 1, "y" between boundary-class characters.
std::string log_of(const std::string& boxes) {
    qvtest::TempDir dir("qx-interchar");
    dir.write("doc.tex",
              "\\scrollmode\\catcode`\\{=1 \\catcode`\\}=2 \\showboxdepth=10 \\showboxbreadth=100\n"
              "\\font\\f=\"[lmroman10-regular.otf]\" \\f\n"
              "\\XeTeXinterchartokenstate=1\n"
              "\\XeTeXcharclass`a=1 \\XeTeXcharclass`b=1 \\XeTeXcharclass`i=4096 \\XeTeXcharclass`q=4095\n"
              "\\XeTeXinterchartoks 4095 1 = {<}\n"
              "\\XeTeXinterchartoks 4095 4095 = {y}\n" +
                  boxes + "\n\\end\n");
    qvtest::RunOptions opt;
    opt.cwd = dir.path();
    qvtest::RunResult r = qvtest::run({qvtest::program("qx-initex").string(), "doc.tex"}, opt);
    EXPECT_EQ(r.err.find("not implemented:"), std::string::npos) << r.err;
    return fs::exists(dir / "doc.log") ? qvtest::read_file(dir / "doc.log") : std::string();
}

TEST(InterCharTokens, CharactersBeforeAWordStartsTokensStayInTheWord) {
    const std::string log = log_of("\\setbox0\\hbox{iab}\\showbox0 \\setbox0\\hbox{ab iiab}\\showbox0");
    // xetex: ".\f <ab" and ".\f <ab" after the space.
    EXPECT_NE(log.find(".\\f i<ab\n"), std::string::npos) << log;
    EXPECT_NE(log.find(".\\f <ab\n.\\glue"), std::string::npos) << log;
    EXPECT_NE(log.find(".\\f ii<ab\n"), std::string::npos) << log;
}

TEST(InterCharTokens, BoundaryClassCharactersKeepTheWordBeforeThem) {
    const std::string log = log_of("\\setbox0\\hbox{cqqc}\\showbox0 \\setbox0\\hbox{q}\\showbox0");
    // xetex: ".\f yqc" (the c and the first q are lost).
    EXPECT_NE(log.find(".\\f cqyqc\n"), std::string::npos) << log;
    // At the start of a box the tokens come once, before the character.
    EXPECT_NE(log.find(".\\f yq\n"), std::string::npos) << log;
}

}  // namespace
