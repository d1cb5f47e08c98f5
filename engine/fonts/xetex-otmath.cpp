// OpenType MATH access.
#include "xetex-otmath.h"

#include <hb-ot.h>

#include "xetex-constants.h"
#include "xetex-fontname.h"
#include "xetex-globals.h"
#include "xetex-layout.h"
#include "xetex-stub.h"

namespace qx {

bool isOpenTypeMathFont(void* engine) {
    return hb_ot_math_has_data(hb_font_get_face(ttxl_get_hb_font(static_cast<XeTeXLayoutEngine>(engine)))) != 0;
}
scaled get_native_mathsy_param(internal_font_number /*f*/, int32_t /*n*/) { not_implemented("get_native_mathsy_param"); }
scaled get_native_mathex_param(internal_font_number /*f*/, int32_t /*n*/) { not_implemented("get_native_mathex_param"); }
// The percentages among the constants are raw numbers; every other constant is a
// length in font units, returned in scaled points.
int32_t get_ot_math_constant(internal_font_number f, int32_t n) {
    if (font_area[f] != otgr_font_flag) return 0;
    auto engine = static_cast<XeTeXLayoutEngine>(font_layout_engine[f]);
    hb_position_t value = hb_ot_math_get_constant(ttxl_get_hb_font(engine), static_cast<hb_ot_math_constant_t>(n));
    if (n == HB_OT_MATH_CONSTANT_SCRIPT_PERCENT_SCALE_DOWN || n == HB_OT_MATH_CONSTANT_SCRIPT_SCRIPT_PERCENT_SCALE_DOWN ||
        n == HB_OT_MATH_CONSTANT_RADICAL_DEGREE_BOTTOM_RAISE_PERCENT) {
        return value;
    }
    return D2Fix(ttxl_font_units_to_points(getFont(engine), static_cast<float>(value)));
}
int32_t get_ot_math_variant(internal_font_number /*f*/, int32_t /*g*/, int32_t /*v*/, int32_t* /*adv*/, bool /*horiz*/) { not_implemented("get_ot_math_variant"); }
GlyphAssembly* get_ot_assembly_ptr(internal_font_number /*f*/, int32_t /*g*/, bool /*horiz*/) { not_implemented("get_ot_assembly_ptr"); }
void free_ot_assembly(GlyphAssembly* /*a*/) { not_implemented("free_ot_assembly"); }
int32_t ot_part_count(const GlyphAssembly* /*a*/) { not_implemented("ot_part_count"); }
int32_t ot_part_glyph(const GlyphAssembly* /*a*/, int32_t /*i*/) { not_implemented("ot_part_glyph"); }
bool ot_part_is_extender(const GlyphAssembly* /*a*/, int32_t /*i*/) { not_implemented("ot_part_is_extender"); }
int32_t ot_part_start_connector(internal_font_number /*f*/, const GlyphAssembly* /*a*/, int32_t /*i*/) { not_implemented("ot_part_start_connector"); }
int32_t ot_part_end_connector(internal_font_number /*f*/, const GlyphAssembly* /*a*/, int32_t /*i*/) { not_implemented("ot_part_end_connector"); }
int32_t ot_part_full_advance(internal_font_number /*f*/, const GlyphAssembly* /*a*/, int32_t /*i*/) { not_implemented("ot_part_full_advance"); }
int32_t ot_min_connector_overlap(internal_font_number /*f*/) { not_implemented("ot_min_connector_overlap"); }
scaled get_ot_math_ital_corr(internal_font_number /*f*/, int32_t /*g*/) { not_implemented("get_ot_math_ital_corr"); }
scaled get_ot_math_accent_pos(internal_font_number /*f*/, int32_t /*g*/) { not_implemented("get_ot_math_accent_pos"); }
scaled get_ot_math_kern(internal_font_number /*f*/, int32_t /*g*/, internal_font_number /*sf*/, int32_t /*sg*/, int32_t /*cmd*/, scaled /*shift*/) { not_implemented("get_ot_math_kern"); }

}  // namespace qx
