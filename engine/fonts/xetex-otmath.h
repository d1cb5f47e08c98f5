// OpenType MATH access: the constants, glyph variants, assemblies, italic
// corrections, accent attachments and cut-in kerns of a native OpenType font with
// a MATH table, read through HarfBuzz on the font's HarfBuzz font (whose scale is
// the units per em, so HarfBuzz answers in font units). Every function takes an
// engine font number and gives a neutral value for a font that is not a native
// OpenType or Graphite font. Lengths come back in scaled points unless said.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

// One part of an extensible glyph; the lengths are in font units.
struct GlyphPart {
    uint32_t glyph;
    int32_t startConnectorLength;
    int32_t endConnectorLength;
    int32_t fullAdvance;
    uint32_t flags;  // bit 0: extender
};

// The parts of an extensible glyph, bottom to top or left to right; owned by the
// caller of get_ot_assembly_ptr until free_ot_assembly.
struct GlyphAssembly {
    uint32_t count;
    GlyphPart* parts;
};

bool isOpenTypeMathFont(void* engine);
// A native OpenType/Graphite font with a MATH table: the math layout reads its
// parameters from the table instead of \fontdimen.
bool is_new_math_font(internal_font_number f);
scaled get_native_mathsy_param(internal_font_number f, int32_t n);
scaled get_native_mathex_param(internal_font_number f, int32_t n);
// Constants 0, 1 and 55 are percentages and come back raw.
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
// 0x7FFFFFFF when the font is not native.
scaled get_ot_math_accent_pos(internal_font_number f, int32_t g);
// cmd: 0 superscript, 1 subscript; shift: the script's shift in scaled points.
scaled get_ot_math_kern(internal_font_number f, int32_t g, internal_font_number sf, int32_t sg, int32_t cmd, scaled shift);

}  // namespace qx
