// Main control's own routines and the whatsits made by the extension commands:
// interword spacing, the mode phrases of "You can't use", the stream numbers of
// \write, \setlanguage and \setrandomseed.
#include <gtest/gtest.h>

#include <string>

#include "engine_fixture.h"
#include "xetex.h"

namespace {

using namespace qx;

class MainControlTest : public qxtest::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        cat_code('{') = left_brace_cat;
        cat_code('}') = right_brace_cat;
    }
    // Reads the command at the start of text and carries out the extension.
    static void extension(std::u32string_view text) {
        feed(text);
        get_x_token();
        ASSERT_EQ(cur_cmd, qx::extension);
        do_extension();
    }
    static int32_t spec(scaled w, scaled st, scaled sh) {
        int32_t p = new_spec(zero_glue);
        width(p) = w;
        stretch(p) = st;
        shrink(p) = sh;
        return p;
    }
};

TEST_F(MainControlTest, WriteStreamNumbers) {
    struct Case {
        std::u32string text;
        int32_t stream;
    } cases[] = {
        {U"\\write5{x}", 5},   {U"\\write-1{x}", 17}, {U"\\write16{x}", 16},
        {U"\\write99{x}", 16}, {U"\\write18{x}", 18}, {U"\\closeout-5", 17},
    };
    for (const Case& c : cases) {
        int32_t before = cur_list.tail;
        extension(c.text);
        ASSERT_NE(cur_list.tail, before);
        EXPECT_EQ(type(cur_list.tail), whatsit_node);
        EXPECT_EQ(write_stream(cur_list.tail), c.stream) << std::string(c.text.begin(), c.text.end());
        flush_node_list(cur_list.tail);
        cur_list.tail = before;
        link(before) = null_pointer;
    }
}

TEST_F(MainControlTest, ImmediateLeavesNothingInTheList) {
    int32_t before = cur_list.tail;
    extension(U"\\immediate\\write-1{logged}");
    EXPECT_EQ(cur_list.tail, before);
    EXPECT_EQ(link(before), null_pointer);
}

// (In horizontal modes the whatsit takes the hyphen minima through norm_min,
// which comes with paragraph building.)
TEST_F(MainControlTest, SetLanguageIsIllegalInVerticalMode) {
    cur_list.mode = vmode;
    int32_t before = cur_list.tail;
    clear_output();
    extension(U"\\setlanguage5 ");
    EXPECT_EQ(cur_list.tail, before);
    EXPECT_NE(terminal().find("You can't use `\\setlanguage' in vertical mode."), std::string::npos) << terminal();
}

// In horizontal mode \setlanguage makes the same language whatsit as a change of
// \language does, so display, copying and hyphenation know it.
TEST_F(MainControlTest, SetLanguageMakesALanguageWhatsit) {
    cur_list.mode = hmode;
    int_par(left_hyphen_min_code) = 2;
    int_par(right_hyphen_min_code) = 3;
    int32_t before = cur_list.tail;
    extension(U"\\setlanguage7 ");
    ASSERT_NE(cur_list.tail, before);
    const int32_t node = cur_list.tail;
    EXPECT_EQ(type(node), whatsit_node);
    EXPECT_EQ(subtype(node), language_node);
    EXPECT_EQ(what_lang(node), 7);
    EXPECT_EQ(what_lhm(node), 2);
    EXPECT_EQ(what_rhm(node), 3);
    EXPECT_EQ(clang(), 7);
    const int32_t copy = copy_node_list(node);
    EXPECT_EQ(subtype(copy), language_node);
    EXPECT_EQ(what_lang(copy), 7);
    flush_node_list(copy);
    flush_node_list(node);
    cur_list.tail = before;
    link(before) = null_pointer;
}

TEST_F(MainControlTest, SetRandomSeedTakesTheMagnitude) {
    extension(U"\\setrandomseed-7 ");
    EXPECT_EQ(random_seed, 7);
    extension(U"\\setrandomseed 12345 ");
    EXPECT_EQ(random_seed, 12345);
}

TEST_F(MainControlTest, YouCantNamesTheMode) {
    struct Case {
        int16_t mode;
        const char* phrase;
    } cases[] = {
        {vmode, "' in vertical mode"},           {hmode, "' in horizontal mode"},
        {mmode, "' in display math mode"},       {-vmode, "' in internal vertical mode"},
        {-hmode, "' in restricted horizontal mode"}, {-mmode, "' in math mode"},
        {0, "' in no mode"},
    };
    for (const Case& c : cases) {
        clear_output();
        cur_list.mode = c.mode;
        cur_cmd = hrule;
        cur_chr = 0;
        you_cant();
        capture_to_diagnostic(nullptr);
        EXPECT_NE(terminal().find(std::string("! You can't use `\\hrule") + c.phrase), std::string::npos)
            << terminal();
    }
    cur_list.mode = vmode;
}

TEST_F(MainControlTest, PrivilegedOnlyOutsideInternalModes) {
    cur_list.mode = vmode;
    EXPECT_TRUE(privileged());
    EXPECT_TRUE(its_all_over()) << "an empty page and list end the run";
    cur_list.mode = -vmode;
    clear_output();
    EXPECT_FALSE(privileged());
    EXPECT_NE(terminal().find("! You can't use `"), std::string::npos) << terminal();
    cur_list.mode = vmode;
}

// Interword glue for a space factor other than 1000: \xspaceskip from 2000 on,
// otherwise \spaceskip (or the font's glue) stretched by f/1000 and shrunk by
// 1000/f, with the extra space added from 2000 on.
TEST_F(MainControlTest, SpaceFactorScalesTheInterwordGlue) {
    cur_list.mode = hmode;
    eqtb[glue_base + space_skip_code].b32.s1 = spec(pt(3), pt(2), pt(1));
    struct Case {
        int32_t factor;
        bool xspace;  // with \xspaceskip set
        scaled w, st, sh;
        uint16_t subtype;
    } cases[] = {
        {999, true, pt(3), xn_over_d(pt(2), 999, 1000), xn_over_d(pt(1), 1000, 999), 0},
        {1999, true, pt(3), xn_over_d(pt(2), 1999, 1000), xn_over_d(pt(1), 1000, 1999), 0},
        {2000, false, pt(3), pt(4), pt(0.5), 0},  // the null font's extra space is 0
        {2000, true, pt(5), 0, 0, xspace_skip_code + 1},
    };
    for (const Case& c : cases) {
        eqtb[glue_base + xspace_skip_code].b32.s1 = c.xspace ? spec(pt(5), 0, 0) : zero_glue;
        space_factor() = c.factor;
        int32_t before = cur_list.tail;
        app_space();
        ASSERT_NE(cur_list.tail, before);
        int32_t g = cur_list.tail;
        EXPECT_EQ(type(g), glue_node);
        EXPECT_EQ(subtype(g), c.subtype) << c.factor;
        EXPECT_EQ(width(glue_ptr(g)), c.w) << c.factor;
        EXPECT_EQ(stretch(glue_ptr(g)), c.st) << c.factor;
        EXPECT_EQ(shrink(glue_ptr(g)), c.sh) << c.factor;
    }
    cur_list.mode = vmode;
}

}  // namespace
