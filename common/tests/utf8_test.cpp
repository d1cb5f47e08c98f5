// The shared UTF-8 writer at the edges of each length.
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

}  // namespace
