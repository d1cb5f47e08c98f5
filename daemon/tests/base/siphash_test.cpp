// SipHash-1-3: known values with a zero key and with the key 00 01 .. 0f over the
// messages 00 01 02 .., then fed in pieces. The values were taken from the hashes that
// wrote the fingerprints and cache names already on disk, so they must never change.
#include "siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace vornd {
namespace {

struct Vector {
    std::size_t length;
    std::uint64_t zero_key;
    std::uint64_t counting_key;
};

const Vector kVectors[] = {
    {0, 0xd1fba762150c532cull, 0xabac0158050fc4dcull},  {1, 0x68a914128e01e473ull, 0xc9f49bf37d57ca93ull},
    {2, 0x010bac45c41e3669ull, 0x82cb9b024dc7d44dull},  {3, 0x4d4c9a4a8ef6e0adull, 0x8bf80ab8e7ddf7fbull},
    {4, 0x7cc43f98813e4dbdull, 0xcf75576088d38328ull},  {5, 0x5abe2169dff36275ull, 0xdef9d52f49533b67ull},
    {6, 0xe3c25f87624f1cdbull, 0xc50d2b50c59f22a7ull},  {7, 0x2f098ab0c751325aull, 0xd3927d989bb11140ull},
    {8, 0xead411e67ebe2eeaull, 0x369095118d299a8eull},  {9, 0x75927f9d95124362ull, 0x25a48eb36c063de4ull},
    {15, 0xf30eb725bb91c9eaull, 0xd320d86d2a519956ull}, {16, 0x8972188433a5c5b7ull, 0xcc4fdd1a7d908b66ull},
    {17, 0x4883c49a2c009c1dull, 0x9cf2689063dbd80cull}, {63, 0x385d3e39e5f37359ull, 0x9d199062b7bbb3a8ull},
    {64, 0x75e05fd5bbc870c6ull, 0xf17997ec4b4a6065ull}, {65, 0x682a848564e4f385ull, 0x02a66889432da3f5ull},
    {66, 0x8ee467ad4fb2caaeull, 0xd3c8b96ea6061b59ull},
};

constexpr std::uint64_t kK0 = 0x0706050403020100ull, kK1 = 0x0f0e0d0c0b0a0908ull;

// 00 01 .. 3f, then two bytes with the top bit set (a char must not sign-extend).
std::string message(std::size_t length) {
    std::string m;
    for (int i = 0; i < 64; ++i) m.push_back(static_cast<char>(i));
    m += "\xff\x80";
    return m.substr(0, length);
}

TEST(SipHash13, KnownValues) {
    for (const auto& v : kVectors) {
        const std::string m = message(v.length);
        EXPECT_EQ(siphash13(m), v.zero_key) << v.length;
        EXPECT_EQ(siphash13(m, kK0, kK1), v.counting_key) << v.length;
    }
    EXPECT_EQ(siphash13("a"), 0x407448d2b89b1813ull);
}

TEST(SipHash13, PiecesBytesAndWordsGiveTheWholeValue) {
    for (const auto& v : kVectors) {
        const std::string m = message(v.length);
        SipHash13 parts(kK0, kK1), bytes(kK0, kK1);
        parts.update(m.substr(0, v.length / 3));
        const std::uint64_t early = parts.finish();  // finishing leaves the state as it was
        parts.update(m.substr(v.length / 3));
        for (char c : m) bytes.update(c);
        EXPECT_EQ(parts.finish(), v.counting_key) << v.length;
        EXPECT_EQ(bytes.finish(), v.counting_key) << v.length;
        EXPECT_EQ(early, siphash13(m.substr(0, v.length / 3), kK0, kK1)) << v.length;
    }
    SipHash13 words;
    words.update_u64le(0x0706050403020100ull);
    words.update_u64le(0x0f0e0d0c0b0a0908ull);
    EXPECT_EQ(words.finish(), kVectors[11].zero_key);  // the 16-byte message
}

}  // namespace
}  // namespace vornd
