// The shared UTF-8 writer and reader at the edges of each length.
#include "qvcommon/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8, EachLengthAtItsEdges) {
    const struct {
        std::uint32_t c;
        std::string bytes;
    } cases[] = {
        {0x00, std::string(1, '\0')},
        {0x41, "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xD800, "\xED\xA0\x80"},  // a lone surrogate is written, not refused
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x1F600, "\xF0\x9F\x98\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& k : cases) {
        std::string out = "x";
        qvcommon::append_utf8(out, k.c);
        EXPECT_EQ(out, "x" + k.bytes) << std::hex << k.c;
        char raw[4];
        EXPECT_EQ(std::string(raw, static_cast<std::size_t>(qvcommon::encode_utf8(k.c, raw))), k.bytes)
            << std::hex << k.c;
    }
}

// What the reader takes as one valid sequence: the writer's output for every scalar
// value, and nothing for surrogates, overlong forms, values past U+10FFFF or cut-off
// sequences.
TEST(Utf8, SequenceLengthOfValidAndBrokenForms) {
    const struct {
        std::string bytes;
        std::size_t length;
    } cases[] = {
        {"", 0},
        {"A", 1},
        {std::string(1, '\0'), 1},
        {"\xC2\x80", 2},
        {"\xDF\xBF", 2},
        {"\xE0\xA0\x80", 3},
        {"\xED\x9F\xBF", 3},
        {"\xEE\x80\x80", 3},
        {"\xF0\x90\x80\x80", 4},
        {"\xF4\x8F\xBF\xBF", 4},
        {"\xE2\x82\xACx", 3},  // only the sequence at the start counts
        {"\x80", 0},           // a continuation byte
        {"\xC0\x80", 0},       // overlong forms
        {"\xC1\xBF", 0},
        {"\xE0\x9F\xBF", 0},
        {"\xF0\x8F\xBF\xBF", 0},
        {"\xED\xA0\x80", 0},  // surrogates
        {"\xED\xBF\xBF", 0},
        {"\xF4\x90\x80\x80", 0},  // past U+10FFFF
        {"\xF5\x80\x80\x80", 0},
        {"\xF8\x88\x80\x80\x80", 0},
        {"\xE2\x82", 0},   // cut off
        {"\xE2\x82x", 0},  // not a continuation byte
    };
    for (const auto& k : cases)
        EXPECT_EQ(
            qvcommon::utf8_sequence_length(reinterpret_cast<const unsigned char*>(k.bytes.data()), k.bytes.size()),
            k.length)
            << testing::PrintToString(k.bytes);
}

}  // namespace
