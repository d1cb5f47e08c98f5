// The searches for the character that protrudes into a margin: discardable and
// empty material is passed over, boxes are entered, and the search stops at the
// end of the outermost list.
#include <gtest/gtest.h>

#include "scan_driver.h"

namespace {

using namespace qx;

class ProtcharTest : public qxtest::ScanTest {
protected:
    void SetUp() override {
        ScanTest::SetUp();
        assign(U"\\font\\x=cmr10 \\x");
        f_ = cur_font();
    }
    static int32_t empty_box() { return new_null_box(); }
    static int32_t box_of(int32_t list) {
        const int32_t b = new_null_box();
        list_ptr(b) = list;
        width(b) = pt(5);
        return b;
    }
    int32_t f_ = 0;
};

TEST_F(ProtcharTest, LeftSearchSkipsEmptyMaterialAndEntersBoxes) {
    const int32_t a = make_char(f_, 'A');
    // The \parindent box, a zero kern, a penalty and an empty discretionary go by.
    const int32_t l = make_list({empty_box(), make_kern(0), make_penalty(50), new_disc(), a, make_chars(f_, U"b")});
    EXPECT_EQ(find_protchar_left(l, false), a);

    const int32_t x = make_char(f_, 'X');
    const int32_t inner = box_of(make_list({make_kern(0, explicit_kern), x}));
    EXPECT_EQ(find_protchar_left(make_list({inner, make_chars(f_, U"y")}), false), x);

    // An explicit kern with a width protrudes nothing but stops the search.
    const int32_t k = make_kern(pt(2), explicit_kern);
    EXPECT_EQ(find_protchar_left(make_list({k, make_chars(f_, U"z")}), false), k);

    // With d, discardable items at the start of a line go first (glue here).
    const int32_t c = make_char(f_, 'c');
    EXPECT_EQ(find_protchar_left(make_list({make_glue(pt(3)), make_glue(pt(1)), c}), true), c);
    const int32_t g = make_glue(pt(3));
    EXPECT_EQ(find_protchar_left(make_list({g, make_chars(f_, U"c")}), false), g);

    // Nothing but skippable nodes: the search ends at the last one.
    const int32_t last = make_penalty(0);
    EXPECT_EQ(find_protchar_left(make_list({make_penalty(10), last}), false), last);
}

TEST_F(ProtcharTest, RightSearchWalksBackwardsThroughBoxes) {
    EXPECT_EQ(find_protchar_right(make_chars(f_, U"a"), null_pointer), null_pointer);

    const int32_t b = make_char(f_, 'b');
    const int32_t end = make_penalty(0);
    const int32_t l = make_list({make_chars(f_, U"a"), b, make_kern(0), new_disc(), end});
    EXPECT_EQ(find_protchar_right(l, end), b);

    const int32_t y = make_char(f_, 'y');
    const int32_t box = box_of(make_list({make_chars(f_, U"x"), y, make_penalty(5)}));
    const int32_t tail = make_kern(0);
    EXPECT_EQ(find_protchar_right(make_list({make_chars(f_, U"w"), box, tail}), tail), y);

    // A list of skippable nodes only: the search stops at its first node.
    const int32_t first = make_penalty(1);
    const int32_t second = make_penalty(2);
    EXPECT_EQ(find_protchar_right(make_list({first, second}), second), first);
}

}  // namespace
