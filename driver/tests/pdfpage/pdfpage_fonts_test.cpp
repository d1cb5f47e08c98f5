// Fonts in one-page PDFs: TrueType and OpenType subsets keep their glyph ids,
// Type 1 fonts become Type1C (or stay Type 1), text runs share their Tm, and
// poppler reads every file back: pdffonts lists the fonts embedded with the
// expected type, pdftoppm draws what the page device draws, pdftotext reads
// the Type 1 text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include <hb.h>

#include "fonts.h"
#include "graphics_test_util.h"
#include "pdfpage.h"
#include "pdfpage/pdfpage_support.h"
#include "pdfpage_internal.h"

namespace {

using gfx_test::Ctx;

const float kBlack[3] = {0, 0, 0};

const char* const kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char* const kLmOtf = "/usr/share/texmf/fonts/opentype/public/lm/lmroman10-regular.otf";

// The writer keeps its held fonts and cached entries in globals, so each test starts and ends with
// a reset; otherwise counts such as vf.size() would depend on which tests ran before. TearDown
// resets the writer while the fonts are still alive and drops them only afterwards.
struct PdfFonts : ::testing::Test {
    Ctx ctx;
    qvtest::TempDir dir{"pdffonts"};
    std::vector<qvl_font*> fonts;
    void SetUp() override { pdfpage_reset(ctx); }
    void TearDown() override {
        pdfpage_reset(ctx);
        for (qvl_font* f : fonts) qvl_drop_font(ctx, f);
    }
    // Returns null when the font's bytes cannot be had, which the tests turn into a skip. The
    // fixture owns the font and drops it in TearDown, so callers must not drop it themselves.
    qvl_font* load(const std::string& name) {
        const std::string bytes = pdftest::font_bytes(name);
        if (bytes.empty()) return nullptr;
        fonts.push_back(pdftest::font(ctx, bytes));
        return fonts.back();
    }
    std::string pdffonts(const std::string& pdf) {
        const auto path = dir.write("fonts.pdf", pdf);
        return qvtest::run({"pdffonts", path.string()}).out;
    }
    std::string pdftotext(const std::string& pdf) {
        const auto path = dir.write("text.pdf", pdf);
        return qvtest::run({"pdftotext", path.string(), "-"}).out;
    }
};

// A page with one text call: glyph ids at x positions on one baseline.
struct TextPage {
    qvl_ctx* ctx;
    qvl_display_list* list;
    qvl_device* dev;
    qvl_text* text;
    // The initialisers run in the order the members are declared, and the device records into the
    // list, so list has to stay declared before dev. The destructor goes the other way and drops
    // the device before its list.
    TextPage(qvl_ctx* c, float w = 300, float h = 60)
        : ctx(c), list(qvl_new_display_list(c, 0, 0, w, h)), dev(qvl_new_list_device(c, list)), text(qvl_new_text(c)) {}
    ~TextPage() {
        qvl_drop_text(ctx, text);
        dev->drop(ctx, dev);
        qvl_drop_display_list(ctx, list);
    }
    // Page y grows downwards while glyph outlines grow upwards, hence the negative fourth entry.
    // Size 20 at (10, 40) gives the matrix 20 0 0 -20 10 40, which the Type 1 test finds again as
    // the Tm in the page content.
    void glyph(qvl_font* f, int gid, float x, float y, float size = 20) {
        qvl_show_glyph(ctx, text, f, {size, 0, 0, -size, x, y}, gid, 0);
    }
    // Glyphs of a string set with the font's own advances.
    float string(qvl_font* f, const char* s, float x, float y, float size = 20) {
        // Each byte is encoded by itself, so the string should be plain ASCII, and no kerning is
        // applied. FT_LOAD_NO_SCALE leaves the advance in font units: 500 units in a 1000-unit em
        // at size 20 move x by 10. The x returned is the pen position after the last glyph, from
        // which a caller can go on.
        FT_Face face = f->face;
        for (const char* c = s; *c; c++) {
            const int gid = qvl_encode_character(ctx, f, *c);
            glyph(f, gid, x, y, size);
            FT_Load_Glyph(face, FT_UInt(gid), FT_LOAD_NO_SCALE);
            x += float(face->glyph->metrics.horiAdvance) * size / face->units_per_EM;
        }
        return x;
    }
    // Glyphs reach the display list only here, as one fill_text call with one colour and alpha.
    // The fresh text object keeps the next flush from drawing the same glyphs again.
    void flush(const float* rgb = kBlack, float alpha = 1) {
        dev->fill_text(ctx, dev, text, qvl_identity, rgb, alpha);
        qvl_drop_text(ctx, text);
        text = qvl_new_text(ctx);
    }
};

std::string stream_of_key(const std::string& pdf, const std::string& key) {
    // "/FontFile2 7 0 R" -> stream object 7
    const size_t at = pdf.find("/" + key + " ");
    if (at == std::string::npos) return {};
    // The offset skips the slash, the key and the space, 11 characters for FontFile2, and atoi
    // stops at the blank after the object number. A stream that cannot be had gives an empty
    // string, as a missing key does.
    return pdftest::stream(pdf, std::atoi(pdf.c_str() + at + key.size() + 2)).value_or("");
}

TEST_F(PdfFonts, TrueTypeSubsetKeepsGlyphIdsAndWritesWRuns) {
    qvl_font* f = load(kDejaVu);
    if (!f) QVTEST_SKIP_MISSING("needs " << kDejaVu);
    TextPage page(ctx);
    // Out of order and with 4 repeated, so the widths array must be sorted and free of duplicates
    // while the text keeps the order on the page.
    const int gids[] = {9, 3, 4, 5, 4};
    for (int i = 0; i < 5; i++) page.glyph(f, gids[i], 10 + 30.0f * i, 40);
    page.flush();
    const auto w = pdftest::write(ctx, page.list);
    ASSERT_EQ(w.status, PDFPAGE_OK);
    // The reset in SetUp leaves no held fonts, so the page's only font is the first one here.
    vf_font* held = &vf[0];
    // Formats the width with the writer's own number routine, so that the expected text has the
    // same rounding and digits as the file.
    auto width = [&](int g) {
        vb b;
        vb_num(&b, 2, 0, glyph_w1000(held, g));
        std::string s(reinterpret_cast<char*>(b.data), b.len);
        vb_free(&b);
        return s;
    };
    // Ids 3, 4 and 5 are consecutive and share one array; the gap before 9 starts a second. With
    // DW 0, a glyph left out of W would have no width at all.
    const std::string runs = "/DW 0/W[3[" + width(3) + " " + width(4) + " " + width(5) + "]9[" + width(9) + "]]";
    EXPECT_NE(w.pdf.find(runs), std::string::npos) << w.pdf.substr(0, 2000);
    EXPECT_NE(w.pdf.find("/Subtype/CIDFontType2/BaseFont/DejaVuSans/"), std::string::npos);
    EXPECT_NE(w.pdf.find("/CIDToGIDMap/Identity"), std::string::npos);
    EXPECT_NE(w.pdf.find("/Encoding/Identity-H"), std::string::npos);
    // Identity-H and the identity map make each two-byte code the glyph id itself, so the first
    // glyph drawn, 9, shows as 0009.
    EXPECT_NE(pdftest::content(w.pdf).find("[<0009>"), std::string::npos);

    // The program keeps the ids: the used glyphs have their own outlines at
    // their own ids, an unused one (6) is empty.
    const std::string program = stream_of_key(w.pdf, "FontFile2");
    ASSERT_FALSE(program.empty());
    FT_Face face = nullptr;
    // FreeType reads from this memory without copying it, so program has to outlive the face.
    ASSERT_EQ(FT_New_Memory_Face(qvl_ft_lib, reinterpret_cast<const FT_Byte*>(program.data()), FT_Long(program.size()),
                                 0, &face),
              0);
    // Id 9 can only stay where it was if the subset still counts at least ten glyphs, 0 to 9.
    EXPECT_GE(face->num_glyphs, 10);
    // A glyph that fails to load gives -1, so it cannot pass for an empty one with 0 points.
    auto points = [](FT_Face fc, int g) {
        return FT_Load_Glyph(fc, FT_UInt(g), FT_LOAD_NO_SCALE) == 0 ? int(fc->glyph->outline.n_points) : -1;
    };
    for (int g : {3, 4, 5, 9}) EXPECT_EQ(points(face, g), points(f->face, g)) << g;
    EXPECT_EQ(points(face, 0), 0) << "glyph 0 is there, without the notdef outline";
    // The original glyph 6 must have an outline, or finding it empty in the subset would prove
    // nothing.
    EXPECT_GT(points(f->face, 6), 0);
    EXPECT_EQ(points(face, 6), 0);
    FT_Done_Face(face);
    EXPECT_LT(program.size(), pdftest::font_bytes(kDejaVu).size() / 10);

    if (qvtest::reference_available("qpdf")) {
        EXPECT_EQ(pdftest::qpdf_problems(dir, w.pdf), "");
    }
    if (qvtest::reference_available("pdffonts")) {
        const std::string list = pdffonts(w.pdf);
        // The last column matched, yes, is the one in which pdffonts tells whether the font is
        // embedded.
        EXPECT_TRUE(std::regex_search(list, std::regex("DejaVuSans +CID TrueType +Identity-H +yes"))) << list;
    }
}

TEST_F(PdfFonts, OpenTypeCffIsAnOpenTypeProgramUnderCIDFontType0) {
    qvl_font* f = load(kLmOtf);
    if (!f) QVTEST_SKIP_MISSING("needs " << kLmOtf);
    TextPage page(ctx);
    page.string(f, "Quartz", 10, 40);
    page.flush();
    const auto w = pdftest::write(ctx, page.list);
    ASSERT_EQ(w.status, PDFPAGE_OK);
    EXPECT_NE(w.pdf.find("/Subtype/CIDFontType0/BaseFont/LMRoman10-Regular/"), std::string::npos);
    // A CIDToGIDMap belongs to CIDFontType2 fonts only, so none may appear for this one.
    EXPECT_EQ(w.pdf.find("CIDToGIDMap"), std::string::npos);
    EXPECT_NE(w.pdf.find("/Filter/FlateDecode/Subtype/OpenType/Length"), std::string::npos);
    EXPECT_NE(w.pdf.find("/FontFile3 "), std::string::npos);
    if (qvtest::reference_available("qpdf")) {
        EXPECT_EQ(pdftest::qpdf_problems(dir, w.pdf), "");
    }
    if (qvtest::reference_available("pdffonts")) {
        const std::string list = pdffonts(w.pdf);
        EXPECT_TRUE(std::regex_search(list, std::regex("LMRoman10-Regular +CID Type 0C \\(OT\\) +Identity-H +yes")))
            << list;
    }
}

TEST_F(PdfFonts, Type1BecomesType1CAndItsTextReadsBack) {
    qvl_font* f = load("cmr10.pfb");
    if (!f) QVTEST_SKIP_MISSING("needs kpsewhich and cmr10.pfb");
    TextPage page(ctx);
    const float end = page.string(f, "Quartz", 10, 40);
    // The gap of 6 is made by position alone, with no space glyph. At size 20 it is 6 / 20 * 1000
    // = 300 thousandths of an em, wide enough for pdftotext to read it as a space.
    page.string(f, "fig", end + 6, 40);
    page.flush();
    const auto w = pdftest::write(ctx, page.list);
    ASSERT_EQ(w.status, PDFPAGE_OK);
    // Codes are given out from 1 in the order the glyphs first appear: the six letters of Quartz
    // take 1 to 6 and fig, which shares none of them, takes 7 to 9.
    EXPECT_NE(w.pdf.find("/Subtype/Type1/BaseFont/CMR10/FirstChar 1/LastChar 9/Widths["), std::string::npos);
    EXPECT_NE(w.pdf.find("/Encoding<</Differences[1/Q/u/a/r/t/z/f/i/g]>>"), std::string::npos);
    EXPECT_NE(w.pdf.find("/Subtype/Type1C/Length"), std::string::npos);
    // One run: the space between the words is a TJ adjustment.
    const std::string content = pdftest::content(w.pdf);
    // The font is set at size 1 and Tm carries the scale of 20. A negative number in a TJ array
    // moves the next glyph to the right.
    EXPECT_NE(content.find("BT\n/F0 1 Tf\n20 0 0 -20 10 40 Tm\n[<010203040506>-"), std::string::npos) << content;
    // Searches again from just past the first Tm, which the check above has shown to exist;
    // finding no other means that both words share one text matrix.
    EXPECT_EQ(content.find("Tm", content.find("Tm") + 1), std::string::npos) << content;
    if (qvtest::reference_available("qpdf")) {
        EXPECT_EQ(pdftest::qpdf_problems(dir, w.pdf), "");
    }
    if (qvtest::reference_available("pdffonts")) {
        const std::string list = pdffonts(w.pdf);
        EXPECT_TRUE(std::regex_search(list, std::regex("CMR10 +Type 1C +Custom +yes"))) << list;
    }
    if (qvtest::reference_available("pdftotext")) {
        EXPECT_EQ(pdftotext(w.pdf), "Quartz fig\n\n\f");
    }
}

TEST_F(PdfFonts, Type1CodesRunOutAt256Glyphs) {
    qvl_font* f = load("lmr10.pfb");
    if (!f) QVTEST_SKIP_MISSING("needs kpsewhich and lmr10.pfb");
    // The larger round uses ids 1 to 256, so the font must have more glyphs than that.
    ASSERT_GT(f->face->num_glyphs, 300);
    // Codes are one byte and start at 1, which leaves 255 of them: 255 distinct glyphs just fit,
    // and one more makes the writer refuse the page.
    for (int count : {255, 256}) {
        SCOPED_TRACE(count);
        TextPage page(ctx, 600, 600);
        // Lays the glyphs out 19 to a row, with i / 19 as a whole-number row. The last one, i =
        // 255, is in column 8 of row 13, at (250, 550), so everything stays on the 600 x 600 page.
        for (int i = 0; i < count; i++) page.glyph(f, 1 + i, 10 + 30.0f * (i % 19), 30 + 40.0f * (i / 19), 12);
        page.flush();
        const auto w = pdftest::write(ctx, page.list);
        if (count == 256) {
            EXPECT_EQ(w.status, PDFPAGE_TYPE1_CODES);
            continue;
        }
        ASSERT_EQ(w.status, PDFPAGE_OK);
        EXPECT_NE(w.pdf.find("/FirstChar 1/LastChar 255/Widths["), std::string::npos);
        if (qvtest::reference_available("qpdf")) {
            EXPECT_EQ(pdftest::qpdf_problems(dir, w.pdf), "");
        }
    }
}

TEST_F(PdfFonts, BareCffIsUnsupported) {
    const std::string otf = pdftest::font_bytes(kLmOtf);
    if (otf.empty()) QVTEST_SKIP_MISSING("needs " << kLmOtf);
    // Read-only mode makes HarfBuzz use the bytes in place, so otf must live until the blob is
    // destroyed.
    hb_blob_t* blob = hb_blob_create(otf.data(), unsigned(otf.size()), HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    hb_face_t* face = hb_face_create(blob, 0);
    hb_blob_t* cff = hb_face_reference_table(face, HB_TAG('C', 'F', 'F', ' '));
    unsigned n = 0;
    const char* data = hb_blob_get_data(cff, &n);
    // Copies the table out before the references that keep its memory alive are given up below.
    const std::string bare(data, n);
    hb_blob_destroy(cff);
    hb_face_destroy(face);
    hb_blob_destroy(blob);
    fonts.push_back(pdftest::font(ctx, bare));
    // FreeType does open the bare table, so the status below is the writer's own refusal and not a
    // failed load.
    ASSERT_NE(fonts.back()->face, nullptr);
    TextPage page(ctx);
    page.glyph(fonts.back(), 5, 10, 40);
    page.flush();
    EXPECT_EQ(pdftest::write(ctx, page.list).status, PDFPAGE_FONT_UNSUPPORTED);
}

TEST_F(PdfFonts, RunsShareATmWithinAThousandthAndSkipTinyAdjustments) {
    qvl_font* f = load(kDejaVu);
    if (!f) QVTEST_SKIP_MISSING("needs " << kDejaVu);
    // Adds the font to the held ones before any write, because glyph_w1000 works on a held font.
    // Using the writer's own width, in thousandths of an em, puts the second glyph where the
    // writer expects the first to end, so dx is the whole deviation.
    const float adv = glyph_w1000(&vf[size_t(vf_find_or_add(f))], 36) / 1000 * 20;
    struct Case {
        // Offsets of the second glyph from its expected place: dy off the baseline, dx along it.
        float dy, dx;
        bool one_tm;
        bool adjustment;
    } cases[] = {
        {0.0009f, 0, true, false},
        {0.001f, 0, false, false},
        {0, 0.0009f, true, false},  // 0.045/1000 em: no number
        {0, 0.02f, true, true},     // 1/1000 em
    };
    for (const Case& c : cases) {
        TextPage page(ctx);
        // On the page's top edge, where floats hold 0.001 most closely.
        page.glyph(f, 36, 10, 0);
        page.glyph(f, 36, 10 + adv + c.dx, c.dy);
        page.flush();
        const auto w = pdftest::write(ctx, page.list);
        ASSERT_EQ(w.status, PDFPAGE_OK);
        const std::string content = pdftest::content(w.pdf);
        const bool one = content.find("Tm", content.find("Tm") + 1) == std::string::npos;
        EXPECT_EQ(one, c.one_tm) << content;
        // Glyph 36 is 0024 in hex. The string closes right after the first glyph, followed by a
        // negative number, only when an adjustment is written between the two.
        EXPECT_EQ(content.find("0024>-") != std::string::npos, c.adjustment) << content;
    }
}

TEST_F(PdfFonts, UnchangedPagesComeFromTheCache) {
    qvl_font* f = load(kDejaVu);
    if (!f) QVTEST_SKIP_MISSING("needs " << kDejaVu);
    TextPage one(ctx), two(ctx);
    one.string(f, "cache", 10, 40);
    one.flush();
    two.string(f, "other", 10, 40);
    two.flush();
    const auto a = pdftest::write(ctx, one.list);
    ASSERT_EQ(a.status, PDFPAGE_OK);
    const int entries = pdfpage_cache_entries();
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(pdftest::write(ctx, one.list).pdf, a.pdf);
    EXPECT_EQ(pdfpage_cache_entries(), entries);
    ASSERT_EQ(pdftest::write(ctx, two.list).status, PDFPAGE_OK);
    EXPECT_EQ(pdfpage_cache_entries(), 2);
    // A zero limit frees what the last write did not use.
    pdfpage_set_cache_limit(0);
    // The page written last was two, so its entry is the one that survives.
    EXPECT_EQ(pdfpage_cache_entries(), 1);
    pdfpage_set_cache_limit(67108864);
    // The entry for the first page was freed, so it is built anew here and must still match byte
    // for byte: the output may not depend on what the cache holds.
    EXPECT_EQ(pdftest::write(ctx, one.list).pdf, a.pdf);
    EXPECT_GT(pdfpage_cache_bytes(), 0u);
    pdfpage_reset(ctx);
    EXPECT_EQ(pdfpage_cache_entries(), 0);
    EXPECT_EQ(pdfpage_cache_bytes(), 0u);
}

// One scene with everything the writer draws itself, rendered by pdftoppm
// and by the page device at the same resolution.
TEST_F(PdfFonts, PdftoppmDrawsWhatThePageDeviceDraws) {
    QVTEST_REQUIRE_PROGRAM("pdftoppm");
    qvl_font* tt = load(kDejaVu);
    qvl_font* otf = load(kLmOtf);
    qvl_font* t1 = load("cmr10.pfb");
    if (!tt || !otf || !t1) QVTEST_SKIP_MISSING("needs DejaVuSans, lmroman10-regular.otf and cmr10.pfb");
    TextPage page(ctx, 320, 200);
    const float blue[3] = {0.1f, 0.2f, 0.8f};
    const float red[3] = {0.9f, 0.1f, 0.1f};
    page.string(tt, "TrueType text", 10, 30);
    page.flush();
    page.string(otf, "OpenType text", 10, 60);
    page.flush(blue);
    page.string(t1, "Type 1 text", 10, 90);
    page.flush(kBlack, 0.6f);
    // Rules, thin and thick, and a translucent box over them.
    qvl_path* rule = gfx_test::rect_path(ctx, 10, 100, 300, 101);
    rule->rule_mark = QVL_RULE_WIDE;
    rule->rule_alpha = 1;
    page.dev->fill_path(ctx, page.dev, rule, 0, qvl_identity, kBlack, 1);
    qvl_drop_path(ctx, rule);
    qvl_path* box = gfx_test::rect_path(ctx, 200, 20, 300, 180);
    page.dev->fill_path(ctx, page.dev, box, 0, qvl_identity, red, 0.5f);
    qvl_drop_path(ctx, box);
    // A dashed curve under a scaling transform, and a clipped circle.
    qvl_path* curve = gfx_test::make_path(
        ctx, {{QVL_PATH_MOVETO, {5, 60}}, {QVL_PATH_CURVETO, {20, 40, 40, 80, 60, 60}}, {QVL_PATH_LINETO, {90, 70}}});
    // Starts from a copy of the defaults so that the fields not set here keep valid values.
    qvl_stroke_state s = qvl_default_stroke_state;
    s.linewidth = 1.5f;
    s.dash_len = 2;
    s.dash_list[0] = 4;
    s.dash_list[1] = 2;
    // The matrix doubles the pen and the dashes as well as the curve: on the page the line is 3
    // wide, with dashes of 8 and gaps of 4.
    page.dev->stroke_path(ctx, page.dev, curve, &s, {2, 0, 0, 2, 0, 0}, blue, 1);
    qvl_drop_path(ctx, curve);
    qvl_path* clip = gfx_test::rect_path(ctx, 20, 150, 60, 200);
    page.dev->clip_path(ctx, page.dev, clip, 0, qvl_identity, qvl_infinite_rect);
    // Four Bézier quarters around (40, 170) with radius 30; handles of 16.5, about 0.55 of the
    // radius, make them nearly round. The circle spans x 10 to 70 and y 140 to 200, so the clip
    // cuts it at the left, right and top.
    qvl_path* circle = gfx_test::make_path(ctx, {{QVL_PATH_MOVETO, {70, 170}},
                                                 {QVL_PATH_CURVETO, {70, 186.5f, 56.5f, 200, 40, 200}},
                                                 {QVL_PATH_CURVETO, {23.5f, 200, 10, 186.5f, 10, 170}},
                                                 {QVL_PATH_CURVETO, {10, 153.5f, 23.5f, 140, 40, 140}},
                                                 {QVL_PATH_CURVETO, {56.5f, 140, 70, 153.5f, 70, 170}},
                                                 {QVL_PATH_CLOSEPATH, {}}});
    page.dev->fill_path(ctx, page.dev, circle, 0, qvl_identity, red, 1);
    page.dev->pop_clip(ctx, page.dev);
    qvl_drop_path(ctx, circle);
    qvl_drop_path(ctx, clip);

    const auto w = pdftest::write(ctx, page.list);
    ASSERT_EQ(w.status, PDFPAGE_OK);
    if (qvtest::reference_available("qpdf")) {
        EXPECT_EQ(pdftest::qpdf_problems(dir, w.pdf), "");
    }
    // At 144 dpi a point is two pixels, so both sides draw the 320 x 200 page at 640 x 400.
    const auto theirs = pdftest::render_pdf(dir, "scene", w.pdf, 144);
    const auto ours = pdftest::render_list(ctx, page.list, 144);
    ASSERT_FALSE(theirs.empty());
    // The page device sets glyphs on whole pixels, poppler where the text
    // matrix puts them: glyph edges differ by a level of coverage, which
    // decides whether an edge pixel counts as ink.
    qvtest::ImageThresholds t;
    t.ink_iou = 0.96;
    EXPECT_EQ(qvtest::check_images(theirs, ours, "pdfpage-scene", t), "");
}

}  // namespace

namespace {

// The key under which the converted program of the font's glyphs is cached:
// a failed entry there sends the font down the Type 1 route.
void fail_conversion(qvl_font* f, std::vector<int> glyphs) {
    const vf_font& held = vf[size_t(vf_find_or_add(f))];
    std::sort(glyphs.begin(), glyphs.end());
    // The identity followed by the glyph ids in ascending order must give exactly the key the
    // writer computes. With another order or a repeated id, the failed entry would never be found
    // and the page would still get Type 1C.
    uint64_t h = fnv1a_u64(FNV_BASIS, held.identity);
    for (int g : glyphs) h = fnv1a_u32(h, uint32_t(g));
    rc_entry* e = rc_insert(h ^ 49, RC_GENERAL);
    e->failed = 1;
    rc_done(e);
}

TEST_F(PdfFonts, Type1RouteKeepsTheUsedGlyphsAndTheirSubroutines) {
    QVTEST_REQUIRE_PROGRAM("pdftoppm");
    qvl_font* f = load("cmr10.pfb");
    if (!f) QVTEST_SKIP_MISSING("needs kpsewhich and cmr10.pfb");
    TextPage page(ctx, 200, 40);
    page.string(f, "Quartz fig", 10, 30);
    page.flush();
    // The first write takes the normal route and serves as the picture to compare with. Only then
    // is the conversion marked as failed, so the second write of the same page has to embed a Type
    // 1 program.
    const auto cff = pdftest::write(ctx, page.list);
    ASSERT_EQ(cff.status, PDFPAGE_OK);
    std::vector<int> glyphs;
    // The space is encoded too, since string() also set a glyph for it and the set must match what
    // the page uses.
    for (const char* c = "Quartz fig"; *c; c++) glyphs.push_back(qvl_encode_character(ctx, f, *c));
    std::sort(glyphs.begin(), glyphs.end());
    // unique removes only neighbouring duplicates, so the sort has to come first.
    glyphs.erase(std::unique(glyphs.begin(), glyphs.end()), glyphs.end());
    fail_conversion(f, glyphs);
    const auto t1 = pdftest::write(ctx, page.list);
    ASSERT_EQ(t1.status, PDFPAGE_OK);
    // The blank after the key matters: without it, /FontFile3 would match as well.
    EXPECT_NE(t1.pdf.find("/FontFile "), std::string::npos);
    EXPECT_EQ(t1.pdf.find("/FontFile3"), std::string::npos);
    // Much less than the whole binary part of the font.
    const size_t at = t1.pdf.find("/Length2 ");
    ASSERT_NE(at, std::string::npos);
    const long length2 = std::atol(t1.pdf.c_str() + at + 9);
    // The lower bound catches a program that has lost its glyphs, the upper one a font embedded
    // whole.
    EXPECT_GT(length2, 1000);
    EXPECT_LT(length2, 12000) << "cmr10's eexec part is about 32 KB";
    if (qvtest::reference_available("qpdf")) {
        EXPECT_EQ(pdftest::qpdf_problems(dir, t1.pdf), "");
    }
    if (qvtest::reference_available("pdffonts")) {
        const std::string list = pdffonts(t1.pdf);
        EXPECT_TRUE(std::regex_search(list, std::regex("CMR10 +Type 1 +Custom +yes"))) << list;
    }
    if (qvtest::reference_available("pdftotext")) {
        EXPECT_EQ(pdftotext(t1.pdf), "Quartz fig\n\n\f");
    }
    // Both pictures come from pdftoppm and show the same outlines, so the limits can be much
    // tighter than those against the page device.
    qvtest::ImageThresholds same;
    same.far_fraction = 0;
    same.mean_abs = 0.2;
    same.ink_iou = 0.995;
    EXPECT_EQ(qvtest::check_images(pdftest::render_pdf(dir, "t1", t1.pdf, 300),
                                   pdftest::render_pdf(dir, "cff", cff.pdf, 300), "pdfpage-type1-route", same),
              "");
}

}  // namespace

namespace {

TEST_F(PdfFonts, HeldFontsAreReleasedWhenTheyPushTheCacheOverItsLimit) {
    qvl_font* a = load(kDejaVu);
    qvl_font* b = load("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf");
    if (!a || !b) QVTEST_SKIP_MISSING("needs DejaVuSans and DejaVuSans-Bold");
    TextPage one(ctx), two(ctx);
    one.string(a, "one", 10, 40);
    one.flush();
    two.string(b, "two", 10, 40);
    two.flush();
    ASSERT_EQ(pdftest::write(ctx, one.list).status, PDFPAGE_OK);
    ASSERT_EQ(pdftest::write(ctx, two.list).status, PDFPAGE_OK);
    EXPECT_EQ(vf.size(), 2u);
    const uint64_t held = vf_bytes;
    EXPECT_GE(held, 2u * 128);
    // Under the limit the held fonts stay; over it they all go at the next write.
    pdfpage_set_cache_limit(pdfpage_cache_bytes() + 1);
    ASSERT_EQ(pdftest::write(ctx, two.list).status, PDFPAGE_OK);
    EXPECT_EQ(vf.size(), 2u);
    pdfpage_set_cache_limit(1);
    const auto w = pdftest::write(ctx, two.list);
    ASSERT_EQ(w.status, PDFPAGE_OK);
    // Both fonts were released, and the write then took up again only the one its page needs.
    EXPECT_EQ(vf.size(), 1u);
    EXPECT_LT(vf_bytes, held);
    pdfpage_set_cache_limit(67108864);
    pdfpage_reset(ctx);
    // Exactly zero shows that what was added for the held fonts was also taken off when they were
    // released.
    EXPECT_EQ(vf_bytes, 0u);
}

}  // namespace
