// OpenType MATH access.
#include "xetex-otmath.h"

#include <algorithm>
#include <cstdlib>

#include <hb-ot.h>

#include "xetex-constants.h"
#include "xetex-fontname.h"
#include "xetex-globals.h"
#include "xetex-layout.h"

namespace qx {

namespace {

// The guard for the helpers below: font_layout_engine may be read as a layout engine only for
// fonts with this flag, so the functions that take a font number test it first.
bool is_otgr(internal_font_number f) { return font_area[f] == otgr_font_flag; }

XeTeXLayoutEngine engine_of(internal_font_number f) { return static_cast<XeTeXLayoutEngine>(font_layout_engine[f]); }

hb_font_t* hb_font_of(internal_font_number f) { return ttxl_get_hb_font(engine_of(f)); }

// A length in font units of f, in scaled points.
scaled units_to_scaled(internal_font_number f, float units) {
    // Lengths from HarfBuzz are passed in here as font units, which relies on the HarfBuzz font
    // being scaled to its own units per em and not to the point size.
    return D2Fix(ttxl_font_units_to_points(getFont(engine_of(f)), units));
}

// HarfBuzz's MATH lookups read a right-to-left direction as horizontal.
hb_direction_t math_direction(bool horiz) { return horiz ? HB_DIRECTION_RTL : HB_DIRECTION_TTB; }

const GlyphPart& part(const GlyphAssembly* a, int32_t i) { return a->parts[i]; }

}  // namespace

bool isOpenTypeMathFont(void* engine) {
    // Expects a layout engine and does not check for one, so the caller must know the kind of font
    // beforehand.
    return hb_ot_math_has_data(hb_font_get_face(ttxl_get_hb_font(static_cast<XeTeXLayoutEngine>(engine)))) != 0;
}

bool is_new_math_font(internal_font_number f) { return is_otgr(f) && isOpenTypeMathFont(font_layout_engine[f]); }

// n is HarfBuzz's own number for the constant, counted from 0, which is why load_native_font can
// pass its loop index directly. A font of another kind gives 0.
int32_t get_ot_math_constant(internal_font_number f, int32_t n) {
    if (!is_otgr(f)) return 0;
    hb_position_t value = hb_ot_math_get_constant(hb_font_of(f), static_cast<hb_ot_math_constant_t>(n));
    // These three are percentages, not lengths, and must skip the conversion: a script scale of 70
    // has to come back as 70.
    if (n == HB_OT_MATH_CONSTANT_SCRIPT_PERCENT_SCALE_DOWN || n == HB_OT_MATH_CONSTANT_SCRIPT_SCRIPT_PERCENT_SCALE_DOWN ||
        n == HB_OT_MATH_CONSTANT_RADICAL_DEGREE_BOTTOM_RAISE_PERCENT) {
        return value;
    }
    return units_to_scaled(f, static_cast<float>(value));
}

// Answers for the parameters that TeX expects in a math symbol font, by their TeX numbers, from
// the MATH constants. Numbers without a counterpart give 0.
scaled get_native_mathsy_param(internal_font_number f, int32_t n) {
    switch (n) {
    case 5: return get_ot_math_constant(f, HB_OT_MATH_CONSTANT_ACCENT_BASE_HEIGHT);
    case 6: return font_size[f];
    case 8: return get_ot_math_constant(f, HB_OT_MATH_CONSTANT_FRACTION_NUMERATOR_DISPLAY_STYLE_SHIFT_UP);
    case 9: return get_ot_math_constant(f, HB_OT_MATH_CONSTANT_FRACTION_NUMERATOR_SHIFT_UP);
    case 10: return get_ot_math_constant(f, HB_OT_MATH_CONSTANT_STACK_TOP_SHIFT_UP);
    case 11: return get_ot_math_constant(f, HB_OT_MATH_CONSTANT_FRACTION_DENOMINATOR_DISPLAY_STYLE_SHIFT_DOWN);
    case 12: return get_ot_math_constant(f, HB_OT_MATH_CONSTANT_FRACTION_DENOMINATOR_SHIFT_DOWN);
    // TeX has separate shifts for display and other uncramped styles, but the MATH table has one,
    // so both numbers share it. The subscript shifts 16 and 17 are paired in the same way.
    case 13:
    case 14: return get_ot_math_constant(f, HB_OT_MATH_CONSTANT_SUPERSCRIPT_SHIFT_UP);
    case 15: return get_ot_math_constant(f, HB_OT_MATH_CONSTANT_SUPERSCRIPT_SHIFT_UP_CRAMPED);
    case 16:
    case 17: return get_ot_math_constant(f, HB_OT_MATH_CONSTANT_SUBSCRIPT_SHIFT_DOWN);
    case 18: return get_ot_math_constant(f, HB_OT_MATH_CONSTANT_SUPERSCRIPT_BASELINE_DROP_MAX);
    case 19: return get_ot_math_constant(f, HB_OT_MATH_CONSTANT_SUBSCRIPT_BASELINE_DROP_MIN);
    case 20: return get_ot_math_constant(f, HB_OT_MATH_CONSTANT_DELIMITED_SUB_FORMULA_MIN_HEIGHT);
    case 21: {
        // 1.5 × the size, truncated toward zero, computed wide so that no size overflows.
        const auto limit = static_cast<scaled>(static_cast<int64_t>(font_size[f]) * 3 / 2);
        // TeX wants a smaller delimiter size outside display style, while the table has a single
        // minimum, so that is capped by the font size. At 10pt the cap is 15pt: a minimum of 13pt
        // stays as it is and one of 20pt becomes 15pt.
        return std::min(limit, get_ot_math_constant(f, HB_OT_MATH_CONSTANT_DELIMITED_SUB_FORMULA_MIN_HEIGHT));
    }
    case 22: return get_ot_math_constant(f, HB_OT_MATH_CONSTANT_AXIS_HEIGHT);
    default: return 0;
    }
}

// The same for the parameters of a math extension font. The numbers overlap with those of the
// symbol font but from 8 on mean other things, so the two functions are not interchangeable.
scaled get_native_mathex_param(internal_font_number f, int32_t n) {
    switch (n) {
    case 5: return get_native_mathsy_param(f, n);
    case 6: return font_size[f];
    case 8: return get_ot_math_constant(f, HB_OT_MATH_CONSTANT_FRACTION_RULE_THICKNESS);
    case 9: return get_ot_math_constant(f, HB_OT_MATH_CONSTANT_UPPER_LIMIT_GAP_MIN);
    case 10: return get_ot_math_constant(f, HB_OT_MATH_CONSTANT_LOWER_LIMIT_GAP_MIN);
    case 11: return get_ot_math_constant(f, HB_OT_MATH_CONSTANT_UPPER_LIMIT_BASELINE_RISE_MIN);
    case 12: return get_ot_math_constant(f, HB_OT_MATH_CONSTANT_LOWER_LIMIT_BASELINE_DROP_MIN);
    case 13: return get_ot_math_constant(f, HB_OT_MATH_CONSTANT_STACK_GAP_MIN);
    default: return 0;
    }
}

// Returns the v-th size variant of g and its advance. An advance of -1 marks that there is none,
// and g itself comes back. For a glyph with three variants v = 0, 1 and 2 succeed and v = 3 gives
// -1, so a caller can count up until then.
int32_t get_ot_math_variant(internal_font_number f, int32_t g, int32_t v, int32_t* adv, bool horiz) {
    *adv = -1;
    if (!is_otgr(f)) return g;
    hb_ot_math_glyph_variant_t variant;
    // Goes in as room for one variant and comes back as the number written, which is 0 when v is
    // past the last one.
    unsigned int count = 1;
    hb_ot_math_get_glyph_variants(hb_font_of(f), static_cast<hb_codepoint_t>(g), math_direction(horiz),
                                  static_cast<unsigned int>(v), &count, &variant);
    if (count == 0) return g;
    *adv = units_to_scaled(f, static_cast<float>(variant.advance));
    return static_cast<int32_t>(variant.glyph);
}

// Copies the glyph's assembly into memory that the caller owns and must release with
// free_ot_assembly. Null means no assembly, another kind of font or no memory.
GlyphAssembly* get_ot_assembly_ptr(internal_font_number f, int32_t g, bool horiz) {
    if (!is_otgr(f)) return nullptr;
    hb_font_t* font = hb_font_of(f);
    const auto glyph = static_cast<hb_codepoint_t>(g);
    const unsigned int total =
        hb_ot_math_get_glyph_assembly(font, glyph, math_direction(horiz), 0, nullptr, nullptr, nullptr);
    if (total == 0) return nullptr;
    auto* hb_parts = static_cast<hb_ot_math_glyph_part_t*>(std::calloc(total, sizeof(hb_ot_math_glyph_part_t)));
    auto* a = static_cast<GlyphAssembly*>(std::malloc(sizeof(GlyphAssembly)));
    auto* parts = static_cast<GlyphPart*>(std::calloc(total, sizeof(GlyphPart)));
    // Any of the three may have failed; freeing a null pointer does nothing, so the ones that
    // succeeded are released without further tests.
    if (hb_parts == nullptr || a == nullptr || parts == nullptr) {
        std::free(hb_parts);
        std::free(a);
        std::free(parts);
        return nullptr;
    }
    unsigned int count = total;
    // The null argument leaves out the assembly's italic correction, which is not kept.
    hb_ot_math_get_glyph_assembly(font, glyph, math_direction(horiz), 0, &count, hb_parts, nullptr);
    for (unsigned int i = 0; i < count; ++i) {
        parts[i].glyph = hb_parts[i].glyph;
        parts[i].startConnectorLength = hb_parts[i].start_connector_length;
        parts[i].endConnectorLength = hb_parts[i].end_connector_length;
        parts[i].fullAdvance = hb_parts[i].full_advance;
        parts[i].flags = hb_parts[i].flags;
    }
    std::free(hb_parts);
    // Takes the count HarfBuzz wrote back, so that only parts actually filled in are visible. From
    // here on the parts belong to the assembly.
    a->count = count;
    a->parts = parts;
    return a;
}

void free_ot_assembly(GlyphAssembly* a) {
    if (a == nullptr) return;
    // The parts go first, because their pointer is stored in the structure freed next.
    std::free(a->parts);
    std::free(a);
}

// The accessors from here on need a non-null assembly and an index from 0 to the count less one;
// neither is checked.
int32_t ot_part_count(const GlyphAssembly* a) { return static_cast<int32_t>(a->count); }
int32_t ot_part_glyph(const GlyphAssembly* a, int32_t i) { return static_cast<int32_t>(part(a, i).glyph); }
bool ot_part_is_extender(const GlyphAssembly* a, int32_t i) {
    return (part(a, i).flags & HB_OT_MATH_GLYPH_PART_FLAG_EXTENDER) != 0;
}

// Parts keep their lengths in font units and are scaled at each reading, so f must be the font
// that the assembly came from.
int32_t ot_part_start_connector(internal_font_number f, const GlyphAssembly* a, int32_t i) {
    if (!is_otgr(f)) return 0;
    return units_to_scaled(f, static_cast<float>(part(a, i).startConnectorLength));
}
int32_t ot_part_end_connector(internal_font_number f, const GlyphAssembly* a, int32_t i) {
    if (!is_otgr(f)) return 0;
    return units_to_scaled(f, static_cast<float>(part(a, i).endConnectorLength));
}
int32_t ot_part_full_advance(internal_font_number f, const GlyphAssembly* a, int32_t i) {
    if (!is_otgr(f)) return 0;
    return units_to_scaled(f, static_cast<float>(part(a, i).fullAdvance));
}

int32_t ot_min_connector_overlap(internal_font_number f) {
    if (!is_otgr(f)) return 0;
    // The MATH table has one minimum overlap for both directions; the direction passed here only
    // selects the axis whose scale is applied.
    return units_to_scaled(f, static_cast<float>(hb_ot_math_get_min_connector_overlap(hb_font_of(f), HB_DIRECTION_RTL)));
}

scaled get_ot_math_ital_corr(internal_font_number f, int32_t g) {
    if (!is_otgr(f)) return 0;
    return units_to_scaled(
        f, static_cast<float>(hb_ot_math_get_glyph_italics_correction(hb_font_of(f), static_cast<hb_codepoint_t>(g))));
}

scaled get_ot_math_accent_pos(internal_font_number f, int32_t g) {
    // The largest 32-bit value stands for no position, because 0 is a valid one. For OpenType
    // fonts HarfBuzz itself falls back to half the advance when the glyph has no attachment point.
    if (!is_otgr(f)) return 0x7FFFFFFF;
    return units_to_scaled(
        f, static_cast<float>(hb_ot_math_get_glyph_top_accent_attachment(hb_font_of(f), static_cast<hb_codepoint_t>(g))));
}

namespace {

// A glyph's height and depth in its font's units.
void height_depth_in_units(XeTeXLayoutEngine engine, int32_t g, float& height, float& depth) {
    // The engine reports points at the font's size, whereas the kern tables are looked up by
    // heights in font units.
    float h = 0, d = 0;
    getGlyphHeightDepth(engine, static_cast<uint32_t>(g), &h, &d);
    height = ttxl_font_points_to_units(getFont(engine), h);
    depth = ttxl_font_points_to_units(getFont(engine), d);
}

// The MATH kern of a glyph's corner at a correction height, in font units; the
// height is truncated first.
int kern_at(hb_font_t* font, int32_t g, hb_ot_math_kern_t corner, float height) {
    return hb_ot_math_get_glyph_kerning(font, static_cast<hb_codepoint_t>(g), corner, static_cast<hb_position_t>(height));
}

}  // namespace

// The larger of the kerns at two heights: where the script's near corner meets the
// base glyph's far corner, and where the base glyph's own extent ends. The script
// font's kerns enter the base font's units through the ratio of the point sizes.
scaled get_ot_math_kern(internal_font_number f, int32_t g, internal_font_number sf, int32_t sg, int32_t cmd, scaled shift) {
    // Both fonts are tested, since both handles are cast to layout engines below.
    if (!is_otgr(f) || !is_otgr(sf)) return 0;
    XeTeXLayoutEngine base = engine_of(f);
    XeTeXLayoutEngine script = engine_of(sf);
    float hB, dB, hS, dS;
    height_depth_in_units(base, g, hB, dB);
    height_depth_in_units(script, sg, hS, dS);
    // The shift in the base font's units. It counts upward for a superscript and downward for a
    // subscript, which is why s changes sign between the two branches.
    const int s = static_cast<int>(ttxl_font_points_to_units(getFont(base), static_cast<float>(Fix2D(shift))));
    // Turns script units into base units by multiplying and base units into script units by
    // dividing. A 5pt script on a 10pt base gives 0.5.
    const float r = ttxl_font_get_point_size(getFont(script)) / ttxl_font_get_point_size(getFont(base));
    hb_font_t* fb = ttxl_get_hb_font(base);
    hb_font_t* fs = ttxl_get_hb_font(script);
    const int thB = static_cast<int>(hB), tdB = static_cast<int>(dB);
    const int thS = static_cast<int>(hS), tdS = static_cast<int>(dS);
    int a, b;
    // Command 0 is a superscript, set at the base's top right corner; another value is a subscript
    // at the bottom right.
    if (cmd == 0) {
        // Measured at the script's lower edge. With s = 400, r = 0.5 and a script depth of 100,
        // the base is looked up at 400 - 50 = 350 and the script at -100 in its own units.
        a = static_cast<int>(kern_at(fb, g, HB_OT_MATH_KERN_TOP_RIGHT, s - r * tdS) +
                             r * kern_at(fs, sg, HB_OT_MATH_KERN_BOTTOM_LEFT, static_cast<float>(-tdS)));
        // Measured at the base's upper edge. With a base height of 700 and the same s and r, the
        // script is looked up at (700 - 400) / 0.5 = 600.
        b = static_cast<int>(kern_at(fb, g, HB_OT_MATH_KERN_TOP_RIGHT, static_cast<float>(thB)) +
                             r * kern_at(fs, sg, HB_OT_MATH_KERN_BOTTOM_LEFT, (thB - s) / r));
    } else {
        // The script's upper edge lies at its scaled height less the downward shift: a height of
        // 500 at r = 0.5 and s = 200 gives 250 - 200 = 50 above the baseline.
        a = static_cast<int>(kern_at(fb, g, HB_OT_MATH_KERN_BOTTOM_RIGHT, r * thS - s) +
                             r * kern_at(fs, sg, HB_OT_MATH_KERN_TOP_LEFT, static_cast<float>(thS)));
        // The base's lower edge, seen from the script's baseline. With a base depth of 100 and s =
        // 200 it is (200 - 100) / 0.5 = 200 up in script units.
        b = static_cast<int>(kern_at(fb, g, HB_OT_MATH_KERN_BOTTOM_RIGHT, static_cast<float>(-tdB)) +
                             r * kern_at(fs, sg, HB_OT_MATH_KERN_TOP_LEFT, (s - tdB) / r));
    }
    // With negative kerns the larger one pulls the script in least: of -30 and -50 it is -30, so
    // neither height is tightened beyond what its own kerns allow. The result is in base units and
    // so scales with f.
    return units_to_scaled(f, static_cast<float>(std::max(a, b)));
}

}  // namespace qx
