// Run-time values: pool strings to and from UTF-8, the date text, the file
// queries and the source-special positions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "qvtest/support.h"
#include "xetex.h"

namespace {

using namespace qx;

class RunTimeValues : public qxtest::EngineTest {
protected:
    // A new pool string holding exactly these UTF-16 units.
    static str_number string_of(const std::vector<UTF16_code>& units) {
        for (UTF16_code u : units) str_pool[pool_ptr++] = u;
        return make_string();
    }
    static std::vector<UTF16_code> units_of(str_number s) {
        return {str_pool + str_start[s - first_pool_string], str_pool + str_start[s + 1 - first_pool_string]};
    }
    static std::string utf8_of(str_number s) {
        char* text = gettexstring(s);
        std::string out = text;
        std::free(text);
        return out;
    }
    // What a query appends to the pool (taken back again).
    template <typename F>
    static std::string appended(F query) {
        pool_pointer b = pool_ptr;
        query();
        std::string out(str_pool + b, str_pool + pool_ptr);
        pool_ptr = b;
        return out;
    }
};

TEST_F(RunTimeValues, PoolStringsBecomeUtf8) {
    struct Case {
        std::vector<UTF16_code> units;
        std::string utf8;
    } cases[] = {
        {{'a', 'b'}, "ab"},
        {{0xE9}, "\xC3\xA9"},
        {{0x20AC}, "\xE2\x82\xAC"},
        {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},         // a surrogate pair is one character
        {{0xD83D, 'x'}, "\xEF\xBF\xBD"},                // a lone high surrogate takes the next unit with it
        {{'a', 0xD83D}, "a\xEF\xBF\xBD"},               // ... also at the end of the string
        {{0xDC00}, "\xED\xB0\x80"},                     // a lone low surrogate is written as it is
    };
    for (const Case& c : cases) EXPECT_EQ(utf8_of(string_of(c.units)), c.utf8);
    EXPECT_EQ(utf8_of('a'), "");  // single characters have no pool text
    EXPECT_EQ(utf8_of(empty_string), "");
}

TEST_F(RunTimeValues, Utf8BecomesPoolStrings) {
    EXPECT_EQ(maketexstring(""), empty_string);
    EXPECT_EQ(maketexstring(nullptr), empty_string);
    str_number before = str_ptr;
    EXPECT_EQ(maketexstring(""), empty_string);
    EXPECT_EQ(str_ptr, before) << "the empty text makes no string";

    EXPECT_EQ(units_of(maketexstring("ab")), (std::vector<UTF16_code>{'a', 'b'}));
    EXPECT_EQ(units_of(maketexstring("\xC3\xA9\xE2\x82\xAC")), (std::vector<UTF16_code>{0xE9, 0x20AC}));
    EXPECT_EQ(units_of(maketexstring("\xF0\x9F\x98\x80")), (std::vector<UTF16_code>{0xD83D, 0xDE00}));
    // A lead byte whose sequence would leave Unicode never makes surrogate halves of
    // a value that is not a character.
    for (UTF16_code u : units_of(maketexstring("\xF8\x88\x80\x80\x80"))) EXPECT_EQ(u, 0xFFFD);
    // Round trip.
    EXPECT_EQ(utf8_of(maketexstring("caf\xC3\xA9 \xF0\x9F\x98\x80")), "caf\xC3\xA9 \xF0\x9F\x98\x80");
}

TEST_F(RunTimeValues, DatesAreUtcPdfDates) {
    char text[30];
    makepdftime(1769900000, text);
    EXPECT_STREQ(text, "D:20260131225320Z");
    makepdftime(0, text);
    EXPECT_STREQ(text, "D:19700101000000Z");
    {
        qvtest::ScopedEnv tz("TZ", "America/New_York");
        tzset();
        makepdftime(1769900000, text);
        EXPECT_STREQ(text, "D:20260131225320Z") << "the creation date does not depend on the time zone";
    }
    tzset();
    init_start_time(1769900000);
    EXPECT_EQ(appended([] { getcreationdate(); }), "D:20260131225320Z");
}

TEST_F(RunTimeValues, FileQueriesOfTheCurrentFolder) {
    qvtest::TempDir dir("qx-runtime");
    dir.write("five.tex", "ABCDE");
    std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    str_number five = maketexstring("five.tex");
    str_number five_no_ext = maketexstring("five");
    str_number missing = maketexstring("no-such-file.tex");

    EXPECT_EQ(appended([&] { getfilesize(five); }), "5");
    EXPECT_EQ(appended([&] { getfilesize(five_no_ext); }), "5") << "the default extension is .tex";
    EXPECT_EQ(appended([&] { getfilesize(missing); }), "");
    EXPECT_EQ(appended([&] { getfiledump(five, 1, 3); }), "424344");
    EXPECT_EQ(appended([&] { getfiledump(five, 3, 100); }), "4445") << "a dump stops at the end of the file";
    EXPECT_EQ(appended([&] { getfiledump(five, 0, 0); }), "");
    EXPECT_EQ(appended([&] { getfiledump(missing, 0, 4); }), "");
    EXPECT_EQ(appended([&] { getmd5sum(empty_string, false); }), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_EQ(appended([&] { getmd5sum(five, true); }), "2ECDDE3959051D913F61B14579EA136D");
    EXPECT_EQ(appended([&] { getmd5sum(missing, true); }), "");
    std::filesystem::last_write_time(dir.path() / "five.tex",
                                     std::filesystem::file_time_type::clock::from_sys(
                                         std::chrono::sys_seconds(std::chrono::seconds(1769900000))));
    EXPECT_EQ(appended([&] { getfilemoddate(five); }), "D:20260131225320Z");

    // Without room for the dump the pool is marked full, so that the caller's
    // room check reports the overflow; the digest instead appends nothing.
    pool_pointer saved = pool_ptr;
    pool_ptr = pool_size - 4;
    getfiledump(five, 0, 2);
    EXPECT_EQ(pool_ptr, pool_size);
    pool_ptr = pool_size - 10;
    getmd5sum(five, true);
    EXPECT_EQ(pool_ptr, pool_size - 10);
    pool_ptr = saved;
    std::filesystem::current_path(old);
}

TEST_F(RunTimeValues, SourceSpecialPositions) {
    str_number a = maketexstring("a.tex");
    str_number b = maketexstring("b.tex");
    EXPECT_TRUE(is_new_source(a, 1));
    remember_source_info(a, 1);
    EXPECT_FALSE(is_new_source(a, 1));
    EXPECT_TRUE(is_new_source(a, 2));
    EXPECT_TRUE(is_new_source(b, 1));
    pool_pointer start = make_src_special(b, 12);
    EXPECT_EQ(std::string(str_pool + start, str_pool + pool_ptr), "src:12 b.tex");
    pool_ptr = start;
}

}  // namespace
