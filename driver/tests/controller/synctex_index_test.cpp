// The SyncTeX index: offsets of pages and inputs as the output grows byte by
// byte or all at once, rollback into pages and input records, pages the
// engine dropped, and inconsistent records that break the index until a
// rollback cuts them away.
#include <gtest/gtest.h>

#include <string>

#include "synctex_support.h"

namespace {

using synctextest::Indexed;
using synctextest::page;
using synctextest::preamble;

// Three pages; input 2 opens before page 2 and ends after it; input 3 opens
// before page 3 and stays open.
std::string three_pages() {
    return preamble({"doc.tex"}) + page(1, 1, 4, {{1, 2}, {1, 3}}) + "Input:2:part.tex\n" +
           page(2, 1, 8, {{2, 1}, {2, 2}, {2, 3}}) + "/2\nInput:3:sub/other.tex\n" +
           page(3, 1, 9, {{3, 1}, {1, 9}}) + "Postamble:\nCount:10\nPost scriptum:\n";
}

size_t offset_of(const std::string& text, const std::string& line) {
    size_t at = text.find("\n" + line + "\n");
    EXPECT_NE(at, std::string::npos) << line;
    return at + 1;
}

TEST(SynctexIndex, OneByteAtATimeGivesTheOffsetsOfTheWholeBuffer) {
    const std::string text = three_pages();
    Indexed whole;
    EXPECT_TRUE(whole.append(text));
    Indexed bytes;
    for (char c : text) bytes.append(std::string(1, c));
    EXPECT_EQ(bytes.offsets(), whole.offsets());
    EXPECT_EQ(synctex_page_count(whole.index), 3);
    EXPECT_EQ(synctex_input_count(whole.index), 3);
    int32_t start, end;
    ASSERT_TRUE(synctex_page_offset(whole.index, 1, &start, &end));
    EXPECT_EQ(start, static_cast<int32_t>(offset_of(text, "{2")));
    EXPECT_EQ(end, static_cast<int32_t>(offset_of(text, "}2")));
    EXPECT_FALSE(synctex_page_offset(whole.index, 3, &start, &end));
    EXPECT_EQ(synctex_input_offset(whole.index, 2), static_cast<int32_t>(offset_of(text, "Input:3:sub/other.tex")));
    EXPECT_EQ(synctex_input_offset(whole.index, 3), -1);
    EXPECT_FALSE(synctex_input_closed(whole.index, 0));
    EXPECT_TRUE(synctex_input_closed(whole.index, 1));
    // Every new input was announced to the editor, in both runs.
    const char* announced =
        "(input-file 1 \"doc.tex\")\n(input-file 2 \"part.tex\")\n(input-file 3 \"sub/other.tex\")\n";
    EXPECT_EQ(whole.messages(), announced);
    EXPECT_EQ(bytes.messages(), announced);
}

TEST(SynctexIndex, APageCountsOnceItsClosingRecordArrives) {
    Indexed ix;
    std::string text = preamble({"doc.tex"}) + page(1, 1, 4, {{1, 2}});
    size_t closing = text.rfind("}1\n");
    ix.append(text.substr(0, closing));
    EXPECT_EQ(synctex_page_count(ix.index), 0);
    ix.append("}1");
    EXPECT_EQ(synctex_page_count(ix.index), 0) << "a line counts once its line feed arrives";
    ix.append("\n");
    EXPECT_EQ(synctex_page_count(ix.index), 1);
    EXPECT_EQ(synctex_page_count(nullptr), 0);
    EXPECT_EQ(synctex_input_count(nullptr), 0);
}

TEST(SynctexIndex, RollbackCutsPagesAndInputsAndResumesFromTheCutLine) {
    const std::string text = three_pages();
    Indexed whole;
    whole.append(text);
    struct Case {
        const char* what;
        size_t cut;
        int pages, inputs;
        bool input2_closed;
        int entries;  // page entries: page 3's "{" stays while its line is below the cut
    };
    const Case cases[] = {
        {"inside page 3's records", offset_of(text, "{3") + 10, 2, 3, true, 5},
        {"at page 3's opening line", offset_of(text, "{3"), 2, 3, true, 4},
        {"inside page 3's opening line", offset_of(text, "{3") + 1, 2, 3, true, 4},
        {"below input 2's end record", offset_of(text, "/2"), 2, 2, false, 4},
        {"inside input 2's Input line", offset_of(text, "Input:2:part.tex") + 3, 1, 1, false, 2},
        {"to nothing", 0, 0, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Indexed ix;
        ix.append(text);
        ix.cut(c.cut);
        EXPECT_EQ(synctex_page_count(ix.index), c.pages);
        EXPECT_EQ(synctex_input_count(ix.index), c.inputs);
        EXPECT_EQ(synctex_input_closed(ix.index, 1), c.input2_closed);
        EXPECT_EQ(ix.index->pages.count, c.entries);
        // The engine writes the same bytes again: the index ends as if never cut.
        ix.append(text.substr(c.cut));
        EXPECT_EQ(ix.offsets(), whole.offsets());
    }
}

TEST(SynctexIndex, InputRecordsWithoutColonAfterTheTagAreIgnored) {
    Indexed ix;
    ix.append("SyncTeX Version:1\nInput:1\nInput:1x:a.tex\nInput:\nInputs:1:b.tex\nInput:1:doc.tex\n");
    EXPECT_EQ(synctex_input_count(ix.index), 1);
    EXPECT_EQ(ix.messages(), "(input-file 1 \"doc.tex\")\n");
}

TEST(SynctexIndex, APageDroppedAsTooLargeLeavesNoPage) {
    // The engine opens the dropped page with the next number and closes it
    // with the number of pages finished.
    Indexed ix;
    std::string text = preamble({"doc.tex"}) + page(1, 1, 2, {{1, 1}}) + "{2\n[1,3:0,0:0,0,0\n]\n}1\n" +
                       page(2, 1, 5, {{1, 4}});
    ix.append(text);
    EXPECT_FALSE(synctex_broken(ix.index));
    EXPECT_EQ(synctex_page_count(ix.index), 2);
    int32_t start, end;
    ASSERT_TRUE(synctex_page_offset(ix.index, 1, &start, &end));
    EXPECT_EQ(text.substr(static_cast<size_t>(start), 3), "{2\n");
    EXPECT_GT(start, static_cast<int32_t>(text.find("}1\n{2")));
    // A rollback between the dropped page's records re-reads its closing
    // record alone: still no page, no fault.
    Indexed again;
    again.append(text);
    size_t inside = text.find("[1,3:0,0");
    again.cut(inside);
    again.append(text.substr(inside));
    EXPECT_EQ(again.offsets(), ix.offsets());
    EXPECT_FALSE(synctex_broken(again.index));
}

TEST(SynctexIndex, AnInconsistentRecordBreaksTheIndexUntilARollbackCutsIt) {
    struct Case {
        const char* what;
        std::string bad;
        const char* message;
    };
    const Case cases[] = {
        {"an input out of order", "Input:5:x.tex\n", "[synctex] Invalid input index: index=5 expected=2\n"},
        {"a page out of order", "{7\n", "[synctex] Invalid page index: index=7/is_closing=0 expected=2/0\n"},
        {"a closing without opening", "}2\n", "[synctex] Invalid page index: index=2/is_closing=1 expected=2/0\n"},
        {"an end of an unknown input", "/4\n", "[synctex] Invalid input end: /4 (inputs=1)\n"},
        {"an input ended twice", "Input:2:p.tex\n/2\n/2\n", "[synctex] Invalid input end: /2 (inputs=2)\n"},
    };
    const std::string good = preamble({"doc.tex"}) + page(1, 1, 4, {{1, 2}, {1, 3}});
    const std::string after = page(2, 1, 8, {{1, 6}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Indexed ix;
        ix.append(good);
        testing::internal::CaptureStderr();
        ix.append(c.bad + after);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(err.find("Aborting"), std::string::npos);
        EXPECT_TRUE(synctex_broken(ix.index));
        EXPECT_EQ(synctex_page_count(ix.index), 1) << "nothing after the bad record is indexed";
        // Searches miss while the index is broken.
        int pg;
        float x, y;
        EXPECT_FALSE(ix.forward("doc.tex", 2, &pg, &x, &y));
        EXPECT_EQ(ix.inverse(0, synctextest::kLeft + 10, synctextest::kFirstBaseline), "");
        // A rollback that keeps the bad record keeps the index broken ...
        ix.cut(ix.text().size() - 3);
        EXPECT_TRUE(synctex_broken(ix.index));
        // ... one below its end resumes indexing from the cut.
        ix.cut(good.size() + c.bad.size() - 1);
        EXPECT_FALSE(synctex_broken(ix.index));
        ix.cut(good.size());
        ix.append(after);
        EXPECT_FALSE(synctex_broken(ix.index));
        EXPECT_EQ(synctex_page_count(ix.index), 2);
        EXPECT_TRUE(ix.forward("doc.tex", 6, &pg, &x, &y));
        EXPECT_EQ(pg, 1);
    }
}

}  // namespace
