/*
 * Checks how glyph names and character codes become glyph indexes, how fonts are created and
 * reference counted, and how glyphs gather into spans with bounds. Expected indexes mostly come
 * straight from FreeType, giving an independent answer to compare with. Some tests overwrite
 * fields of a loaded face, such as its flags, charmap or box, to reach cases the font files do not
 * offer; each test loads its own fonts, so such changes stay local. Both font files must exist at
 * the fixed paths.
 */
#include "fonts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "graphics_test_util.h"
#include "qvtest/support.h"

namespace {

using gfx_test::catch_error;
using gfx_test::Ctx;

const char* const kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char* const kCmr10 = "/usr/share/texlive/texmf-dist/fonts/type1/public/amsfonts/cm/cmr10.pfb";

// Loads a font file through a buffer, as the DVI resource loader does.
qvl_font* load_font(qvl_ctx* ctx, const char* path, const char* name) {
    qvl_buffer* buf = qvl_stream_read_file(ctx, path);
    qvl_font* font = qvl_new_font_from_buffer(ctx, name, buf, 0);
    // Gives up the caller's reference at once, so the font has to stay usable without it. The
    // caller owns the returned font.
    qvl_buffer_drop(ctx, buf);
    return font;
}

int name_index(qvl_font* font, const char* name) { return static_cast<int>(FT_Get_Name_Index(font->face, name)); }

TEST(GlyphNames, NameToUnicodeTable) {
    // A name gives a code through hex digits after uni or u, through the glyph list, or as plain
    // decimal digits. uni0000 gives 0, but decimal 0 gives -1. Delta and Omega give the increment
    // and ohm signs, not the Greek letters. Names with a dot or underscore give -1, since
    // qvl_encode_character_by_glyph_name is what cuts them.
    struct Case {
        const char* name;
        int unicode;
    } cases[] = {
        {"uni20AC", 0x20AC}, {"uni20ac", 0x20AC}, {"u1F600", 0x1F600}, {"u0041", 0x41},   {"u10FFFF", 0x10FFFF},
        {"uni0000", 0},      {"Euro", 0x20AC},    {"A", 0x41},         {"AE", 0xC6},      {"zukatakana", 0x30BA},
        {"Delta", 0x2206},   {"Omega", 0x2126},   {"mu", 0xB5},        {"dotlessj", 0xF6BE}, {"union", 0x222A},
        {"65", 65},          {"0", -1},           {"uniXYZW", -1},     {"", -1},          {"a.sc", -1},
        {"u12", -1},         {"99999999999", -1}, {"uni20AC.alt", -1}, {"f_f_i", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(name_to_unicode(c.name), c.unicode) << c.name;
    EXPECT_EQ(name_to_unicode(nullptr), -1);
}

TEST(GlyphNames, TableIsSortedByBytesAndComplete) {
    EXPECT_STREQ(qvl_glyphlist[0].name, "A");
    EXPECT_STREQ(qvl_glyphlist[QVL_GLYPHLIST_SIZE - 1].name, "zukatakana");
    // Strict order also rules out duplicate names. The comparison is by byte, so capitals come
    // before small letters.
    for (int i = 1; i < QVL_GLYPHLIST_SIZE; i++)
        ASSERT_LT(std::strcmp(qvl_glyphlist[i - 1].name, qvl_glyphlist[i].name), 0) << qvl_glyphlist[i].name;
}

TEST(Fonts, GlyphNamesAndCharactersMapToGlyphs) {
    Ctx ctx;
    qvl_font* dejavu = load_font(ctx, kDejaVu, "DejaVuSans");
    qvl_font* cmr = load_font(ctx, kCmr10, "cmr10");
    // Without glyph names in the face, name_index would return 0 for the DejaVu rows and they
    // would prove nothing.
    ASSERT_TRUE(FT_HAS_GLYPH_NAMES(dejavu->face));
    // Most rows need a further step after the name itself is not found. For increment, the glyph
    // list leads to U+2206, which cmr10 holds as Delta. For f_i.alt, the cut at the dot leaves
    // f_i, which is unknown too, so the cut at the underscore gives f.
    struct Case {
        const char* what;
        qvl_font* font;
        const char* name;
        int expected;
    } cases[] = {
        {"own name", cmr, "ffi", name_index(cmr, "ffi")},
        {"alias in the glyph list", cmr, "increment", name_index(cmr, "Delta")},
        {"uniXXXX name in the face", dejavu, "afii10017", name_index(dejavu, "uni0410")},
        {"uniXXXX name through its glyph-list alias", cmr, "uni0066", name_index(cmr, "f")},
        {"ligature by its first part", cmr, "f_f_i", name_index(cmr, "f")},
        {"small capital by its base", cmr, "a.sc", name_index(cmr, "a")},
        {"unknown part before the dot, known part before the underscore", dejavu, "f_i.alt", name_index(dejavu, "f")},
        {"unknown", cmr, "nosuchglyphname", 0},
        {"leading dot only", cmr, ".a", 0},
        {"empty", cmr, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(c.expected, -1);
        EXPECT_EQ(qvl_encode_character_by_glyph_name(ctx, c.font, c.name), c.expected);
    }
    EXPECT_EQ(qvl_encode_character_by_glyph_name(ctx, nullptr, "a"), 0);
    EXPECT_EQ(qvl_encode_character_by_glyph_name(ctx, cmr, nullptr), 0);

    EXPECT_EQ(qvl_encode_character(ctx, dejavu, 'A'), name_index(dejavu, "A"));
    EXPECT_EQ(qvl_encode_character(ctx, dejavu, -5), 0);
    EXPECT_EQ(qvl_encode_character(ctx, nullptr, 'A'), 0);

    // The Adobe custom charmap of a Type 1 font indexes by the font's own encoding.
    qvl_ft_select_adobe_custom_charmap(cmr->face);
    // Platform 7 is Adobe's. The call changed the face's current charmap, so later character
    // lookups on this font go by its built-in encoding, not by Unicode.
    EXPECT_EQ(cmr->face->charmap->platform_id, 7);
    EXPECT_EQ(qvl_encode_character(ctx, cmr, 0x0B), name_index(cmr, "ff"));  // cmr10 puts ff at 11
    FT_CharMap unicode_map = dejavu->face->charmap;
    qvl_ft_select_adobe_custom_charmap(dejavu->face);  // has none: unchanged
    EXPECT_EQ(dejavu->face->charmap, unicode_map);
    qvl_ft_select_adobe_custom_charmap(nullptr);

    qvl_drop_font(ctx, dejavu);
    qvl_drop_font(ctx, cmr);
}

TEST(Fonts, FacesWithoutGlyphNamesGoThroughCharacters) {
    Ctx ctx;
    qvl_font* font = load_font(ctx, kDejaVu, "nameless");
    // These indexes must be read before the flag is cleared below, because FT_Get_Name_Index
    // returns 0 for a face without glyph names.
    int euro = name_index(font, "Euro"), f = name_index(font, "f");
    int increment = static_cast<int>(FT_Get_Char_Index(font->face, 0x2206));
    font->face->face_flags &= ~FT_FACE_FLAG_GLYPH_NAMES;  // as a TrueType font with no post names
    struct Case {
        const char* name;
        int expected;
    } cases[] = {
        {"Euro", euro},          // by the glyph list, then the charmap
        {"uni20AC", euro},       // by its hex value
        {"increment", increment},
        {"f_f_i", f},            // by the part before the underscore
        {"Euro.alt", euro},      // by the part before the dot
        {"nosuchname", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(qvl_encode_character_by_glyph_name(ctx, font, c.name), c.expected) << c.name;
    qvl_drop_font(ctx, font);
}

TEST(Fonts, SymbolCharmapFallsBackToPrivateUseCodes) {
    Ctx ctx;
    qvl_font* font = load_font(ctx, kDejaVu, "sym");
    // DejaVu Sans has glyphs at U+F001 but nothing at U+0001.
    int pua = static_cast<int>(FT_Get_Char_Index(font->face, 0xF001));
    ASSERT_NE(pua, 0);
    EXPECT_EQ(qvl_encode_character(ctx, font, 1), 0);  // a Unicode charmap: no fallback
    font->face->charmap->encoding_id = 0;               // read it as a Microsoft Symbol charmap
    // Code 1 has no glyph of its own, so it is tried again at 0xF000 + 1 = 0xF001.
    EXPECT_EQ(qvl_encode_character(ctx, font, 1), pua);
    // By name: no glyph is called u0001 or uni0001, so the character lookup answers.
    EXPECT_EQ(qvl_encode_character_by_glyph_name(ctx, font, "u0001"), pua);
    qvl_drop_font(ctx, font);
}

TEST(Fonts, CreationCopiesBytesAndReportsFreeTypeErrors) {
    Ctx ctx;
    std::string bytes = qvtest::read_file(kDejaVu);
    qvl_font* font = qvl_new_font_from_data(ctx, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()),
                                            bytes.size(), 0);
    EXPECT_STREQ(font->name, "");
    EXPECT_NE(font->bytes, reinterpret_cast<const unsigned char*>(bytes.data()));
    bytes.assign(bytes.size(), '\0');  // the caller's bytes may go away
    // FreeType goes on reading a memory face's bytes after opening it, so this lookup depends on
    // the font having its own copy.
    EXPECT_NE(qvl_encode_character(ctx, font, 'x'), 0);
    EXPECT_EQ(qvl_font_ft_face(ctx, font), font->face);
    EXPECT_EQ(qvl_font_ft_face(ctx, nullptr), nullptr);
    // Keeping returns the same pointer and raises the count to 2. The first drop below therefore
    // leaves a live font whose count can still be read; the second releases it.
    EXPECT_EQ(qvl_keep_font(ctx, font), font);
    qvl_drop_font(ctx, font);
    EXPECT_EQ(font->refs, 1);
    qvl_drop_font(ctx, font);
    qvl_drop_font(ctx, nullptr);

    const unsigned char junk[] = "definitely not a font";
    auto r = catch_error(ctx, [&] { qvl_new_font_from_data(ctx, "junk", junk, sizeof junk, 0); });
    EXPECT_EQ(r.code, QVL_ERR_FILE);
    EXPECT_EQ(r.message.rfind("qvl_font(junk): FT_New_Memory_Face failed (", 0), 0u) << r.message;
    qvl_buffer* one_face = qvl_stream_read_file(ctx, kDejaVu);
    // The file holds a single face, so index 3 does not exist. After the failure the caller still
    // has its own buffer reference to drop.
    auto no_such_face = catch_error(ctx, [&] { qvl_new_font_from_buffer(ctx, "dejavu", one_face, 3); });
    EXPECT_EQ(no_such_face.code, QVL_ERR_FILE);
    EXPECT_EQ(no_such_face.message.rfind("qvl_font(dejavu): FT_New_Memory_Face failed (", 0), 0u);
    qvl_buffer_drop(ctx, one_face);
    auto empty = catch_error(ctx, [&] { qvl_new_font_from_data(ctx, "empty", junk, 0, 0); });
    EXPECT_TRUE(empty.thrown);
    EXPECT_EQ(empty.code, QVL_ERR_FILE);
}

// The last two values are the translation, which places the glyph; the first four hold its size
// and direction.
qvl_matrix scaled(float s, float e = 0, float f = 0) { return {s, 0, 0, s, e, f}; }

TEST(TextRuns, SpansFollowFontAndMatrix) {
    Ctx ctx;
    qvl_font* f1 = load_font(ctx, kDejaVu, "a");
    qvl_font* f2 = load_font(ctx, kCmr10, "b");
    struct Glyph {
        qvl_font* font;
        qvl_matrix trm;
    };
    // A glyph joins the last span if its font and first four matrix values match; position does
    // not count. 0.0f and -0.0f are equal as floats, yet that row expects two spans, so the match
    // has to be on the bits. Going back to an earlier font starts a new span, which keeps the
    // drawing order.
    struct Case {
        const char* name;
        std::vector<Glyph> glyphs;
        std::vector<int> items_per_span;
    } cases[] = {
        {"one font, one size", {{f1, scaled(10, 0)}, {f1, scaled(10, 5)}, {f1, scaled(10, 9, 3)}}, {3}},
        {"size change", {{f1, scaled(10)}, {f1, scaled(12)}}, {1, 1}},
        {"rotation", {{f1, scaled(10)}, {f1, {0, 10, -10, 0, 0, 0}}}, {1, 1}},
        {"mirror", {{f1, scaled(10)}, {f1, {-10, 0, 0, 10, 0, 0}}}, {1, 1}},
        {"negative zero", {{f1, {10, 0, 0, 10, 0, 0}}, {f1, {10, -0.0f, 0, 10, 0, 0}}}, {1, 1}},
        {"back to the first font", {{f1, scaled(10)}, {f2, scaled(10)}, {f1, scaled(10)}}, {1, 1, 1}},
        {"no font", {{nullptr, scaled(10)}, {nullptr, scaled(10)}}, {2}},
        {"growth past 8", std::vector<Glyph>(20, Glyph{f1, scaled(10)}), {20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvl_text* text = qvl_new_text(ctx);
        int gid = 0;
        for (const Glyph& g : c.glyphs) qvl_show_glyph(ctx, text, g.font, g.trm, gid++, 'a');
        std::vector<int> counts;
        int seen = 0;
        for (qvl_text_span* s = text->head; s; s = s->next) {
            counts.push_back(s->len);
            EXPECT_GE(s->cap, s->len);
            for (int i = 0; i < s->len; i++, seen++) {
                EXPECT_EQ(s->items[i].gid, seen);
                EXPECT_EQ(s->items[i].x, c.glyphs[seen].trm.e);
                EXPECT_EQ(s->items[i].y, c.glyphs[seen].trm.f);
            }
            if (!s->next) {
                EXPECT_EQ(s, text->tail);
            }
        }
        EXPECT_EQ(counts, c.items_per_span);
        qvl_drop_text(ctx, text);
    }
    // Spans hold their fonts: the run keeps a font alive after its maker drops it.
    qvl_text* text = qvl_new_text(ctx);
    qvl_show_glyph(ctx, text, f2, scaled(10), 1, 'b');
    // One reference is the test's and one the span's; the runs in the loop have already given
    // theirs back.
    EXPECT_EQ(f2->refs, 2);
    qvl_drop_font(ctx, f1);
    qvl_drop_font(ctx, f2);
    EXPECT_EQ(text->head->font->refs, 1);
    qvl_drop_text(ctx, text);
}

void expect_rect(qvl_rect got, qvl_rect want) {
    EXPECT_FLOAT_EQ(got.x0, want.x0);
    EXPECT_FLOAT_EQ(got.y0, want.y0);
    EXPECT_FLOAT_EQ(got.x1, want.x1);
    EXPECT_FLOAT_EQ(got.y1, want.y1);
}

TEST(TextRuns, BoundsFromTheFaceBox) {
    Ctx ctx;
    qvl_font* font = load_font(ctx, kDejaVu, "box");
    font->face->bbox = {-100, -200, 1000, 900};
    font->face->units_per_EM = 1000;
    // The face box, divided by 1000 units per em, goes through both matrices and then grows by 1
    // on each side. Size 10 at (50, 60) gives 49..60 by 58..69, hence {48, 57, 61, 70}. At page
    // scale 2 the margin is still 1, so it is added after scaling. Without a font, the unit square
    // gives 5..15, grown to 4..16.
    struct Case {
        const char* name;
        qvl_font* font;
        qvl_matrix trm;
        int gid;
        qvl_matrix ctm;
        qvl_rect want;
    } cases[] = {
        {"size 10 at (50, 60)", font, scaled(10, 50, 60), 7, qvl_identity, {48, 57, 61, 70}},
        {"page scale 2", font, scaled(10, 50, 60), 7, scaled(2), {97, 115, 121, 139}},
        {"flipped page", font, scaled(10, 50, 60), 7, {1, 0, 0, -1, 0, 100}, {48, 30, 61, 43}},
        {"quarter turn", font, {0, 10, -10, 0, 0, 0}, 7, qvl_identity, {-10, -2, 3, 11}},
        {"no font: unit box", nullptr, scaled(10, 5, 5), 7, qvl_identity, {4, 4, 16, 16}},
        {"undrawn glyph", font, scaled(10, 50, 60), -1, qvl_identity, qvl_empty_rect},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvl_text* text = qvl_new_text(ctx);
        qvl_show_glyph(ctx, text, c.font, c.trm, c.gid, 0);
        expect_rect(qvl_bound_text(nullptr, text, c.ctm), c.want);
        qvl_drop_text(ctx, text);
    }
    // Two glyphs in two spans unite; an empty run is empty.
    qvl_text* text = qvl_new_text(ctx);
    expect_rect(qvl_bound_text(ctx, text, qvl_identity), qvl_empty_rect);
    qvl_show_glyph(ctx, text, font, scaled(10, 50, 60), 1, 0);
    qvl_show_glyph(ctx, text, nullptr, scaled(10, 100, 0), 2, 0);
    // The second glyph covers 99..111 by -1..11 with its margin; the union with the first box,
    // {48, 57, 61, 70}, gives this result.
    expect_rect(qvl_bound_text(ctx, text, qvl_identity), {48, -1, 111, 70});
    qvl_drop_text(ctx, text);
    qvl_drop_font(ctx, font);
}

}  // namespace
