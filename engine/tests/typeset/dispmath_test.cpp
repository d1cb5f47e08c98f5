// The parts of display math that the reference documents cannot reach before a
// paragraph can be broken: the measurement of the last line before a display
// (\predisplaysize) and display lines laid out with a paragraph's prototype box.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "scan_driver.h"

namespace {

using namespace qx;

class DisplayMathTest : public qxtest::ScanTest {
public:
    int32_t chars(std::u32string_view s) const { return make_chars(f_, s); }
    scaled wd(int32_t c) const { return char_width(f_, char_info(f_, c)); }
    scaled quad() const { return quad_; }

protected:
    void SetUp() override {
        ScanTest::SetUp();
        assign(U"\\font\\x=cmr10 \\x");
        f_ = cur_font();
        quad_ = param(quad_code, f_);
    }
    static int32_t marker(uint16_t subtype, scaled width = 0) {
        return new_math(width, static_cast<small_number>(subtype));
    }
    static int32_t leaders(scaled width) {
        const int32_t g = make_glue(width);
        subtype(g) = a_leaders;
        leader_ptr(g) = new_rule();
        return g;
    }
    int32_t f_ = 0;
    scaled quad_ = 0;
};

// One last line: how it is built and packed, and the width it gives.
struct LastLine {
    const char* name;
    std::function<int32_t(const DisplayMathTest&)> list;
    scaled pack_to;  // -1: natural width
    scaled shift;
    bool texxet;
    int32_t direction;  // the direction before the display, as init_display finds it
    std::function<scaled(const DisplayMathTest&)> expected;
};

class LastLineWidth : public DisplayMathTest {};

TEST_F(LastLineWidth, MeasuredUpToTheLastVisibleNode) {
    using T = const DisplayMathTest;
    const DisplayMathTest& self = *this;
    const LastLine rows[] = {
        {"characters, then glue and a penalty",
         [](T& t) {
             return make_list({t.chars(U"ab"), make_glue(pt(5)), make_penalty(10)});
         },
         -1, 0, false, 0, [](T& t) { return 2 * t.quad() + t.wd('a') + t.wd('b'); }},
        {"the line's shift counts", [](T& t) { return t.chars(U"a"); }, -1, pt(3), false, 0,
         [](T& t) { return 2 * t.quad() + t.wd('a') + pt(3); }},
        {"stretching glue of the line's order before visible material",
         [](T& t) {
             return make_list({t.chars(U"a"), make_glue(0, pt(1)), t.chars(U"b")});
         },
         pt(100), 0, false, 0, [](T&) { return max_dimen; }},
        {"stretching glue of a lower order",
         [](T& t) {
             return make_list({t.chars(U"a"), make_glue(pt(2), pt(1)), t.chars(U"b"), make_glue(0, pt(1), fil)});
         },
         pt(100), 0, false, 0, [](T& t) { return 2 * t.quad() + t.wd('a') + pt(2) + t.wd('b'); }},
        {"shrinking glue of the line's order",
         [](T& t) {
             return make_list({t.chars(U"a"), make_glue(pt(10), 0, normal, pt(5)), t.chars(U"b")});
         },
         pt(12), 0, false, 0, [](T&) { return max_dimen; }},
        {"stretching glue after the last visible node",
         [](T& t) {
             return make_list({t.chars(U"ab"), make_glue(0, pt(1))});
         },
         pt(100), 0, false, 0, [](T& t) { return 2 * t.quad() + t.wd('a') + t.wd('b'); }},
        {"leaders are visible",
         [](T& t) {
             return make_list({t.chars(U"a"), leaders(pt(5)), make_kern(pt(9))});
         },
         -1, 0, false, 0, [](T& t) { return 2 * t.quad() + t.wd('a') + pt(5); }},
        {"formula boundaries count their width",
         [](T& t) {
             return make_list({t.chars(U"a"), marker(before, pt(2)), t.chars(U"b"), marker(after, pt(2))});
         },
         -1, 0, false, 0, [](T& t) { return 2 * t.quad() + t.wd('a') + pt(2) + t.wd('b'); }},
        {"a direction marker without TeX--XeT",
         [](T& t) {
             return make_list({t.chars(U"a"), marker(begin_L_code), t.chars(U"b"), marker(end_L_code)});
         },
         -1, 0, false, 0, [](T&) { return max_dimen; }},
        // Walked in visual order, the glue inside the segment comes before "a".
        {"a right-to-left segment",
         [](T& t) {
             return make_list(
                 {marker(begin_R_code), t.chars(U"a"), make_glue(pt(50)), marker(end_R_code), make_glue(pt(7))});
         },
         -1, 0, true, 0, [](T& t) { return 2 * t.quad() + pt(50) + t.wd('a'); }},
        {"an unmatched \\endR",
         [](T& t) {
             return make_list({t.chars(U"a"), marker(end_R_code), t.chars(U"b")});
         },
         -1, 0, true, 0, [](T&) { return max_dimen; }},
        {"an unmatched \\endL after the last visible node",
         [](T& t) {
             return make_list({t.chars(U"a"), marker(end_L_code)});
         },
         -1, 0, true, 0, [](T&) { return max_dimen; }},
        // A right-to-left line ends visually at its left edge: only its shift and
        // the two quads remain.
        {"a right-to-left line",
         [](T& t) {
             return make_list({t.chars(U"a"), make_glue(pt(20))});
         },
         -1, pt(3), true, -1, [](T& t) { return 2 * t.quad() - pt(3); }},
    };
    for (const LastLine& row : rows) {
        SCOPED_TRACE(row.name);
        // Packed without TeX--XeT, which would turn unmatched markers into kerns.
        int_par(texxet_code) = 0;
        const int32_t list = row.list(self);
        just_box = row.pack_to < 0 ? hpack(list, 0, additional) : hpack(list, row.pack_to, exactly);
        int_par(texxet_code) = row.texxet ? 1 : 0;
        shift_amount(just_box) = row.shift;
        EXPECT_EQ(last_line_width(row.direction), row.expected(self));
        // The walk leaves no direction state and no working copy behind.
        EXPECT_EQ(LR_ptr, null_pointer);
        EXPECT_EQ(LR_problems, 0);
        EXPECT_EQ(cur_dir, 0);
        EXPECT_EQ(link(temp_head), null_pointer);
        flush_node_list(just_box);
        just_box = null_pointer;
    }
}

// Display lines for a known text direction span the display width between \beginM
// and \endM; the outer items place the material.
class AppDisplay : public DisplayMathTest {
protected:
    void SetUp() override {
        DisplayMathTest::SetUp();
        dimen_par(display_width_code) = pt(100);
        dimen_par(display_indent_code) = pt(5);
        prev_depth() = ignore_depth;
    }
    static int32_t display_box(scaled w, uint16_t kind = 2) {
        const int32_t r = new_rule();
        width(r) = w;
        height(r) = pt(1);
        depth(r) = 0;
        const int32_t b = hpack(r, 0, additional);
        subtype(b) = kind;
        return b;
    }
    // The line appended last, as text: box width and shift, then each item with its
    // width (glue with its stretch).
    static std::string last_line() {
        const int32_t b = cur_list.tail;
        std::string s = "w" + std::to_string(width(b) / 65536) + " s" + std::to_string(shift_amount(b) / 65536) + ":";
        for (int32_t p = list_ptr(b); p != null_pointer; p = link(p)) {
            switch (type(p)) {
                case math_node:
                    s += subtype(p) == begin_M_code ? " [" : " ]";
                    break;
                case kern_node:
                    s += " k" + std::to_string(width(p) / 65536);
                    break;
                case glue_node:
                    s += " g" + std::to_string(width(glue_ptr(p)) / 65536) + "+" +
                         std::to_string(stretch(glue_ptr(p)) / 65536);
                    break;
                case hlist_node:
                    s += " b" + std::to_string(width(p) / 65536);
                    break;
                default:
                    s += " ?";
                    break;
            }
        }
        return s;
    }
    // A prototype box as a paragraph leaves it: \leftskip 4pt plus 1pt, \rightskip zero.
    static int32_t prototype() {
        const int32_t left = make_glue(pt(4), pt(1));
        link(left) = new_kern(0);
        const int32_t j = new_null_box();
        width(j) = pt(100);
        shift_amount(j) = pt(2);
        list_ptr(j) = left;
        return j;
    }
};

TEST_F(AppDisplay, WithoutADirectionTheBoxIsShifted) {
    int_par(pre_display_direction_code) = 0;
    app_display(null_pointer, display_box(pt(30)), pt(10));
    EXPECT_EQ(last_line(), "w30 s15: ?");
}

TEST_F(AppDisplay, LeftToRightAndRightToLeft) {
    int_par(pre_display_direction_code) = 1;
    app_display(null_pointer, display_box(pt(30)), pt(10));
    EXPECT_EQ(last_line(), "w100 s5: [ k10 b30 k60 ]");
    int_par(pre_display_direction_code) = -1;
    app_display(null_pointer, display_box(pt(30)), pt(10));
    EXPECT_EQ(last_line(), "w100 s5: [ k60 b30 k10 ]");
}

// A display packed with its number is unpacked, and reversed for right-to-left.
TEST_F(AppDisplay, DisplayAndNumberTogether) {
    int_par(pre_display_direction_code) = -1;
    const int32_t number = display_box(pt(12));
    link(number) = new_kern(pt(10));
    link(link(number)) = display_box(pt(30));
    app_display(null_pointer, hpack(number, 0, additional), 0);
    EXPECT_EQ(last_line(), "w100 s5: [ k48 b30 k10 b12 k0 ]");
}

// With a prototype the line is a copy of the paragraph's last line: its \leftskip
// stays and a glue after \beginM cancels it, so the material lands where it would
// without one (indent 5pt + displacement 10pt).
TEST_F(AppDisplay, PrototypeSkipsAreCancelled) {
    int_par(pre_display_direction_code) = 1;
    const int32_t j = prototype();
    app_display(j, display_box(pt(30)), pt(10));
    EXPECT_EQ(last_line(), "w100 s2: g4+1 [ g9+-1 b30 k57 ]");
    flush_node_list(j);
}

}  // namespace
