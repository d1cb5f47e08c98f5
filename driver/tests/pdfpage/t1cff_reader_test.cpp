// The Type 1 reader: key values, the end of the CharStrings, decryption,
// the font record, and fonts that must fail (or keep what they could read).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <regex>

#include "pdfpage/t1cff_support.h"
#include "t1cff_glyph.h"

namespace {

using t1test::FontSpec;

const std::vector<std::pair<std::string, std::string>> kSquare = {
    {".notdef", "0 500 hsbw endchar"},
    {"A", "20 600 hsbw 0 0 rmoveto 100 vlineto 100 hlineto -100 vlineto closepath endchar"}};

TEST(T1cffReader, NumberValues) {
    struct Case {
        const char* text;
        const char* key;
        int found;
        double value;
    };
    const Case cases[] = {
        {"/BlueScale 0.04379 def", "/BlueScale", 1, 0.04379},
        {"/StdHW [31] def", "/StdHW", 1, 31},
        {"/StdHW {28 40} def", "/StdHW", 1, 28},
        {"/StdHW [] def", "/StdHW", 0, 0},
        {"/ForceBold true def", "/ForceBold", 1, 1},
        {"/ForceBold false def", "/ForceBold", 1, 0},
        {"/ForceBold falsely", "/ForceBold", 1, 0},
        {"/ForceBold maybe def", "/ForceBold", 0, 0},
        // A key counts only when no letter or digit follows it; the first such one wins.
        {"/lenIVx 7 /lenIV2 8 /lenIV 3 /lenIV 5", "/lenIV", 1, 3},
        {"/lenIV\t\r\n  -1 def", "/lenIV", 1, -1},
        {"/lenIV", "/lenIV", 0, 0},
        {"/BlueShift", "/BlueScale", 0, 0},
        // strtod reads "inf" and "nan", which no CFF number can hold: the key counts as absent.
        {"/BlueScale nan def", "/BlueScale", 0, 0},
        {"/BlueScale inf def", "/BlueScale", 0, 0},
        {"/BlueScale -infinity def", "/BlueScale", 0, 0},
        {"/BlueScale [nan 1] def", "/BlueScale", 0, 0},
        {"/BlueScale 1e999 def", "/BlueScale", 0, 0},
        {"/BlueFuzz 0x10 def", "/BlueFuzz", 1, 16},
    };
    for (const Case& c : cases) {
        double v = -99;
        EXPECT_EQ(t1cff::get_num(c.text, std::strlen(c.text), c.key, &v), c.found) << c.text;
        if (c.found) {
            EXPECT_DOUBLE_EQ(v, c.value) << c.text;
        }
    }
    // The search stops at the given length: a key past it is absent, a value cut by it is read as far as it goes.
    const char* text = "/StdVW 123 def";
    double v = 0;
    EXPECT_EQ(t1cff::get_num(text, 5, "/StdVW", &v), 0);
    EXPECT_EQ(t1cff::get_num(text, 8, "/StdVW", &v), 1);
    EXPECT_EQ(v, 1);
}

TEST(T1cffReader, ArrayValues) {
    struct Case {
        const char* text;
        int max;
        std::vector<double> want;
    };
    const Case cases[] = {
        {"/BlueValues [-22 0 431 448] def", 16, {-22, 0, 431, 448}},
        {"/BlueValues{-22 0}def", 16, {-22, 0}},
        {"/BlueValues [1 2 3 4 5] def", 3, {1, 2, 3}},  // read past max, stored up to it
        {"/BlueValues [1 2 x 4] def", 16, {1, 2}},      // a token that does not convert ends the array
        {"/BlueValues 1 2 def", 16, {}},                // no array
        {"/BlueValues [1 nan 3] def", 16, {}},          // non-finite: absent
        {"/BlueValues [1 2", 16, {1, 2}},               // cut text
        {"/BlueValues [1 2]3]", 16, {1, 2}},
    };
    for (const Case& c : cases) {
        double values[16];
        const int n = t1cff::get_array(c.text, std::strlen(c.text), "/BlueValues", values, c.max);
        EXPECT_EQ(std::vector<double>(values, values + n), c.want) << c.text;
    }
}

TEST(T1cffReader, EndOfCharStrings) {
    struct Case {
        const char* text;
        int want;
    };
    const Case cases[] = {
        {"end", 1},
        {"  \n\tend end", 1},
        {"% a comment\n% another\r end\n", 1},
        {"end/Private", 1},
        {"end}", 1},
        {"end%x", 1},
        {"endx", 0},
        {"end1", 0},
        {"en", 0},
        {"", 0},
        {"/x end", 0},
        {"% only a comment end", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(t1cff_at_end(c.text, c.text + std::strlen(c.text)), c.want) << c.text;
    const char nul[] = {' ', 'e', 'n', 'd', 0, 'x'};
    EXPECT_EQ(t1cff_at_end(nul, nul + sizeof nul), 1);
}

TEST(T1cffReader, StandardEncodingNames) {
    const std::pair<int, const char*> cases[] = {{32, "space"},   {65, "A"},      {97, "a"},   {126, "asciitilde"},
                                                 {194, "acute"},  {225, "AE"},    {251, "germandbls"},
                                                 {0, nullptr},    {127, nullptr}, {176, nullptr},
                                                 {255, nullptr},  {256, nullptr}, {-1, nullptr}};
    for (const auto& [code, name] : cases) {
        const char* got = t1cff_std_name(code);
        if (name)
            EXPECT_STREQ(got, name) << code;
        else
            EXPECT_EQ(got, nullptr) << code;
    }
}

TEST(T1cffReader, CharstringDecryption) {
    const std::string plain = "\x01\x02\x03\x04program";
    const std::string cipher = t1test::encrypt(plain, 4330);
    auto bytes = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    auto text = [](const std::vector<unsigned char>& v) { return std::string(v.begin(), v.end()); };
    EXPECT_EQ(text(t1cff::dup_cs(bytes(cipher), cipher.size(), 4)), "program");
    EXPECT_EQ(text(t1cff::dup_cs(bytes(cipher), cipher.size(), 0)), plain);
    EXPECT_EQ(text(t1cff::dup_cs(bytes(cipher), cipher.size(), 100)), "");  // lenIV longer than the program
    EXPECT_EQ(text(t1cff::dup_cs(bytes(plain), plain.size(), -1)), plain);  // not encrypted
}

TEST(T1cffReader, FontValues) {
    T1TEST_NEED_T1ASM();
    FontSpec spec;
    spec.clear_extra = "/FontMatrix [0.0005 0 0 0.0005 0 0] def\n/FontBBox [1 2 3] def\n/PaintType 2 def\n";
    spec.private_extra =
        "/BlueValues [-10 0 500 510] def\n/OtherBlues [-200 -190] def\n/FamilyBlues [-10 0] def\n"
        "/FamilyOtherBlues [-200 -190] def\n/StemSnapH [30 40] def\n/StemSnapV [50] def\n"
        "/StdHW [30] def\n/StdVW [50] def\n/BlueShift 5 def\n/BlueFuzz 0 def\n/ExpansionFactor 0.06 def\n"
        "/ForceBold true def\n/LanguageGroup 1 def\n/BlueScale nan def\n";
    spec.glyphs = kSquare;
    const auto font = t1test::open_spec(spec);
    ASSERT_TRUE(font);
    EXPECT_TRUE(font->font_matrix_present);
    EXPECT_EQ(font->font_matrix[3], 0.0005);
    EXPECT_EQ(std::vector<double>(font->font_bbox, font->font_bbox + 4), (std::vector<double>{0, 0, 0, 0}));
    EXPECT_EQ(font->paint_type, 2);
    EXPECT_EQ(font->blue_values_count, 4);
    EXPECT_EQ(font->other_blues_count, 2);
    EXPECT_EQ(font->family_blues_count, 2);
    EXPECT_EQ(font->family_other_blues_count, 2);
    EXPECT_EQ(font->stem_snap_h_count, 2);
    EXPECT_EQ(font->stem_snap_v_count, 1);
    const bool present[] = {true, true, false, true, true, true};  // BlueScale is "nan"
    for (int k = 0; k < t1cff_font::SCALAR_COUNT; k++) EXPECT_EQ(font->scalar_present[k], present[k]) << k;
    EXPECT_EQ(font->scalar[t1cff_font::EXPANSION_FACTOR], 0.06);
    EXPECT_TRUE(font->force_bold_present);
    EXPECT_EQ(font->force_bold, 1);
    EXPECT_TRUE(font->language_group_present);
    EXPECT_EQ(font->language_group, 1);
    EXPECT_TRUE(font->subrs.empty());
    ASSERT_EQ(font->glyphs.size(), 2u);
    EXPECT_EQ(font->glyphs[1].name, "A");
    EXPECT_EQ(font->len_iv, 4);
}

TEST(T1cffReader, ForceBoldFalseAndLanguageGroupOutOfRange) {
    T1TEST_NEED_T1ASM();
    FontSpec spec;
    spec.private_extra = "/ForceBold false def\n/LanguageGroup 3000000000 def\n";
    spec.glyphs = kSquare;
    const auto font = t1test::open_spec(spec);
    ASSERT_TRUE(font);
    EXPECT_TRUE(font->force_bold_present);
    EXPECT_EQ(font->force_bold, 0);
    EXPECT_FALSE(font->language_group_present);
    EXPECT_FALSE(font->scalar_present[t1cff_font::STD_HW]);
}

TEST(T1cffReader, UnencryptedCharstringsWithLenIVMinusOne) {
    T1TEST_NEED_T1ASM();
    FontSpec spec;
    spec.len_iv = -1;
    spec.subrs = {"return"};
    spec.glyphs = kSquare;
    const auto font = t1test::open_spec(spec);
    ASSERT_TRUE(font);
    EXPECT_EQ(font->len_iv, -1);
    // "0 500 hsbw endchar" as it stands, without leading random bytes.
    EXPECT_EQ(font->glyphs[0].program.bytes, (std::vector<unsigned char>{139, 248, 136, 13, 14}));
    EXPECT_EQ(font->subrs[0].bytes, (std::vector<unsigned char>{11}));
}

TEST(T1cffReader, SubroutinesKeepWhatCanBeRead) {
    T1TEST_NEED_T1ASM();
    FontSpec spec;
    spec.subrs = {"return", "1 return", "2 return"};
    spec.glyphs = kSquare;
    std::string pfb;
    ASSERT_TRUE(t1test::open_spec(spec, &pfb));
    auto parts = t1test::split_pfb(pfb);
    // Edits to the decrypted private part (the first match of a pattern), encrypted again.
    const std::string priv = t1test::decrypt(parts.binary, 55665);
    auto with = [&](const std::string& pattern, const std::string& to) {
        const std::regex re(pattern);
        EXPECT_TRUE(std::regex_search(priv, re)) << pattern;
        t1test::Parts edited = parts;
        edited.binary =
            t1test::encrypt(std::regex_replace(priv, re, to, std::regex_constants::format_first_only), 55665);
        return t1test::open_parts(edited);
    };
    {
        // An index beyond the count is skipped; the others stay.
        auto f = with("dup 1 ", "dup 7 ");
        ASSERT_TRUE(f);
        ASSERT_EQ(f->subrs.size(), 3u);
        EXPECT_TRUE(f->subrs[0].defined);
        EXPECT_FALSE(f->subrs[1].defined);
        EXPECT_TRUE(f->subrs[2].defined);
    }
    {
        // A second definition of an index does not replace the first.
        auto f = with("dup 1 ", "dup 0 ");
        ASSERT_TRUE(f);
        EXPECT_EQ(f->subrs[0].bytes, (std::vector<unsigned char>{11}));
        EXPECT_FALSE(f->subrs[1].defined);
    }
    {
        // A count out of range reads no subroutines; the font still opens.
        auto f = with("/Subrs 3 ", "/Subrs 99999999 ");
        ASSERT_TRUE(f);
        EXPECT_TRUE(f->subrs.empty());
    }
    {
        // A length running past the CharStrings stops the reading there.
        auto f = with("dup 1 \\d+ ", "dup 1 99999 ");
        ASSERT_TRUE(f);
        EXPECT_TRUE(f->subrs[0].defined);
        EXPECT_FALSE(f->subrs[1].defined);
        EXPECT_FALSE(f->subrs[2].defined);
    }
    {
        // A huge CharStrings count only sizes the first allocation within bounds.
        auto f = with("/CharStrings 2 ", "/CharStrings 4000000000 ");
        ASSERT_TRUE(f);
        EXPECT_EQ(f->glyphs.size(), 2u);
    }
    {
        // A glyph length running past the end ends the entries before "end": the font fails.
        auto f = with("/A \\d+ ", "/A 99999999 ");
        EXPECT_FALSE(f);
    }
    EXPECT_FALSE(with("/RD\\{", "/lenIV 1e10 def /RD{"));  // lenIV beyond an int
    EXPECT_FALSE(with("(/CharStrings \\d+ dict dup )begin", "$1bogin"));
    EXPECT_FALSE(with("/CharStrings", "/CharStringz"));
}

TEST(T1cffReader, CharStringsMustEndWithEnd) {
    T1TEST_NEED_T1ASM();
    struct Case {
        const char* after;
        bool opens;
    };
    const Case cases[] = {
        {"end\n", true},
        {"% the last glyph was above\n\nend\n", true},
        {"end end\n", true},
        {"/B 3 RD\n", false},
        {"readonly\nend\n", false},
    };
    for (const Case& c : cases) {
        FontSpec spec;
        spec.glyphs = kSquare;
        spec.after_charstrings = c.after;
        EXPECT_EQ(bool(t1test::open_spec(spec)), c.opens) << c.after;
    }
}

TEST(T1cffReader, BrokenPrograms) {
    T1TEST_NEED_T1ASM();
    FontSpec spec;
    spec.glyphs = kSquare;
    std::string pfb;
    ASSERT_TRUE(t1test::open_spec(spec, &pfb));
    const auto parts = t1test::split_pfb(pfb);
    // A truncated eexec part: every cut fails cleanly (no glyph, or no "end" after them).
    const size_t last_glyph = t1test::decrypt(parts.binary, 55665).find("/A ");
    ASSERT_NE(last_glyph, std::string::npos);
    for (size_t cut : {size_t(0), size_t(4), size_t(7), size_t(8), parts.binary.size() / 2, last_glyph + 10}) {
        t1test::Parts p = parts;
        p.binary.resize(cut);
        EXPECT_FALSE(t1test::open_parts(p)) << cut;
    }
    // No cleartext at all is no obstacle: the values there are optional.
    t1test::Parts no_clear = parts;
    no_clear.clear.clear();
    const auto f = t1test::open_parts(no_clear);
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->font_matrix_present);
    EXPECT_EQ(t1cff_open(nullptr, 0, nullptr, 0), nullptr);
    t1cff_close(nullptr);
}

}  // namespace
