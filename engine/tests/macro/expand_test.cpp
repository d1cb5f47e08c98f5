// Expansion: \expandafter, \noexpand, \csname, \primitive, \unexpanded,
// \detokenize, undefined control sequences and the expansion-depth guard.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expansion_fixture.h"
#include "qvtest/support.h"

namespace {

using namespace qx;
using qxtest::EdefCase;
using qxtest::ExpansionTest;

// Expands short inputs and checks both the text they leave and the scanner state behind it. Table
// rows compare \edef results; the other tests mostly feed tokens, call get_x_token, get_token,
// get_x_or_protected or expand step by step, and look at cur_cmd, cur_chr, cur_cs and cur_tok
// after each call. The mark tests place stored token lists in cur_mark or in a sparse array
// element and then expand the mark commands that read them.
class ExpandTest : public ExpansionTest {};

TEST_F(ExpandTest, ExpandableCommandsAgreeWithXetex) {
    // \a and \b from the first row serve the later rows. In the last row the first pass expands \b
    // and leaves \expandafter\a\a x; the second turns the inner \a x into [x]; the outer \a then
    // takes just the [ as its argument, giving [[]x]. \primitive before \c, which names no
    // primitive, drops \c and leaves z.
    check_edef_table({
        {{{U"a", U"#1{[#1]}"}, {U"b", U"{x}"}}, U"\\expandafter\\a\\b", "[x]"},
        {{}, U"\\expandafter\\a\\relax", "[\\relax ]"},
        {{}, U"\\noexpand\\b", "\\b "},
        {{}, U"\\noexpand x", "x"},
        {{}, U"\\noexpand\\undefinedcs", "\\undefinedcs "},
        {{}, U"\\csname b\\endcsname", "x"},
        {{}, U"\\csname\\endcsname", "\\csname\\endcsname "},
        {{}, U"\\csname newname\\endcsname", "\\newname "},
        {{}, U"\\csname\\b y\\endcsname", "\\xy "},
        {{}, U"\\expandafter\\noexpand\\csname b\\endcsname", "\\b "},
        {{}, U"\\unexpanded{\\b\\a}", "\\b \\a "},
        {{}, U"\\detokenize{\\a b}", "\\a b"},
        {{}, U"\\detokenize{#}", "##"},
        {{}, U"\\primitive\\expandafter\\a\\b", "[x]"},
        {{{U"c", U"{y}"}}, U"\\primitive\\c z", "z"},
        {{}, U"\\expandafter\\expandafter\\expandafter\\a\\expandafter\\a\\b", "[[]x]"},
    });
}

TEST_F(ExpandTest, CsnameOfAnUndefinedNameIsLocallyRelax) {
    EXPECT_EQ(edef(U"\\csname fresh\\endcsname"), "\\fresh ");
    int32_t p = cs(U"fresh");
    EXPECT_EQ(eq_type(p), relax);
    EXPECT_EQ(equiv(p), too_big_usv);
    EXPECT_EQ(eq_level(p), level_one);
    // One character up to U+FFFF is a single-character control sequence; above, a
    // name in the hash.
    EXPECT_EQ(edef(U"\\expandafter\\noexpand\\csname a\\endcsname"), "\\a ");
    EXPECT_EQ(eq_type(single_base + 'a'), relax);
    edef(U"\\csname \U0001F600\\endcsname");
    EXPECT_EQ(eq_type(single_base + 0x1F600), undefined_cs);
    // id_lookup reads the name from buffer, so the character is put at first and looked up with
    // length 1.
    buffer[first] = 0x1F600;
    int32_t in_hash = id_lookup(first, 1);
    EXPECT_GT(in_hash, null_cs);
    EXPECT_EQ(eq_type(in_hash), relax);
}

TEST_F(ExpandTest, CsnameWithoutEndcsnameIsAnError) {
    define(U"b", U"{x}");
    // The unexpandable \relax ends the name after a. It is put back after \endcsname has been
    // inserted, and the original \endcsname then lands in the \edef as an ordinary unexpandable
    // token.
    EXPECT_EQ(edef(U"\\csname a\\relax b\\endcsname"), "\\a \\relax b\\endcsname ");
    EXPECT_EQ(errors(), std::vector<std::string>{"! Missing \\endcsname inserted."});
}

TEST_F(ExpandTest, PrimitiveGivesThePrimitiveMeaningOfARedefinedName) {
    define(U"relax", U"{x}");
    // The unexpandable primitive is marked for whoever reads it next.
    feed(U"\\primitive\\relax");
    // The marker is delivered first and the name stays in the input; get_token then reads that
    // name without expanding the macro now called \relax.
    get_x_token();
    EXPECT_EQ(cur_cs, frozen_primitive);
    get_token();
    EXPECT_EQ(cur_cs, cs(U"relax"));
}

TEST_F(ExpandTest, UndefinedControlSequenceIsReportedAndDropped) {
    EXPECT_EQ(edef(U"a\\nosuchthing b"), "ab");
    EXPECT_EQ(errors(), std::vector<std::string>{"! Undefined control sequence."});
}

TEST_F(ExpandTest, NoexpandMakesAnExpandableTokenRelaxForOneReading) {
    define(U"b", U"{x}");
    feed(U"\\noexpand\\b\\b");
    get_x_token();
    EXPECT_EQ(cur_cmd, relax);
    // The flag in cur_chr tells this token from a real \relax, while cur_cs still names \b. The
    // second \b has no such mark and expands to x.
    EXPECT_EQ(cur_chr, no_expand_flag);
    EXPECT_EQ(cur_cs, cs(U"b"));
    get_x_token();
    EXPECT_EQ(cur_tok, letter_token + 'x');
}

TEST_F(ExpandTest, NestingTooDeepStopsTheRun) {
    // Each \csname expands tokens while it looks for its \endcsname and meets \a, which opens
    // another \csname inside the unfinished one. EXPECT_EXIT runs this in a child process, so the
    // exit does not end the test program.
    EXPECT_EXIT(
        {
            define(U"a", U"{\\csname\\a}");
            edef(U"\\a");
        },
        ::testing::ExitedWithCode(1), "expansion depth=10000");
}

TEST_F(ExpandTest, GetXOrProtectedStopsBeforeAProtectedMacro) {
    define(U"b", U"{x}");
    define(U"p", U"{y}");
    make_protected(U"p");
    feed(U"\\b\\p");
    get_x_or_protected();
    EXPECT_EQ(cur_tok, letter_token + 'x');
    get_x_or_protected();
    EXPECT_EQ(cur_cmd, call);
    EXPECT_EQ(cur_cs, cs(U"p"));
}

TEST_F(ExpandTest, ExpandKeepsTheScannerResults) {
    define(U"b", U"{x}");
    feed(U"\\b");
    // expand works on the token already in cur_cmd and cur_cs, so \b is fetched here without being
    // expanded.
    get_next();
    // A macro can be expanded in the middle of a number, for instance between hexadecimal digits
    // with radix 16, so expand must put these globals back. The values are arbitrary ones that a
    // reset would change.
    cur_val = 42;
    cur_val_level = dimen_val;
    radix = 16;
    cur_order = fill;
    link(backup_head) = 7;
    expand();
    EXPECT_EQ(cur_val, 42);
    EXPECT_EQ(cur_val_level, dimen_val);
    EXPECT_EQ(radix, 16);
    EXPECT_EQ(cur_order, fill);
    EXPECT_EQ(link(backup_head), 7);
    EXPECT_EQ(expand_depth_count, 0);
}

}  // namespace

namespace {

using namespace qx;

class MarkTest : public qxtest::ExpansionTest {
protected:
    // A stored token list (reference count node first) holding text.
    static int32_t stored_list(std::u32string_view text) {
        // scan_toks expects a braced list, so the braces are added here and callers pass bare
        // text. The list is returned at once because a later scan_toks, such as that of an \edef,
        // puts a new one in def_ref.
        std::u32string braced = U"{";
        braced += text;
        braced += U"}";
        feed(braced);
        cur_cs = 0;
        scan_toks(false, false);
        return def_ref;
    }
};

TEST_F(MarkTest, TopmarksZeroIsTopmarkAndOtherClassesAreEmptyUntilSet) {
    cur_mark[top_mark_code] = stored_list(U"t");
    cur_mark[bot_mark_code] = stored_list(U"b");
    // Six of the marks named would show seven values if all were set; four letters appear because
    // \firstmark has no list and class 7 has no element yet.
    EXPECT_EQ(edef(U"\\topmark\\topmarks0 \\botmark\\botmarks0 \\firstmark\\topmarks7 ."), "ttbb.");
    // A mark class with an element holds its own five lists.
    find_sa_element(sa_mark_root, 7, true);
    int32_t element = cur_ptr;
    info(element + 1) = stored_list(U"s");  // top mark of class 7
    EXPECT_EQ(edef(U"\\topmarks7\\firstmarks7."), "s.");
    EXPECT_EQ(errors(), std::vector<std::string>{});
}

TEST_F(MarkTest, BadRegisterNumberBecomesZero) {
    cur_mark[top_mark_code] = stored_list(U"t");
    // A number out of range is reported and replaced by 0, and class 0 is \topmark, so the text is
    // t rather than empty.
    EXPECT_EQ(edef(U"\\topmarks 40000 ."), "t.");
    EXPECT_EQ(errors(), std::vector<std::string>{"! Bad register code (40000)."});
    clear_output();
    EXPECT_EQ(edef(U"\\topmarks -1 ."), "t.");
    EXPECT_EQ(errors(), std::vector<std::string>{"! Bad register code (-1)."});
}

}  // namespace
