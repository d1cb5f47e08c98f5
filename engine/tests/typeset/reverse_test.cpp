// Reversed lists as the measurement of a line before a display uses them: the
// copy keeps exactly the nodes that carry width, and a reversed segment comes out
// in visual order with its markers exchanged and an edge node carrying its width.
#include <gtest/gtest.h>

#include <string>

#include "scan_driver.h"

namespace {

using namespace qx;

class ReverseTest : public qxtest::ScanTest {
protected:
    void SetUp() override {
        ScanTest::SetUp();
        assign(U"\\font\\x=cmr10 \\x");
        f_ = cur_font();
        // The measuring walk keeps a cell below everything it pushes.
        temp_ptr = get_avail();
        info(temp_ptr) = before;
        link(temp_ptr) = null_pointer;
        LR_ptr = temp_ptr;
        cur_dir = 0;
        link(temp_head) = null_pointer;
    }
    void TearDown() override {
        while (LR_ptr != null_pointer) pop_LR();
        flush_node_list(link(temp_head));
        link(temp_head) = null_pointer;
        cur_dir = 0;
        LR_problems = 0;
        ScanTest::TearDown();
    }
    // The list as text: characters as themselves, then one word per node:
    // M<subtype> math, K kern, G glue, E<subtype>:<width in pt> edge, B box (its
    // list's length), R rule, W whatsit.
    static std::string shape(int32_t p) {
        std::string s;
        for (; p != null_pointer; p = link(p)) {
            if (is_char_node(p)) {
                s += static_cast<char>(character(p));
                continue;
            }
            s += ' ';
            switch (type(p)) {
                case math_node:
                    s += "M" + std::to_string(subtype(p));
                    break;
                case kern_node:
                    s += "K";
                    break;
                case glue_node:
                    s += "G";
                    break;
                case edge_node:
                    s += "E" + std::to_string(subtype(p)) + ":" + std::to_string(width(p) / 65536);
                    break;
                case hlist_node:
                    s += "B" + std::to_string(nodes(list_ptr(p)).size());
                    break;
                case rule_node:
                    s += "R";
                    break;
                case whatsit_node:
                    s += "W";
                    break;
                default:
                    s += "?" + std::to_string(type(p));
                    break;
            }
            s += ' ';
        }
        return s;
    }
    int32_t marker(uint16_t subtype, double width = 0) {
        return new_math(pt(width), static_cast<small_number>(subtype));
    }
    int32_t f_ = 0;
};

TEST_F(ReverseTest, CopyKeepsOnlyWhatCarriesWidth) {
    const int32_t box = hpack(make_chars(f_, U"xy"), 0, additional);
    const int32_t lig = new_ligature(static_cast<internal_font_number>(f_), 'L', make_chars(f_, U"fi"));
    const int32_t special = get_node(write_node_size);
    type(special) = whatsit_node;
    subtype(special) = special_node;
    write_tokens(special) = get_avail();
    token_ref_count(write_tokens(special)) = null_pointer;
    const int32_t glue = make_glue(pt(3), pt(1));
    const int32_t line = make_list({make_chars(f_, U"ab"), make_penalty(50), glue, new_disc(), box, make_kern(pt(2)),
                                    lig, new_rule(), marker(begin_L_code), special, marker(end_L_code)});
    const int32_t spec_refs = glue_ref_count(glue_ptr(glue));
    const int32_t tail = make_kern(pt(7));
    just_copy(line, temp_head, tail);
    EXPECT_EQ(shape(link(temp_head)), "ab G  B0  K L R  M6  W  M7  K ");
    EXPECT_EQ(glue_ref_count(glue_ptr(glue)), spec_refs + 1);
    EXPECT_EQ(token_ref_count(write_tokens(special)), null_pointer + 1);
    // The copy measures like the line.
    const int32_t original = hpack(line, 0, additional);
    const int32_t copy = hpack(link(temp_head), 0, additional);
    EXPECT_EQ(width(copy), width(original) + pt(7));
    link(temp_head) = null_pointer;
    flush_node_list(copy);
    flush_node_list(original);
}

// Each row: the line after its begin marker \beginR (walked from the line itself,
// so just_reverse copies it first), the reversal, and the LR problems counted.
struct Reversal {
    const char* name;
    std::vector<std::pair<char, uint16_t>> rest;  // character, or 0 and a marker subtype
    const char* reversed;
    int32_t problems;
};

TEST_F(ReverseTest, SegmentsComeOutInVisualOrder) {
    const Reversal rows[] = {
        {"plain segment", {{'a', 0}, {'b', 0}, {0, end_R_code}, {'c', 0}}, "ba E0:4 c", 0},
        // A nested segment in the other direction keeps its order: its markers are
        // exchanged, so that a later reversal restores it.
        {"nested left-to-right",
         {{'a', 0}, {0, begin_L_code}, {'b', 0}, {0, end_L_code}, {'c', 0}, {0, end_R_code}, {'d', 0}},
         "c M6 b M7 a E0:4 d",
         0},
        // A nested segment in the same direction adds no markers: they become kerns.
        {"nested right-to-left",
         {{'a', 0}, {0, begin_R_code}, {'b', 0}, {0, end_R_code}, {'c', 0}, {0, end_R_code}},
         "c K b K a E0:4 ",
         0},
        {"unmatched end", {{'a', 0}, {0, end_L_code}, {'b', 0}, {0, end_R_code}}, "b K a E0:4 ", 1},
        {"never closed", {{'a', 0}, {'b', 0}}, "ba E0:0 ", 0},
    };
    for (const Reversal& row : rows) {
        SCOPED_TRACE(row.name);
        const int32_t begin = marker(begin_R_code, 1);
        int32_t tail = begin;
        for (const auto& [c, m] : row.rest) {
            link(tail) = c != 0 ? make_char(f_, c) : marker(m, m == end_R_code ? 4 : 0);
            tail = link(tail);
        }
        push_LR(begin);
        just_reverse(begin);
        EXPECT_EQ(shape(link(temp_head)), row.reversed);
        EXPECT_EQ(cur_dir, 1);
        EXPECT_EQ(LR_problems, row.problems);
        // The walk pops what the segment left open, down to its own cell.
        while (link(LR_ptr) != null_pointer) pop_LR();
        flush_node_list(link(temp_head));
        link(temp_head) = null_pointer;
        flush_node_list(begin);
        cur_dir = 0;
        LR_problems = 0;
    }
}

// Inside a copy the part already walked (the begin marker included) is dropped
// and the rest is reversed in place.
TEST_F(ReverseTest, ReversalInsideACopyTakesItOver) {
    const int32_t line = make_list({make_chars(f_, U"x"), marker(begin_R_code), make_chars(f_, U"ab"),
                                    marker(end_R_code, 2), make_chars(f_, U"y")});
    just_copy(line, temp_head, null_pointer);
    const int32_t begin = link(link(temp_head));
    ASSERT_EQ(type(begin), math_node);
    push_LR(begin);
    just_reverse(begin);
    EXPECT_EQ(shape(link(temp_head)), "ba E0:2 y");
    flush_node_list(line);
}

TEST(ReverseEdge, NewEdgeCarriesDirectionAndWidth) {
    qxtest::EngineSession session;
    const int32_t e = new_edge(1, 12345);
    EXPECT_EQ(type(e), edge_node);
    EXPECT_EQ(subtype(e), 1);
    EXPECT_EQ(width(e), 12345);
    EXPECT_EQ(edge_dist(e), 0);
    free_node(e, edge_node_size);
}

}  // namespace
