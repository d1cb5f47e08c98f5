// UTF-8 bytes of one code point, written the one way the engine and the daemon share,
// and the one reading of what valid UTF-8 is, which the daemon and the driver share.
// The writer does not check the value: a lone surrogate is written as three bytes like
// any other value below 0x10000, and a value past 0x10FFFF (below 0x200000) as four;
// callers that must refuse or replace such values do so before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvcommon {

// Writes the bytes of c at out (room for four); returns how many.
inline int encode_utf8(std::uint32_t c, char* out) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

inline void append_utf8(std::string& out, std::uint32_t c) {
    char bytes[4];
    out.append(bytes, static_cast<std::size_t>(encode_utf8(c, bytes)));
}

// Length of the valid UTF-8 sequence at the start of the size bytes at s, 0 when none
// starts there (size 0 included). Valid is what the writer above gives for a Unicode
// scalar value: the shortest form, no surrogate, nothing past 0x10FFFF.
inline std::size_t utf8_sequence_length(const unsigned char* s, std::size_t size) {
    if (size == 0) return 0;
    unsigned char c = s[0];
    if (c < 0x80) return 1;
    std::size_t n;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (n > size) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((s[k] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[k] & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

}  // namespace qvcommon
