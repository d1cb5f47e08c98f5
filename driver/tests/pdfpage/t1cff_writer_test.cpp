// The CFF writer: number encodings, INDEXes, the glyph list and charset, stem
// hints and hint masks, path runs, the DICTs; FreeType reads every font back.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <gtest/gtest.h>

#include <cstdio>

#include "pdfpage/t1cff_support.h"
#include "t1cff_encode.h"
#include "t1cff_glyph.h"

namespace {

using t1test::FontSpec;

// Gives uppercase two-digit bytes with one space between them and none at the ends, so {1, 0xFA}
// becomes "01 FA" and no bytes give "". The expected strings in these tests must follow that form
// exactly. The four chars of b hold a space, two digits and the terminating zero.
std::string hex(const unsigned char* data, size_t n) {
    std::string out;
    for (size_t k = 0; k < n; k++) {
        char b[4];
        std::snprintf(b, sizeof b, "%s%02X", k ? " " : "", data[k]);
        out += b;
    }
    return out;
}
std::string hex(const t1cff::buf& b) { return hex(b.data(), b.size()); }
std::string hex(const std::string& s) { return hex(reinterpret_cast<const unsigned char*>(s.data()), s.size()); }

// Runs each number writer on a fresh buffer and compares the exact bytes. The writers take
// different argument types, so each is wrapped in a lambda that takes a double, which lets one
// table hold them all.
TEST(T1cffWriter, NumberEncodings) {
    struct Case {
        const char* what;
        // A plain function pointer: the lambdas below convert to it only as long as they capture
        // nothing.
        void (*write)(t1cff::buf&, double);
        double value;
        const char* bytes;
    };
    auto d_int = [](t1cff::buf& b, double v) { t1cff::d_int(b, long(v)); };
    auto d_num = [](t1cff::buf& b, double v) { t1cff::d_num(b, v); };
    auto t2_int = [](t1cff::buf& b, double v) { t1cff::t2_int(b, long(v)); };
    auto t2_num = [](t1cff::buf& b, double v) { t1cff::t2_num(b, v); };
    auto d_int32 = [](t1cff::buf& b, double v) { t1cff::d_int32(b, int32_t(v)); };
    auto d_op = [](t1cff::buf& b, double v) { t1cff::d_op(b, int(v)); };
    // One byte holds -107 to 107 as value + 139, so 107 gives F6. Two bytes reach 1131: 1131 - 108
    // = 1023 = 3 * 256 + 255, hence F7 + 3 and FF. Beyond that 1C leads a 16-bit integer. In a
    // DICT real, after 1E, the nibble a is the point, b is E, c is E-, e is the minus sign and f
    // ends the number. FF leads a 16.16 number in a charstring. Operators from 100 up stand for
    // the escape 0C and a second byte, so 107 is 0C 07.
    const Case cases[] = {
        {"d_int", d_int, 0, "8B"},
        {"d_int", d_int, 107, "F6"},
        {"d_int", d_int, -107, "20"},
        {"d_int", d_int, 108, "F7 00"},
        {"d_int", d_int, 1131, "FA FF"},
        {"d_int", d_int, -108, "FB 00"},
        {"d_int", d_int, -1131, "FE FF"},
        {"d_int", d_int, 1132, "1C 04 6C"},
        {"d_int", d_int, -32768, "1C 80 00"},
        {"d_int", d_int, 40000, "1C 7F FF"},  // clamped
        {"d_int", d_int, -40000, "1C 80 00"},
        {"d_int32", d_int32, 5, "1D 00 00 00 05"},
        {"d_int32", d_int32, -2, "1D FF FF FF FE"},
        {"d_num", d_num, 0.5, "1E 0A 5F"},
        {"d_num", d_num, -2.25, "1E E2 A2 5F"},
        {"d_num", d_num, 0.25, "1E 0A 25 FF"},  // odd nibble count: one more f
        {"d_num", d_num, 0.001, "1E 0A 00 1F"},
        {"d_num", d_num, 1e-05, "1E 1C 05 FF"},
        {"d_num", d_num, 1e+20, "1E 1B 20 FF"},
        {"d_num", d_num, 3.0000000001, "8E"},  // within 1e-9 of an integer
        {"d_num", d_num, -500, "FC 88"},
        {"d_num", d_num, 40000, "1E 40 00 0F"},  // an integer too large for d_int
        {"t2_int", t2_int, 1131, "FA FF"},
        {"t2_int", t2_int, 1132, "1C 04 6C"},
        {"t2_int", t2_int, 40000, "FF 7F FF 00 00"},
        {"t2_int", t2_int, -40000, "FF 80 00 00 00"},
        {"t2_num", t2_num, 2.00001, "8D"},
        {"t2_num", t2_num, 0.5, "FF 00 00 80 00"},
        {"t2_num", t2_num, 1.0 / 3, "FF 00 00 55 55"},
        {"t2_num", t2_num, 40000.5, "FF 7F FF FD 71"},
        {"t2_num", t2_num, -40000.5, "FF 80 00 00 00"},
        {"d_op", d_op, 5, "05"},
        {"d_op", d_op, 107, "0C 07"},
    };
    for (const Case& c : cases) {
        t1cff::buf b;
        c.write(b, c.value);
        EXPECT_EQ(hex(b), c.bytes) << c.what << " " << c.value;
    }
    // t2_num reports the value it wrote, so a point advanced by it never drifts.
    t1cff::buf b;
    // 65536 / 3 is 21845.33, stored as 21845. The caller has to advance by this returned value and
    // not by the 1/3 it asked for.
    EXPECT_EQ(t1cff::t2_num(b, 1.0 / 3), 21845 / 65536.0);
    EXPECT_EQ(t1cff::t2_num(b, 2.00001), 2);
    // The upper limit is 32767.99: times 65536 and rounded, that is 2147482993, the bytes 7F FF FD
    // 71 in the table above.
    EXPECT_EQ(t1cff::t2_num(b, 99999), 2147482993 / 65536.0);
}

// An INDEX is a two-byte count, the offset size, count + 1 offsets starting at 1, then the data;
// an empty one is the count alone. The writer takes the end of each item within the joined data,
// so ends 1, 1, 3 over "abc" give the items "a", "" and "bc" and the offsets 1, 2, 2, 4.
TEST(T1cffWriter, Index) {
    auto index = [](const std::string& data, const std::vector<size_t>& ends) {
        t1cff::buf b;
        t1cff::index_write(b, reinterpret_cast<const unsigned char*>(data.data()), ends);
        // Long results are cut to eight bytes, which is enough to show the count, the offset size
        // and the offsets of a one-item INDEX.
        return b.size() > 16 ? hex(b.data(), 8) + " ..." : hex(b);
    };
    EXPECT_EQ(index("", {}), "00 00");
    EXPECT_EQ(index("abc", {3}), "00 01 01 01 04 61 62 63");
    EXPECT_EQ(index("abc", {1, 1, 3}), "00 03 01 01 02 02 04 61 62 63");
    // The last offset is the data size plus 1 and decides the offset size: 254 bytes end at 255,
    // which fits one byte, 255 bytes end at 256 and need two, and 70000 bytes end at 70001 (01 11
    // 71) and need three.
    EXPECT_EQ(index(std::string(254, 'x'), {254}), "00 01 01 01 FF 78 78 78 ...");
    EXPECT_EQ(index(std::string(255, 'x'), {255}), "00 01 02 00 01 01 00 78 ...");
    EXPECT_EQ(index(std::string(70000, 'x'), {70000}), "00 01 03 00 00 01 01 11 ...");
}

// A font of the given glyphs (and .notdef first unless `notdef` is false).
t1test::FontPtr font_of(const std::vector<std::pair<std::string, std::string>>& glyphs,
                        const std::vector<std::string>& subrs = {}, bool notdef = true, std::string* pfb = nullptr,
                        const std::string& private_extra = "", const std::string& clear_extra = "") {
    // With pfb given, open_spec gets it as well; tests that compare with FreeType use it as the
    // reference for the converted font.
    FontSpec spec;
    // The width of 500 here is what shows up as "500 endchar" for glyph 0.
    if (notdef) spec.glyphs.push_back({".notdef", "0 500 hsbw endchar"});
    spec.glyphs.insert(spec.glyphs.end(), glyphs.begin(), glyphs.end());
    spec.subrs = subrs;
    spec.private_extra = private_extra;
    spec.clear_extra = clear_extra;
    return t1test::open_spec(spec, pfb);
}

// A square of 100 units whose left edge is at x = 20, the side bearing, since the first rmoveto
// adds nothing to it.
const char* const kBox = "20 600 hsbw 0 0 rmoveto 100 vlineto 100 hlineto -100 vlineto closepath endchar";

// An empty request is valid. The count returned includes .notdef, so it is 1 and not 0, while the
// charset stays empty because glyph 0 is never listed there.
TEST(T1cffWriter, ZeroNamesGiveOnlyNotdef) {
    T1TEST_NEED_T1ASM();
    const auto font = font_of({{"A", kBox}});
    ASSERT_TRUE(font);
    int count = 0;
    const auto cff = t1test::subset(font.get(), {}, "Empty", nullptr, &count);
    ASSERT_TRUE(cff);
    EXPECT_EQ(count, 1);
    const auto c = t1test::read_cff(*cff);
    ASSERT_TRUE(c.ok) << c.error;
    // Major version 1, minor version 0, a header of 4 bytes and an offset size of 4.
    EXPECT_EQ(hex(c.header), "01 00 04 04");
    EXPECT_EQ(c.names, std::vector<std::string>{"Empty"});
    EXPECT_EQ(c.global_subrs, 0);
    EXPECT_TRUE(c.charset.empty());
    ASSERT_EQ(c.charstrings.size(), 1u);
    EXPECT_EQ(t1test::t2_text(c.charstrings[0]), "500 endchar");
    EXPECT_EQ(t1test::freetype_names(*cff), std::vector<std::string>{".notdef"});
}

// Six names with two repeats leave four glyphs, and .notdef makes five. They keep the order of
// their first mention, not the order in the font.
TEST(T1cffWriter, GlyphListAndCharset) {
    T1TEST_NEED_T1ASM();
    const auto font = font_of({{"A", kBox}, {"uni0041", kBox}, {"Gamma", kBox}, {"ff", kBox}}, {}, false);
    ASSERT_TRUE(font);
    int count = 0;
    // Duplicates are skipped; without a .notdef in the font glyph 0 is a bare endchar.
    const auto cff = t1test::subset(font.get(), {"uni0041", "A", "Gamma", "A", "ff", "uni0041"}, nullptr, nullptr,
                                    &count);
    ASSERT_TRUE(cff);
    EXPECT_EQ(count, 5);
    const auto c = t1test::read_cff(*cff);
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_EQ(c.names, std::vector<std::string>{"Font"});
    // The standard strings take the SIDs 0 to 390, so names outside that set are numbered from 391
    // in order of use: uni0041 is 391 and Gamma 392. A and ff are standard and keep 34 and 266,
    // and only the other two enter the String INDEX.
    EXPECT_EQ(c.charset, (std::vector<int>{391, 34, 392, 266}));
    EXPECT_EQ(c.strings, (std::vector<std::string>{"uni0041", "Gamma"}));
    EXPECT_EQ(t1test::t2_text(c.charstrings[0]), "endchar");
    EXPECT_EQ(t1test::freetype_names(*cff), (std::vector<std::string>{".notdef", "uni0041", "A", "Gamma", "ff"}));

    EXPECT_FALSE(t1test::subset(font.get(), {"A", "B"}));  // a name the font lacks
    const char* name = "A";
    unsigned char* bytes = nullptr;
    size_t length = 0;
    // A negative name count is refused with -1, and the output pointer keeps its null, so there is
    // nothing to free.
    EXPECT_EQ(t1cff_subset(font.get(), &name, -1, "X", &bytes, &length, nullptr), -1);
    EXPECT_EQ(bytes, nullptr);
}

// Every standard string is written as its SID and read back by FreeType under
// the same name; the standard encoding maps codes to the same names.
TEST(T1cffWriter, StandardStringsAndEncodingAgreeWithFreeType) {
    T1TEST_NEED_T1ASM();
    std::vector<std::pair<std::string, std::string>> glyphs;
    std::vector<std::string> names;
    // SID 0 is .notdef, which font_of adds itself. Requesting the rest in SID order makes each
    // glyph index equal to its SID, which the checks below depend on.
    for (int sid = 1; sid < 391; sid++) {
        glyphs.push_back({t1cff::cff_std_strings[sid], "0 500 hsbw endchar"});
        names.push_back(t1cff::cff_std_strings[sid]);
    }
    const auto font = font_of(glyphs);
    ASSERT_TRUE(font);
    const auto cff = t1test::subset(font.get(), names);
    ASSERT_TRUE(cff);
    const auto c = t1test::read_cff(*cff);
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_TRUE(c.strings.empty());
    // The charset leaves out glyph 0, so the entry for glyph sid sits at sid - 1.
    for (int sid = 1; sid < 391; sid++) EXPECT_EQ(c.charset[size_t(sid - 1)], sid);
    const auto ft = t1test::freetype_names(*cff);
    ASSERT_EQ(ft.size(), 391u);
    for (int sid = 1; sid < 391; sid++) EXPECT_EQ(ft[size_t(sid)], t1cff::cff_std_strings[sid]) << sid;
    EXPECT_EQ(t1cff::cff_std_sid("A"), 34);
    EXPECT_EQ(t1cff::cff_std_sid("Semibold"), 390);
    EXPECT_EQ(t1cff::cff_std_sid("uni0041"), -1);

    FT_Library lib;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    FT_Face face;
    // FreeType reads from this memory without copying it, so cff has to outlive the face.
    ASSERT_EQ(FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(cff->data()), FT_Long(cff->size()), 0, &face),
              0);
    ASSERT_EQ(FT_Select_Charmap(face, FT_ENCODING_ADOBE_STANDARD), 0);
    for (int code = 0; code < 256; code++) {
        const FT_UInt gid = FT_Get_Char_Index(face, FT_ULong(code));
        char name[64] = "";
        if (gid) FT_Get_Glyph_Name(face, gid, name, sizeof name);
        const char* want = t1cff_std_name(code);
        // A code without a glyph gives index 0 and is compared as a null pointer. EXPECT_STREQ
        // takes two nulls as equal, so unencoded codes are checked as well as encoded ones.
        EXPECT_STREQ(gid ? name : nullptr, want) << code;
    }
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
}

// Only Aacute is requested, but its seac names two more glyphs by their standard encoding codes,
// 65 for A and 194 for acute. Both must be in the output for the composite to draw, so they are
// appended after the requested names and counted: four glyphs with .notdef.
TEST(T1cffWriter, AccentedGlyphPullsItsParts) {
    T1TEST_NEED_T1ASM();
    std::string pfb;
    const auto font = font_of({{"A", "10 600 hsbw 0 0 rmoveto 300 500 rlineto 300 -500 rlineto closepath endchar"},
                               {"acute", "100 300 hsbw 0 600 rmoveto 80 100 rlineto 20 -20 rlineto closepath endchar"},
                               {"Aacute", "10 600 hsbw 100 180 80 65 194 seac"}},
                              {}, true, &pfb);
    ASSERT_TRUE(font);
    t1cff_stats stats;
    int count = 0;
    const auto cff = t1test::subset(font.get(), {"Aacute"}, "Test", &stats, &count);
    ASSERT_TRUE(cff);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(stats.seac_glyphs, 1);
    const auto c = t1test::read_cff(*cff);
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_EQ(c.charset, (std::vector<int>{171, 34, 125}));  // Aacute, then A and acute
    // The accent offset: adx plus the glyph's side bearing minus the accent's.
    EXPECT_EQ(t1test::t2_text(c.charstrings[1]), "600 90 80 65 194 endchar");
    EXPECT_TRUE(t1test::compare_with_freetype(pfb, *cff, {"Aacute", "A", "acute"}).empty());
}

// A glyph of stems at 0, 10, 20, ... each 5 wide, then a box.
std::string stems_glyph(int horizontal, int vertical) {
    // The side bearing is 0, so stem positions equal the numbers in the program. stems_glyph(2, 1)
    // gives "0 500 hsbw 0 5 hstem 10 5 hstem 0 5 vstem" and then the path.
    std::string p = "0 500 hsbw";
    for (int k = 0; k < horizontal; k++) p += " " + std::to_string(10 * k) + " 5 hstem";
    for (int k = 0; k < vertical; k++) p += " " + std::to_string(10 * k) + " 5 vstem";
    return p + " 0 0 rmoveto 100 hlineto endchar";
}

// Type 2 stem operands are deltas running from edge to edge: stems at 0 and 10, each 5 wide, are
// written 0 5 5 5, where the third number is the gap from 5 to 10. Horizontal stems come before
// vertical ones, and each direction starts again from 0.
TEST(T1cffWriter, StemHints) {
    T1TEST_NEED_T1ASM();
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int k = 0; k < n; k++) out += s;
        return out;
    };
    struct Case {
        int h, v;
        std::string text;
    };
    // The operand stack holds 48 numbers. The width and 23 stems take 1 + 46 = 47, and one more
    // stem would take 49, so the group ends at 23.
    const Case cases[] = {
        {2, 1, "500 0 5 5 5 hstem 0 5 vstem 0 hmoveto 100 0 rlineto endchar"},
        // 30 horizontal stems: 23 and 7, the second group's edge continuing from the first.
        {30, 0, "500 0 5" + repeat(" 5 5", 22) + " hstem" + repeat(" 5 5", 7) + " hstem 0 hmoveto 100 0 rlineto endchar"},
        // 97 stems are too many for a hint mask: none is written.
        {0, 97, "500 0 hmoveto 100 0 rlineto endchar"},
    };
    for (const Case& c : cases) {
        const auto font = font_of({{"X", stems_glyph(c.h, c.v)}});
        ASSERT_TRUE(font);
        const auto cff = t1test::subset(font.get(), {"X"});
        ASSERT_TRUE(cff);
        const auto cs = t1test::read_cff(*cff).charstrings;
        ASSERT_EQ(cs.size(), 2u);
        EXPECT_EQ(t1test::t2_text(cs[1]), c.text) << c.h << " " << c.v;
    }
    // 96 stems are the most a charstring can declare. Together with the 97 above this pins down
    // both sides of the limit.
    const auto font96 = font_of({{"X", stems_glyph(0, 96)}});
    ASSERT_TRUE(font96);
    t1cff_stats stats;
    ASSERT_TRUE(t1test::subset(font96.get(), {"X"}, "T", &stats));
    EXPECT_EQ(stats.stems, 96);
}

// Othersubr 3 replaces the hints in the middle of a glyph: the 1 before "1 3 callothersubr" is the
// number of the subroutine that declares the new stems. Two does so and needs masks; One keeps a
// single set of stems, so plain hstem and vstem are enough and no mask bytes are spent.
TEST(T1cffWriter, HintMasksOnlyWithReplacement) {
    T1TEST_NEED_T1ASM();
    std::string pfb;
    const auto font = font_of(
        {{"One", "0 500 hsbw 0 20 hstem 10 30 vstem 0 0 rmoveto 100 vlineto 100 hlineto endchar"},
         {"Two",
          "0 500 hsbw 0 20 hstem 10 30 vstem 0 0 rmoveto 100 vlineto "
          "1 1 3 callothersubr pop callsubr 100 hlineto endchar"}},
        {"return", "0 20 hstem 300 20 hstem 300 20 hstem return"}, true, &pfb);
    ASSERT_TRUE(font);
    t1cff_stats stats;
    const auto cff = t1test::subset(font.get(), {"One", "Two"}, "T", &stats);
    ASSERT_TRUE(cff);
    const auto c = t1test::read_cff(*cff);
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_EQ(t1test::t2_text(c.charstrings[1]), "500 0 20 hstem 10 30 vstem 0 hmoveto 0 100 100 0 rlineto endchar");
    // Stems sorted and written once: h 0 20, h 300 20, v 10 30; each mask names its set.
    EXPECT_EQ(t1test::t2_text(c.charstrings[2]),
              "500 0 20 280 20 hstemhm 10 30 vstemhm hintmask:A0 0 hmoveto 0 100 rlineto hintmask:C0 100 0 rlineto "
              "endchar");
    EXPECT_EQ(stats.hint_masks, 2);
    EXPECT_TRUE(t1test::compare_with_freetype(pfb, *cff, {"One", "Two"}).empty());
}

// Lines or curves in a row share one operator until the stack of 48 operands is full: 24 lines of
// two numbers or 8 curves of six. The 25 lines and 9 curves here each go one past the limit, and a
// change between line and curve also ends a run.
TEST(T1cffWriter, PathRuns) {
    T1TEST_NEED_T1ASM();
    std::string lines = "0 500 hsbw 10 20 rmoveto";
    for (int k = 0; k < 25; k++) lines += " 1 2 rlineto";
    std::string curves = "0 500 hsbw 0 0 rmoveto";
    for (int k = 0; k < 9; k++) curves += " 1 2 3 4 5 6 rrcurveto";
    std::string pfb;
    const auto font = font_of({{"Lines", lines + " endchar"},
                               {"Curves", curves + " 7 8 rlineto 1 2 3 4 5 6 rrcurveto endchar"},
                               {"NoMove", "30 500 hsbw 10 vlineto 1 2 3 4 5 6 rrcurveto endchar"},
                               {"Moves", "30 500 hsbw 0 0 rmoveto 0 5 rmoveto 5 0 rmoveto 5 5 rmoveto endchar"},
                               {"Fraction", "0 500 hsbw 1 3 div 0 rmoveto 1 3 div 0 rlineto 1 3 div 0 rlineto endchar"},
                               {"Zero", "0 0 hsbw 0 0 rmoveto 5 hlineto endchar"}},
                              {}, true, &pfb);
    ASSERT_TRUE(font);
    const auto cff = t1test::subset(font.get(), {"Lines", "Curves", "NoMove", "Moves", "Fraction", "Zero"});
    ASSERT_TRUE(cff);
    const auto c = t1test::read_cff(*cff);
    ASSERT_TRUE(c.ok) << c.error;
    // The 24 lines that fill the first rlineto; the 25th follows in its own.
    std::string l48;
    for (int k = 0; k < 24; k++) l48 += "1 2 ";
    EXPECT_EQ(t1test::t2_text(c.charstrings[1]), "500 10 20 rmoveto " + l48 + "rlineto 1 2 rlineto endchar");
    std::string c42;
    for (int k = 0; k < 8; k++) c42 += "1 2 3 4 5 6 ";
    EXPECT_EQ(t1test::t2_text(c.charstrings[2]),
              "500 0 hmoveto " + c42 + "rrcurveto 1 2 3 4 5 6 rrcurveto 7 8 rlineto 1 2 3 4 5 6 rrcurveto endchar");
    // Drawing without a move starts at the side bearing point.
    EXPECT_EQ(t1test::t2_text(c.charstrings[3]), "500 30 0 rmoveto 0 10 rlineto 1 2 3 4 5 6 rrcurveto endchar");
    // Type 1 moves start at the side bearing point, Type 2 moves at the origin, so the first move
    // of 0 0 becomes 30. Moves along one axis take the shorter hmoveto or vmoveto, and moves in a
    // row are not merged.
    EXPECT_EQ(t1test::t2_text(c.charstrings[4]), "500 30 hmoveto 5 vmoveto 5 hmoveto 5 5 rmoveto endchar");
    // Fractions in 16.16: the output point follows what was written, so the sum stays exact.
    EXPECT_EQ(t1test::t2_text(c.charstrings[5]), "500 0.333328 hmoveto 0.333344 0 0.333328 0 rlineto endchar");
    // A zero width is not written.
    EXPECT_EQ(t1test::t2_text(c.charstrings[6]), "0 hmoveto 5 0 rlineto endchar");
    // (Not NoMove: FreeType's Type 1 reader starts a contour without a move at the origin, not at the
    // side bearing point where hsbw puts the current point.)
    const auto problems = t1test::compare_with_freetype(pfb, *cff, {"Lines", "Curves", "Moves", "Zero"});
    EXPECT_TRUE(problems.empty()) << problems[0];
}

// Type 1 flex is seven moves collected between othersubrs 1 and 0. The first goes to a reference
// point that is not on the curve, so it is added to the second: 100 -10 and -50 10 become 50 0.
// The other five pass through unchanged, the x steps add up to the end point 200, and the flex
// height of 50 is the last operand.
TEST(T1cffWriter, Flex) {
    T1TEST_NEED_T1ASM();
    const std::string flex =
        "0 500 hsbw 0 0 rmoveto 0 1 callothersubr 100 -10 rmoveto 0 2 callothersubr -50 10 rmoveto 0 2 callothersubr "
        "20 -10 rmoveto 0 2 callothersubr 30 0 rmoveto 0 2 callothersubr 30 0 rmoveto 0 2 callothersubr "
        "20 10 rmoveto 0 2 callothersubr 50 0 rmoveto 0 2 callothersubr "
        "50 200 0 3 0 callothersubr pop pop setcurrentpoint 0 100 rlineto endchar";
    std::string pfb;
    const auto font = font_of({{"Flex", flex}}, {}, true, &pfb);
    ASSERT_TRUE(font);
    t1cff_stats stats;
    const auto cff = t1test::subset(font.get(), {"Flex"}, "T", &stats);
    ASSERT_TRUE(cff);
    EXPECT_EQ(t1test::t2_text(t1test::read_cff(*cff).charstrings[1]),
              "500 0 hmoveto 50 0 20 -10 30 0 30 0 20 10 50 0 50 flex 0 100 rlineto endchar");
    EXPECT_EQ(stats.flexes, 1);
    EXPECT_TRUE(t1test::compare_with_freetype(pfb, *cff, {"Flex"}).empty());
    // A broken flex in any requested glyph fails the whole conversion.
    const std::string six = flex.substr(0, flex.find("50 0 rmoveto 0 2 callothersubr")) +
                            flex.substr(flex.find("50 200 0 3 0"));
    const auto broken = font_of({{"Flex", flex}, {"Six", six}});
    ASSERT_TRUE(broken);
    // The damaged glyph does no harm while it is not requested, because only the requested glyphs
    // decide the result.
    EXPECT_TRUE(t1test::subset(broken.get(), {"Flex"}));
    EXPECT_FALSE(t1test::subset(broken.get(), {"Flex", "Six"}));
}

TEST(T1cffWriter, Dicts) {
    T1TEST_NEED_T1ASM();
    // A font of one box glyph with the given dictionary lines, converted; the Top DICT's operators in order.
    std::string bytes;
    // Fills top_ops in the order of the file, since the order is part of what is checked, and
    // leaves the font in bytes for the FreeType check at the end of the test. Each call overwrites
    // bytes.
    auto convert = [&bytes](const std::string& private_extra, const std::string& clear_extra,
                            std::vector<int>* top_ops) {
        t1test::Cff c;
        const auto font = font_of({{"A", kBox}}, {}, true, nullptr, private_extra, clear_extra);
        const auto cff = font ? t1test::subset(font.get(), {"A"}) : std::nullopt;
        bytes = cff.value_or("");
        if (cff) c = t1test::read_cff(*cff);
        for (const auto& [op, v] : c.top) top_ops->push_back(op);
        return c;
    };
    {
        std::vector<int> top_ops;
        // A non-finite value counts as absent: BlueShift is not written.
        const auto c = convert(
            "/BlueValues [-10 0 500 510.5] def\n/StdHW [0.5] def\n/StdVW [-2.25] def\n/BlueScale 0.04379 def\n"
            "/BlueShift nan def\n/StemSnapV [50 60] def\n/ForceBold true def\n/LanguageGroup 1 def\n"
            "/ExpansionFactor 0.06 def\n",
            "/FontMatrix [0.0005 0 0 0.0005 0 0] readonly def\n/PaintType 2 def\n", &top_ops);
        ASSERT_TRUE(c.ok) << c.error;
        // Operators as d_op numbers them, two-byte ones from 100 up: FontMatrix 107, FontBBox 5,
        // PaintType 105, charset 15, CharStrings 17 and Private 18. FontMatrix comes first.
        EXPECT_EQ(top_ops, (std::vector<int>{107, 5, 105, 15, 17, 18}));
        EXPECT_EQ(*c.top_value(107), (std::vector<double>{0.0005, 0, 0, 0.0005, 0, 0}));
        EXPECT_EQ(*c.top_value(5), (std::vector<double>{-100, -300, 1100, 900}));
        EXPECT_EQ(*c.top_value(105), std::vector<double>{2});
        // Each entry is its operands followed by the operator. 81 is 129 - 139 = -10, and F8 88 is
        // (248 - 247) * 256 + 136 + 108 = 500. Arrays are stored as differences, so the 510.5
        // after 500 becomes 10.5.
        EXPECT_EQ(hex(c.private_bytes),
                  "81 95 F8 88 1E 10 A5 FF 06 "  // BlueValues as deltas: -10 10 500 10.5
                  "1E 0A 5F 0A "              // StdHW 0.5
                  "1E E2 A2 5F 0B "           // StdVW -2.25
                  "1E 0A 04 37 9F 0C 09 "     // BlueScale
                  "BD 95 0C 0D "              // StemSnapV 50 10
                  "8C 0C 0E "                 // ForceBold
                  "8C 0C 11 "                 // LanguageGroup
                  "1E 0A 06 FF 0C 12");       // ExpansionFactor
    }
    {
        // The default FontMatrix, PaintType 0, no private values, no FontBBox: the bare minimum.
        std::vector<int> top_ops;
        // A FontBBox of two numbers counts as none and is written as four zeros. The matrix and
        // paint type are left out because they equal the CFF defaults, but operator 18 stays even
        // though the Private DICT it points to is empty.
        const auto c = convert("", "/FontBBox [1 2] def\n", &top_ops);
        ASSERT_TRUE(c.ok) << c.error;
        EXPECT_EQ(top_ops, (std::vector<int>{5, 15, 17, 18}));
        EXPECT_EQ(*c.top_value(5), (std::vector<double>{0, 0, 0, 0}));
        EXPECT_TRUE(c.private_bytes.empty());
        EXPECT_EQ(t1test::freetype_names(bytes), (std::vector<std::string>{".notdef", "A"}));
    }
}

}  // namespace
