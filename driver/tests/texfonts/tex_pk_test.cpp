/*
 * Tests the PK reader and its conversion to Type 1 on files built byte by byte. The first half
 * loads them through Pk, which keeps the font and the error message, and compares unpacked rows or
 * the reason for a refusal. The second half passes glyph pictures through convert, which writes a
 * PK file, loads it, traces it to a PFB and reads that back, so outlines can be compared as
 * charstring text. Scales are chosen so that one pixel is 10 font units, which lets the expected
 * coordinates be worked out by hand.
 */
#include "tex_pk.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "texfont_support.h"
#include "type1_reader.h"

namespace {

using texfont::be;
using texfont::pk_preamble;
using texfont::pk_short_packet;
using texfont::PkGlyph;

// Holds the result of one load. After a refusal pk is null and message holds the reason; the
// destructor still runs then, so tex_pk_free has to accept null. Test pk before calling rows.
struct Pk {
    tex_pk* pk = nullptr;
    std::string message;
    explicit Pk(const std::string& bytes) {
        // Starts as an empty string, so message can be read even when the loader writes nothing
        // into it.
        char buffer[128] = "";
        pk = tex_pk_load(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), buffer, sizeof buffer);
        message = buffer;
    }
    ~Pk() { tex_pk_free(pk); }
    std::vector<std::string> rows(int code) const {
        std::vector<std::string> out;
        const tex_pk_glyph* g = pk->glyph[code];
        for (int r = 0; r < g->h; r++) {
            std::string row;
            // The unpacked bitmap has one byte per pixel and w bytes per row without padding, top
            // row first.
            for (int c = 0; c < g->w; c++) row += g->bitmap[r * g->w + c] ? '#' : '.';
            out.push_back(row);
        }
        return out;
    }
};

// Codes 33 to 126 get the usual glyph names. The others, the space included, get x and two capital
// hex digits, so 200 becomes xC8. The caller lends the buffer in which such a name can be built.
TEST(TexPk, GlyphNames) {
    char buffer[16];
    const std::pair<uint32_t, const char*> cases[] = {
        {33, "exclam"},      {39, "quotesingle"}, {48, "zero"}, {65, "A"},  {96, "grave"}, {122, "z"},
        {126, "asciitilde"}, {32, "x20"},         {200, "xC8"}, {0, "x00"}, {127, "x7F"},  {255, "xFF"}};
    for (const auto& [code, name] : cases) EXPECT_STREQ(tex_pk_glyph_name(code, buffer), name) << code;
}

TEST(TexPk, RastersUnpack) {
    struct Case {
        const char* what;
        int dyn_f;
        bool black_first;
        int w, h;
        std::vector<int> nibbles;
        std::vector<std::string> rows;
    };
    // Nibbles 1 to dyn_f are runs by themselves, and larger ones up to 13 join with the next
    // nibble: at dyn_f 2 the pair 3 0 gives (3 - 3) * 16 + 0 + 3 = 3. Colours alternate from run
    // to run and runs flow on into the next row. In the bitmap form each nibble holds four pixels,
    // so 9 6 9 are the 12 pixels of a 4 by 3 glyph and the last 0 fills up the byte.
    const std::vector<Case> cases = {
        // runs black 2, white 3, black 2, white 3, black 2; 3 > dyn_f takes two nibbles
        {"runs across rows", 2, true, 4, 3, {2, 3, 0, 2, 3, 0, 2}, {"##..", ".##.", "..##"}},
        // nibble 15: the row being filled is repeated once
        {"repeat once", 2, false, 4, 3, {1, 15, 2, 1, 1, 2, 1}, {".##.", ".##.", "#..#"}},
        // nibble 14 and a count: the row is repeated twice; white 4 is a two-nibble run
        {"repeat count", 2, true, 4, 4, {1, 14, 2, 2, 1, 3, 1}, {"#..#", "#..#", "#..#", "...."}},
        // three repeat nibbles in a row are allowed; the last count read holds
        {"three repeats", 2, true, 2, 2, {15, 15, 15, 2}, {"##", "##"}},
        // a large run: one zero nibble, two more nibbles: 16 - 15 + (13 - 2) * 16 + 2 = 179
        {"large run", 2, false, 180, 1, {0, 1, 0, 1}, {std::string(179, '.') + "#"}},
        // the plain bitmap form
        {"bitmap", 14, false, 4, 3, {9, 6, 9, 0}, {"#..#", ".##.", "#..#"}},
    };
    for (const Case& c : cases) {
        Pk pk(pk_preamble() + pk_short_packet(c.dyn_f, c.black_first, 65, c.w, c.h, 0, 0, c.nibbles) + "\xF5");
        ASSERT_NE(pk.pk, nullptr) << c.what << ": " << pk.message;
        EXPECT_EQ(pk.rows(65), c.rows) << c.what;
    }
}

TEST(TexPk, BadFilesReportTheReasonAndOffset) {
    const std::string pre = pk_preamble();
    const std::string A = pk_short_packet(2, true, 65, 2, 1, 0, 0, {2});
    // Wraps a raster in an otherwise complete file, so that the raster is the one thing that can
    // be refused.
    auto raster = [&](int dyn_f, int w, int h, const std::vector<int>& nibbles) {
        return pre + pk_short_packet(dyn_f, true, 65, w, h, 0, 0, nibbles) + "\xF5";
    };
    // The long form has four-byte sizes, where the short form has a single byte for each and could
    // not express a width of 4097.
    auto long_packet = [](uint32_t w, uint32_t h) {
        std::string after = be(0, 4) + be(0, 4) + be(0, 4) + be(w, 4) + be(h, 4) + be(0, 4) + be(0, 4) + "\x00";
        return std::string(1, char(0xE7)) + be(after.size(), 4) + be(65, 4) + after;
    };
    struct Case {
        const char* what;
        std::string bytes;
        const char* message;  // a prefix when it ends with "("
    };
    // The raster cases miss their size by simple counts. The nibbles 3 0 are a run of 3 in a glyph
    // of 2 pixels; 14 2 asks for two more copies of the first row when one row is left; a single
    // run of 2 leaves 10 of 12 pixels unset; and 9 6 gives 8 bits where 12 are needed. Four repeat
    // nibbles are one more than the reader accepts, as RastersUnpack shows with three.
    const Case cases[] = {
        {"one byte", "\xF7", "not a PK file (offset 0)"},
        {"GF file", "\xF7\x83" + pre.substr(2), "not a PK file (offset 0)"},
        {"vppp 0", pk_preamble(10 << 20, 544093, 0) + "\xF5", "bad preamble ("},
        {"negative design size", pk_preamble(-1) + "\xF5", "bad preamble ("},
        {"cut preamble", pre.substr(0, 12), "bad preamble ("},
        {"no postamble", pre + A, "no postamble ("},
        {"pre again", pre + "\xF7", "unexpected command ("},
        {"opcode 255", pre + "\xFF", "unexpected command ("},
        {"cut special", pre + "\xF0\x05" + "abc", "truncated special ("},
        {"cut yyy", pre + "\xF4\x00\x00", "truncated command ("},
        {"cut packet", pre + A.substr(0, A.size() - 1), "truncated character ("},
        {"packet shorter than its header", pre + "\x20\x03\x41" + std::string(8, '\0') + "\xF5",
         "truncated character ("},
        {"too wide", pre + long_packet(4097, 1) + "\xF5", "character too large ("},
        {"run past the last row", raster(2, 2, 1, {3, 0}), "bad raster ("},
        {"repeat past the last row", raster(2, 2, 2, {14, 2, 2}), "bad raster ("},
        {"four repeats in a row", raster(2, 2, 2, {15, 15, 15, 15, 2}), "bad raster ("},
        {"eight zero nibbles", raster(2, 2, 2, {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "bad raster ("},
        {"raster ends early", raster(2, 4, 3, {2}), "bad raster ("},
        {"bitmap too short", raster(14, 4, 3, {9, 6}), "bad raster ("},
    };
    for (const Case& c : cases) {
        Pk pk(c.bytes);
        EXPECT_EQ(pk.pk, nullptr) << c.what;
        const std::string want = c.message;
        // An open bracket at the end means that the offset which follows is not compared; the
        // other messages must match in full.
        if (want.back() == '(')
            EXPECT_EQ(pk.message.substr(0, want.size()), want) << c.what << ": " << pk.message;
        else
            EXPECT_EQ(pk.message, want) << c.what;
    }
    // Offsets point at the command that failed.
    Pk cut(pre + "\xF6\xF4\x00");
    // The no-op sits at pre.size() and the cut command one byte later. The offset is that of the
    // command's first byte, not of the place where the data ran out.
    EXPECT_EQ(cut.message, "truncated command (offset " + std::to_string(pre.size() + 1) + ")");
}

TEST(TexPk, CodesOutsideTheTableAndRepeatedCodes) {
    std::string bytes = pk_preamble();
    // long form, code 300: skipped
    std::string after = be(0, 4) + be(0, 4) + be(0, 4) + be(1, 4) + be(1, 4) + be(0, 4) + be(0, 4) + "\x80";
    // The length field counts the bytes after the code, which lets the reader step over a glyph it
    // has no place for and go on with the next packet.
    bytes += std::string(1, char(0xE7)) + be(after.size(), 4) + be(300, 4) + after;
    bytes += pk_short_packet(14, false, 66, 1, 1, 0, 0, {8, 0});  // black
    bytes += pk_short_packet(14, false, 66, 1, 1, 0, 0, {0, 0});  // white: the first one wins
    bytes += pk_short_packet(14, false, 67, 0, 5, 0, 0, {});      // no raster
    // A special of two bytes, a number and a no-op must be passed over without touching the glyphs
    // before the postamble ends the file.
    bytes += "\xF0\x02xy\xF4" + be(7, 4) + "\xF6\xF5";
    Pk pk(bytes);
    ASSERT_NE(pk.pk, nullptr) << pk.message;
    // Codes 66 and 67 count once each; code 300 and the second 66 do not.
    EXPECT_EQ(pk.pk->glyph_count, 2);
    EXPECT_EQ(pk.rows(66), std::vector<std::string>{"#"});
    // A glyph of zero width is still present in the table, but without a bitmap, so code that
    // reads pixels must look at the size first.
    ASSERT_NE(pk.pk->glyph[67], nullptr);
    EXPECT_EQ(pk.pk->glyph[67]->bitmap, nullptr);
    EXPECT_EQ(pk.pk->design_size, 10 << 20);
    EXPECT_EQ(pk.pk->hppp, 544093);
    // Recognition needs the first two bytes; a single one is not enough even when it is right.
    EXPECT_EQ(tex_pk_is_pk(reinterpret_cast<const unsigned char*>(bytes.data()), 2), 1);
    EXPECT_EQ(tex_pk_is_pk(reinterpret_cast<const unsigned char*>(bytes.data()), 1), 0);
}

// ---- conversion to Type 1 ---------------------------------------------------

// 10 pixels per point at a 10 pt design size: one pixel is 10 font units.
const int32_t kTenPerPoint = 10 << 16;

// Takes glyph pictures all the way to a parsed Type 1 font. On a refusal it returns an empty font,
// and status, when given, receives the code, so a caller that expects success has to test font.ok.
// The PFB is copied into a string before it is freed.
type1::Font convert(const std::vector<PkGlyph>& glyphs, const char* name = "test", int* status = nullptr) {
    Pk pk(texfont::pk_bytes(glyphs, 10 << 20, kTenPerPoint, kTenPerPoint));
    EXPECT_NE(pk.pk, nullptr) << pk.message;
    unsigned char* pfb = nullptr;
    size_t length = 0;
    const int rc = tex_pk_to_type1(pk.pk, name, &pfb, &length);
    if (status) *status = rc;
    if (rc != 0) return {};
    type1::Font font = type1::read(std::string(reinterpret_cast<char*>(pfb), length));
    std::free(pfb);
    EXPECT_TRUE(font.ok) << font.error;
    return font;
}

TEST(TexPkToType1, ContourGoldens) {
    struct Case {
        const char* what;
        PkGlyph glyph;
        const char* charstring;
    };
    // A tfm_width of 1 << 20 is one design size, hence 1000 units, and 1 << 19 is 500. A pixel's
    // left edge is (column - hoff) * 10 and its top edge (voff - row) * 10: in the offsets case
    // column 1, row 1 with hoff 2 and voff 1 starts at -10, 0. The second rmoveto counts from the
    // start of the contour before it, so the ring's hole begins at 10, 20. Opposite directions
    // keep the hole unfilled under the nonzero winding rule.
    const Case cases[] = {
        {"one pixel",
         {65, 1 << 20, 0, 1, {"#"}},
         "0 1000 hsbw 0 10 rmoveto -10 vlineto 10 hlineto 10 vlineto -10 hlineto closepath endchar"},
        {"ring: outer counter-clockwise, hole clockwise",
         {65, 1 << 20, 0, 3, {"###", "#.#", "###"}},
         "0 1000 hsbw 0 30 rmoveto -30 vlineto 30 hlineto 30 vlineto -30 hlineto closepath "
         "10 -10 rmoveto 10 hlineto -10 vlineto -10 hlineto 10 vlineto closepath endchar"},
        {"corner-touching pixels are two contours",
         {65, 1 << 19, 0, 2, {"#.", ".#"}},
         "0 500 hsbw 0 20 rmoveto -10 vlineto 10 hlineto 10 vlineto -10 hlineto closepath "
         "10 -10 rmoveto -10 vlineto 10 hlineto 10 vlineto -10 hlineto closepath endchar"},
        {"moves along one axis are summed",
         {65, 1 << 20, 0, 2, {"#.", "##"}},
         "0 1000 hsbw 0 20 rmoveto -20 vlineto 20 hlineto 10 vlineto -10 hlineto 10 vlineto -10 hlineto "
         "closepath endchar"},
        {"offsets place the origin; white margins are not traced",
         {65, 0, 2, 1, {"...", ".#."}},
         "0 0 hsbw -10 0 rmoveto -10 vlineto 10 hlineto 10 vlineto -10 hlineto closepath endchar"},
        {"no pixels", {65, 1 << 20, 0, 0, {}}, "0 1000 hsbw endchar"},
        {"wide numbers",
         {65, 3 << 20, -200, 0, {"#"}},
         "0 3000 hsbw 2000 0 rmoveto -10 vlineto 10 hlineto 10 vlineto -10 hlineto closepath endchar"},
    };
    for (const Case& c : cases) {
        type1::Font font = convert({c.glyph});
        ASSERT_TRUE(font.ok) << c.what;
        EXPECT_EQ(font.charstrings["A"], c.charstring) << c.what;
        // The .notdef glyph is added by the conversion; it is not in the PK file.
        EXPECT_EQ(font.charstrings[".notdef"], "0 0 hsbw endchar");
    }
}

TEST(TexPkToType1, FontFileLayout) {
    // Glyphs are given out of code order, yet the encoding below lists them by code. The space and
    // the dot in the name become hyphens, as neither may stand in the font name the test expects.
    type1::Font font =
        convert({{33, 1 << 20, 0, 1, {"#"}}, {200, 1 << 19, 0, 0, {}}, {66, 0, 1, 3, {"##", "##"}}}, "cm r10.600pk");
    ASSERT_TRUE(font.ok);
    // A PFB holds three segments here: type 1 is plain text and type 2 binary, so the encrypted
    // part lies between the clear header and the trailer.
    EXPECT_EQ(font.segments[0].first, 1);
    EXPECT_EQ(font.segments[1].first, 2);
    EXPECT_EQ(font.segments[2].first, 1);
    EXPECT_EQ(font.clear,
              "%!PS-AdobeFont-1.0: cm-r10-600pk 001.000\n"
              "%% Traced from the TeX PK bitmaps of the same name.\n"
              "11 dict begin\n"
              "/FontInfo 2 dict dup begin /FullName (cm-r10-600pk) readonly def /FamilyName (cm-r10-600pk) "
              "readonly def end readonly def\n"
              "/FontName /cm-r10-600pk def\n"
              "/PaintType 0 def\n/FontType 1 def\n"
              "/FontMatrix [0.001 0 0 0.001 0 0] readonly def\n"
              "/Encoding 256 array\n0 1 255 {1 index exch /.notdef put} for\n"
              "dup 33 /exclam put\ndup 66 /B put\ndup 200 /xC8 put\n"
              "readonly def\n"
              // glyph 33 spans x 0..10, y 0..10; glyph 66 x -10..10, y 10..30; 200 has no pixels
              "/FontBBox {-10 0 10 30} readonly def\n"
              "currentdict end\ncurrentfile eexec\n");
    // The private part is compared in pieces, because the encoded charstrings between them are
    // binary; their decoded text is checked through subrs and charstrings.
    const std::string head =
        "dup /Private 8 dict dup begin\n"
        "/RD{string currentfile exch readstring pop}executeonly def\n"
        "/ND{noaccess def}executeonly def\n"
        "/NP{noaccess put}executeonly def\n"
        "/BlueValues [] ND\n/MinFeature {16 16} ND\n/password 5839 def\n/lenIV 4 def\n"
        "/Subrs 4 array\n"
        "dup 0 ";
    EXPECT_EQ(font.priv.substr(0, head.size()), head);
    // CharStrings has room for 4 entries: the three glyphs and .notdef.
    EXPECT_NE(font.priv.find(" NP\nND\n2 index /CharStrings 4 dict dup begin\n/.notdef "), std::string::npos);
    const std::string tail =
        " ND\nend\nend\nreadonly put\nnoaccess put\n"
        "dup /FontName get exch definefont pop\nmark currentfile closefile\n";
    EXPECT_EQ(font.priv.substr(font.priv.size() - tail.size()), tail);
    // These are the four standard Type 1 subroutines for flex and hint replacement, which must
    // keep the numbers 0 to 3.
    EXPECT_EQ(font.subrs, (std::vector<std::string>{"3 0 callothersubr pop pop setcurrentpoint return",
                                                    "0 1 callothersubr return", "0 2 callothersubr return", "return"}));
    EXPECT_EQ(font.charstrings["xC8"], "0 500 hsbw endchar");
    // Eight lines of 64 zeros make the 512 that customarily follow the encrypted part, ahead of
    // cleartomark.
    std::string zeros;
    for (int i = 0; i < 8; i++) zeros += std::string(64, '0') + "\n";
    EXPECT_EQ(font.trailer, zeros + "cleartomark\n");

    // Without a name the font is called PKFont, and a name of 100 characters is cut to 63.
    type1::Font unnamed = convert({{65, 0, 0, 1, {"#"}}}, nullptr);
    EXPECT_NE(unnamed.clear.find("/FontName /PKFont def\n"), std::string::npos);
    type1::Font long_name = convert({{65, 0, 0, 1, {"#"}}}, std::string(100, 'n').c_str());
    EXPECT_NE(long_name.clear.find("/FontName /" + std::string(63, 'n') + " def\n"), std::string::npos);
}

TEST(TexPkToType1, ExtremeOffsetsArePinnedToTheNumberRange) {
    // The left edge would be 2147483648 * 10 and the top 2147483647 * 10, both far past 32 bits.
    // The opposite edges are one pixel away and also too large, so all four numbers of the box end
    // at the same limit.
    type1::Font font = convert({{65, 1 << 20, INT32_MIN, INT32_MAX, {"#"}}});
    ASSERT_TRUE(font.ok);
    EXPECT_NE(font.clear.find("/FontBBox {2147483647 2147483647 2147483647 2147483647}"), std::string::npos)
        << font.clear;
}

TEST(TexPkToType1, RefusedWithoutGlyphsOrSizes) {
    int status = 0;
    // A PK file without glyphs loads, and it is the conversion that turns it down.
    convert({}, "empty", &status);
    EXPECT_EQ(status, -1);
    // Filled in by hand because the loader refuses a vppp of 0 and such a font could not come from
    // bytes. The glyph lives on the stack, so this struct must not go to tex_pk_free.
    tex_pk pk{};
    pk.design_size = 10 << 20;
    pk.hppp = pk.vppp = kTenPerPoint;
    tex_pk_glyph g{65, 0, 0, 0, 0, 0, nullptr};
    pk.glyph[65] = &g;
    pk.glyph_count = 1;
    unsigned char* pfb = nullptr;
    size_t length = 0;
    pk.vppp = 0;
    EXPECT_EQ(tex_pk_to_type1(&pk, "x", &pfb, &length), -1);
    pk.vppp = kTenPerPoint;
    pk.design_size = 0;
    EXPECT_EQ(tex_pk_to_type1(&pk, "x", &pfb, &length), -1);
    pk.design_size = 10 << 20;
    // With both sizes back in place the same font converts, so the refusals above came from the
    // sizes; a glyph without pixels is enough to count as a glyph.
    ASSERT_EQ(tex_pk_to_type1(&pk, "x", &pfb, &length), 0);
    std::free(pfb);
}

}  // namespace
