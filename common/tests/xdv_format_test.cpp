// Decoding the XDV native font definition: optional fields follow the flags.
#include <gtest/gtest.h>

#include <vector>

#include "qvcommon/dvi_sizes.h"
#include "qvcommon/xdv_format.h"

namespace {

namespace xdv = qvcommon::xdv;

// Builds a definition byte by byte, big-endian: opcode 252, font 9, size 0x000A0000 (10 << 16),
// the flags, a name length of 3 with "a.o", and face index 2, 19 bytes in all. The optional words
// follow in the order given, so a caller must list them in the order the decoder reads them.
std::vector<unsigned char> font_def(std::uint16_t flags, const std::vector<std::uint32_t>& optional) {
    std::vector<unsigned char> b{252, 0, 0, 0, 9, 0, 10, 0, 0, static_cast<unsigned char>(flags >> 8),
                                 static_cast<unsigned char>(flags), 3, 'a', '.', 'o', 0, 0, 0, 2};
    for (std::uint32_t v : optional)
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(v >> s));
    return b;
}

// Each case pairs a set of flags with just the words those flags announce. An absent field must
// come back as its default: extend 0x10000, the others 0. kFlagVertical brings no word of its own,
// and 0xffffc000 must be read as signed, giving -0x4000.
TEST(XdvFormat, NativeFontDefinitionFields) {
    struct Case {
        std::uint16_t flags;
        std::vector<std::uint32_t> optional;
        std::uint32_t rgba;
        std::int32_t extend, slant, embolden;
    } cases[] = {
        {0, {}, 0, 0x10000, 0, 0},
        {xdv::kFlagColored, {0xff0000ff}, 0xff0000ff, 0x10000, 0, 0},
        {xdv::kFlagExtend | xdv::kFlagEmbolden, {0x18000, 0x8000}, 0, 0x18000, 0, 0x8000},
        {xdv::kFlagColored | xdv::kFlagSlant | xdv::kFlagVertical, {0x11223344, 0xffffc000}, 0x11223344, 0x10000,
         -0x4000, 0},
    };
    for (const Case& c : cases) {
        const auto b = font_def(c.flags, c.optional);
        // The sizer has to count the optional words as well, or a reader stepping by its result
        // would land inside the definition.
        ASSERT_EQ(qvcommon::dvi_instr_size(b.data(), b.size(), qvcommon::DviSizing::Driver),
                  static_cast<std::int64_t>(b.size()));
        xdv::NativeFontDef d;
        ASSERT_TRUE(xdv::decode_native_font_def(b.data(), b.size(), &d)) << c.flags;
        EXPECT_EQ(d.font, 9u);
        EXPECT_EQ(d.size, 10 << 16);
        EXPECT_EQ(d.flags, c.flags);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.name), d.name_length), "a.o");
        EXPECT_EQ(d.face_index, 2u);
        EXPECT_EQ(d.rgba, c.rgba);
        EXPECT_EQ(d.extend, c.extend);
        EXPECT_EQ(d.slant, c.slant);
        EXPECT_EQ(d.embolden, c.embolden);
        EXPECT_FALSE(xdv::decode_native_font_def(b.data(), b.size() - 1, &d)) << "one byte short";
    }
    const unsigned char glyphs[] = {253, 0, 0, 0, 0, 0, 0};
    const unsigned char text[] = {254, 0, 2, 0, 'a', 0, 'b'};
    EXPECT_EQ(xdv::glyph_array_offset(glyphs), 1u);
    // The offset skips the opcode, the two-byte count and two units of two bytes: 1 + 2 + 2 * 2 =
    // 7.
    EXPECT_EQ(xdv::glyph_array_offset(text), 7u);
}

}  // namespace
