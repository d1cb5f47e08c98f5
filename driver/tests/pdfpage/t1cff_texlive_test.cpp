// The converter on real TeX Live fonts, checked by FreeType: a few fonts here;
// every font of the cm, amsfonts and lm folders in the slow tests.
#include <gtest/gtest.h>

#include "pdfpage/t1cff_support.h"
#include "qvtest/support.h"
#include "texfont_support.h"

namespace {

std::optional<std::string> texlive_font(const std::string& name) {
    const auto path = texfont::kpsewhich(name);
    if (!path) return std::nullopt;
    return qvtest::read_file(*path);
}

TEST(T1cffTeXLive, Cmr10Values) {
    const auto pfb = texlive_font("cmr10.pfb");
    if (!pfb) QVTEST_SKIP_MISSING("needs kpsewhich and cmr10.pfb");
    const auto font = t1test::open_pfb(*pfb);
    ASSERT_TRUE(font);
    EXPECT_EQ(font->len_iv, 4);
    EXPECT_TRUE(font->font_matrix_present);
    EXPECT_DOUBLE_EQ(font->font_matrix[0], 0.001);
    EXPECT_EQ(std::vector<double>(font->font_bbox, font->font_bbox + 4), (std::vector<double>{-40, -250, 1009, 750}));
    EXPECT_EQ(std::vector<double>(font->blue_values, font->blue_values + font->blue_values_count),
              (std::vector<double>{-22, 0, 431, 448, 666, 677, 683, 705}));
    EXPECT_EQ(font->other_blues_count, 2);
    EXPECT_EQ(font->stem_snap_h_count, 2);
    EXPECT_TRUE(font->scalar_present[t1cff_font::STD_HW]);
    EXPECT_EQ(font->scalar[t1cff_font::STD_HW], 31);
    EXPECT_DOUBLE_EQ(font->scalar[t1cff_font::BLUE_SCALE], 0.04379);
    EXPECT_TRUE(font->force_bold_present);
    EXPECT_EQ(font->force_bold, 0);
    EXPECT_FALSE(font->language_group_present);
    EXPECT_EQ(font->glyphs.size(), 132u);  // as many as "/CharStrings 132" announces
    EXPECT_EQ(font->glyphs[0].name, ".notdef");
    EXPECT_FALSE(font->subrs.empty());
    for (const auto& s : font->subrs) EXPECT_TRUE(s.defined);
}

// Every glyph of Computer Modern and Latin Modern fonts, as FreeType draws them.
TEST(T1cffTeXLive, WholeFontsDrawTheSame) {
    t1cff_stats all;
    for (const char* name : {"cmr10.pfb", "cmmi10.pfb", "lmr10.pfb"}) {
        const auto pfb = texlive_font(name);
        if (!pfb) QVTEST_SKIP_MISSING("needs kpsewhich and " << name);
        const auto font = t1test::open_pfb(*pfb);
        ASSERT_TRUE(font) << name;
        std::vector<std::string> names;
        for (const auto& g : font->glyphs) names.push_back(g.name);
        t1cff_stats stats;
        int count = 0;
        const auto cff = t1test::subset(font.get(), names, "Test", &stats, &count);
        ASSERT_TRUE(cff) << name;
        EXPECT_EQ(size_t(count), names.size()) << name;
        const auto problems = t1test::compare_with_freetype(*pfb, *cff, names);
        EXPECT_TRUE(problems.empty()) << name << ": " << problems.size() << " problems, first: " << problems[0];
        all.stems += stats.stems;
        all.hint_masks += stats.hint_masks;
        all.flexes += stats.flexes;
    }
    // These fonts use hint replacement and flex: both reached the output.
    EXPECT_GT(all.stems, 0);
    EXPECT_GT(all.hint_masks, 0);
    EXPECT_GT(all.flexes, 0);
}

}  // namespace
