// Dynamic memory: the allocators, reference counts, constructors, copying and releasing lists, badness.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "bare_engine.h"

namespace {

using namespace qx;

// Exercises dynamic memory from both sides: one-word nodes are taken downward from the static top,
// and larger nodes come from a ring of free blocks whose region grows upward. The early tests pin
// exact addresses and sizes, so they depend on memory as initialization left it, with a single
// free block of 1000 words just below lo_mem_max. Later tests build nodes, copy and release them,
// and compare reference counts and free totals before and after. Counts are stored relative to
// null_pointer, which itself stands for one reference. The badness table at the end needs no
// engine memory.
class MemoryTest : public qxtest::BareEngineTest {
protected:
    // Covers the variable-size blocks alone. One-word nodes show up in avail_length, so a test
    // that releases a mixed list has to look at both totals.
    static int32_t free_words() { return qxtest::free_var_words(); }
    static int32_t avail_length() { return qxtest::avail_length(); }
};

TEST_F(MemoryTest, OneWordNodesComeFromTheFreeListThenBelowTheStaticTop) {
    int32_t a = get_avail();
    EXPECT_EQ(a, hi_mem_stat_min - 1);
    EXPECT_EQ(hi_mem_min, a);
    EXPECT_EQ(link(a), null_pointer);
    int32_t b = get_avail();
    link(a) = b;
    // The chain goes back with its links unchanged, a before b, which is why the next two requests
    // return a and then b.
    flush_list(a);
    EXPECT_EQ(avail, a);
    EXPECT_EQ(get_avail(), a);
    EXPECT_EQ(get_avail(), b);
    EXPECT_EQ(avail, null_pointer);
    // Releasing an empty list must leave avail as it was.
    flush_list(null_pointer);
    EXPECT_EQ(avail, null_pointer);
}

// With hi_mem_min one word above lo_mem_max, another one-word node would lower it onto lo_mem_max,
// and the two regions may not share a word.
TEST_F(MemoryTest, OneWordRegionMeetingTheVariableRegionOverflows) {
    EXPECT_EXIT(
        {
            job_name = 1;
            hi_mem_min = lo_mem_max + 1;
            get_avail();
        },
        ::testing::ExitedWithCode(1), "TeX capacity exceeded, sorry \\[main memory size=5000000\\]");
}

// Taking the sole block whole would leave rover with no ring to point into, so an exact fit is
// accepted only when another block remains.
TEST_F(MemoryTest, TheLastBlockOfTheRingIsNeverHandedOutWhole) {
    ASSERT_EQ(rover, initex_rover);
    ASSERT_EQ(node_size(rover), 1000);
    int32_t p = get_node(1000);
    // The region grew by 1000 words, and the new block (not alone any more) was taken.
    EXPECT_EQ(lo_mem_max, initex_lo_mem_max + 1000);
    // The new block starts at the old lo_mem_max, and the word that marks the end of the region
    // moves up with lo_mem_max.
    EXPECT_EQ(p, initex_lo_mem_max);
    EXPECT_EQ(link(p), null_pointer);
    EXPECT_EQ(node_size(initex_rover), 1000);
}

// A remainder needs at least two words to hold the fields of a free block. Taking 999 of 1000
// would leave one, so the block is passed over.
TEST_F(MemoryTest, ABlockOneWordTooLargeIsNotSplit) {
    int32_t p = get_node(999);
    // 1000 words would leave a one-word remainder: the search grows the region, merges
    // the old block with the new one and takes the top of the merged block.
    EXPECT_EQ(lo_mem_max, initex_lo_mem_max + 1000);
    // The merged block has 2000 words and ends at initex_lo_mem_max + 1000. Taking 999 from its
    // top starts the node at initex_lo_mem_max + 1 and leaves 1001.
    EXPECT_EQ(p, initex_lo_mem_max + 1);
    EXPECT_EQ(node_size(initex_rover), 1001);
}

TEST_F(MemoryTest, NearTheOneWordRegionTheGrowthIsHalfTheGapPlusOne) {
    // A gap of 100 gives a growth of 100 / 2 + 1 = 51 words. Merged with the old 1000 they make
    // 1051, enough for the request without growing again.
    hi_mem_min = lo_mem_max + 100;
    get_node(1000);
    EXPECT_EQ(lo_mem_max, initex_lo_mem_max + 1 + 50);
}

TEST_F(MemoryTest, AllocationsAreStampedAndMergingRequestAllocatesNothing) {
    line = 42;
    cur_input.synctex_tag = 7;
    // The kern is allocated first, so it sits above a, b and c and later bounds the merged block
    // from above.
    int32_t k = new_kern(pt(1));
    EXPECT_EQ(synctex_tag_field(k, medium_node_size), 7);
    EXPECT_EQ(synctex_line_field(k, medium_node_size), 42);

    int32_t a = get_node(10);
    int32_t b = get_node(10);
    int32_t c = get_node(10);
    // Nodes are cut from the top of the free block, so successive requests run downward. The merge
    // check below relies on these three being adjacent.
    ASSERT_EQ(b, c + 10);
    ASSERT_EQ(a, b + 10);
    int32_t before = free_words();
    free_node(c, 10);
    free_node(b, 10);
    free_node(a, 10);
    // This huge size is a request to merge neighbouring free blocks; max_halfword is its normal
    // answer, not an address. The free total therefore rises only by the 3 * 10 words just
    // released.
    EXPECT_EQ(get_node(0x40000000), max_halfword);
    EXPECT_EQ(free_words(), before + 30);
    // The block below them absorbed all three, up to the kern that is still in use.
    EXPECT_EQ(rlink(rover), rover);
    EXPECT_EQ(rover + node_size(rover), k);
}

TEST_F(MemoryTest, GlueReferenceCounts) {
    int32_t spec = new_spec(fil_glue);
    EXPECT_EQ(glue_ref_count(spec), null_pointer);
    EXPECT_EQ(stretch_order(spec), fil);
    EXPECT_EQ(stretch(spec), unity);
    // An offset of 2 means three references: two deletions lower the count to null_pointer, and
    // the third frees the node.
    glue_ref_count(spec) = null_pointer + 2;
    delete_glue_ref(spec);
    EXPECT_EQ(glue_ref_count(spec), null_pointer + 1);
    delete_glue_ref(spec);
    delete_glue_ref(spec);
    EXPECT_EQ(link(spec), empty_flag);  // freed
    // Freeing does not merge with neighbours; that waits for a later get_node, so the size is
    // still that of the specification alone.
    EXPECT_EQ(node_size(spec), glue_spec_size);

    int32_t zero_refs = glue_ref_count(zero_glue);
    // Parameter glue shares the parameter's specification and adds a reference to it, whereas
    // new_skip_param below makes a private copy, left in temp_ptr for the caller to adjust.
    int32_t g = new_param_glue(baseline_skip_code);
    EXPECT_EQ(subtype(g), baseline_skip_code + 1);
    EXPECT_EQ(glue_ptr(g), zero_glue);
    EXPECT_EQ(glue_ref_count(zero_glue), zero_refs + 1);
    int32_t s = new_skip_param(top_skip_code);
    EXPECT_EQ(glue_ptr(s), temp_ptr);
    EXPECT_EQ(glue_ref_count(temp_ptr), null_pointer);
    EXPECT_EQ(subtype(s), top_skip_code + 1);
}

TEST_F(MemoryTest, Constructors) {
    int32_t r = new_rule();
    EXPECT_EQ(type(r), rule_node);
    EXPECT_EQ(width(r), null_flag);
    // The same value as null_flag, written out to pin the number that marks a running dimension.
    EXPECT_EQ(height(r), -0x40000000);
    EXPECT_EQ(depth(r), null_flag);
    int32_t b = new_null_box();
    EXPECT_EQ(type(b), hlist_node);
    EXPECT_EQ(list_ptr(b), null_pointer);
    EXPECT_EQ(glue_set(b), 0.0);
    int32_t l = new_ligature(3, 'f', null_pointer);
    EXPECT_EQ(type(l), ligature_node);
    EXPECT_EQ(font(lig_char(l)), 3);
    EXPECT_EQ(character(lig_char(l)), 'f');
    int32_t m = new_math(pt(2), after);
    EXPECT_EQ(subtype(m), after);
    EXPECT_EQ(width(m), pt(2));
    EXPECT_EQ(penalty(new_penalty(-10000)), -10000);
}

// Finds the node before the second argument. A null second argument asks for the last node, and a
// node that is not in the list gives null.
TEST_F(MemoryTest, PrevRightmost) {
    int32_t a = new_penalty(1), b = new_penalty(2), c = new_penalty(3);
    link(a) = b;
    link(b) = c;
    EXPECT_EQ(prev_rightmost(a, c), b);
    EXPECT_EQ(prev_rightmost(a, null_pointer), c);
    EXPECT_EQ(prev_rightmost(a, new_penalty(4)), null_pointer);
    EXPECT_EQ(prev_rightmost(null_pointer, a), null_pointer);
}

TEST_F(MemoryTest, CopyingAndReleasingAListKeepsSharedPartsCounted) {
    // A box holding characters, glue with a fresh specification, a discretionary, a
    // ligature, a mark, a kern and a native word with its glyph block.
    int32_t box = new_null_box();
    int32_t spec = new_spec(zero_glue);
    width(spec) = pt(3);
    int32_t glue = new_glue(spec);
    // new_glue added a reference for the node. Resetting the count makes that node the sole owner,
    // so that releasing the original box can free the specification.
    glue_ref_count(spec) = null_pointer;
    int32_t disc = new_disc();
    pre_break(disc) = chr('-');
    post_break(disc) = chr('b');
    int32_t lig = new_ligature(0, 'F', chr('f'));
    link(lig_ptr(lig)) = chr('i');
    int32_t mark = get_node(small_node_size);
    type(mark) = mark_node;
    subtype(mark) = 0;
    int32_t toks = get_avail();  // reference count node
    token_ref_count(toks) = null_pointer;
    link(toks) = get_avail();
    mark_ptr(mark) = toks;
    mark_class(mark) = 0;
    const int32_t units = 300 * 4;  // several hundred words of text
    int32_t words = native_word_size(units);
    int32_t native = get_node(words);
    type(native) = whatsit_node;
    subtype(native) = native_word_node;
    native_size(native) = static_cast<uint16_t>(words);
    native_length(native) = units;
    for (int32_t k = 0; k < units; ++k) native_text_units(native)[k] = static_cast<UTF16_code>('a' + k % 26);
    // Three glyphs at ten bytes each account for the 30 bytes allocated next, outside the node
    // itself. The fill pattern lets the copy be compared byte by byte.
    native_glyph_count(native) = 3;
    void* glyphs = new_glyph_info(30);
    std::memset(glyphs, 0x5A, 30);
    native_glyph_info_ptr(native) = glyphs;
    int32_t kern = new_kern(pt(1));

    int32_t chars = chr('x');
    link(chars) = glue;
    link(glue) = disc;
    link(disc) = lig;
    link(lig) = mark;
    link(mark) = native;
    link(native) = kern;
    list_ptr(box) = chars;
    width(box) = pt(100);

    int32_t copy = copy_node_list(box);
    ASSERT_NE(copy, box);
    EXPECT_EQ(link(copy), null_pointer);
    EXPECT_EQ(width(copy), pt(100));
    int32_t c = list_ptr(copy);
    ASSERT_NE(c, chars);
    EXPECT_EQ(character(c), 'x');
    int32_t cglue = link(c);
    EXPECT_EQ(glue_ptr(cglue), spec);
    // The specification is shared, not duplicated: the copy holds the same pointer and one more
    // reference. The mark's token list is treated alike.
    EXPECT_EQ(glue_ref_count(spec), null_pointer + 1);
    int32_t cdisc = link(cglue);
    EXPECT_NE(pre_break(cdisc), pre_break(disc));
    EXPECT_EQ(character(post_break(cdisc)), 'b');
    int32_t clig = link(cdisc);
    EXPECT_EQ(character(link(lig_ptr(clig))), 'i');
    int32_t cmark = link(clig);
    EXPECT_EQ(mark_ptr(cmark), toks);
    EXPECT_EQ(token_ref_count(toks), null_pointer + 1);
    int32_t cnative = link(cmark);
    EXPECT_EQ(native_length(cnative), units);
    EXPECT_EQ(native_text_units(cnative)[units - 1], native_text_units(native)[units - 1]);
    ASSERT_NE(native_glyph_info_ptr(cnative), nullptr);
    // The glyph block must be duplicated, because each native word releases its own; a shared
    // pointer would be freed twice.
    EXPECT_NE(native_glyph_info_ptr(cnative), glyphs);
    EXPECT_EQ(std::memcmp(native_glyph_info_ptr(cnative), glyphs, 30), 0);
    EXPECT_EQ(native_glyph_count(cnative), 3);
    EXPECT_EQ(width(link(cnative)), pt(1));
    EXPECT_EQ(link(link(cnative)), null_pointer);

    // Releasing the copy gives back its own nodes and one reference to each shared part.
    int32_t free_before = free_words();
    int32_t avail_before = avail_length();
    flush_node_list(copy);
    EXPECT_EQ(glue_ref_count(spec), null_pointer);
    EXPECT_EQ(token_ref_count(toks), null_pointer);
    // Glue and kern are the two medium nodes; discretionary, ligature and mark are the three small
    // ones. The specification is missing from the sum because the original still holds it.
    EXPECT_EQ(free_words() - free_before, box_node_size + medium_node_size * 2 + small_node_size * 3 + words);
    EXPECT_EQ(avail_length() - avail_before, 5);  // x, -, b, f, i
    EXPECT_EQ(link(copy), empty_flag);

    // Releasing the original frees the shared parts too.
    flush_node_list(box);
    EXPECT_EQ(link(spec), empty_flag);
    // Measured from before the first release: five characters from the copy, five from the
    // original, then the token list's count node and its one token.
    EXPECT_EQ(avail_length() - avail_before, 5 + 5 + 2);  // characters, then the mark's tokens
}

// The text in parentheses tells which routine met the node. A style node is a genuine type, but
// copy_node_list does not accept it.
TEST_F(MemoryTest, UnknownNodesStopTheRun) {
    struct Case {
        uint16_t type, subtype;
        bool copy;
        const char* code;
    };
    const Case cases[] = {{99, 0, false, "flushing"},
                          {whatsit_node, 77, false, "ext3"},
                          {style_node, 0, true, "copying"},
                          {whatsit_node, 77, true, "ext2"}};
    for (const Case& c : cases) {
        // The statement runs in a child process, so the loop goes on after each fatal stop.
        EXPECT_EXIT(
            {
                job_name = 1;
                int32_t p = get_node(medium_node_size);
                type(p) = c.type;
                subtype(p) = c.subtype;
                if (c.copy) copy_node_list(p);
                else flush_node_list(p);
            },
            ::testing::ExitedWithCode(1), std::string("This can't happen \\(") + c.code + "\\)");
    }
}

TEST(Badness, Table) {
    struct Case {
        scaled t, s;
        int32_t b;
    };
    // The ratio is scaled by 297 and cubed: for 65536/131072 it is 148, and (148^3 + 2^17) / 2^18
    // gives 12. The value 7230584 is the largest whose product with 297 fits in 31 bits, so
    // 7230585 takes another path. There a stretch of 1663496 is too small to be divided by 297
    // first, and the result is infinitely bad.
    const Case cases[] = {{0, 0, 0},           {100, 0, 10000},        {100, -5, 10000},
                          {1, 1, 100},         {7230584, 7230584, 100}, {65536, 65536, 100},
                          {65536, 131072, 12}, {131072, 65536, 800},    {5 * 65536, 65536, 10000},
                          {7230585, 1663496, 10000}, {7230585, 7230585, 100}};
    for (const Case& c : cases) EXPECT_EQ(badness(c.t, c.s), c.b) << c.t << "/" << c.s;
    // Where t*297/s exceeds 1290 the answer is infinitely bad.
    EXPECT_EQ(badness(1291, 297), 10000);
    // A ratio of exactly 1290 still goes through the cube and gives 8189.
    EXPECT_LT(badness(1290, 297), 10000);
}

}  // namespace
