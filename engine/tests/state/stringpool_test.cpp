// String pool: lengths, making and taking back strings, comparison and search.
#include <gtest/gtest.h>

#include "bare_engine.h"

namespace {

using namespace qx;

// Checks strings kept as UTF-16 units in str_pool, with str_start marking where each begins.
// Numbers below first_pool_string stand for single characters and have no pool entry, so pool
// strings are indexed after subtracting it. Units written at pool_ptr form a pending string until
// make_string or slow_make_string gives it a number. The tests compare str_ptr and pool_ptr before
// and after to see whether a string was kept or taken back.
class StringPoolTest : public qxtest::BareEngineTest {};

TEST_F(StringPoolTest, FreshPoolHoldsTheMarkerAndTheEmptyString) {
    EXPECT_EQ(str_start[1], 38);
    EXPECT_EQ(length(first_pool_string), 38);
    EXPECT_EQ(length(empty_string), 0);
    // The end of the empty string equals its start at 38, so it has a number but uses no units.
    EXPECT_EQ(str_start[empty_string + 1 - first_pool_string], 38);
}

TEST_F(StringPoolTest, LengthOfASingleCharacterIsItsPrintedWidth) {
    struct Case {
        int32_t s;
        int32_t len;
    };
    // Unprintable characters count in their caret form: 10 prints as ^^J, 128 as ^^80 and 256 as
    // ^^^^0100, giving 3, 4 and 8.
    for (Case c : {Case{65, 1}, Case{32, 1}, Case{126, 1}, Case{10, 3}, Case{127, 3}, Case{128, 4}, Case{200, 4},
                   Case{255, 4}, Case{256, 8}, Case{0x3B1, 8}, Case{0xFFFF, 8}}) {
        EXPECT_EQ(length(c.s), c.len) << c.s;
    }
}

TEST_F(StringPoolTest, TooLittleRoomMakesNoPoolStrings) {
    int32_t before = str_ptr;
    // The marker alone fills 38 units, so this limit leaves no room to spare. Zero reports
    // failure, and no string number may be used up.
    EXPECT_EQ(load_pool_strings(38), 0);
    EXPECT_EQ(str_ptr, before);
}

TEST_F(StringPoolTest, SlowMakeStringReusesOlderStringsAndTakesBackTheNewOne) {
    str_number a = make_str(U"article.cls");
    make_str(U"other");
    pool_pointer pending_start = pool_ptr;
    for (char c : std::string("article.cls")) str_pool[pool_ptr++] = static_cast<UTF16_code>(c);
    // str_ptr is the number the next new string will get, which is why the kept name below must
    // equal it.
    int32_t strings = str_ptr;
    EXPECT_EQ(slow_make_string(), a);
    EXPECT_EQ(str_ptr, strings);
    EXPECT_EQ(pool_ptr, pending_start);

    // An empty pending string is the empty string, whatever came before.
    EXPECT_EQ(slow_make_string(), empty_string);
    EXPECT_EQ(str_ptr, strings);

    // A new name is kept.
    for (char c : std::string("book.cls")) str_pool[pool_ptr++] = static_cast<UTF16_code>(c);
    EXPECT_EQ(slow_make_string(), strings);
    EXPECT_EQ(str_ptr, strings + 1);
}

TEST_F(StringPoolTest, SearchStringFindsTheNewestEqualString) {
    str_number x1 = make_str(U"x.tex");
    str_number x2 = make_str(U"x.tex");
    str_number probe = make_str(U"x.tex");
    // The search covers strings older than the probe, newest first, so the probe never finds
    // itself. Zero means no match.
    EXPECT_EQ(search_string(probe), x2);
    EXPECT_NE(search_string(probe), x1);
    EXPECT_EQ(search_string(make_str(U"nowhere")), 0);
    EXPECT_EQ(search_string(first_pool_string), 0);
    EXPECT_EQ(search_string(65), 0);
    EXPECT_EQ(search_string(make_str(U"")), empty_string);
}

TEST_F(StringPoolTest, ComparisonOfPoolStringsAndSingleCharacters) {
    str_number a = make_str(U"a");
    str_number ab = make_str(U"ab");
    str_number ab2 = make_str(U"ab");
    str_number ac = make_str(U"ac");
    EXPECT_TRUE(str_eq_str('a', a));
    EXPECT_TRUE(str_eq_str(a, 'a'));
    EXPECT_FALSE(str_eq_str('b', a));
    EXPECT_TRUE(str_eq_str(ab, ab2));
    EXPECT_FALSE(str_eq_str(ab, ac));
    EXPECT_FALSE(str_eq_str(ab, a));
}

TEST_F(StringPoolTest, BufferComparisonJoinsSurrogatePairs) {
    str_number s = make_str(U"x\U0001D400y");
    // U+1D400 takes two units, D835 and DC00, while the buffer holds it in one entry, so the
    // comparison must advance by different amounts on each side.
    EXPECT_EQ(length(s), 4);
    EXPECT_EQ(str_pool[str_start[s - first_pool_string] + 1], 0xD835);
    EXPECT_EQ(str_pool[str_start[s - first_pool_string] + 2], 0xDC00);
    buffer[10] = 'x';
    buffer[11] = 0x1D400;
    buffer[12] = 'y';
    EXPECT_TRUE(str_eq_buf(s, 10));
    // U+1D401 differs only in the low surrogate, so a comparison that stopped at the high one
    // would wrongly succeed.
    buffer[11] = 0x1D401;
    EXPECT_FALSE(str_eq_buf(s, 10));
}

TEST_F(StringPoolTest, AppendStrCopiesAPoolString) {
    str_number s = make_str(U"font");
    pool_pointer start = pool_ptr;
    append_str(s);
    append_str(s);
    EXPECT_EQ(units_since(start), "fontfont");
}

// Three strings fit before str_ptr reaches max_strings and the fourth stops the run. The reported
// size is max_strings - init_str_ptr, here 3 + 2 = 5.
TEST(StringPoolDeath, OutOfStringNumbersReportsTheStringsMadeSinceTheFormat) {
    EXPECT_EXIT(
        {
            qxtest::BareEngine engine;
            job_name = 1;  // no log to open
            max_strings = str_ptr + 3;
            init_str_ptr = str_ptr - 2;
            for (int k = 0; k < 4; ++k) make_string();
        },
        ::testing::ExitedWithCode(1), "TeX capacity exceeded, sorry \\[number of strings=5\\]");
}

}  // namespace
