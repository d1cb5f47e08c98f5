// OpenType MATH access.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

bool isOpenTypeMathFont(void* engine);
scaled get_native_mathsy_param(internal_font_number f, int32_t n);
scaled get_native_mathex_param(internal_font_number f, int32_t n);
int32_t get_ot_math_constant(internal_font_number f, int32_t n);
int32_t get_ot_math_variant(internal_font_number f, int32_t g, int32_t v, int32_t* adv, bool horiz);
GlyphAssembly* get_ot_assembly_ptr(internal_font_number f, int32_t g, bool horiz);
void free_ot_assembly(GlyphAssembly* a);
int32_t ot_part_count(const GlyphAssembly* a);
int32_t ot_part_glyph(const GlyphAssembly* a, int32_t i);
bool ot_part_is_extender(const GlyphAssembly* a, int32_t i);
int32_t ot_part_start_connector(internal_font_number f, const GlyphAssembly* a, int32_t i);
int32_t ot_part_end_connector(internal_font_number f, const GlyphAssembly* a, int32_t i);
int32_t ot_part_full_advance(internal_font_number f, const GlyphAssembly* a, int32_t i);
int32_t ot_min_connector_overlap(internal_font_number f);
scaled get_ot_math_ital_corr(internal_font_number f, int32_t g);
scaled get_ot_math_accent_pos(internal_font_number f, int32_t g);
scaled get_ot_math_kern(internal_font_number f, int32_t g, internal_font_number sf, int32_t sg, int32_t cmd, scaled shift);

}  // namespace qx
