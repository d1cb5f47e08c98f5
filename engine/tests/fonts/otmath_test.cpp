// OpenType MATH access: the math font's \fontdimen values against xetex, the TeX
// parameters built from the constants, variants, assemblies, italic corrections,
// accent attachments and the neutral answers for fonts that are not native.
#include <string>
#include <vector>

#include <hb-ot.h>

#include "fonts/native_fixture.h"
#include "qvtest/support.h"
#include "xetex.h"

namespace qxtest {
namespace {

using namespace qx;

const std::string kLatinModernMath = "[latinmodern-math.otf]";
const std::string kDejaVuMath = "DejaVu Math TeX Gyre";

class OtMathTest : public NativeFontTest {
protected:
    int32_t cmr10() {
        assign(U"\\font\\x=cmr10 ");
        return font_ptr;
    }
};

// A MATH font has 65 parameters: the seven text ones, 65 itself in the ninth, and the
// 56 constants from the tenth on, percentages raw and lengths in points.
TEST_F(OtMathTest, FontDimensionsMatchXetex) {
    QVTEST_REQUIRE_PROGRAM("xetex");
    std::string doc = "\\catcode`\\{=1 \\catcode`\\}=2\n";
    const std::vector<std::pair<std::string, int>> fonts = {{kLatinModernMath, 10}, {kDejaVuMath, 16}};
    for (const auto& [name, size] : fonts) {
        doc += "\\font\\f=\"" + name + "\" at " + std::to_string(size) + "pt\n";
        for (int k = 1; k <= 66; ++k) doc += "\\message{<<\\the\\fontdimen" + std::to_string(k) + "\\f>>}\n";
    }
    doc += "\\end\n";
    // xetex stops at \fontdimen66 with an error and shows 0pt; ours is the same
    // error, so only the 65 values are compared.
    std::vector<std::string> want = xetex_messages(doc);
    size_t i = 0;
    for (const auto& [name, size] : fonts) {
        const int32_t f = load(name, size * 65536);
        ASSERT_NE(f, 0) << name;
        ASSERT_EQ(font_params[f], 65) << name;
        for (int k = 1; k <= 65; ++k, ++i) {
            ASSERT_LT(i, want.size());
            EXPECT_EQ(want[i], dim(param(k, f))) << name << " \\fontdimen" << k;
            if (k >= 10) {
                EXPECT_EQ(param(k, f), get_ot_math_constant(f, k - 10)) << name << " constant " << k - 10;
            }
        }
        ++i;  // \fontdimen66
    }
}

TEST_F(OtMathTest, PercentagesAreRawAndLengthsScale) {
    const int32_t f10 = load(kLatinModernMath, 10 * 65536);
    const int32_t f20 = load(kLatinModernMath, 20 * 65536);
    ASSERT_NE(f10, 0);
    ASSERT_TRUE(is_new_math_font(f10));
    EXPECT_EQ(get_ot_math_constant(f10, HB_OT_MATH_CONSTANT_SCRIPT_PERCENT_SCALE_DOWN), 70);
    EXPECT_EQ(get_ot_math_constant(f10, HB_OT_MATH_CONSTANT_SCRIPT_SCRIPT_PERCENT_SCALE_DOWN), 50);
    EXPECT_EQ(get_ot_math_constant(f20, HB_OT_MATH_CONSTANT_RADICAL_DEGREE_BOTTOM_RAISE_PERCENT),
              get_ot_math_constant(f10, HB_OT_MATH_CONSTANT_RADICAL_DEGREE_BOTTOM_RAISE_PERCENT));
    // AxisHeight is 250 units of 1000: 2.5pt at 10pt, 5pt at 20pt.
    EXPECT_EQ(get_ot_math_constant(f10, HB_OT_MATH_CONSTANT_AXIS_HEIGHT), 5 * 65536 / 2);
    EXPECT_EQ(get_ot_math_constant(f20, HB_OT_MATH_CONSTANT_AXIS_HEIGHT), 5 * 65536);
}

TEST_F(OtMathTest, SymbolAndExtensionParameters) {
    const int32_t f = load(kLatinModernMath, 10 * 65536);
    ASSERT_NE(f, 0);
    auto c = [&](hb_ot_math_constant_t n) { return get_ot_math_constant(f, n); };
    const std::vector<std::pair<int, scaled>> sy = {
        {0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {7, 0}, {23, 0}, {100, 0},
        {5, c(HB_OT_MATH_CONSTANT_ACCENT_BASE_HEIGHT)},
        {6, 10 * 65536},
        {8, c(HB_OT_MATH_CONSTANT_FRACTION_NUMERATOR_DISPLAY_STYLE_SHIFT_UP)},
        {9, c(HB_OT_MATH_CONSTANT_FRACTION_NUMERATOR_SHIFT_UP)},
        {10, c(HB_OT_MATH_CONSTANT_STACK_TOP_SHIFT_UP)},
        {11, c(HB_OT_MATH_CONSTANT_FRACTION_DENOMINATOR_DISPLAY_STYLE_SHIFT_DOWN)},
        {12, c(HB_OT_MATH_CONSTANT_FRACTION_DENOMINATOR_SHIFT_DOWN)},
        {13, c(HB_OT_MATH_CONSTANT_SUPERSCRIPT_SHIFT_UP)},
        {14, c(HB_OT_MATH_CONSTANT_SUPERSCRIPT_SHIFT_UP)},
        {15, c(HB_OT_MATH_CONSTANT_SUPERSCRIPT_SHIFT_UP_CRAMPED)},
        {16, c(HB_OT_MATH_CONSTANT_SUBSCRIPT_SHIFT_DOWN)},
        {17, c(HB_OT_MATH_CONSTANT_SUBSCRIPT_SHIFT_DOWN)},
        {18, c(HB_OT_MATH_CONSTANT_SUPERSCRIPT_BASELINE_DROP_MAX)},
        {19, c(HB_OT_MATH_CONSTANT_SUBSCRIPT_BASELINE_DROP_MIN)},
        {20, c(HB_OT_MATH_CONSTANT_DELIMITED_SUB_FORMULA_MIN_HEIGHT)},
        // DelimitedSubFormulaMinHeight is 13pt here, below 1.5 × 10pt.
        {21, 13 * 65536},
        {22, c(HB_OT_MATH_CONSTANT_AXIS_HEIGHT)},
    };
    for (const auto& [n, v] : sy) EXPECT_EQ(get_native_mathsy_param(f, n), v) << "symbol parameter " << n;
    const std::vector<std::pair<int, scaled>> ex = {
        {0, 0}, {1, 0}, {7, 0}, {14, 0}, {100, 0},
        {5, c(HB_OT_MATH_CONSTANT_ACCENT_BASE_HEIGHT)},
        {6, 10 * 65536},
        {8, c(HB_OT_MATH_CONSTANT_FRACTION_RULE_THICKNESS)},
        {9, c(HB_OT_MATH_CONSTANT_UPPER_LIMIT_GAP_MIN)},
        {10, c(HB_OT_MATH_CONSTANT_LOWER_LIMIT_GAP_MIN)},
        {11, c(HB_OT_MATH_CONSTANT_UPPER_LIMIT_BASELINE_RISE_MIN)},
        {12, c(HB_OT_MATH_CONSTANT_LOWER_LIMIT_BASELINE_DROP_MIN)},
        {13, c(HB_OT_MATH_CONSTANT_STACK_GAP_MIN)},
    };
    for (const auto& [n, v] : ex) EXPECT_EQ(get_native_mathex_param(f, n), v) << "extension parameter " << n;
}

// A font that is not native answers its size for the quad and neutral values for
// everything else, 1.5 × size against a MATH value of 0 included.
TEST_F(OtMathTest, FontsThatAreNotNativeGiveNeutralValues) {
    const int32_t f = cmr10();
    ASSERT_NE(f, 0);
    EXPECT_FALSE(is_new_math_font(f));
    EXPECT_EQ(get_native_mathsy_param(f, 6), 10 * 65536);
    EXPECT_EQ(get_native_mathex_param(f, 6), 10 * 65536);
    EXPECT_EQ(get_native_mathsy_param(f, 21), 0);
    EXPECT_EQ(get_native_mathsy_param(f, 22), 0);
    EXPECT_EQ(get_native_mathex_param(f, 8), 0);
    EXPECT_EQ(get_ot_math_constant(f, HB_OT_MATH_CONSTANT_SCRIPT_PERCENT_SCALE_DOWN), 0);
    int32_t adv = 0;
    EXPECT_EQ(get_ot_math_variant(f, 40, 0, &adv, false), 40);
    EXPECT_EQ(adv, -1);
    EXPECT_EQ(get_ot_assembly_ptr(f, 40, false), nullptr);
    EXPECT_EQ(get_ot_math_ital_corr(f, 40), 0);
    EXPECT_EQ(get_ot_math_accent_pos(f, 40), 0x7FFFFFFF);
    EXPECT_EQ(ot_min_connector_overlap(f), 0);
    EXPECT_EQ(get_ot_math_kern(f, 40, f, 41, 0, 65536), 0);
    const int32_t m = load(kLatinModernMath, 10 * 65536);
    EXPECT_EQ(get_ot_math_kern(m, 40, f, 41, 0, 65536), 0);
    EXPECT_EQ(get_ot_math_kern(f, 40, m, 41, 1, 65536), 0);
    free_ot_assembly(nullptr);
}

TEST_F(OtMathTest, VariantsAndAssemblies) {
    const int32_t f = load(kLatinModernMath, 10 * 65536);
    ASSERT_NE(f, 0);
    const int32_t paren = map_char_to_glyph(f, '(');
    int32_t adv = 0;
    // The first variant is the glyph itself; the sizes grow; past the last, the
    // glyph comes back with -1.
    EXPECT_EQ(get_ot_math_variant(f, paren, 0, &adv, false), paren);
    EXPECT_GT(adv, 0);
    scaled last = adv;
    int32_t n = 1;
    for (;; ++n) {
        const int32_t g = get_ot_math_variant(f, paren, n, &adv, false);
        if (adv < 0) {
            EXPECT_EQ(g, paren);
            break;
        }
        EXPECT_GT(adv, last);
        last = adv;
    }
    EXPECT_GT(n, 3);

    GlyphAssembly* a = get_ot_assembly_ptr(f, paren, false);
    ASSERT_NE(a, nullptr);
    ASSERT_GE(ot_part_count(a), 3);
    int extenders = 0;
    for (int32_t i = 0; i < ot_part_count(a); ++i) {
        extenders += ot_part_is_extender(a, i) ? 1 : 0;
        EXPECT_GT(ot_part_full_advance(f, a, i), 0);
        EXPECT_GE(ot_part_start_connector(f, a, i), 0);
        EXPECT_NE(ot_part_glyph(a, i), 0);
    }
    EXPECT_GE(extenders, 1);
    EXPECT_EQ(get_ot_assembly_ptr(f, paren, true), nullptr);  // no horizontal one
    free_ot_assembly(a);

    // Over-braces grow sideways.
    const int32_t brace = map_char_to_glyph(f, 0x23DE);
    EXPECT_EQ(get_ot_math_variant(f, brace, 0, &adv, true), brace);
    GlyphAssembly* h = get_ot_assembly_ptr(f, brace, true);
    ASSERT_NE(h, nullptr);
    free_ot_assembly(h);
    EXPECT_GT(ot_min_connector_overlap(f), 0);

    // Letters have neither.
    const int32_t a_glyph = map_char_to_glyph(f, 'a');
    EXPECT_EQ(get_ot_assembly_ptr(f, a_glyph, false), nullptr);
}

// The box that joins an assembly reaches the size asked for, stretching its overlap
// glue, and a vertical one is as wide as its widest part.
TEST_F(OtMathTest, AssemblyBoxReachesTheSize) {
    const int32_t f = load(kLatinModernMath, 10 * 65536);
    ASSERT_NE(f, 0);
    const int32_t paren = map_char_to_glyph(f, '(');
    GlyphAssembly* a = get_ot_assembly_ptr(f, paren, false);
    ASSERT_NE(a, nullptr);
    for (scaled want : {10 * 65536, 50 * 65536, 123 * 65536 + 17}) {
        const int32_t b = build_opentype_assembly(f, a, want, false);
        EXPECT_EQ(type(b), vlist_node);
        EXPECT_EQ(depth(b), 0);
        scaled widest = 0;
        int glyphs = 0;
        for (int32_t p = list_ptr(b); p != null_pointer; p = link(p)) {
            if (type(p) == whatsit_node && subtype(p) == glyph_node) {
                widest = std::max(widest, width(p));
                ++glyphs;
            }
        }
        EXPECT_EQ(width(b), widest);
        EXPECT_GE(glyphs, ot_part_count(a) - 1);
        // Stretched exactly to the size, or already at least as tall without stretching.
        if (glue_sign(b) == stretching) EXPECT_EQ(height(b), want) << want;
        else EXPECT_GE(height(b), want) << want;
        flush_node_list(b);
    }
    free_ot_assembly(a);
}

TEST_F(OtMathTest, ItalicCorrectionsAndAccentAttachments) {
    const int32_t f = load(kLatinModernMath, 10 * 65536);
    ASSERT_NE(f, 0);
    const int32_t italic_f = map_char_to_glyph(f, 0x1D453);
    EXPECT_GT(get_ot_math_ital_corr(f, italic_f), 0);
    EXPECT_EQ(get_ot_math_ital_corr(f, map_char_to_glyph(f, '(')), 0);
    const int32_t italic_a = map_char_to_glyph(f, 0x1D44E);
    const scaled pos = get_ot_math_accent_pos(f, italic_a);
    EXPECT_GT(pos, 0);
    EXPECT_LT(pos, getnativecharwd(f, 0x1D44E));
}

}  // namespace
}  // namespace qxtest
