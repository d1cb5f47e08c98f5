// Native fonts loaded into the font tables and native words measured, compared
// with what TeX Live's xetex shows for the same fonts and words: names, font
// dimensions and box dimensions to the scaled point.
#include <string>
#include <vector>

#include "fonts/native_fixture.h"
#include "qvtest/support.h"
#include "xetex-fontname.h"
#include "xetex-layout.h"
#include "xetex-nativeload.h"
#include "xetex_reference.h"

namespace qxtest {
namespace {

using namespace qx;

struct FontCase {
    std::string spec;  // the \font name, without quotes
    std::string size;  // "at 10pt", "scaled 1200"
    scaled our_size;   // the same, as read_font_info passes it
};

const std::vector<FontCase> kFonts = {
    {"[lmroman10-regular.otf]", "at 10pt", 10 * 65536},
    {"[lmroman10-regular.otf]:+smcp;letterspace=6", "at 12pt", 12 * 65536},
    {"[lmroman10-italic.otf]:extend=1.2;slant=0.1", "at 9pt", 9 * 65536},
    {"[lmroman10-regular.otf]:mapping=tex-text;+onum", "scaled 1100", -1100},
    {"DejaVu Sans/B:+smcp", "at 12pt", 12 * 65536},
    {"DejaVu Serif/I", "scaled 1000", -1000},
    {"Latin Modern Roman", "scaled 1200", -1200},
    {"Latin Modern Roman/BI", "at 7pt", 7 * 65536},
    {"Latin Modern Roman/S=7", "at 10pt", 10 * 65536},
    {"LMRoman10-Bold", "at 7pt", 7 * 65536},
    {"Latin Modern Roman-10 Bold", "at 10pt", 10 * 65536},
    {"DejaVu Sans/ICU:+liga;color=FF000080", "at 10pt", 10 * 65536},
    {"Charis SIL/GR", "at 10pt", 10 * 65536},
    // Padauk has Graphite tables (Debian's Charis SIL has none); its feature
    // labels are empty, so features go by number.
    {"Padauk/GR", "at 10pt", 10 * 65536},
    {"Padauk/GR:1668689969=1;1970040686=1", "at 10pt", 10 * 65536},
    {"Padauk/OT", "at 10pt", 10 * 65536},
    // Type 1: a file with its AFM metrics (kerning), and a system font without
    // OpenType layout tables.
    {"[lmr10.pfb]", "at 10pt", 10 * 65536},
    {"C059/I", "at 10pt", 10 * 65536},
    {"Utopia", "at 10pt", 10 * 65536},
    {"Utopia/B", "at 10pt", 10 * 65536},
    {"Utopia/I", "at 10pt", 10 * 65536},
};

const std::vector<std::u16string> kWords = {u"office", u"Hello,", u"AVATAR", u"x", u"fluffiest", u"1984",
                                            u"``a--b''", u"\u00e9t\u00e9", u"Wolf",
                                            // right to left alone, and mixed with Latin (visual runs laid end to end)
                                            u"\u05e9\u05dc\u05d5\u05dd", u"ab\u05d0\u05d1\u05d2cd",
                                            // Myanmar: reordering and stacking in Padauk
                                            u"\u1019\u103c\u1014\u103a\u1019\u102c", u"\u1000\u103b\u1031\u102c\u1004\u103a\u1038"};

std::string ascii_tex(const std::u16string& w) {
    std::string s;
    for (char16_t c : w) {
        if (c < 0x80) {
            s += static_cast<char>(c);
        } else {
            s += "^^^^";
            const char* hex = "0123456789abcdef";
            for (int shift = 12; shift >= 0; shift -= 4) s += hex[(c >> shift) & 0xF];
        }
    }
    return s;
}

class NativeLoadTest : public NativeFontTest {};

// Every font of the table: its name, size and eight dimensions; every word in it:
// width, height and depth, with and without glyph metrics.
TEST_F(NativeLoadTest, FontsAndWordsMatchXetex) {
    QVTEST_REQUIRE_PROGRAM("xetex");
    std::string doc = "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\^=7\n";
    for (size_t i = 0; i < kFonts.size(); ++i) {
        std::string id = "\\f" + std::string(1, static_cast<char>('a' + i));
        doc += "\\font" + id + "=\"" + kFonts[i].spec + "\" " + kFonts[i].size + "\n";
        doc += "\\message{<<\\fontname" + id + ">>}";
        for (int k = 1; k <= 8; ++k) doc += "\\message{<<\\the\\fontdimen" + std::to_string(k) + id + ">>}";
        doc += "\n";
        for (int metrics = 0; metrics <= 1; ++metrics) {
            doc += "\\XeTeXuseglyphmetrics=" + std::to_string(metrics) + "\n";
            for (const std::u16string& w : kWords) {
                doc += "\\setbox0\\hbox{" + id + " " + ascii_tex(w) + "}";
                doc += "\\message{<<\\the\\wd0>>}\\message{<<\\the\\ht0>>}\\message{<<\\the\\dp0>>}\n";
            }
        }
    }
    doc += "\\end\n";
    std::vector<std::string> want = xetex_messages(doc);

    std::vector<std::string> got;
    for (const FontCase& fc : kFonts) {
        int32_t f = load(fc.spec, fc.our_size);
        ASSERT_NE(f, 0) << fc.spec;
        got.push_back(font_name_of(f));
        for (int k = 1; k <= 8; ++k) got.push_back(dim(param(k, f)));
        for (int metrics = 0; metrics <= 1; ++metrics) {
            for (const std::u16string& w : kWords) {
                std::u16string text = w;
                if (font_mapping[f] != nullptr) {
                    int32_t n = apply_mapping(font_mapping[f], reinterpret_cast<const UTF16_code*>(w.data()),
                                              static_cast<int32_t>(w.size()));
                    text.assign(reinterpret_cast<const char16_t*>(mapped_text), static_cast<size_t>(n));
                }
                int32_t p = word(f, text, metrics == 1);
                got.push_back(dim(width(p)));
                got.push_back(dim(height(p)));
                got.push_back(dim(depth(p)));
                flush_node_list(p);
            }
        }
    }
    ASSERT_EQ(want.size(), got.size()) << "xetex's log:\n" << xetex_initex_log(doc);
    size_t at = 0;
    for (const FontCase& fc : kFonts) {
        EXPECT_EQ(bare_font_name(want[at]), got[at]) << fc.spec;
        ++at;
        for (int k = 1; k <= 8; ++k, ++at) EXPECT_EQ(want[at], got[at]) << fc.spec << " \\fontdimen" << k;
        for (int metrics = 0; metrics <= 1; ++metrics) {
            for (const std::u16string& w : kWords) {
                for (const char* what : {"wd", "ht", "dp"}) {
                    EXPECT_EQ(want[at], got[at]) << fc.spec << " " << ascii_tex(w) << " " << what
                                                 << (metrics ? " with glyph metrics" : "");
                    ++at;
                }
            }
        }
    }
}

// Two \font commands for one native font at one size share a font number; another
// size is another font.
TEST_F(NativeLoadTest, EqualNamesAndSizesShareAFont) {
    int32_t a = load("[lmroman10-regular.otf]", 10 * 65536);
    int32_t b = load("[lmroman10-regular.otf]", 10 * 65536);
    int32_t c = load("[lmroman10-regular.otf]", 11 * 65536);
    EXPECT_NE(a, 0);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(font_ptr, c);
    // A system font reached by two names with one canonical name is one font too.
    EXPECT_EQ(load("Latin Modern Roman/B", 10 * 65536), load("LMRoman10-Bold", 10 * 65536));
}

TEST_F(NativeLoadTest, MissingFontsLoadNothing) {
    int32_t before = font_ptr;
    EXPECT_EQ(load("[no-such-font.otf]", 10 * 65536), 0);
    EXPECT_EQ(load("No Such Family Anywhere", 10 * 65536), 0);
    EXPECT_EQ(load("No Such Family/B:+smcp", 10 * 65536), 0);
    // A file that FreeType cannot read as a font.
    qvtest::TempDir dir("qx-notafont");
    dir.write("broken.otf", "OTTO and nothing else");
    EXPECT_EQ(load("[" + (dir / "broken.otf").string() + "]", 10 * 65536), 0);
    EXPECT_EQ(font_ptr, before);
}

// A native font's own fields beside its parameters.
TEST_F(NativeLoadTest, FontEntryFields) {
    int32_t f = load("[lmroman10-regular.otf]:color=FF0000;letterspace=10;vertical", 10 * 65536);
    ASSERT_NE(f, 0);
    EXPECT_EQ(font_area[f], otgr_font_flag);
    EXPECT_EQ(font_params[f], 8);
    EXPECT_EQ(font_bc[f], 0);
    EXPECT_EQ(font_ec[f], 65535);
    EXPECT_EQ(font_flags[f], 3);                    // coloured and vertical
    EXPECT_EQ(font_letter_space[f], 65536);         // 10% of 10pt
    EXPECT_EQ(param(6, f), 10 * 65536);             // quad: the size
    EXPECT_EQ(font_dsize[f], 657818);               // the size feature's 10bp as TeX points
    auto engine = static_cast<XeTeXLayoutEngine>(font_layout_engine[f]);
    EXPECT_EQ(getRgbValue(engine), 0xFF0000FFu);
}

// Letter spacing: each spacing glyph after the first moves by one more unit, the
// word grows by one unit per glyph after the first.
TEST_F(NativeLoadTest, LetterSpacingShiftsGlyphs) {
    int32_t plain = load("[lmroman10-regular.otf]", 10 * 65536);
    int32_t spaced = load("[lmroman10-regular.otf]:letterspace=10", 10 * 65536);
    int32_t a = word(plain, u"abc");
    int32_t b = word(spaced, u"abc");
    ASSERT_EQ(native_glyph_count(a), 3);
    ASSERT_EQ(native_glyph_count(b), 3);
    auto* pa = static_cast<int32_t*>(native_glyph_info_ptr(a));
    auto* pb = static_cast<int32_t*>(native_glyph_info_ptr(b));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pb[2 * i], pa[2 * i] + i * 65536) << i;
    EXPECT_EQ(width(b), width(a) + 2 * 65536);
    flush_node_list(a);
    flush_node_list(b);
}

// \XeTeXtracingfonts shows the file a font came from: a system font's file,
// whether or not it loads, or a font file's path.
TEST_F(NativeLoadTest, TracingShowsTheFontFile) {
    int_par(tracing_online_code) = 1;
    int_par(xetex_tracing_fonts_code) = 1;
    ASSERT_NE(load("DejaVu Sans", 10 * 65536), 0);
    ASSERT_NE(load("[lmroman10-regular.otf]", 10 * 65536), 0);
    EXPECT_EQ(load("No Such Family Anywhere", 10 * 65536), 0);
    EXPECT_EQ(unwrapped_terminal(), " -> /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf\n -> lmroman10-regular.otf\n -> [unknown]\n");
}

// Malformed feature items are each one warning and are skipped; the font loads.
TEST_F(NativeLoadTest, BadFeatureItemsWarnAndLoad) {
    int_par(tracing_online_code) = 1;
    int32_t f = load("[lmroman10-regular.otf]:+liga;;extendx=2;color=FF00;verticalx;bogus", 10 * 65536);
    ASSERT_NE(f, 0);
    std::string t = unwrapped_terminal();
    EXPECT_NE(t.find("Unknown feature `' in font `[lmroman10-regular.otf]:+liga;;extendx=2;color=FF00;verticalx;bogus'."),
              std::string::npos)
        << t;
    for (const char* item : {"`extendx=2'", "`color=FF00'", "`verticalx'", "`bogus'"}) {
        EXPECT_NE(t.find(std::string("Unknown feature ") + item), std::string::npos) << item << "\n" << t;
    }
    EXPECT_EQ(font_flags[f], 0);  // the malformed colour left no trace
}

}  // namespace
}  // namespace qxtest

namespace qxtest {
namespace {

using namespace qx;

int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

class AatSubstituteTest : public NativeFontTest {};

// Without AAT layout, an AAT request takes the OpenType path with one host
// warning and keeps "AAT" in its name, as xetex on Linux names it.
TEST_F(AatSubstituteTest, AatRequestTakesTheOpenTypePath) {
    testing::internal::CaptureStderr();
    int32_t f = load("DejaVu Sans/AAT", 10 * 65536);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(f, 0);
    EXPECT_EQ(font_area[f], otgr_font_flag);
    EXPECT_EQ(font_name_of(f), "DejaVu Sans/AAT");
    EXPECT_EQ(count_of(err, "AAT layout is not available"), 1) << err;

    // A font file takes the OpenType path whatever it asks for.
    testing::internal::CaptureStderr();
    EXPECT_NE(load("[lmroman10-regular.otf]/AAT", 10 * 65536), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("AAT"), std::string::npos);
}

// A system font without GSUB and GPOS would go to AAT layout: it takes the
// OpenType path, with one warning.
TEST_F(AatSubstituteTest, FontWithoutLayoutTablesTakesTheOpenTypePath) {
    testing::internal::CaptureStderr();
    int32_t f = load("Utopia", 10 * 65536);  // Type 1 only
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(f, 0);
    EXPECT_EQ(font_area[f], otgr_font_flag);
    EXPECT_EQ(count_of(err, "has no OpenType layout tables"), 1) << err;

    // The OpenType C059 has them: no warning.
    testing::internal::CaptureStderr();
    EXPECT_NE(load("C059", 10 * 65536), 0);
    EXPECT_EQ(count_of(testing::internal::GetCapturedStderr(), "has no OpenType layout tables"), 0);
}

}  // namespace
}  // namespace qxtest
