// The node and memory-word accessors must touch exactly the bytes the engine's
// layout gives each field: the format file, the font layer and the XDV writer all
// read these words by position. Each row writes one field of a node at a known
// place in a small private mem and finds which bytes changed.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "xetex.h"

namespace {

using namespace qx;

// The place of a field, counted in 8-byte memory words from the node and in bytes within the word.
// A span may run on past its first word, as size is not limited to it.
struct Span {
    int word;   // word offset from the node
    int byte;   // first byte within the word
    int size;   // bytes
    bool operator==(const Span&) const = default;
};

// Found by the test framework through argument-dependent lookup, so a failed row prints both
// places readably instead of as raw bytes.
void PrintTo(const Span& s, std::ostream* os) { *os << "{word " << s.word << ", byte " << s.byte << ", size " << s.size << "}"; }

// Replaces the engine's global mem with a small array while it lives, because the field accessors
// index through mem. The destructor puts the old pointer back, so the object must outlive every
// write made through it.
class ScratchMem {
public:
    // Eight words lie in front of the node, so a write that lands too low is still inside the
    // array and shows as a negative word offset.
    static constexpr int32_t node = 8;
    ScratchMem() : words_(32) {
        saved_ = mem;
        mem = words_.data();
    }
    ~ScratchMem() { mem = saved_; }
    // Runs write on a zeroed mem and returns the span of bytes it changed.
    Span changed_by(const std::function<void(int32_t)>& write) {
        // Clearing before each write makes every non-zero byte a trace of that write alone, so one
        // object serves all the rows.
        std::memset(words_.data(), 0, words_.size() * sizeof(memory_word));
        write(node);
        const auto* bytes = reinterpret_cast<const unsigned char*>(words_.data());
        int lo = -1, hi = -1;
        for (int i = 0; i < static_cast<int>(words_.size() * 8); ++i) {
            if (bytes[i] != 0) {
                // Only the first and last non-zero bytes count: two separate stores would appear
                // as one wide span, and so fail the size comparison.
                if (lo < 0) lo = i;
                hi = i;
            }
        }
        // Nothing was changed; no row expects this value, so a write without effect fails.
        if (lo < 0) return {-1, -1, 0};
        // For link the changed bytes are 68 to 71. That gives word 68 / 8 - 8 = 0, byte 68 % 8 = 4
        // and size 71 - 68 + 1 = 4.
        return {lo / 8 - node, lo % 8, hi - lo + 1};
    }

private:
    std::vector<memory_word> words_;
    memory_word* saved_;
};

struct FieldCase {
    const char* name;
    // A zero byte at either end of the value would make the field look shorter or shifted.
    std::function<void(int32_t)> write;  // writes a value with every byte non-zero
    Span where;
};

// No byte of these is zero. The glue_set row uses -1.0e-300 for the same reason: 1.0 has six zero
// bytes and would show up as a field of two bytes.
constexpr int32_t all32 = 0x01020304;
constexpr uint16_t all16 = 0x0102;

TEST(EngineLayout, NodeFieldsSitWhereTheLayoutPutsThem) {
    // Different kinds of node reuse the same words, so equal places in several rows are intended:
    // width, penalty and mark_ptr all lie at word 1, byte 4. The synctex accessors also take the
    // node size, because their word depends on it: 7 for a box, 4 for a rule, 2 for a kern. A new
    // field needs a row whose value has no zero bytes.
    const std::vector<FieldCase> cases = {
        // common word
        {"link", [](int32_t p) { link(p) = all32; }, {0, 4, 4}},
        {"info", [](int32_t p) { info(p) = all32; }, {0, 0, 4}},
        {"type", [](int32_t p) { type(p) = all16; }, {0, 2, 2}},
        {"subtype", [](int32_t p) { subtype(p) = all16; }, {0, 0, 2}},
        {"character", [](int32_t p) { character(p) = all16; }, {0, 0, 2}},
        {"font", [](int32_t p) { font(p) = all16; }, {0, 2, 2}},
        // boxes
        {"width", [](int32_t p) { width(p) = all32; }, {1, 4, 4}},
        {"depth", [](int32_t p) { depth(p) = all32; }, {2, 4, 4}},
        {"height", [](int32_t p) { height(p) = all32; }, {3, 4, 4}},
        {"shift_amount", [](int32_t p) { shift_amount(p) = all32; }, {4, 4, 4}},
        {"list_ptr", [](int32_t p) { list_ptr(p) = all32; }, {5, 4, 4}},
        {"glue_order", [](int32_t p) { glue_order(p) = all16; }, {5, 0, 2}},
        {"glue_sign", [](int32_t p) { glue_sign(p) = all16; }, {5, 2, 2}},
        {"glue_set", [](int32_t p) { glue_set(p) = -1.0e-300; }, {6, 0, 8}},
        {"synctex tag of a box", [](int32_t p) { synctex_tag_field(p, box_node_size) = all32; }, {7, 0, 4}},
        {"synctex line of a box", [](int32_t p) { synctex_line_field(p, box_node_size) = all32; }, {7, 4, 4}},
        {"synctex line of a rule", [](int32_t p) { synctex_line_field(p, rule_node_size) = all32; }, {4, 4, 4}},
        {"synctex tag of a kern", [](int32_t p) { synctex_tag_field(p, medium_node_size) = all32; }, {2, 0, 4}},
        // insertions, marks, adjusts
        {"float_cost", [](int32_t p) { float_cost(p) = all32; }, {1, 4, 4}},
        {"ins_ptr", [](int32_t p) { ins_ptr(p) = all32; }, {4, 0, 4}},
        {"split_top_ptr", [](int32_t p) { split_top_ptr(p) = all32; }, {4, 4, 4}},
        {"mark_ptr", [](int32_t p) { mark_ptr(p) = all32; }, {1, 4, 4}},
        {"mark_class", [](int32_t p) { mark_class(p) = all32; }, {1, 0, 4}},
        {"adjust_ptr", [](int32_t p) { adjust_ptr(p) = all32; }, {1, 4, 4}},
        // ligatures and discretionaries
        {"ligature character", [](int32_t p) { character(lig_char(p)) = all16; }, {1, 0, 2}},
        {"ligature font", [](int32_t p) { font(lig_char(p)) = all16; }, {1, 2, 2}},
        {"lig_ptr", [](int32_t p) { lig_ptr(p) = all32; }, {1, 4, 4}},
        {"replace_count", [](int32_t p) { replace_count(p) = all16; }, {0, 0, 2}},
        {"pre_break", [](int32_t p) { pre_break(p) = all32; }, {1, 0, 4}},
        {"post_break", [](int32_t p) { post_break(p) = all32; }, {1, 4, 4}},
        // glue nodes and specifications, penalties
        {"glue_ptr", [](int32_t p) { glue_ptr(p) = all32; }, {1, 0, 4}},
        {"leader_ptr", [](int32_t p) { leader_ptr(p) = all32; }, {1, 4, 4}},
        {"glue_ref_count", [](int32_t p) { glue_ref_count(p) = all32; }, {0, 4, 4}},
        {"token_ref_count", [](int32_t p) { token_ref_count(p) = all32; }, {0, 0, 4}},
        {"stretch_order", [](int32_t p) { stretch_order(p) = all16; }, {0, 2, 2}},
        {"shrink_order", [](int32_t p) { shrink_order(p) = all16; }, {0, 0, 2}},
        {"stretch", [](int32_t p) { stretch(p) = all32; }, {2, 4, 4}},
        {"shrink", [](int32_t p) { shrink(p) = all32; }, {3, 4, 4}},
        {"penalty", [](int32_t p) { penalty(p) = all32; }, {1, 4, 4}},
        // whatsits
        {"write_tokens", [](int32_t p) { write_tokens(p) = all32; }, {1, 4, 4}},
        {"what_lang", [](int32_t p) { what_lang(p) = all32; }, {1, 4, 4}},
        {"what_lhm", [](int32_t p) { what_lhm(p) = all16; }, {1, 2, 2}},
        {"what_rhm", [](int32_t p) { what_rhm(p) = all16; }, {1, 0, 2}},
        {"native_glyph_count", [](int32_t p) { native_glyph_count(p) = all16; }, {4, 0, 2}},
        {"native_length", [](int32_t p) { native_length(p) = all16; }, {4, 2, 2}},
        {"native_glyph", [](int32_t p) { native_glyph(p) = all16; }, {4, 2, 2}},
        {"native_font", [](int32_t p) { native_font(p) = all16; }, {4, 4, 2}},
        {"native_size", [](int32_t p) { native_size(p) = all16; }, {4, 6, 2}},
        {"native_glyph_info_ptr",
         [](int32_t p) { native_glyph_info_ptr(p) = reinterpret_cast<void*>(uintptr_t{0x0102030405060708}); },
         {5, 0, 8}},
        {"first text unit", [](int32_t p) { native_text_units(p)[0] = all16; }, {6, 0, 2}},
        {"fifth text unit", [](int32_t p) { native_text_units(p)[4] = all16; }, {7, 0, 2}},
        {"pic_page", [](int32_t p) { pic_page(p) = all16; }, {4, 0, 2}},
        {"pic_path_length", [](int32_t p) { pic_path_length(p) = all16; }, {4, 2, 2}},
        {"pic_transform1", [](int32_t p) { pic_transform1(p) = all32; }, {5, 0, 4}},
        {"pic_transform6", [](int32_t p) { pic_transform6(p) = all32; }, {7, 4, 4}},
        {"pic_pdf_box", [](int32_t p) { pic_pdf_box(p) = all16; }, {8, 0, 2}},
        {"pic_path", [](int32_t p) { pic_path(p)[0] = 'x'; }, {9, 0, 1}},
        // free blocks of the variable-size allocator
        {"node_size", [](int32_t p) { node_size(p) = all32; }, {0, 0, 4}},
        {"llink", [](int32_t p) { llink(p) = all32; }, {1, 0, 4}},
        {"rlink", [](int32_t p) { rlink(p) = all32; }, {1, 4, 4}},
    };
    ScratchMem scratch;
    for (const auto& c : cases) {
        EXPECT_EQ(scratch.changed_by(c.write), c.where) << c.name;
    }
}

TEST(EngineLayout, MemoryWordViewsShareTheirBytes) {
    memory_word w{};
    // Every byte of the two halves is different, so a swapped half or quarter cannot give the
    // expected values by chance.
    w.b32.s0 = 0x11223344;
    w.b32.s1 = 0x55667788;
    // Little-endian quarters: subtype/type in the left half, the two upper quarters in the right.
    EXPECT_EQ(w.b16.s0, 0x3344);
    // The upper 16 bits of 0x11223344; on a little-endian machine they follow the lower ones in
    // memory.
    EXPECT_EQ(w.b16.s1, 0x1122);
    EXPECT_EQ(w.b16.s2, 0x7788);
    EXPECT_EQ(w.b16.s3, 0x5566);
    uint64_t whole;
    // Copying the bytes reads the word as a whole without depending on which view was stored last.
    // The half s0 comes first in memory and so forms the low 32 bits.
    std::memcpy(&whole, &w, 8);
    EXPECT_EQ(whole, 0x5566778811223344u);  // the unit the format file writes big-endian
    // The floating-point view covers all 8 bytes, so nothing of the earlier halves remains: the
    // result is exactly the IEEE double 1.0.
    w.gr = 1.0;
    std::memcpy(&whole, &w, 8);
    EXPECT_EQ(whole, 0x3FF0000000000000u);
}

TEST(EngineLayout, TokensPackCommandAndCharacter) {
    // Packed values of a few tokens that other code compares against, built from their pieces.
    struct Row {
        int32_t token;
        int32_t expected;
    };
    // A character token is the command times 0x200000 plus the character. With other_char = 12 and
    // 'A' = 0x41 this is 0x1800000 + 0x41 = 0x1800041. A control sequence token is its eqtb
    // position plus 0x1FFFFFF, which puts it above the character tokens.
    const Row rows[] = {
        {char_token(other_char, 'A'), 0x1800041},
        {char_token(spacer, ' '), space_token},
        {char_token(left_brace, '{'), 0x20007B},
        {char_token(right_brace, '}'), 0x40007D},
        {cs_token(frozen_end_template), 0x1FFFFFF + 2243231},
        {char_token(out_param, 3), 0xA00003},
        {char_token(match, '#'), 0x1A00023},
    };
    for (const auto& r : rows) EXPECT_EQ(r.token, r.expected);
    // The largest character, 0x10FFFF, is below 0x200000, so it cannot carry a token into the next
    // command's range. That lets a single comparison with a limit tell braces from the rest; the
    // smallest math_shift token already lies outside.
    EXPECT_LT(char_token(left_brace, biggest_usv), left_brace_limit);
    EXPECT_LT(char_token(right_brace, biggest_usv), right_brace_limit);
    EXPECT_GE(char_token(math_shift, 0), right_brace_limit);
}

}  // namespace
