// Forward and inverse search over made-up pages in the engine's form: targets
// that wait for their input and page, targets dropped at their file's end,
// targets that survive a rollback; clicks inside a line, beside it, between
// two lines, inside a box scaled by 2, and far from any text.
#include <gtest/gtest.h>

#include <string>

#include "synctex_support.h"

namespace {

using namespace synctextest;

constexpr int PT = 65536;

std::string two_files() {
    return preamble({"doc.tex"}) + page(1, 1, 5, {{1, 2}, {1, 3}, {1, 4}}) + "Input:2:part.tex\n" +
           page(2, 1, 7, {{2, 1}, {2, 2}, {1, 6}});
}

TEST(SynctexForward, ATargetWaitsForItsInputAndPageWithoutASecondCommand) {
    Indexed ix;
    int pg = -1;
    float x = 0, y = 0;
    ix.append(preamble({"doc.tex"}) + page(1, 1, 5, {{1, 2}, {1, 3}, {1, 4}}));
    EXPECT_FALSE(ix.forward("part.tex", 2, &pg, &x, &y)) << "its Input line has not arrived";
    ix.append("Input:2:part.tex\n");
    EXPECT_FALSE(ix.find(&pg, &x, &y)) << "no page holds it yet";
    EXPECT_TRUE(synctex_has_target(ix.index));
    std::string p2 = page(2, 2, 3, {{2, 1}, {2, 2}, {1, 6}});
    ix.append(p2.substr(0, p2.size() - 4));
    EXPECT_FALSE(ix.find(&pg, &x, &y)) << "the page is not complete";
    ix.append(p2.substr(p2.size() - 4));
    ASSERT_TRUE(ix.find(&pg, &x, &y));
    EXPECT_EQ(pg, 1);
    EXPECT_EQ(x, kLeft + kWordStep) << "the first record of line 2";
    EXPECT_EQ(y, kFirstBaseline + kLineSkip);
    EXPECT_FALSE(synctex_has_target(ix.index)) << "answered";
    EXPECT_FALSE(ix.find(&pg, &x, &y));
}

TEST(SynctexForward, PagesShippedBeforeTheTargetLineAreSkipped) {
    // Page 1's headline says it was shipped while line 5 was read: line 9 comes later.
    Indexed ix;
    ix.append(preamble({"doc.tex"}) + page(1, 1, 5, {{1, 2}, {1, 9}}) + page(2, 1, 12, {{1, 9}, {1, 10}}));
    int pg = -1;
    float x, y;
    ASSERT_TRUE(ix.forward("doc.tex", 9, &pg, &x, &y));
    EXPECT_EQ(pg, 1);
    // Without such a headline the first record of the line answers.
    ASSERT_TRUE(ix.forward("doc.tex", 2, &pg, &x, &y));
    EXPECT_EQ(pg, 0);
    EXPECT_EQ(y, kFirstBaseline);
}

TEST(SynctexForward, ATargetPastItsFileIsDroppedOnceItsFileHasEnded) {
    Indexed ix;
    ix.append(two_files());
    int pg = -1;
    float x, y;
    EXPECT_TRUE(ix.forward("part.tex", 40, &pg, &x, &y)) << "the nearest line before it answers at once";
    EXPECT_EQ(pg, 1);
    EXPECT_TRUE(synctex_has_target(ix.index)) << "a later page might still hold line 40";
    ix.append("/2\n");
    EXPECT_FALSE(ix.find(&pg, &x, &y));
    EXPECT_TRUE(synctex_has_target(ix.index)) << "the page being built when the file ended is still to come";
    ix.append(page(3, 1, 9, {{1, 8}}));
    EXPECT_FALSE(ix.find(&pg, &x, &y));
    EXPECT_FALSE(synctex_has_target(ix.index));
    // TeX Live writes no end records: there the target just stays.
    Indexed texlive;
    texlive.append(two_files() + page(3, 1, 9, {{1, 8}}));
    EXPECT_TRUE(texlive.forward("part.tex", 40, &pg, &x, &y));
    EXPECT_TRUE(synctex_has_target(texlive.index));
}

TEST(SynctexForward, InputsNamedAnyWayInTheDocumentFolderMatchTheTarget) {
    // The document folder is /doc. The engine writes "/doc/./part.tex" (as TeX
    // Live does) for a file found there; the target is the editor's path made
    // relative. Links are not resolved: /elsewhere is another folder.
    struct Case {
        const char* input;  // as the "Input:" line names part 2's file
        const char* target;
        bool found;
    } cases[] = {
        {"/doc/./part.tex", "part.tex", true},
        {"/doc/./sub/part.tex", "sub/part.tex", true},
        {"/doc/part.tex", "part.tex", true},
        {"/doc//sub/../part.tex", "part.tex", true},
        {"./part.tex", "part.tex", true},
        {"part.tex", "part.tex", true},
        {"./sub/./part.tex", "sub/part.tex", true},
        {"/doc/./part.tex", "sub/part.tex", false},
        {"/doc/./apart.tex", "part.tex", false},
        {"/docs/./part.tex", "part.tex", false},
        {"/elsewhere/./part.tex", "part.tex", false},
        {"/doc/../part.tex", "part.tex", false},
        {"../doc/part.tex", "part.tex", false},
        {"", "part.tex", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " for " + c.target);
        Indexed ix;
        ix.append(preamble({"/doc/./doc.tex"}) + page(1, 1, 5, {{1, 2}}) + "Input:2:" + c.input + "\n" +
                  page(2, 2, 3, {{2, 1}, {2, 2}}));
        int pg = -1;
        float x = 0, y = 0;
        EXPECT_EQ(ix.forward(c.target, 2, &pg, &x, &y), c.found);
        if (c.found) {
            EXPECT_EQ(pg, 1);
            EXPECT_EQ(y, kFirstBaseline + kLineSkip);
        }
    }
}

TEST(SynctexForward, ATargetSurvivesARollbackThatCutsItsPage) {
    Indexed ix;
    const std::string text = two_files();
    ix.append(preamble({"doc.tex"}) + page(1, 1, 5, {{1, 2}}) + "Input:2:part.tex\n" + page(2, 2, 3, {{2, 1}}));
    int pg = -1;
    float x, y;
    // Line 2 is not typeset yet: the best so far is line 1.
    ASSERT_TRUE(ix.forward("part.tex", 2, &pg, &x, &y));
    EXPECT_EQ(pg, 1);
    EXPECT_TRUE(synctex_has_target(ix.index));
    // The engine rolls back into page 2 and typesets it anew, now with line 2.
    size_t cut = ix.text().rfind("{2\n");
    ix.cut(cut);
    EXPECT_FALSE(ix.find(&pg, &x, &y));
    ix.append(text.substr(text.rfind("!100\n{2\n")));
    ASSERT_TRUE(ix.find(&pg, &x, &y));
    EXPECT_EQ(pg, 1);
    EXPECT_EQ(y, kFirstBaseline + kLineSkip);
    EXPECT_FALSE(synctex_has_target(ix.index));
    // A rollback below the input's "Input:" line: the target waits for it again.
    ix.forward("part.tex", 9, &pg, &x, &y);
    const std::string now = ix.text();
    ix.cut(now.find("Input:2:"));
    EXPECT_FALSE(ix.find(&pg, &x, &y));
    ix.append(now.substr(now.find("Input:2:")));
    EXPECT_TRUE(ix.find(&pg, &x, &y));
    EXPECT_EQ(pg, 1);
}

// The editor's reading of an inverse answer: "file:line", or "" for a miss.
std::string answer_of(const std::string& message) {
    size_t q = message.find('"');
    if (q == std::string::npos) return "";
    size_t q2 = message.find('"', q + 1);
    return message.substr(q + 1, q2 - q - 1) + ":" + std::to_string(std::atoi(message.c_str() + q2 + 2));
}

TEST(SynctexInverse, ClicksInsideBesideAndBetweenLines) {
    // One row of records from two source lines, then two plain rows.
    Indexed ix;
    std::string p = page(1, 1, 9, {{1, 7}, {1, 8}});
    std::string row;
    char b[200];
    std::snprintf(b, sizeof b, "(1,3:%d,%d:%d,%d,%d\ng1,2:%d,%d\ng1,3:%d,%d\nk1,3:%d,%d:0\n)\n", kLeft,
                  kFirstBaseline - kLineSkip, 345 * PT, 7 * PT, 2 * PT, kLeft + 50 * PT, kFirstBaseline - kLineSkip,
                  kLeft + 100 * PT, kFirstBaseline - kLineSkip, kLeft + 150 * PT, kFirstBaseline - kLineSkip);
    p.insert(p.find(")\n") + 2, b);
    ix.append(preamble({"doc.tex"}) + p);
    const int top_row = kFirstBaseline - kLineSkip;
    struct Case {
        const char* what;
        int x, y;
        const char* expected;
    };
    const Case cases[] = {
        {"left of the first record", kLeft + 10 * PT, top_row, "/doc/doc.tex:2"},
        {"between two records", kLeft + 60 * PT, top_row - 3 * PT, "/doc/doc.tex:3"},
        {"right of the last record", kLeft + 300 * PT, top_row, "/doc/doc.tex:3"},
        // 0.45bp right of the row's box, and far out in the margin: the last record.
        {"just right of the row's box", kLeft + 345 * PT + 29645, top_row, "/doc/doc.tex:3"},
        {"in the right margin", kLeft + 420 * PT, top_row - 3 * PT, "/doc/doc.tex:3"},
        {"in the left margin", kLeft - 30 * PT, top_row, "/doc/doc.tex:2"},
        {"on the second row", kLeft + 120 * PT, kFirstBaseline, "/doc/doc.tex:7"},
        {"just below a row: the nearer row", kLeft + 20 * PT, kFirstBaseline + 3 * PT, "/doc/doc.tex:7"},
        {"just above the next: the nearer row", kLeft + 20 * PT, kFirstBaseline + 4 * PT + PT / 2, "/doc/doc.tex:8"},
        {"far below the text: nothing near", kLeft + 20 * PT, kFirstBaseline + 300 * PT, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(answer_of(ix.inverse(0, c.x, c.y)), c.expected);
    }
    EXPECT_EQ(ix.inverse(1, kLeft, kFirstBaseline), "") << "page 1 is not complete";
    EXPECT_EQ(ix.inverse(-1, kLeft, kFirstBaseline), "");
}

TEST(SynctexInverse, AStructuralCandidateTallerThanFiveLinesIsRejected) {
    // A tall box from line 20 beside the text: a click in it finds no row,
    // and the box itself is far taller than five median lines.
    Indexed ix;
    std::string p = page(1, 1, 9, {{1, 7}, {1, 8}, {1, 9}});
    char b[120];
    std::snprintf(b, sizeof b, "[1,20:%d,%d:%d,%d,%d\n]\n", kLeft + 100 * PT, kFirstBaseline + 250 * PT, 50 * PT,
                  200 * PT, 0);
    p.insert(p.rfind("]\n"), b);
    ix.append(preamble({"doc.tex"}) + p);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ix.inverse(0, kLeft + 120 * PT, kFirstBaseline + 100 * PT), "");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("synctex structural candidate"), std::string::npos) << err;
    EXPECT_NE(err.find("rejected (cap 2949120)"), std::string::npos) << err;
}

TEST(SynctexInverse, AClickInABoxScaledByTwoMapsToTheUnscaledRecords) {
    // \scalebox{2}{...} as xelatex writes it: a box of the scaled width F, in
    // it a box of the scaled height B, in it a narrow box A, in it the content
    // at its natural size. The content's records: line 5 a quarter in, line 6
    // three quarters in.
    const int W = 80 * PT, H = 7 * PT, D = PT, O = kLeft + 100 * PT, V = kFirstBaseline;
    char b[1024];
    std::snprintf(b, sizeof b,
                  "(1,9:%d,%d:%d,%d,%d\ng1,9:%d,%d\n"
                  "(1,10:%d,%d:%d,%d,%d\n(1,10:%d,%d:0,%d,%d\n(1,10:%d,%d:0,%d,%d\n(1,10:%d,%d:%d,%d,%d\n"
                  "g1,5:%d,%d\ng1,6:%d,%d\n)\nk1,10:%d,%d:%d\n)\n)\ng1,10:%d,%d\n)\nk1,11:%d,%d:0\n)\n",
                  kLeft, V, 345 * PT, 2 * H, 2 * D, kLeft + 50 * PT, V,  // the line
                  O, V, 2 * W, 2 * H, 2 * D,                           // F
                  O, V, 2 * H, 2 * D,                                  // B
                  O, V, H, D,                                          // A
                  O, V, W, H, D,                                       // the content
                  O + W / 4, V, O + 3 * W / 4, V, O, V, -W, O + 2 * W, V, kLeft + 345 * PT, V);
    std::string p = page(1, 1, 12, {});
    p.insert(p.rfind("]\n"), b);
    Indexed ix;
    ix.append(preamble({"doc.tex"}) + p);
    // Half way across the scaled box is half way across the content: right of
    // line 5's record (at a quarter), so line 6 answers; just left of it, line 5.
    EXPECT_EQ(answer_of(ix.inverse(0, O + W + PT, V - PT)), "/doc/doc.tex:6");
    EXPECT_EQ(answer_of(ix.inverse(0, O + W / 2 - PT, V - PT)), "/doc/doc.tex:5");
    // High above the content's natural height but inside the scaled height.
    EXPECT_EQ(answer_of(ix.inverse(0, O + W / 2 - PT, V - 2 * H + PT)), "/doc/doc.tex:5");
}

}  // namespace
