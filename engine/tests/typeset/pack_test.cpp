// Packaging judged at its edges: empty and infinitely stretchable lists, shrink
// within \hfuzz, the badness thresholds, the depth limit of vboxes, interline
// glue, material migrating out of hboxes, and unboxing lists with margin kerns.
#include <gtest/gtest.h>

#include <string>

#include "scan_driver.h"

namespace {

using namespace qx;

class PackTest : public qxtest::ScanTest {
protected:
    void SetUp() override {
        ScanTest::SetUp();
        assign(U"\\font\\x=cmr10 \\x");
        f_ = cur_font();
    }
    // Whatever packaging reported on the terminal and in the log so far.
    std::string reports() const { return terminal() + log(); }
    static int32_t make_box(scaled h, scaled d, scaled w) {
        int32_t b = new_null_box();
        height(b) = h;
        depth(b) = d;
        width(b) = w;
        return b;
    }
    int32_t f_ = 0;
};

TEST_F(PackTest, AnEmptyListIsNeverJudged) {
    const int32_t b = hpack(null_pointer, pt(10), exactly);
    EXPECT_EQ(glue_sign(b), normal);
    EXPECT_EQ(glue_set(b), 0.0);
    EXPECT_EQ(width(b), pt(10));
    EXPECT_EQ(last_badness, 0);
    const int32_t v = vpackage(null_pointer, -pt(3), exactly, max_dimen);
    EXPECT_EQ(glue_sign(v), normal);
    EXPECT_EQ(reports().find("full"), std::string::npos) << reports();
    flush_node_list(b);
    flush_node_list(v);
}

TEST_F(PackTest, InfiniteStretchIsNeverUnderfull) {
    int_par(hbadness_code) = -1;
    const int32_t b = hpack(make_list({make_chars(f_, U"a"), make_glue(0, unity, fil)}), pt(100), exactly);
    EXPECT_EQ(glue_order(b), fil);
    EXPECT_EQ(glue_sign(b), stretching);
    EXPECT_EQ(last_badness, 0);
    EXPECT_EQ(reports().find("Underfull"), std::string::npos) << reports();
    flush_node_list(b);
}

// Shrink exceeded by less than \hfuzz with \hbadness at least 100: no report and no
// rule, but the box counts as overfull.
TEST_F(PackTest, OverfullWithinTheFuzzIsSilent) {
    dimen_par(hfuzz_code) = pt(10);
    int_par(hbadness_code) = 100;
    dimen_par(overfull_rule_code) = pt(5);
    const int32_t list = make_list({make_chars(f_, U"a"), make_glue(pt(2), 0, normal, pt(1)), make_chars(f_, U"b")});
    const int32_t natural = hpack(copy_node_list(list), 0, additional);
    const int32_t b = hpack(list, width(natural) - pt(3), exactly);
    EXPECT_EQ(last_badness, 1000000);
    EXPECT_EQ(glue_set(b), 1.0);
    EXPECT_EQ(nodes(list_ptr(b)).size(), 3u) << "no overfull rule";
    EXPECT_EQ(reports().find("Overfull"), std::string::npos) << reports();
    flush_node_list(natural);
    flush_node_list(b);
}

// A badness equal to \hbadness passes; above it, 100 and below is "Loose", more is
// "Underfull".
TEST_F(PackTest, BadnessThresholds) {
    struct Case {
        scaled excess;                   // over a stretch of 10pt
        int32_t hbadness_below_badness;  // 0: \hbadness = badness, 1: one less
        const char* report;
    } cases[] = {
        {pt(10), 0, nullptr},
        {pt(10), 1, "Loose \\hbox (badness 100)"},
        {pt(12), 1, "Underfull \\hbox (badness 172)"},
        {pt(5), 1, "Loose \\hbox (badness 12)"},
    };
    for (const Case& c : cases) {
        clear_output();
        const int32_t list = make_list({make_chars(f_, U"a"), make_glue(0, pt(10))});
        const int32_t natural = hpack(copy_node_list(list), 0, additional);
        int_par(hbadness_code) = badness(c.excess, pt(10)) - c.hbadness_below_badness;
        const int32_t b = hpack(list, width(natural) + c.excess, exactly);
        EXPECT_EQ(last_badness, badness(c.excess, pt(10)));
        if (c.report == nullptr) EXPECT_EQ(reports().find("\\hbox (badness"), std::string::npos) << reports();
        else EXPECT_NE(reports().find(c.report), std::string::npos) << reports();
        flush_node_list(natural);
        flush_node_list(b);
    }
}

// Depth beyond the limit moves into the height.
TEST_F(PackTest, VboxDepthLimit) {
    const int32_t v = vpackage(make_list({make_box(pt(4), pt(5), pt(1))}), 0, additional, pt(2));
    EXPECT_EQ(depth(v), pt(2));
    EXPECT_EQ(height(v), pt(7));
    flush_node_list(v);
}

TEST_F(PackTest, InterlineGlue) {
    cur_list.mode = -vmode;
    assign(U"\\baselineskip=12pt \\lineskip=1pt \\lineskiplimit=0pt ");
    prev_depth() = ignore_depth;
    append_to_vlist(make_box(pt(4), pt(2), 0));
    EXPECT_EQ(link(cur_list.head), cur_list.tail) << "no glue after \\prevdepth=-1000pt";
    EXPECT_EQ(prev_depth(), pt(2));
    append_to_vlist(make_box(pt(7), pt(1), 0));
    std::vector<int32_t> list = nodes(link(cur_list.head));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(type(list[1]), glue_node);
    EXPECT_EQ(subtype(list[1]), baseline_skip_code + 1);
    EXPECT_EQ(width(glue_ptr(list[1])), pt(3));
    // Upwards, the roles of height and depth swap.
    int_par(xetex_upwards_code) = 1;
    append_to_vlist(make_box(pt(20), pt(2), 0));
    EXPECT_EQ(prev_depth(), pt(20));
    list = nodes(link(cur_list.head));
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(width(glue_ptr(list[3])), pt(12) - pt(1) - pt(2));
    const int32_t v = vpackage(null_pointer, 0, additional, max_dimen);
    EXPECT_EQ(subtype(v), 1) << "vboxes made upwards are marked";
    int_par(xetex_upwards_code) = 0;
    flush_node_list(v);
}

// Insertions, marks and \vadjust material leave an hbox for the caller's lists;
// \vadjust pre material goes to its own list.
TEST_F(PackTest, MaterialMigratesOutOfHboxes) {
    const int32_t mark = get_node(small_node_size);
    type(mark) = mark_node;
    subtype(mark) = 0;
    mark_ptr(mark) = get_avail();
    mark_class(mark) = 0;
    auto adjust = [](uint16_t pre, int32_t material) {
        const int32_t a = get_node(small_node_size);
        type(a) = adjust_node;
        subtype(a) = pre;
        adjust_ptr(a) = material;
        return a;
    };
    const int32_t post = make_box(pt(1), 0, 0);
    const int32_t pre = make_box(pt(2), 0, 0);
    const int32_t list =
        make_list({make_chars(f_, U"a"), mark, adjust(0, post), adjust(1, pre), make_chars(f_, U"b")});
    adjust_tail = adjust_head;
    pre_adjust_tail = pre_adjust_head;
    const int32_t b = hpack(list, 0, additional);
    EXPECT_EQ(nodes(list_ptr(b)).size(), 2u);
    EXPECT_EQ(nodes(link(adjust_head)), (std::vector<int32_t>{mark, post}));
    EXPECT_EQ(adjust_tail, post);
    EXPECT_EQ(nodes(link(pre_adjust_head)), (std::vector<int32_t>{pre}));
    EXPECT_EQ(pre_adjust_tail, pre);
    flush_node_list(link(adjust_head));
    flush_node_list(link(pre_adjust_head));
    link(adjust_head) = link(pre_adjust_head) = null_pointer;
    adjust_tail = pre_adjust_tail = null_pointer;
    flush_node_list(b);

    // Pre material with nowhere to go is an internal error.
    EXPECT_EXIT(
        {
            history = spotless;
            adjust_tail = adjust_head;
            hpack(adjust(1, make_box(0, 0, 0)), 0, additional);
        },
        ::testing::ExitedWithCode(1), "pre vadjust");
}

// Unboxing drops the margin kerns of the list (they belong to the lines they were
// made for); the copied box keeps them. A margin kern ending the list leaves the
// tail on the node before it.
TEST_F(PackTest, UnboxingDropsMarginKerns) {
    cur_list.mode = -hmode;
    const int32_t a = make_chars(f_, U"a");
    box_reg(1) = hpack(make_list({a, new_margin_kern(pt(1), null_pointer, 0), new_margin_kern(pt(2), null_pointer, 1),
                                  make_chars(f_, U"b"), new_margin_kern(pt(3), null_pointer, 1)}),
                       0, additional);
    input(U"1");
    cur_chr = copy_code;
    unpackage();
    rest();
    std::vector<int32_t> list = nodes(link(cur_list.head));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_TRUE(is_char_node(list[0]));
    EXPECT_EQ(type(list[1]), margin_kern_node) << "the kern right after a dropped one stays";
    EXPECT_EQ(width(list[1]), pt(2));
    EXPECT_TRUE(is_char_node(list[2]));
    EXPECT_EQ(cur_list.tail, list[2]);
    EXPECT_EQ(nodes(list_ptr(box_reg(1))).size(), 5u) << "the box keeps its margin kerns";
}

}  // namespace
