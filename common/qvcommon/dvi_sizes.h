// Instruction sizes of the DVI and XDV byte streams, shared by the preview driver's
// DVI reader and the daemon's page walkers.
//
// The two readers agree on almost every opcode but differ on purpose on a few:
//
//   opcode                 Driver                           Daemon
//   247 pre                15 + comment (-16 below 16)      not an instruction (a page
//                                                            body never holds one)
//   248 post               29                               1: the walkers stop at its
//                                                            opcode and read no further
//   249 post_post          6                                not an instruction
//   252 native font def    invalid when the flags' low      no flag check
//                          byte is set, or 0x8000, 0x0400
//                          or 0x0800 is set
//   254 text and glyphs    -4 below 4 bytes, then           -3 below 3 bytes, then
//                          -(2t + 10) for the glyph count   -(2t + 9) for the glyph count
//   255 pTeX direction     invalid                          2
//
// Result of `dvi_instr_size`:
//   > 0   the whole instruction's length (the caller checks that all of it is present);
//   0     not an instruction of this profile;
//   < 0   minus the number of bytes, counted from the opcode, that must be present before
//         the length can be told (-1 when nothing is available).
// Multi-byte fields are big-endian and unsigned.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qvcommon {

enum class DviSizing : std::uint8_t { Driver, Daemon };

// Opcodes the readers treat on their own.
namespace dvi_op {
inline constexpr std::uint8_t kBop = 139;
inline constexpr std::uint8_t kEop = 140;
inline constexpr std::uint8_t kPre = 247;
inline constexpr std::uint8_t kPost = 248;
inline constexpr std::uint8_t kPostPost = 249;
inline constexpr std::uint8_t kNativeFontDef = 252;
inline constexpr std::uint64_t kBopLength = 45;  // opcode, ten counts, back pointer
inline constexpr std::uint64_t kPreambleHead = 15;  // up to and including the comment length
}  // namespace dvi_op

namespace dvi_sizes_detail {

// Table entries: > 0 fixed length, 0 invalid, < 0 one of the variable kinds below.
enum : std::int8_t {
    kSpecial = -1,      // xxx1..xxx4
    kFontDef = -2,      // fnt_def1..fnt_def4
    kPre = -3,          // pre
    kNativeFont = -4,   // XDV native font definition
    kGlyphs = -5,       // XDV glyph array
    kTextGlyphs = -6,   // XDV text and glyphs
};

constexpr std::array<std::int8_t, 256> make_table(DviSizing profile) {
    std::array<std::int8_t, 256> t{};
    for (int op = 0; op <= 127; ++op) t[op] = 1;                    // set_char
    for (int k = 1; k <= 4; ++k) {
        t[127 + k] = static_cast<std::int8_t>(1 + k);              // set1..set4
        t[132 + k] = static_cast<std::int8_t>(1 + k);              // put1..put4
        t[142 + k] = static_cast<std::int8_t>(1 + k);              // right1..right4
        t[147 + k] = static_cast<std::int8_t>(1 + k);              // w1..w4
        t[152 + k] = static_cast<std::int8_t>(1 + k);              // x1..x4
        t[156 + k] = static_cast<std::int8_t>(1 + k);              // down1..down4
        t[161 + k] = static_cast<std::int8_t>(1 + k);              // y1..y4
        t[166 + k] = static_cast<std::int8_t>(1 + k);              // z1..z4
        t[234 + k] = static_cast<std::int8_t>(1 + k);              // fnt1..fnt4
        t[238 + k] = kSpecial;                                      // xxx1..xxx4
        t[242 + k] = kFontDef;                                      // fnt_def1..fnt_def4
    }
    t[132] = 9;                                                     // set_rule
    t[137] = 9;                                                     // put_rule
    t[138] = 1;                                                     // nop
    t[139] = 45;                                                    // bop
    t[140] = 1;                                                     // eop
    t[141] = 1;                                                     // push
    t[142] = 1;                                                     // pop
    t[147] = 1;                                                     // w0
    t[152] = 1;                                                     // x0
    t[161] = 1;                                                     // y0
    t[166] = 1;                                                     // z0
    for (int op = 171; op <= 234; ++op) t[op] = 1;                  // fnt_num
    t[250] = 1;                                                     // begin reflect
    t[251] = 1;                                                     // end reflect
    t[252] = kNativeFont;
    t[253] = kGlyphs;
    t[254] = kTextGlyphs;
    if (profile == DviSizing::Driver) {
        t[247] = kPre;
        t[248] = 29;
        t[249] = 6;
        t[255] = 0;
    } else {
        t[247] = 0;
        t[248] = 1;
        t[249] = 0;
        t[255] = 2;
    }
    return t;
}

inline constexpr std::array<std::int8_t, 256> kDriverTable = make_table(DviSizing::Driver);
inline constexpr std::array<std::int8_t, 256> kDaemonTable = make_table(DviSizing::Daemon);

inline std::uint64_t be(const unsigned char* p, int k) {
    std::uint64_t v = 0;
    for (int i = 0; i < k; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace dvi_sizes_detail

// The fixed length of `opcode` in `profile`, or 0 when its length depends on its
// parameters (or it is no instruction). Lets a hot loop skip the general call.
inline int dvi_fixed_size(unsigned char opcode, DviSizing profile) {
    const auto& t = profile == DviSizing::Driver ? dvi_sizes_detail::kDriverTable
                                                 : dvi_sizes_detail::kDaemonTable;
    return t[opcode] > 0 ? t[opcode] : 0;
}

inline std::int64_t dvi_instr_size(const unsigned char* b, std::size_t available,
                                   DviSizing profile) {
    using namespace dvi_sizes_detail;
    if (available == 0) return -1;
    const unsigned char op = b[0];
    const auto& table = profile == DviSizing::Driver ? kDriverTable : kDaemonTable;
    const std::int8_t entry = table[op];
    if (entry >= 0) return entry;
    const bool driver = profile == DviSizing::Driver;
    switch (entry) {
    case kSpecial: {
        const int k = op - 238;
        if (available < static_cast<std::size_t>(1 + k)) return -(1 + k);
        return static_cast<std::int64_t>(1 + k + be(b + 1, k));
    }
    case kFontDef: {
        const int k = op - 242;
        if (available < static_cast<std::size_t>(k + 15)) return -(k + 15);
        return k + 15 + b[k + 13] + b[k + 14];
    }
    case kPre:
        if (available < 16) return -16;
        return 15 + b[14];
    case kNativeFont: {
        if (available < 12) return -12;
        const unsigned flags = static_cast<unsigned>(be(b + 9, 2));
        if (driver && ((flags & 0x00ffu) != 0 || (flags & 0x8000u) || (flags & 0x0400u) ||
                       (flags & 0x0800u)))
            return 0;
        std::int64_t size = 16 + b[11];
        for (unsigned f : {0x0200u, 0x1000u, 0x2000u, 0x4000u})
            if (flags & f) size += 4;
        return size;
    }
    case kGlyphs:
        if (available < 7) return -7;
        return 7 + 10 * static_cast<std::int64_t>(be(b + 5, 2));
    case kTextGlyphs: {
        const std::size_t head = driver ? 4 : 3;
        if (available < head) return -static_cast<std::int64_t>(head);
        const std::int64_t t = static_cast<std::int64_t>(be(b + 1, 2));
        const std::int64_t need = 2 * t + (driver ? 10 : 9);
        if (static_cast<std::int64_t>(available) < need) return -need;
        const std::int64_t count = static_cast<std::int64_t>(be(b + 2 * t + 7, 2));
        return 9 + 2 * t + 10 * count;
    }
    default:
        return 0;
    }
}

}  // namespace qvcommon
