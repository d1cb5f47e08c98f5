// The XDV additions to the DVI format, shared by the engine that writes them and the
// readers that interpret them (the preview driver's interpreter, the daemon's walkers).
// Instruction lengths live in dvi_sizes.h; this header names the opcodes, the native
// font flags and the layout of the bodies, and decodes them.
//
//   252 native font definition: font 4, size 4 (16.16), flags 2, name length 1, name,
//       face index 4, then colour 4 (RGBA) when flags has 0x0200, extend 4 (16.16)
//       when 0x1000, slant 4 when 0x2000, embolden 4 when 0x4000.
//   253 glyph array: width 4, count n 2, n × (x 4, y 4), n × glyph 2.
//   254 text and glyphs: text length m 2, m UTF-16 units, then a glyph array body.
// Every integer is big-endian; positions are scaled points relative to the current
// point, y downward.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvcommon::xdv {

inline constexpr std::uint8_t kDviId = 2;
inline constexpr std::uint8_t kXdvId = 7;
inline constexpr std::uint8_t kVfId = 202;

inline constexpr std::uint8_t kNativeFontDef = 252;
inline constexpr std::uint8_t kGlyphs = 253;
inline constexpr std::uint8_t kTextGlyphs = 254;

inline constexpr std::uint16_t kFlagVertical = 0x0100;
inline constexpr std::uint16_t kFlagColored = 0x0200;
inline constexpr std::uint16_t kFlagExtend = 0x1000;
inline constexpr std::uint16_t kFlagSlant = 0x2000;
inline constexpr std::uint16_t kFlagEmbolden = 0x4000;

inline constexpr std::size_t kNativeFontDefHead = 12;  // opcode up to the name length
inline constexpr std::size_t kGlyphArrayHead = 6;      // width and count
inline constexpr std::size_t kGlyphBytes = 10;         // x, y and id of one glyph

inline std::uint32_t be_u(const unsigned char* p, int k) {
    std::uint32_t v = 0;
    for (int i = 0; i < k; ++i) v = (v << 8) | p[i];
    return v;
}

inline std::int32_t be_s32(const unsigned char* p) { return static_cast<std::int32_t>(be_u(p, 4)); }

// A decoded 252. Optional fields hold their neutral values when absent.
struct NativeFontDef {
    std::uint32_t font = 0;
    std::int32_t size = 0;
    std::uint16_t flags = 0;
    const unsigned char* name = nullptr;
    std::uint8_t name_length = 0;
    std::uint32_t face_index = 0;
    std::uint32_t rgba = 0;
    std::int32_t extend = 0x10000, slant = 0, embolden = 0;
};

// Decodes a complete 252 instruction (opcode included) of `length` bytes; false
// when the bytes are too short for what the flags announce.
inline bool decode_native_font_def(const unsigned char* b, std::size_t length, NativeFontDef* out) {
    if (length < kNativeFontDefHead) return false;
    NativeFontDef d;
    d.font = be_u(b + 1, 4);
    d.size = be_s32(b + 5);
    d.flags = static_cast<std::uint16_t>(be_u(b + 9, 2));
    d.name_length = b[11];
    d.name = b + 12;
    std::size_t pos = 12 + std::size_t(d.name_length);
    if (length < pos + 4) return false;
    d.face_index = be_u(b + pos, 4);
    pos += 4;
    std::int32_t* optional[] = {nullptr, &d.extend, &d.slant, &d.embolden};
    const std::uint16_t bits[] = {kFlagColored, kFlagExtend, kFlagSlant, kFlagEmbolden};
    for (int i = 0; i < 4; ++i) {
        if (!(d.flags & bits[i])) continue;
        if (length < pos + 4) return false;
        if (optional[i])
            *optional[i] = be_s32(b + pos);
        else
            d.rgba = be_u(b + pos, 4);
        pos += 4;
    }
    *out = d;
    return true;
}

// Where the glyph array body of a complete 253 or 254 starts.
inline std::size_t glyph_array_offset(const unsigned char* b) {
    return b[0] == kTextGlyphs ? 3 + 2 * std::size_t(be_u(b + 1, 2)) : 1;
}

}  // namespace qvcommon::xdv

// The DVI opcodes the engine writes (the reader side takes their lengths from dvi_sizes.h).
namespace qvcommon::xdv::op {
inline constexpr std::uint8_t kSet1 = 128;
inline constexpr std::uint8_t kSetRule = 132;
inline constexpr std::uint8_t kPutRule = 137;
inline constexpr std::uint8_t kBop = 139;
inline constexpr std::uint8_t kEop = 140;
inline constexpr std::uint8_t kPush = 141;
inline constexpr std::uint8_t kPop = 142;
inline constexpr std::uint8_t kRight1 = 143;
inline constexpr std::uint8_t kW0 = 147;
inline constexpr std::uint8_t kX0 = 152;
inline constexpr std::uint8_t kDown1 = 157;
inline constexpr std::uint8_t kY0 = 161;
inline constexpr std::uint8_t kZ0 = 166;
inline constexpr std::uint8_t kFntNum0 = 171;
inline constexpr std::uint8_t kFnt1 = 235;
inline constexpr std::uint8_t kFnt2 = 236;
inline constexpr std::uint8_t kXxx1 = 239;
inline constexpr std::uint8_t kXxx4 = 242;
inline constexpr std::uint8_t kFntDef1 = 243;
inline constexpr std::uint8_t kFntDef2 = 244;
inline constexpr std::uint8_t kPre = 247;
inline constexpr std::uint8_t kPost = 248;
inline constexpr std::uint8_t kPostPost = 249;
inline constexpr std::uint8_t kPadding = 223;
inline constexpr std::int32_t kNum = 25400000;
inline constexpr std::int32_t kDen = 473628672;
}  // namespace qvcommon::xdv::op
