// The shared instruction-size table, read with both profiles.
#include "qvcommon/dvi_sizes.h"

#include <gtest/gtest.h>

#include <vector>

#include "qvtest/dvibuild.h"

namespace {

using qvcommon::DviSizing;
using qvcommon::dvi_instr_size;

// Takes avail apart from the vector's size, so a case can offer only a prefix of an instruction. A
// positive result is the full length, a negative one is minus the bytes needed to get further, and
// 0 means the profile gives no size.
std::int64_t size_of(const std::vector<std::uint8_t>& b, std::size_t avail, DviSizing p) {
    return dvi_instr_size(b.data(), avail, p);
}

TEST(DviSizes, ProfilesAgreeOnTheCommonInstructions) {
    const std::uint8_t bytes[8] = {};
    // Mostly the edges of opcode runs: from 128 to 131 the operand grows from one byte to four, so
    // the size goes from 2 to 5.
    const struct {
        int op;
        std::int64_t size;
    } fixed[] = {{0, 1},   {127, 1},  {128, 2}, {131, 5}, {132, 9}, {133, 2}, {136, 5}, {137, 9}, {138, 1}, {139, 45},
                 {140, 1}, {141, 1},  {142, 1}, {143, 2}, {146, 5}, {147, 1}, {151, 5}, {152, 1}, {156, 5}, {157, 2},
                 {160, 5}, {161, 1},  {165, 5}, {166, 1}, {170, 5}, {171, 1}, {234, 1}, {235, 2}, {238, 5}, {250, 1},
                 {251, 1}};
    for (const auto& c : fixed) {
        std::uint8_t b[8] = {};
        b[0] = static_cast<std::uint8_t>(c.op);
        // Only 8 bytes are offered, yet opcode 139 must give 45: a fixed size comes back even when
        // the instruction is cut short, so a caller must compare it with what it holds.
        EXPECT_EQ(dvi_instr_size(b, sizeof b, DviSizing::Driver), c.size) << c.op;
        EXPECT_EQ(dvi_instr_size(b, sizeof b, DviSizing::Daemon), c.size) << c.op;
    }
    // One byte, the opcode, is needed first. Reading the zero in bytes despite avail being 0 would
    // give 1 instead.
    EXPECT_EQ(dvi_instr_size(bytes, 0, DviSizing::Driver), -1);
    EXPECT_EQ(dvi_instr_size(bytes, 0, DviSizing::Daemon), -1);
}

TEST(DviSizes, VariableInstructionsAndTheDeliberateDifferences) {
    dvibuild::Builder s(2);
    // A new Builder already holds a preamble, so the offset taken before the call marks where the
    // instruction starts.
    const std::size_t sp = s.size();
    s.special("hello", 3);
    std::vector<std::uint8_t> special(s.b.begin() + sp, s.b.end());
    dvibuild::Builder f(2);
    const std::size_t fp = f.size();
    f.fnt_def(5, "cmr10", 2);
    std::vector<std::uint8_t> fontdef(f.b.begin() + fp, f.b.end());
    dvibuild::Builder n(7);
    const std::size_t np = n.size();
    // Each of the two flags adds a four-byte field, the 8 in 16 + 7 + 8; the 7 is the name's
    // length.
    n.native_font_def(1, 0x0200 | 0x4000, "[x.otf]");
    std::vector<std::uint8_t> native(n.b.begin() + np, n.b.end());
    std::vector<std::uint8_t> bad_native = native;
    bad_native[10] = 0x01;  // a flag in the low byte
    dvibuild::Builder t(7);
    const std::size_t tp = t.size();
    // The size is 1 + 2 + 3 * 2 + 4 + 2 + 2 * 10 = 35. Daemon needs 15 bytes to reach the end of
    // the glyph count, while Driver asks for one more, 16.
    t.text_glyphs(3, 2);
    std::vector<std::uint8_t> textglyphs(t.b.begin() + tp, t.b.end());
    const std::vector<std::uint8_t> pre = dvibuild::Builder(2, "abc").b;
    const std::vector<std::uint8_t> dir = {255, 0};

    const struct {
        const char* what;
        const std::vector<std::uint8_t>* bytes;
        std::size_t avail;
        std::int64_t driver, daemon;
    } cases[] = {
        {"special, length cut", &special, 3, -4, -4},
        {"special", &special, special.size(), 9, 9},
        {"fnt_def2, header cut", &fontdef, 10, -17, -17},
        {"fnt_def2", &fontdef, fontdef.size(), 22, 22},
        {"native font, header cut", &native, 11, -12, -12},
        {"native font", &native, native.size(), 16 + 7 + 8, 16 + 7 + 8},
        {"native font, low flag byte", &bad_native, bad_native.size(), 0, 16 + 7 + 8},
        {"text glyphs, 3 bytes", &textglyphs, 3, -4, -15},
        {"text glyphs, count cut", &textglyphs, 14, -16, -15},
        {"text glyphs, count present", &textglyphs, 15, -16, 35},
        {"text glyphs", &textglyphs, textglyphs.size(), 35, 35},
        {"pre", &pre, pre.size(), 18, 0},
        {"pre, 15 bytes", &pre, 15, -16, 0},
        {"direction", &dir, 2, 0, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(size_of(*c.bytes, c.avail, DviSizing::Driver), c.driver) << c.what;
        EXPECT_EQ(size_of(*c.bytes, c.avail, DviSizing::Daemon), c.daemon) << c.what;
    }
    const std::uint8_t post[1] = {248}, post_post[1] = {249};
    // The opcode alone settles these sizes, so one byte is enough.
    EXPECT_EQ(dvi_instr_size(post, 1, DviSizing::Driver), 29);
    EXPECT_EQ(dvi_instr_size(post_post, 1, DviSizing::Driver), 6);
    EXPECT_EQ(dvi_instr_size(post_post, 1, DviSizing::Daemon), 0);
}

}  // namespace
