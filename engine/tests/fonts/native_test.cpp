// Glyph metrics of native fonts (per character and per glyph, italic
// corrections) against xetex's \fontchar.., \XeTeXcharglyph, \XeTeXglyphbounds
// and \/; justified words and the font-kind checks.
#include <cstring>
#include <string>
#include <vector>

#include "fonts/native_fixture.h"
#include "qvtest/support.h"
#include "xetex-fontname.h"
#include "xetex-layout.h"
#include "xetex-native.h"
#include "xetex-nativeload.h"
#include "xetex-pack.h"

namespace qxtest {
namespace {

using namespace qx;

const std::vector<std::string> kFonts = {"[lmroman10-regular.otf]", "[lmroman10-italic.otf]",
                                         "[lmroman10-italic.otf]:letterspace=4", "DejaVu Sans:extend=1.3"};
const std::u16string kChars = u"AxgfjQ(.\u00e9\u2014";

class NativeMetricsTest : public NativeFontTest {};

TEST_F(NativeMetricsTest, CharacterMetricsMatchXetex) {
    QVTEST_REQUIRE_PROGRAM("xetex");
    std::string doc = "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\^=7\n";
    for (const std::string& font : kFonts) {
        doc += "\\font\\f=\"" + font + "\" at 11pt\n";
        for (char16_t c : kChars) {
            std::string code = std::to_string(static_cast<int>(c));
            doc += "\\message{<<\\the\\fontcharwd\\f" + code + ">><<\\the\\fontcharht\\f" + code +
                   ">><<\\the\\fontchardp\\f" + code + ">><<\\the\\fontcharic\\f" + code + ">>}";
            doc += "\\f\\message{<<\\the\\XeTeXcharglyph" + code + ">>}";
            doc += "\\message{<<\\the\\XeTeXglyphbounds1 \\XeTeXcharglyph" + code + ">>";
            doc += "<<\\the\\XeTeXglyphbounds2 \\XeTeXcharglyph" + code + ">>";
            doc += "<<\\the\\XeTeXglyphbounds3 \\XeTeXcharglyph" + code + ">>";
            doc += "<<\\the\\XeTeXglyphbounds4 \\XeTeXcharglyph" + code + ">>}\n";
        }
    }
    doc += "\\end\n";
    std::vector<std::string> want = xetex_messages(doc);

    std::vector<std::string> got;
    for (const std::string& font : kFonts) {
        int32_t f = load(font, 11 * 65536);
        ASSERT_NE(f, 0) << font;
        for (char16_t c : kChars) {
            got.push_back(dim(getnativecharwd(f, c)));
            got.push_back(dim(getnativecharht(f, c)));
            got.push_back(dim(getnativechardp(f, c)));
            got.push_back(dim(getnativecharic(f, c)));
            int32_t g = map_char_to_glyph(f, c);
            got.push_back(std::to_string(g));
            for (int edge = 1; edge <= 4; ++edge) got.push_back(dim(get_glyph_bounds(f, edge, g)));
        }
    }
    ASSERT_EQ(want.size(), got.size());
    const char* what[] = {"wd", "ht", "dp", "ic", "glyph", "left", "top", "right", "bottom"};
    for (size_t i = 0; i < got.size(); ++i) {
        size_t per_font = kChars.size() * 9;
        EXPECT_EQ(want[i], got[i]) << kFonts[i / per_font] << " char " << static_cast<int>(kChars[(i % per_font) / 9])
                                   << " " << what[i % 9];
    }
}

// A word followed by \/ is the word's width plus its italic correction.
TEST_F(NativeMetricsTest, ItalicCorrectionOfWordsMatchesXetex) {
    QVTEST_REQUIRE_PROGRAM("xetex");
    const std::vector<std::u16string> words = {u"f", u"leaf", u"Wolf", u"x", u"A"};
    std::string doc = "\\catcode`\\{=1 \\catcode`\\}=2\n";
    for (const std::string& font : kFonts) {
        doc += "\\font\\f=\"" + font + "\" at 10pt\n";
        for (const std::u16string& w : words) {
            doc += "\\setbox0\\hbox{\\f " + std::string(w.begin(), w.end()) + "\\/}\\message{<<\\the\\wd0>>}\n";
        }
    }
    doc += "\\end\n";
    std::vector<std::string> want = xetex_messages(doc);
    std::vector<std::string> got;
    for (const std::string& font : kFonts) {
        int32_t f = load(font, 10 * 65536);
        for (const std::u16string& w : words) {
            int32_t p = word(f, w);
            got.push_back(dim(width(p) + real_get_native_italic_correction(p)));
            flush_node_list(p);
        }
    }
    EXPECT_EQ(got, want);
}

// Box output stretches a word: spaces share the difference, each pushing the
// glyphs after it; a word without spaces spreads it over its glyphs.
TEST_F(NativeMetricsTest, JustifiedWords) {
    int32_t f = load("[lmroman10-regular.otf]", 10 * 65536);
    int32_t p = word(f, u"a b c");
    int32_t q = word(f, u"a b c");
    ASSERT_EQ(native_glyph_count(p), 5);
    width(q) += 10 * 65536;
    store_justified_native_glyphs(q);
    EXPECT_EQ(width(q), width(p) + 10 * 65536);
    auto* before = static_cast<int32_t*>(native_glyph_info_ptr(p));
    auto* after = static_cast<int32_t*>(native_glyph_info_ptr(q));
    const int32_t shift[] = {0, 0, 5, 5, 10};  // in points: a space moves with the glyphs before it
    for (int i = 0; i < 5; ++i) EXPECT_EQ(after[2 * i], before[2 * i] + shift[i] * 65536) << i;

    int32_t r = word(f, u"abc");
    int32_t s = word(f, u"abc");
    width(s) += 10 * 65536;
    store_justified_native_glyphs(s);
    before = static_cast<int32_t*>(native_glyph_info_ptr(r));
    after = static_cast<int32_t*>(native_glyph_info_ptr(s));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(after[2 * i], before[2 * i] + i * 5 * 65536) << i;

    // At its natural width nothing moves.
    int32_t t = word(f, u"a b");
    int32_t u = word(f, u"a b");
    store_justified_native_glyphs(u);
    EXPECT_EQ(0, std::memcmp(native_glyph_info_ptr(t), native_glyph_info_ptr(u), 30));
    for (int32_t n : {p, q, r, s, t, u}) flush_node_list(n);
}

TEST_F(NativeMetricsTest, GlyphNodesAndGlyphAccess) {
    int32_t f = load("[lmroman10-regular.otf]", 10 * 65536);
    int32_t w = word(f, u"fi");  // one ligature glyph
    ASSERT_EQ(native_glyph_count(w), 1);
    uint16_t fi = real_get_native_glyph(w, 0);
    EXPECT_NE(fi, 0);
    EXPECT_EQ(real_get_native_glyph(w, 1), 0);

    int32_t g = get_node(glyph_node_size);
    type(g) = whatsit_node;
    subtype(g) = glyph_node;
    native_font(g) = static_cast<uint16_t>(f);
    native_glyph(g) = fi;
    measure_native_glyph(g, false);
    EXPECT_EQ(width(g), width(w));
    EXPECT_EQ(height(g), height_base[f]);
    measure_native_glyph(g, true);
    EXPECT_EQ(height(g), get_glyph_bounds(f, 2, fi));
    EXPECT_EQ(depth(g), get_glyph_bounds(f, 4, fi));
    free_node(g, glyph_node_size);
    flush_node_list(w);

    // No glyph for surrogates or beyond Unicode.
    EXPECT_EQ(map_char_to_glyph(f, 0xD800), 0);
    EXPECT_EQ(map_char_to_glyph(f, 0x110000), 0);
    EXPECT_NE(map_char_to_glyph(f, 'A'), 0);
}

// Nodes still in mem when the run ends (a box register at \end, any list after a fatal
// stop) give their glyph information back with it.
class GlyphInfoAtCleanupTest : public NativeFontTest {
protected:
    void TearDown() override {
        NativeFontTest::TearDown();
        EXPECT_EQ(live_glyph_info_blocks(), 0u) << "blocks left behind by the clean-up";
    }
};

TEST_F(GlyphInfoAtCleanupTest, NodesLeftInMemGiveTheirGlyphsBack) {
    int32_t f = load("[lmroman10-regular.otf]", 10 * 65536);
    const size_t before = live_glyph_info_blocks();
    box_reg(0) = hpack(word(f, u"kept"), 0, additional);
    int32_t copy = copy_node_list(box_reg(0));
    int32_t loose = word(f, u"loose");
    EXPECT_EQ(live_glyph_info_blocks() - before, 3u);
    EXPECT_NE(list_ptr(copy), null_pointer);
    EXPECT_NE(native_glyph_info_ptr(loose), nullptr);
    // A block freed on the way is off the list.
    flush_node_list(copy);
    EXPECT_EQ(live_glyph_info_blocks() - before, 2u);
}

// An empty word: no glyphs, no array, width 0 and the font's height and depth.
TEST_F(NativeMetricsTest, EmptyWord) {
    int32_t f = load("[lmroman10-regular.otf]:letterspace=10", 10 * 65536);
    int32_t p = word(f, u"", true);
    EXPECT_EQ(native_glyph_count(p), 0);
    EXPECT_EQ(native_glyph_info_ptr(p), nullptr);
    EXPECT_EQ(width(p), 0);
    EXPECT_EQ(height(p), height_base[f]);
    EXPECT_EQ(real_get_native_italic_correction(p), 0);
    EXPECT_EQ(real_get_native_word_cp(p, 0), 0);
    flush_node_list(p);
}

using NativeMetricsDeathTest = NativeMetricsTest;

// The typesetting code only asks native fonts; anything else is an internal error.
TEST_F(NativeMetricsDeathTest, NonNativeFontsStopTheRun) {
    EXPECT_DEATH(map_char_to_glyph(0, 'A'), "bad native font flag in `map_char_to_glyph`");
    EXPECT_DEATH(getnativecharwd(0, 'A'), "bad native font flag in `get_native_char_wd`");
    EXPECT_DEATH(get_glyph_bounds(0, 1, 3), "bad native font flag in `get_glyph_bounds`");
}

}  // namespace
}  // namespace qxtest
